/*
 * byte_set.h
 *		Sets of ASCII bytes as two words of bits: a byte is tested with a
 *		shift and a mask, without a table in memory, which a record's scans
 *		would otherwise fetch from beyond the caches.  And eight bytes
 *		tested at once, as one word.
 */
#ifndef HUSHLET_BYTE_SET_H
#define HUSHLET_BYTE_SET_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace hushlet
{

struct AsciiSet
{
	uint64_t	low;			/* bytes 0 to 63 */
	uint64_t	high;			/* bytes 64 to 127 */

	/* Without a branch: a record's scans find the predictors cold. */
	constexpr bool has(unsigned char c) const
	{
		uint64_t	word = c < 64 ? low : high;

		return (((word >> (c & 63)) & 1) & static_cast<uint64_t>(c < 128)) != 0;
	}
};

constexpr AsciiSet
ascii_set(std::string_view bytes)
{
	AsciiSet	set = {0, 0};

	for (char ch : bytes)
	{
		unsigned char c = static_cast<unsigned char>(ch);

		if (c < 64)
			set.low |= uint64_t{1} << c;
		else if (c < 128)
			set.high |= uint64_t{1} << (c - 64);
	}
	return set;
}

/* The bytes of an unquoted SQL name but for the non-ASCII ones: letters, digits, _ and $. */
constexpr AsciiSet ascii_name_bytes =
	ascii_set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$");

/* SQL's white space. */
constexpr AsciiSet sql_blanks = ascii_set(" \t\n\r\f\v");

static_assert(ascii_name_bytes.has('a') && ascii_name_bytes.has('Z') && ascii_name_bytes.has('$') &&
			  !ascii_name_bytes.has('-') && !ascii_name_bytes.has(0xc3));
static_assert(sql_blanks.has('\v') && !sql_blanks.has('a'));

/* The eight bytes at p as one word, the first the lowest: byte k is bits 8k to 8k + 7. */
inline uint64_t
eight_bytes(const char *p)
{
	uint64_t	word = 0;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	memcpy(&word, p, sizeof(word));
#else
	for (size_t k = 0; k < 8; k++)
		word |= uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
#endif
	return word;
}

/* Writes word at p as eight_bytes reads it. */
inline void
put_eight_bytes(char *p, uint64_t word)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	memcpy(p, &word, sizeof(word));
#else
	for (size_t k = 0; k < 8; k++)
		p[k] = static_cast<char>(word >> (8 * k));
#endif
}

/* c in every byte of a word. */
constexpr uint64_t
every_byte(unsigned char c)
{
	return 0x0101010101010101u * c;
}

/* Bit 7 of each byte of x that is zero, and of no other: exact, no carry crosses a byte. */
constexpr uint64_t
zero_bytes(uint64_t x)
{
	constexpr uint64_t lows = 0x7f7f7f7f7f7f7f7fu;

	return ~(((x & lows) + lows) | x) & every_byte(0x80);
}

static_assert(zero_bytes(0x0100ff0000800001u) == 0x0080008080008000u);

} /* namespace hushlet */

#endif /* HUSHLET_BYTE_SET_H */
