/*
 * echo_scan.cpp
 *		Pieces of a masked secret that a record's message quotes.
 */
#include "echo_scan.h"

#include "credential_kinds.h"

#include <cstdint>
#include <cstring>


namespace hushlet
{

namespace
{

inline char
ascii_lower(char c)
{
	return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

/*
 * Whether a[0, n) and b[0, n) are equal with ASCII letter case folded; adds
 * the bytes compared to *work.
 */
bool
same_folded(const char *a, const char *b, size_t n, size_t *work)
{
	for (size_t i = 0; i < n; i++)
	{
		(*work)++;
		if (ascii_lower(a[i]) != ascii_lower(b[i]))
			return false;
	}
	return true;
}

/*
 * Whether fragment[0, n) occurs inside a masked run of the source, or the
 * comparisons went past the budget (then it counts as occurring).
 */
bool
occurs_in_runs(const char *fragment, size_t n, const MaskedText &source,
			   size_t *work, size_t budget)
{
	size_t		i = 0;

	while (i < source.len)
	{
		if (source.masked[i] != mask_byte)
		{
			i++;
			continue;
		}

		size_t		start = i;
		bool		overwritten = false;

		for (; i < source.len && source.masked[i] == mask_byte; i++)
			overwritten |= source.original[i] != mask_byte;
		if (!overwritten || i - start < n)
			continue;

		for (size_t at = start; at + n <= i; at++)
		{
			if (same_folded(source.original + at, fragment, n, work))
				return true;
			if (*work > budget)
				return true;
		}
	}
	return false;
}

/* Comparisons allowed for one text: linear in all the bytes involved. */
size_t
compare_budget(size_t len, const MaskedText *sources, size_t nsources)
{
	constexpr size_t per_byte = 16;
	constexpr size_t floor = 1 << 16;
	constexpr size_t most = (SIZE_MAX - floor) / per_byte;
	size_t		total = len;

	for (size_t s = 0; s < nsources && total <= most; s++)
		total = (sources[s].len > most - total) ? most + 1 : total + sources[s].len;
	return total > most ? SIZE_MAX : per_byte * total + floor;
}

/*
 * The bytes of the quote mark that starts at text[i], or 0.  The marks of
 * every translation of the server's messages: the double quote, and in
 * UTF-8 « » ‹ › „ “ ” ‘ ’ 「 」 『 』; in LATIN1 and the like, « and »
 * as single bytes, where no lead byte of UTF-8 stands before them.
 */
size_t
quote_mark_at(const char *text, size_t len, size_t i)
{
	unsigned char c = static_cast<unsigned char>(text[i]);
	unsigned char next = i + 1 < len ? static_cast<unsigned char>(text[i + 1]) : 0;
	unsigned char third = i + 2 < len ? static_cast<unsigned char>(text[i + 2]) : 0;

	if (c == '"')
		return 1;
	if (c == 0xc2 && (next == 0xab || next == 0xbb))
		return 2;
	if ((c == 0xab || c == 0xbb) && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80))
		return 1;
	if (c == 0xe2 && next == 0x80 &&
		(third == 0x98 || third == 0x99 || third == 0x9c || third == 0x9d || third == 0x9e ||
		 third == 0xb9 || third == 0xba))
		return 3;
	if (c == 0xe3 && next == 0x80 && third >= 0x8c && third <= 0x8f)
		return 3;
	return 0;
}

/* The next quote mark at or after i: its start, and its length in *n; len when none. */
size_t
next_quote_mark(const char *text, size_t len, size_t i, size_t *n)
{
	for (; i < len; i++)
	{
		if ((*n = quote_mark_at(text, len, i)) != 0)
			return i;
	}
	*n = 0;
	return len;
}

/* A blank inside the marks (French « x »), ASCII or no-break. */
size_t
blank_at(const char *text, size_t from, size_t to)
{
	if (text[from] == ' ')
		return 1;
	if (to - from >= 2 && static_cast<unsigned char>(text[from]) == 0xc2 &&
		static_cast<unsigned char>(text[from + 1]) == 0xa0)
		return 2;
	if (to - from >= 3 && memcmp(text + from, "\xe2\x80\xaf", 3) == 0)
		return 3;
	return 0;
}

size_t
blank_before(const char *text, size_t from, size_t to)
{
	if (text[to - 1] == ' ')
		return 1;
	if (to - from >= 2 && memcmp(text + to - 2, "\xc2\xa0", 2) == 0)
		return 2;
	if (to - from >= 3 && memcmp(text + to - 3, "\xe2\x80\xaf", 3) == 0)
		return 3;
	return 0;
}

/*
 * Masks the inside of each fragment long enough that occurs in a masked run
 * of the sources; with no sources, of each fragment long enough.  A
 * fragment is what stands between two quote marks (the marks of a
 * translation may open with either of a pair: » « in German, « » in
 * French; a mark inside a secret throws the pairing off), without the
 * blanks at its ends; without sources, only every other one, paired from
 * the left.
 */
void
mask_fragments(char *text, size_t len, const MaskedText *sources, size_t nsources)
{
	size_t		budget = compare_budget(len, sources, nsources);
	size_t		work = 0;
	size_t		mark;
	size_t		i = next_quote_mark(text, len, 0, &mark);
	bool		inside = true;	/* after an opening mark, pairing from the left */

	for (; i < len; inside = !inside)
	{
		size_t		from = i + mark;
		size_t		to = next_quote_mark(text, len, from, &mark);
		size_t		b;

		i = to;
		/* Without sources, only what the marks enclose. */
		if (sources == nullptr && !inside)
			continue;
		while (from < to && (b = blank_at(text, from, to)) != 0)
			from += b;
		while (to > from && (b = blank_before(text, from, to)) != 0)
			to -= b;

		size_t		n = to - from;
		bool		echoed = (sources == nullptr);

		for (size_t s = 0; n >= echo_min_length && !echoed && s < nsources; s++)
			echoed = occurs_in_runs(text + from, n, sources[s], &work, budget);
		if (n >= echo_min_length && echoed)
			memset(text + from, mask_byte, n);
	}
}

} /* anonymous namespace */

void
mask_secret_echoes(char *text, size_t len, const MaskedText *sources, size_t nsources)
{
	if (nsources != 0)
		mask_fragments(text, len, sources, nsources);
}

void
mask_quoted_fragments(char *text, size_t len)
{
	mask_fragments(text, len, nullptr, 0);
}

} /* namespace hushlet */
