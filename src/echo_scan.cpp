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
 * Masks the inside of each fragment long enough that occurs in a masked run
 * of the sources; with no sources, of each fragment long enough.
 */
void
mask_fragments(char *text, size_t len, const MaskedText *sources, size_t nsources)
{
	size_t		budget = compare_budget(len, sources, nsources);
	size_t		work = 0;
	size_t		i = 0;

	while (i < len)
	{
		const char *open = static_cast<const char *>(memchr(text + i, '"', len - i));

		if (open == nullptr)
			return;

		size_t		from = static_cast<size_t>(open - text) + 1;
		const char *close = static_cast<const char *>(memchr(text + from, '"', len - from));
		size_t		to = close ? static_cast<size_t>(close - text) : len;
		size_t		n = to - from;
		bool		echoed = (sources == nullptr);

		for (size_t s = 0; n >= echo_min_length && !echoed && s < nsources; s++)
			echoed = occurs_in_runs(text + from, n, sources[s], &work, budget);
		if (n >= echo_min_length && echoed)
			memset(text + from, mask_byte, n);
		i = to + 1;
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
