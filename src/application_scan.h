/*
 * application_scan.h
 * Byte scans for the secrets that applications keep of their own:
 * constants written for listed columns (hushlet.mask_columns), values
 * of listed settings (hushlet.mask_settings), secrets in shell
 * commands, and keys handed to a listed call apart from its argument
 * list.  Each is described below.
 *
 * Every scan reads the lowered copy of the text as it came; with a null
 * text it only tells whether it would mask.  They call nothing of the
 * server: every write is an asterisk inside [text, text + len), and each
 * is linear in the text for given lists.
 */
#ifndef HUSHLET_APPLICATION_SCAN_H
#define HUSHLET_APPLICATION_SCAN_H

#include <cstddef>

#include "credential_kinds.h"

namespace hushlet
{

/*
 * The values of settings that hold secrets (hushlet.mask_settings):
 * SET, SET LOCAL and SET SESSION, the SET of ALTER ROLE, ALTER
 * DATABASE, ALTER SYSTEM and of a function's definition, set_config(),
 * and the postmaster's "parameter \"...\" changed to \"...\"" at a
 * reload (and "invalid value for parameter \"...\": \"...\"").
 *
 * A setting counts when its name, ASCII letters folded, matches one of the
 * list's patterns: names in which * stands for any run of bytes.  Its
 * value is masked: a constant with its quotes, or a word; the name, the =
 * or TO and what follows the value stay.  SET name TO DEFAULT has no value.
 */

/* The list in force: lower-case patterns, each NUL-terminated. */
struct SettingPatterns
{
	const char *const *patterns;
	size_t		count;
};

constexpr SettingPatterns no_setting_patterns = {nullptr, 0};

/* Whether name[0, len) (ASCII letters in either case) matches a pattern of the list. */
bool		setting_listed(const SettingPatterns &list, const char *name, size_t len);

/*
 * Masks in text the value of every setting of the list that the text sets
 * (searched in lowered, the lowered copy of the text as it came); with a
 * null text it only tells.  True when it found one.
 */
bool		mask_setting_values(char *text, size_t len, const char *lowered, const SettingPatterns &list);


/*
 * Constants written for columns that hold secrets
 * (hushlet.mask_columns), and the row images of a COPY into one.
 *
 * A column of the list (its name, plain or quoted, ASCII letters folded)
 * has its constants masked wherever a text gives one for it:
 *
 *  - INSERT INTO t (..., col, ...) VALUES (...), (...): the column's item
 *    in every row;
 *  - SET col = expression (UPDATE's SET list): the expression, up to the
 *    next item, WHERE, FROM or RETURNING;
 *  - col = constant, col := constant (a comparison, an assignment): the
 *    constant;
 *  - "col": value, a member of a json text: the value.
 *
 * A text that writes such a column in INSERT's or COPY's column list, or
 * in a SET list, counts as found too, though it gives no constant (its
 * bound values, its EXECUTE lists, are then masked).  A COPY whose column
 * list names one is said apart: the server quotes its rows in the record's
 * context, which mask_copy_row_images masks.
 */

struct ColumnFindings
{
	bool		found;			/* a listed column is written or given a constant */
	bool		copy_rows;		/* a COPY's column list names one */
};

/*
 * Masks in text the constants of listed columns (searched in lowered, the
 * lowered copy of the text as it came); with a null text it only tells.
 */
ColumnFindings mask_column_values(char *text, size_t len, const char *lowered, const NameList &columns);

/*
 * The row images that a context of COPY quotes ("COPY t, line 1: \"...\"",
 * "COPY t, line 1, column c: \"...\""): masked whole, inside their quotes,
 * since where a column's field lies in them cannot be told.
 */
void		mask_copy_row_images(char *text, size_t len);


/*
 * Secrets in shell commands: those of COPY ... TO/FROM PROGRAM, of
 * archive_command, restore_command and their like, and of the
 * messages that quote them ("program \"...\" failed", "The failed
 * archive command was: ...").
 *
 *  - an environment assignment or a long option whose name ends in
 *    password, passwd, token or secret, then "=" (PGPASSWORD=...,
 *    MY_TOKEN=..., --password=...): its value, quoted or up to white
 *    space.  An environment variable's name is written in capitals and
 *    is longer than that end; password= and sslpassword= are a connection
 *    string's keys;
 *  - with commands, "-u" or "--user" and a user:secret pair (curl's
 *    form): the part after the colon.
 *
 * A URI's user:secret@ is the connection-string step's (conninfo_scan.h).
 * Calls nothing of the server: every write is an asterisk inside
 * [text, text + len); one pass over the text.
 */

/*
 * Masks them in text (searched in written, the text as it came, and
 * lowered, its lowered copy); commands: the text quotes a command (the word program or
 * command stands in it), where the user:secret form is looked for too.
 * With a null text it only tells.  True when it found one.
 */
bool		mask_shell_secrets(char *text, size_t len, const char *written, const char *lowered, bool commands);


/*
 * Keys given apart from their call: constants that a text hands, by
 * some way other than the call's own argument list, to a call of a
 * listed function in the same text.
 *
 * In a text that calls a listed function (a credential text of the
 * function step), every string constant given
 *
 *  - in the USING list of a dynamic EXECUTE (PL/pgSQL's EXECUTE '...'
 *    USING ...),
 *  - to a variable, by := (a DECLARE's default or an assignment) or by
 *    DEFAULT (a DECLARE's or a parameter's default),
 *  - in a VALUES list (a CTE's or a subquery's rows, which the call may
 *    read),
 *  - and, where the text reads TG_ARGV, as the argument of a trigger's
 *    EXECUTE FUNCTION or EXECUTE PROCEDURE (see also
 *    mask_trigger_arguments, for every text),
 *
 * is masked, with its quotes.  Which variable or column reaches the call is
 * not followed: within a credential text each such constant is taken for a
 * key.  Nothing outside the one text (the catalogue, another statement of
 * the session) is looked at.
 */

/* Masks them in text, searched in lowered, the lowered copy of the text as it came. */
void		mask_keys_apart(char *text, size_t len, const char *lowered);

/*
 * The constant arguments of every trigger's EXECUTE FUNCTION or EXECUTE
 * PROCEDURE, in any text: the trigger's function, which may hand them to a
 * listed call through TG_ARGV, is defined in another text, which the log
 * hook cannot look at.  With a null text it only tells; true when it found
 * one.
 */
bool		mask_trigger_arguments(char *text, size_t len, const char *lowered);

/*
 * The two entries of the steps above: for a text's judging, and for its
 * masking.  written and lowered are the text as it came and its lowered
 * copy (a reading's copies), words the word scan's set; a text that only
 * holds what no word of the scan finds is looked at when always.
 */
struct ApplicationFindings
{
	bool		column_values;
	bool		copy_rows;
	bool		setting_values;
	bool		shell_secrets;
	bool		trigger_args;
};

struct ApplicationLists
{
	NameList	columns;		/* hushlet.mask_columns */
	SettingPatterns settings;	/* hushlet.mask_settings */
	bool		always;			/* a list names what no word finds */
};

/*
 * Judging: which of the scans would mask (execute: the text holds
 * EXECUTE, where a trigger's arguments are looked for).  image, when not
 * null, is a copy of the text as it came (len bytes): the column, setting
 * and shell scans write there what they would mask in the text, so that
 * masking it later needs only to copy their asterisks (copy_masked_bytes)
 * instead of reading the text again.
 */
ApplicationFindings find_application_secrets(char *image, size_t len, const char *written, const char *lowered,
											 uint32_t words, const ApplicationLists &lists, bool execute);

/*
 * Masking: what found says, and the keys given apart from a listed call
 * when keys_apart (the text is one of the function step).
 */
void		mask_application_secrets(char *text, size_t len, const char *written, const char *lowered,
									 uint32_t words, const ApplicationLists &lists,
									 const ApplicationFindings &found, bool keys_apart);

/* An asterisk in text wherever image differs from written (len bytes each). */
void		copy_masked_bytes(char *text, const char *image, const char *written, size_t len);

} /* namespace hushlet */

#endif /* HUSHLET_APPLICATION_SCAN_H */
