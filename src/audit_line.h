/*
 * audit_line.h
 *		pgaudit's AUDIT lines, masked field by field.
 *
 * pgaudit writes each audited statement as one LOG record whose message is
 * "AUDIT: " and then its fields in CSV: the audit type (SESSION or
 * OBJECT), the statement and substatement ids, the class, the command, the
 * object type and name, the statement, the parameters, and, with
 * pgaudit.log_rows, the row count.  A field that holds a comma, a double
 * quote or a line end is enclosed in double quotes, each double quote in
 * it doubled.  The parameter field is itself a CSV list of the bound
 * values, quoted as one field ("""a""""b"",key" for the values a"b and
 * key), or one of pgaudit's words: "<none>", "<not logged>".
 *
 * Read as one SQL text, such a message goes wrong: the double quote that
 * opens the statement field opens a quoted name, and the bound values
 * stand apart from any statement.  So the statement field is unquoted
 * into a copy, which is masked as a statement is; the asterisks are
 * written back over the bytes they stand for (both bytes of a doubled
 * quote), so that the field keeps its length and its quoting.  When the
 * statement is a credential text, every bound value of the parameter
 * field is masked, between its quotes and commas; otherwise each value is
 * masked as a text of its own, the same way (a value may itself be a
 * credential statement: pg_cron stores each job's command through a
 * statement with bound values, which pgaudit logs).  pgaudit's own words
 * stay as pgaudit wrote them: "PASSWORD <REDACTED>" in the statement (no
 * value follows the keyword there), "<none>", "<not logged>",
 * "<previously logged>", and a value "<long param suppressed>".
 *
 * Only a record raised in pgaudit's own source file counts: any session
 * can RAISE a message that begins with "AUDIT: ", whose other fields must
 * not escape masking.  A message whose fields do not read as the layout
 * above is not an AUDIT line either; it is masked as every message is.
 *
 * Calls nothing of the server.  Every write is an asterisk inside the
 * message; its length and NUL never change.  Each scan is linear.
 */
#ifndef HUSHLET_AUDIT_LINE_H
#define HUSHLET_AUDIT_LINE_H

#include <cstddef>

#include "reading.h"

namespace hushlet
{

/*
 * Masks text[0, len) (NUL-terminated, writable) in place as a statement
 * beside a record is masked, and tells whether it is a credential text,
 * whose bound values are all masked.
 */
using StatementMask = bool (*)(char *text, size_t len, void *arg);

/*
 * When message (null allowed) is an AUDIT line of a record raised in
 * source_file (the record's file name, null allowed), masks it as above,
 * with mask for its statement field and scratch for the statement's
 * unquoted copy, and returns true; a statement whose copy the scratch
 * refuses is masked whole, and its values too.  Otherwise returns false
 * and writes nothing.
 */
bool		mask_audit_line(char *message, const char *source_file, Scratch scratch,
							StatementMask mask, void *arg);

}								/* namespace hushlet */

#endif							/* HUSHLET_AUDIT_LINE_H */
