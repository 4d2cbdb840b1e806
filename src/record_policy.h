/*
 * record_policy.h
 *		Which texts of a log record are masked, and how.
 *
 * Every text of a record that can reach the server log is masked by the
 * same steps (mask_scan.h): the message, the detail (both forms), the
 * hint, the context, the internal query and the statement printed beside
 * the record.  Besides: the statement text is the server's own buffer,
 * masked in place only where the server is done parsing it, and otherwise
 * hidden from the record; the bound parameter values listed in records of
 * a credential statement are masked; and the pieces of a masked secret
 * that the message, detail or hint quote (echo_scan.h).
 */
#ifndef HUSHLET_RECORD_POLICY_H
#define HUSHLET_RECORD_POLICY_H

extern "C" {
#include "postgres.h"

#include "utils/elog.h"
}

/*
 * Masks every text of the record, in place, with the statement that the
 * process is running (debug_query_string) as the one printed beside it.
 */
void		mask_record(ErrorData *edata);

/*
 * The same, with the given statement text (writable, or null for none) as
 * the one printed beside the record: for a record that is not the running
 * statement's, whose statement must stay as it is.
 */
void		mask_record_with_statement(ErrorData *edata, char *statement);

/*
 * Masks only the connection strings' passwords in every text of the record:
 * for a client that has not authenticated yet.
 */
void		mask_connection_texts(ErrorData *edata);

#endif							/* HUSHLET_RECORD_POLICY_H */
