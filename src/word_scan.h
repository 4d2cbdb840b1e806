/*
 * word_scan.h
 *		Which of the words of the classification expressions a text holds,
 *		and which of the bytes that quoting and comments are made of.
 *
 * Each expression of the table of credential kinds can only match where its
 * literal words occur.  Under the server's case-insensitive matching every
 * letter of those words has only its ASCII case pair (none of them is i or
 * k), so one pass over the bytes, folding ASCII letters, tells which
 * expressions are worth running at all.  It only ever looks for the words, never at what
 * stands between them: the white-space class of the expressions depends on
 * the collation and includes non-ASCII spaces.
 *
 * A second pass, scan_features, tells which of a few bytes of quoting,
 * escapes, comments and calls a text holds; it is meant for the texts in
 * which a word occurs, and the word scan does not pay for it.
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

/*
 * The bits of scan_features: which of the bytes that quoting, escapes,
 * comments and calls are made of a text holds, and whether it holds bytes
 * that are white space under some collation or not ASCII at all.
 */
namespace text_feature
{
constexpr uint32_t apostrophe = 1u << 0;	/* ' */
constexpr uint32_t backslash = 1u << 1;	/* a backslash */
constexpr uint32_t double_quote = 1u << 2;	/* " */
constexpr uint32_t comment = 1u << 3;	/* a comment opener: slash-star or -- */
constexpr uint32_t dollar = 1u << 4;	/* $ */
constexpr uint32_t separator = 1u << 5;	/* a byte 0x1c to 0x1f */
constexpr uint32_t non_ascii = 1u << 6;	/* a byte >= 0x80 */
constexpr uint32_t open_paren = 1u << 7;	/* ( */
constexpr uint32_t all = (1u << 8) - 1;
} /* namespace text_feature */

/*
 * The features of text[0, len), a pass of its own that stops once it has
 * found all of them.  Read like scan_words, and like it available in each
 * of its ways for the fuzzer.
 */
uint32_t	scan_features(const char *text, size_t len);
uint32_t	scan_features_avx2(const char *text, size_t len);
uint32_t	scan_features_sse2(const char *text, size_t len);
uint32_t	scan_features_bytewise(const char *text, size_t len);

/*
 * The words of text[0, len), and, when a word stands in it or
 * always_features, its features (0 otherwise, *features_read false).
 */
WordScan	scan_text(const char *text, size_t len, bool always_features, uint32_t *features,
					  bool *features_read);

} /* namespace hushlet */

#endif /* HUSHLET_WORD_SCAN_H */
