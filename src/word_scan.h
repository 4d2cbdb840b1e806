/*
 * word_scan.h
 *		Which of the words of the classification expressions a text holds.
 *
 * Each expression of the table of credential kinds can only match where its
 * literal words occur.  Under the server's case-insensitive matching every
 * letter of those words has only its ASCII case pair (none of them is i or
 * k), so one pass over the bytes, folding ASCII letters, tells which
 * expressions are worth running at all.  It only ever looks for the words, never at what
 * stands between them: the white-space class of the expressions depends on
 * the collation and includes non-ASCII spaces.
 *
 * Calls nothing of the server, so that it can be tested on its own.
 */
#ifndef HUSHLET_WORD_SCAN_H
#define HUSHLET_WORD_SCAN_H

#include <cstddef>
#include <cstdint>

#include "credential_kinds.h"

namespace hushlet
{

struct WordScan
{
	uint32_t	words;			/* bit i: scan_words_table[i] occurs */
	bool		non_ascii;		/* a byte >= 0x80 occurs */
};

/*
 * Scans text[0, len).  A partner word is looked for only where a kind's
 * word that needs it occurs (credential_kinds.h): the expressions need
 * both, so an absent word leaves its partner's bit clear.  It reads the
 * text thirty-two bytes at a time where the processor has AVX2, sixteen
 * with SSE2 otherwise, chosen once when the module is loaded; never a byte
 * outside text[0, len), which need not end in a NUL.
 */
WordScan scan_words(const char *text, size_t len);

/*
 * Each way of reading that scan_words may take, for the fuzzer to hold
 * against each other: thirty-two bytes at a time (SSE2's way where the
 * processor lacks AVX2), sixteen, and byte by byte, as on processors
 * without SSE2 (or built with HUSHLET_WORD_SCAN_SCALAR), where all of them
 * are the byte path.  All find the same.
 */
WordScan scan_words_avx2(const char *text, size_t len);
WordScan scan_words_sse2(const char *text, size_t len);
WordScan scan_words_bytewise(const char *text, size_t len);

} /* namespace hushlet */

#endif /* HUSHLET_WORD_SCAN_H */
