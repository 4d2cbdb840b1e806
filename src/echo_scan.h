/*
 * echo_scan.h
 *		Pieces of a masked secret that a record's message quotes.
 *
 * The server's messages quote the text they complain about between quote
 * marks, double quotes in English and the marks of each translation in
 * the others (« », » «, „ “, 「 」 ...): `syntax error at or near
 * "Tr0ub4dor"`, `unrecognized role option "reilly2024"` (the parser lowers
 * an identifier), `error de sintaxis en o cerca de «Tr0ub4dor»`.  When that text is part
 * of a secret that masking overwrote in the record's statement, context or
 * internal query, the quoted piece is masked too.
 *
 * Calls nothing of the server, so that it can be tested and fuzzed on its
 * own.  Every write is an asterisk inside a fragment between quote marks;
 * the marks, the NUL and the length never change.
 */
#ifndef HUSHLET_ECHO_SCAN_H
#define HUSHLET_ECHO_SCAN_H

#include <cstddef>

namespace hushlet
{

/* Shorter fragments are left alone: they match too much by chance. */
constexpr size_t echo_min_length = 4;

/*
 * One text of the record as it was and as masking left it, both len bytes.
 * Its masked runs are the maximal stretches of asterisks in masked that
 * hold at least one byte that differs from original.
 */
struct MaskedText
{
	const char *original;
	const char *masked;
	size_t		len;
};

/*
 * Masks in text[0, len) every fragment of at least echo_min_length bytes
 * whose bytes occur, ASCII letter case ignored, inside one masked run of
 * one of the sources (the original bytes of that run).  A fragment is what
 * stands between two quote marks of any translation, or after the last
 * one, blanks at its ends left out: every such span, since a mark inside
 * a secret throws a pairing off.  Should the comparisons for a fragment exceed a budget
 * linear in the sources' length, the fragment is masked.
 */
void mask_secret_echoes(char *text, size_t len, const MaskedText *sources, size_t nsources);

/*
 * Masks the inside of every quoted fragment of at least echo_min_length
 * bytes, the marks paired from the left: for a record whose masked runs
 * cannot be told (no memory for the copy of a text).
 */
void mask_quoted_fragments(char *text, size_t len);

} /* namespace hushlet */

#endif /* HUSHLET_ECHO_SCAN_H */
