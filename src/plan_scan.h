/*
 * plan_scan.h
 *		The constants of a plan that auto_explain writes.
 *
 * auto_explain logs "duration: ... ms  plan:" and the plan: the query text,
 * its bound values, and the plan's nodes with their conditions, where the
 * planner has put constants of its own.  It folds an immutable call with
 * constant arguments into its result (pgp_sym_decrypt of a constant
 * ciphertext into the plaintext, crypt into the hash), which stands there
 * as a constant, outside any argument list.  So in the plan of a
 * credential statement every string constant is masked: in the text
 * format each constant that SQL's lexical rules find (the plan's
 * expressions are SQL), in the json and yaml formats each '...' inside a
 * json string, in the xml format each '...' inside an element's text.
 * The apostrophes stay; numbers are left, as are the labels and the
 * names.
 *
 * Calls nothing of the server, so that it can be tested and fuzzed on its
 * own.
 */
#ifndef HUSHLET_PLAN_SCAN_H
#define HUSHLET_PLAN_SCAN_H

#include <cstddef>

#include "reading.h"

namespace hushlet
{

/*
 * Masks the inside of every string constant of the plan that starts at
 * text[start] (TextReading::plan), as the reading (the text as it came) finds
 * them; how: the readings of '...' of the text format.  False when the
 * reading's allocator refused the tokens (the text is then masked whole by
 * the caller).
 */
bool		mask_plan_constants(char *text, TextReading *reading, size_t start);

} /* namespace hushlet */

#endif							/* HUSHLET_PLAN_SCAN_H */
