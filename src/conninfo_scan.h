/*
 * conninfo_scan.h
 *		Byte scan of the masking engine for libpq connection strings: the
 *		password values inside them, wherever a text holds one.
 *
 * A connection string reaches the log inside a statement (CREATE
 * SUBSCRIPTION ... CONNECTION '...', dblink_connect('...'), ALTER SYSTEM
 * SET primary_conninfo = '...'), inside a bound parameter's value, or as
 * it is (the postmaster's "parameter \"primary_conninfo\" changed to
 * \"...\"" at a reload).  The scan needs no classification: a password key
 * with its equals sign, or a URI's user information, is the credential
 * itself.
 *
 * Like mask_scan.h, it calls nothing of the server: every write is an
 * asterisk inside [text, text + len); the NUL at text[len] and the length
 * never change.
 */
#ifndef HUSHLET_CONNINFO_SCAN_H
#define HUSHLET_CONNINFO_SCAN_H

#include <cstddef>
#include <cstdint>

#include "reading.h"

namespace hushlet
{

/*
 * Masks, in text, the value of every password of a connection string
 * (searched in lowered, the text's lowered copy, which is only read):
 *
 *  - the key/value form: "password" or "sslpassword" as a whole word,
 *    blanks, "=", blanks, then the value, quoted with apostrophes and
 *    backslash escapes or ending at white space, as libpq reads it; after
 *    "?" or "&" (a URI's parameters) the value also ends at "&";
 *  - the URI form: after "://", the part between the first ":" and the
 *    last "@" of the user information ("postgresql://user:secret@host").
 *
 * Host, port, user and database stay readable.  Inside a SQL string
 * literal (an odd number of apostrophes before the key), the connection
 * string's apostrophes are doubled and the literal's own closing apostrophe
 * ends an unquoted value; a value whose quoting fits neither reading is
 * masked up to where the wider one ends.
 */
void mask_connection_passwords(char *text, size_t len, const char *lowered);

/*
 * The same step in a text that SQL reads, from the reading's tokens: from
 * sql_from on in a text that the caller says is SQL (a statement, an
 * internal query, the statement that a statement log line ends with), from
 * its start in auto_explain's plan, and inside each quoted name whose
 * inside has the shape of SQL (QuotedSql: a context's statement, a json
 * plan's query text and expressions).  There a connection string is a
 * constant: the keys are looked for inside string constants (read as the
 * server reads them, E'' escapes and doubled apostrophes decoded),
 * dollar-quoted strings, quoted names and comments, under each of the
 * reading's readings of '...', and each value ends where its constant
 * ends.  Outside them, "password = <constant>" (or := and =>) is SQL's
 * comparison or assignment: the constant is masked, and nothing else;
 * "password = $1", "password = email" mask nothing.  A key whose value is
 * left for an operand joined by || has that operand masked.  The rest of
 * the text is libpq's own (mask_connection_passwords).
 *
 * lowered: the lowered copy of the text as the steps before left it.  A
 * text without such SQL is scanned as mask_connection_passwords does; one
 * whose tokens are missing or for which the scratch allocator refused a
 * copy is masked whole.
 */
void mask_connection_passwords_as_read(char *text, const TextReading &reading, const char *lowered);

/*
 * Whether mask_connection_passwords may write into text[0, len): the text
 * holds "://", or "password" (in any letter case) and an equals sign
 * somewhere, by the word scan (credential_kinds.h); otherwise it writes
 * nothing.  may_hold_connection_password takes the word scan's set of the
 * text.
 */
bool holds_connection_words(const char *text, size_t len);
bool may_hold_connection_password(const char *text, size_t len, uint32_t words);

} /* namespace hushlet */

#endif /* HUSHLET_CONNINFO_SCAN_H */
