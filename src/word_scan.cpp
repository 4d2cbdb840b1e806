/*
 * word_scan.cpp
 *		Which of the words of the classification expressions a text holds,
 *		and which of the bytes that quoting and comments are made of.
 *
 * The scans read thirty-two bytes at a time with AVX2 where the processor
 * has it (decided once, when the module is loaded), sixteen with SSE2
 * (every x86-64 processor has it), byte by byte elsewhere.  In sixteen-byte
 * blocks a word is a candidate at a position when its first byte and one
 * later byte of it stand there, in either letter case; in thirty-two-byte
 * ones when its first three bytes may stand there, by a table lookup that
 * costs the same for any number of words.  Candidates are then checked
 * byte for byte.  The words come from the table of credential kinds: one pass looks
 * for the kinds' own words, each kind's partner is looked for only when a
 * word that needs it occurs.  Nothing is allocated.
 */
#include "word_scan.h"

#include "byte_set.h"
#include "sse2.h"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#ifdef HUSHLET_SSE2
#if defined(__GNUC__) && (defined(__x86_64__) || defined(_M_X64))
#include <immintrin.h>
/*
 * The AVX2 functions alone are compiled for AVX2; the rest of the module
 * stays baseline x86-64, and they run only where the processor has it.
 */
#define WORD_SCAN_AVX2 1
#define AVX2_FUNCTION __attribute__((target("avx2")))
#endif
#endif

namespace hushlet
{

namespace
{

/* The ways of reading a text, slowest first. */
enum class Path : uint8_t
{
	bytewise,
	sse2,
	avx2,
};

/*
 * Folding with 0x20 maps each ASCII capital to its small letter (and some
 * other bytes to other non-letters; '_' and DEL both fold to 0x7f): a fold
 * that matches is only a candidate.
 */
#ifdef HUSHLET_SSE2
constexpr size_t block = 16;

inline __m128i
load_block(const char *p)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline __m128i
load_folded(const char *p)
{
	return _mm_or_si128(load_block(p), _mm_set1_epi8(0x20));
}

inline __m128i
equals(__m128i v, unsigned char c)
{
	return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c)));
}

/* Bit i for byte i of a compare result. */
inline uint32_t
positions(__m128i hits)
{
	return static_cast<uint32_t>(_mm_movemask_epi8(hits));
}
#endif

#ifdef WORD_SCAN_AVX2
constexpr size_t wide_block = 32;

AVX2_FUNCTION inline __m256i
load_wide(const char *p)
{
	return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

AVX2_FUNCTION inline __m256i
load_folded_wide(const char *p)
{
	return _mm256_or_si256(load_wide(p), _mm256_set1_epi8(0x20));
}

AVX2_FUNCTION inline __m256i
equals_wide(__m256i v, unsigned char c)
{
	return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(c)));
}

AVX2_FUNCTION inline uint32_t
positions_wide(__m256i hits)
{
	return static_cast<uint32_t>(_mm256_movemask_epi8(hits));
}

/*
 * Whether the processor has AVX2 and the system saves its registers: the
 * compiler's run time asks CPUID and XGETBV, nothing that can fail.
 */
Path
fastest_path()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports("avx2") ? Path::avx2 : Path::sse2;
}
#elif defined(HUSHLET_SSE2)
constexpr Path
fastest_path()
{
	return Path::sse2;
}
#else
constexpr Path
fastest_path()
{
	return Path::bytewise;
}
#endif

/*
 * The path of scan_words and scan_features, chosen when the module is
 * loaded (by its static initialisation, before any text reaches it).  Read
 * before that, it is the byte path, which finds the same.
 */
const Path fastest = fastest_path();

/* Byte c as the word byte e, in either case (e a byte that words_are_folded allows). */
inline bool
same_byte(char c, char e)
{
	return c == e || (e >= 'a' && e <= 'z' && c == e - ('a' - 'A'));
}

inline bool
word_at(const char *text, size_t len, size_t pos, std::string_view word)
{
	if (len - pos < word.size())
		return false;
	for (size_t i = 0; i < word.size(); i++)
	{
		if (!same_byte(text[pos + i], word[i]))
			return false;
	}
	return true;
}

/*
 * A word to look for: its letters, and the offset of the second byte that
 * makes a candidate together with the first: the rarest of its bytes after
 * the first (the earliest of equals), so that ordinary text makes few
 * candidates.
 */
struct Needle
{
	std::string_view word;
	size_t		probe;
};

/*
 * How often a byte of a word stands in statement texts, roughly: small
 * letters by their frequency in English, rarest first; '_', digits, ':'
 * and '/' count as rarer than any letter.
 */
constexpr int
commonness(char c)
{
	constexpr std::string_view by_frequency = "zqxjkvbpygfwmucldrhsnioate";
	size_t		rank = by_frequency.find(c);

	return rank == std::string_view::npos ? -1 : static_cast<int>(rank);
}

constexpr size_t
probe_of(std::string_view word)
{
	size_t		probe = 1;

	for (size_t i = 2; i < word.size(); i++)
	{
		if (commonness(word[i]) < commonness(word[probe]))
			probe = i;
	}
	return probe;
}

static_assert(probe_of("pgp_sym_encrypt") == 3 && probe_of("server") == 3 && probe_of("://") == 1);

constexpr Needle
needle_of(std::string_view word)
{
	return {word, probe_of(word)};
}

/* How far a needle's probe may stand from its first byte (see contains_word). */
constexpr size_t max_probe = 16;

/* The partners' needles, in the order of scan_words_table. */
constexpr std::array<Needle, scan_words_table.size() - first_word_count> partner_needles = [] {
	std::array<Needle, scan_words_table.size() - first_word_count> needles{};

	for (size_t i = first_word_count; i < scan_words_table.size(); i++)
		needles[i - first_word_count] = needle_of(scan_words_table[i]);
	return needles;
}();

/* A needle's probe stays within the room that contains_word pads its last bytes with. */
static_assert([] {
	for (const Needle &n : partner_needles)
	{
		if (n.probe >= max_probe)
			return false;
	}
	return true;
}());

/*
 * A first word that holds a shorter first word is found through that
 * word's candidates: where the shorter one (its carrier, the shortest it
 * holds) stands at q, the longer one is checked at q less its offset in
 * it.  So crypt carries encrypt, decrypt, their _iv forms and the pgp_
 * names, and all of them cost the scan one candidate test.
 */
struct Carrier
{
	size_t		word;			/* index in scan_words_table */
	size_t		offset;			/* of the carrier in the carried word */
};

constexpr Carrier
carrier_of(size_t i)
{
	std::string_view word = scan_words_table[i];
	Carrier		carrier = {i, 0};

	for (size_t j = 0; j < first_word_count; j++)
	{
		size_t		at = word.find(scan_words_table[j]);

		if (j != i && at != std::string_view::npos &&
			scan_words_table[j].size() < scan_words_table[carrier.word].size())
			carrier = {j, at};
	}
	return carrier;
}

constexpr std::array<Carrier, first_word_count>
carriers_of_words()
{
	std::array<Carrier, first_word_count> carriers{};

	for (size_t i = 0; i < first_word_count; i++)
		carriers[i] = carrier_of(i);
	return carriers;
}

constexpr std::array<Carrier, first_word_count> carriers = carriers_of_words();

/* The shortest word held carries itself: carriers form no chains. */
constexpr bool
carriers_carry_themselves()
{
	for (const Carrier &c : carriers)
	{
		if (carriers[c.word].word != c.word)
			return false;
	}
	return true;
}

static_assert(carriers_carry_themselves());

/*
 * The bytes that make a candidate of a carrier: its first byte at a
 * position and, probe bytes later, its probe byte, both folded.  Words
 * that share all three share one.
 */
struct Probe
{
	unsigned char first;
	size_t		offset;
	unsigned char second;
};

constexpr Probe
probe_for(std::string_view word)
{
	size_t		probe = probe_of(word);

	return {static_cast<unsigned char>(word[0] | 0x20), probe,
			static_cast<unsigned char>(word[probe] | 0x20)};
}

constexpr bool
same_probe(const Probe &a, const Probe &b)
{
	return a.first == b.first && a.offset == b.offset && a.second == b.second;
}

constexpr size_t
probe_count()
{
	size_t		n = 0;

	for (size_t i = 0; i < first_word_count; i++)
	{
		bool		seen = carriers[i].word != i;

		for (size_t j = 0; j < i; j++)
			seen |= carriers[j].word == j &&
				same_probe(probe_for(scan_words_table[i]), probe_for(scan_words_table[j]));
		n += seen ? 0 : 1;
	}
	return n;
}

constexpr std::array<Probe, probe_count()>
first_word_probes()
{
	std::array<Probe, probe_count()> probes{};
	size_t		n = 0;

	for (size_t i = 0; i < first_word_count; i++)
	{
		bool		seen = carriers[i].word != i;

		for (size_t j = 0; j < n; j++)
			seen |= same_probe(probe_for(scan_words_table[i]), probes[j]);
		if (!seen)
			probes[n++] = probe_for(scan_words_table[i]);
	}
	return probes;
}

constexpr std::array<Probe, probe_count()> probes = first_word_probes();

/*
 * same_byte folds only what a word can hold: small letters, digits, '_',
 * and ':' and '/' (of "://"), which the fold leaves as they are.
 */
constexpr bool
words_are_folded()
{
	for (std::string_view word : scan_words_table)
	{
		for (char c : word)
		{
			if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '/'))
				return false;
		}
	}
	return true;
}

static_assert(words_are_folded());

/* Whether a folded byte is the first byte of a first word. */
constexpr std::array<bool, 256>
first_bytes_of_words()
{
	std::array<bool, 256> first{};

	for (const Probe &p : probes)
		first[p.first] = true;
	return first;
}

constexpr std::array<bool, 256> first_bytes = first_bytes_of_words();

/* The carriers (the first words that carry themselves) by their folded first byte. */
constexpr std::array<uint32_t, 256> carriers_by_first_byte = [] {
	std::array<uint32_t, 256> by_byte{};

	for (size_t i = 0; i < first_word_count; i++)
	{
		if (carriers[i].word == i)
			by_byte[static_cast<unsigned char>(scan_words_table[i][0] | 0x20)] |= 1u << i;
	}
	return by_byte;
}();

/* The first words that each carrier carries, itself included. */
constexpr std::array<uint32_t, first_word_count> carried_words = [] {
	std::array<uint32_t, first_word_count> carried{};

	for (size_t i = 0; i < first_word_count; i++)
		carried[carriers[i].word] |= 1u << i;
	return carried;
}();

/* The index of the lowest bit set in a non-zero word set. */
inline size_t
lowest_word(uint32_t words)
{
#if defined(__GNUC__)
	return static_cast<size_t>(__builtin_ctz(words));
#else
	size_t		i = 0;

	while ((words & 1u) == 0)
	{
		words >>= 1;
		i++;
	}
	return i;
#endif
}

/*
 * The first eight bytes of each word of the table as one word of bits,
 * compared with eight bytes of the text at once: the text's bytes with bit
 * 0x20 set where the word has a letter (a capital then reads as its small
 * letter, and no other byte does), the bytes past the word's end left out.
 */
struct WordHead
{
	uint64_t	bytes;
	uint64_t	letters;		/* 0x20 in each byte where the word has a letter */
	uint64_t	kept;			/* 0xff in each byte of the word */
};

constexpr std::array<WordHead, scan_words_table.size()> word_heads = [] {
	std::array<WordHead, scan_words_table.size()> heads{};

	for (size_t i = 0; i < scan_words_table.size(); i++)
	{
		std::string_view word = scan_words_table[i];

		for (size_t k = 0; k < word.size() && k < 8; k++)
		{
			uint64_t	c = static_cast<unsigned char>(word[k]);

			heads[i].bytes |= c << (8 * k);
			heads[i].kept |= uint64_t{0xff} << (8 * k);
			if (c >= 'a' && c <= 'z')
				heads[i].letters |= uint64_t{0x20} << (8 * k);
		}
	}
	return heads;
}();

/* word_at for word i of the table, its first eight bytes compared at once. */
inline bool
table_word_at(const char *text, size_t len, size_t pos, size_t i)
{
	std::string_view word = scan_words_table[i];

	if (len - pos < 8)
		return word_at(text, len, pos, word);

	const WordHead &head = word_heads[i];
	uint64_t	block = eight_bytes(text + pos);

	if (((block | head.letters) & head.kept) != head.bytes)
		return false;
	return word.size() <= 8 || word_at(text, len, pos + 8, word.substr(8));
}

/*
 * The bits of the first words found through a candidate at pos: each
 * carrier whose first byte stands there and that occurs there, with the
 * words it carries where it puts them.  Every other first word holds a
 * carrier, so it can occur only where its carrier does.
 */
inline uint32_t
first_words_at(const char *text, size_t len, size_t pos)
{
	uint32_t	found = 0;

	for (uint32_t c = carriers_by_first_byte[static_cast<unsigned char>(text[pos]) | 0x20]; c != 0;
		 c &= c - 1)
	{
		size_t		carrier = lowest_word(c);

		if (!table_word_at(text, len, pos, carrier))
			continue;
		for (uint32_t w = carried_words[carrier]; w != 0; w &= w - 1)
		{
			size_t		i = lowest_word(w);
			size_t		offset = carriers[i].offset;

			if (pos >= offset && table_word_at(text, len, pos - offset, i))
				found |= 1u << i;
		}
	}
	return found;
}

/*
 * The candidates of one word in the blocks of text from *pos on, as long as
 * a block and its probe byte fit; *pos is left after the last block read.
 * Whether one was the word.
 */
#ifdef HUSHLET_SSE2
bool
word_in_blocks(const char *text, size_t len, const Needle &n, size_t *pos)
{
	const unsigned char first = static_cast<unsigned char>(n.word[0] | 0x20);
	const unsigned char second = static_cast<unsigned char>(n.word[n.probe] | 0x20);

	for (; *pos + n.probe + block <= len; *pos += block)
	{
		uint32_t	hits = positions(_mm_and_si128(equals(load_folded(text + *pos), first),
												   equals(load_folded(text + *pos + n.probe), second)));

		for (; hits != 0; hits &= hits - 1)
		{
			if (word_at(text, len, *pos + lowest_word(hits), n.word))
				return true;
		}
	}
	return false;
}
#endif

#ifdef WORD_SCAN_AVX2
/* The same, thirty-two bytes at a time. */
AVX2_FUNCTION bool
word_in_wide_blocks(const char *text, size_t len, const Needle &n, size_t *pos)
{
	const unsigned char first = static_cast<unsigned char>(n.word[0] | 0x20);
	const unsigned char second = static_cast<unsigned char>(n.word[n.probe] | 0x20);

	for (; *pos + n.probe + wide_block <= len; *pos += wide_block)
	{
		uint32_t	hits = positions_wide(_mm256_and_si256(equals_wide(load_folded_wide(text + *pos), first),
															equals_wide(load_folded_wide(text + *pos + n.probe), second)));

		for (; hits != 0; hits &= hits - 1)
		{
			if (word_at(text, len, *pos + lowest_word(hits), n.word))
				return true;
		}
	}
	return false;
}
#endif

/*
 * Whether one word occurs anywhere in text[0, len): in wide blocks, then
 * in narrow ones, then byte by byte, as far as path allows.
 */
bool
contains_word(const char *text, size_t len, const Needle &n, Path path)
{
	size_t		pos = 0;

#ifdef WORD_SCAN_AVX2
	if (path == Path::avx2 && word_in_wide_blocks(text, len, n, &pos))
		return true;
#endif
#ifdef HUSHLET_SSE2
	if (path != Path::bytewise)
	{
		if (word_in_blocks(text, len, n, &pos))
			return true;
		if (pos >= len)
			return false;

		/*
		 * The last bytes, too few for a block and its probe: in a text
		 * that held one, one more block that ends where the text does, its
		 * candidates before pos (read already) left out, since the word
		 * cannot start in the last bytes that the block only probes; in a
		 * shorter one, in blocks over a copy padded with NULs, which no
		 * word holds (a word found there lies within the copied bytes).
		 */
		if (len >= n.probe + block)
		{
			size_t		last = len - n.probe - block;
			const unsigned char first = static_cast<unsigned char>(n.word[0] | 0x20);
			const unsigned char second = static_cast<unsigned char>(n.word[n.probe] | 0x20);
			uint32_t	hits = positions(_mm_and_si128(equals(load_folded(text + last), first),
													   equals(load_folded(text + last + n.probe), second)));

			for (hits &= ~0u << (pos - last); hits != 0; hits &= hits - 1)
			{
				if (word_at(text, len, last + lowest_word(hits), n.word))
					return true;
			}
			return false;
		}

		char		tail[2 * block + 2 * max_probe] = {};
		size_t		at = 0;

		memcpy(tail, text + pos, len - pos);
		return word_in_blocks(tail, sizeof(tail), n, &at);
	}
#else
	(void) path;
#endif
	for (; pos < len; pos++)
	{
		if (word_at(text, len, pos, n.word))
			return true;
	}
	return false;
}

/* The first words and whether a byte >= 0x80 occurs, byte by byte. */
WordScan
first_words_bytewise(const char *text, size_t len)
{
	uint32_t	words = 0;
	bool		non_ascii = false;

	for (size_t pos = 0; pos < len; pos++)
	{
		unsigned char folded = static_cast<unsigned char>(text[pos]) | 0x20;

		non_ascii |= folded >= 0x80;
		if (first_bytes[folded])
			words |= first_words_at(text, len, pos);
	}
	return {words, non_ascii};
}

#ifdef HUSHLET_SSE2
/* How far past its end the probes of a block read. */
constexpr size_t widest_probe = [] {
	size_t		widest = 0;

	for (const Probe &p : probes)
		widest = p.offset > widest ? p.offset : widest;
	return widest;
}();

/*
 * The two bytes of each probe in every lane of a vector, for the blocks to
 * compare with, and the fold.  The compares read them from memory: there
 * are more of them than registers, and compilers that know their values
 * build them anew in every block instead (three or four instructions each,
 * more than the compares themselves), so the blocks reach them through a
 * pointer whose value the compiler cannot know.
 */
struct alignas(32) Lanes
{
	unsigned char bytes[32];
};

struct BlockConstants
{
	Lanes		fold;
	Lanes		first[probes.size()];
	Lanes		second[probes.size()];
};

constexpr Lanes
lanes_of_byte(unsigned char c)
{
	Lanes		lanes{};

	for (unsigned char &b : lanes.bytes)
		b = c;
	return lanes;
}

constexpr BlockConstants block_constants = [] {
	BlockConstants constants{};

	constants.fold = lanes_of_byte(0x20);
	for (size_t i = 0; i < probes.size(); i++)
	{
		constants.first[i] = lanes_of_byte(probes[i].first);
		constants.second[i] = lanes_of_byte(probes[i].second);
	}
	return constants;
}();

const BlockConstants *const volatile opaque_block_constants = &block_constants;

#ifdef WORD_SCAN_AVX2
/*
 * The wide blocks find their candidates by the first three bytes of every
 * carrier at once: each carrier has one of eight buckets (a bit), and for
 * each of those bytes two tables tell, by the low and by the high half of
 * a folded byte, which buckets' carriers may have it there (vpshufb looks
 * both up for thirty-two bytes).  A position is a candidate when some
 * bucket has all three bytes; the carriers whose first byte stands there
 * are then checked byte for byte, as on the other paths.  The cost of a
 * block does not grow with the number of words.
 */
constexpr size_t prefix_bytes = 3;
constexpr size_t prefix_reach = prefix_bytes - 1;	/* bytes read past a block */

constexpr bool
carriers_hold_a_prefix()
{
	for (size_t i = 0; i < first_word_count; i++)
	{
		if (carriers[i].word == i && scan_words_table[i].size() < prefix_bytes)
			return false;
	}
	return true;
}

static_assert(carriers_hold_a_prefix(), "every carrier has the bytes of a prefix");

struct PrefixTables
{
	Lanes		fold;
	Lanes		nibble;
	Lanes		low[prefix_bytes];
	Lanes		high[prefix_bytes];
};

constexpr PrefixTables prefix_tables = [] {
	PrefixTables tables{};
	size_t		bucket = 0;

	tables.fold = lanes_of_byte(0x20);
	tables.nibble = lanes_of_byte(0x0f);
	for (size_t i = 0; i < first_word_count; i++)
	{
		if (carriers[i].word != i)
			continue;

		unsigned char bit = static_cast<unsigned char>(1u << (bucket++ % 8));

		for (size_t k = 0; k < prefix_bytes; k++)
		{
			unsigned char c = static_cast<unsigned char>(scan_words_table[i][k] | 0x20);

			/* vpshufb looks up each half of the register in its own sixteen bytes. */
			for (size_t half = 0; half < 32; half += 16)
			{
				tables.low[k].bytes[half + (c & 0x0f)] |= bit;
				tables.high[k].bytes[half + (c >> 4)] |= bit;
			}
		}
	}
	return tables;
}();

const PrefixTables *const volatile opaque_prefix_tables = &prefix_tables;
#endif

inline __m128i
vector_of(const Lanes &lanes)
{
	return _mm_load_si128(reinterpret_cast<const __m128i *>(lanes.bytes));
}

/* The candidates of all first words in the sixteen bytes at p. */
template <size_t... I>
inline uint32_t
block_candidates(const char *p, const BlockConstants *k, std::index_sequence<I...>)
{
	__m128i		fold = vector_of(k->fold);
	__m128i		at0 = _mm_or_si128(load_block(p), fold);
	__m128i		hits = _mm_setzero_si128();

	((hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(at0, vector_of(k->first[I])),
											  _mm_cmpeq_epi8(_mm_or_si128(load_block(p + probes[I].offset), fold),
															 vector_of(k->second[I]))))),
	 ...);
	return positions(hits);
}

/* The same, sixteen bytes at a time. */
WordScan
first_words_sse2(const char *text, size_t len)
{
	const BlockConstants *k = opaque_block_constants;
	uint32_t	words = 0;
	uint32_t	high_bytes = 0;
	size_t		pos = 0;

	for (; pos + widest_probe + block <= len; pos += block)
	{
		uint32_t	hits = block_candidates(text + pos, k, std::make_index_sequence<probes.size()>());

		high_bytes |= positions(load_block(text + pos));
		for (; hits != 0; hits &= hits - 1)
			words |= first_words_at(text, len, pos + lowest_word(hits));
	}

	/*
	 * The last bytes, too few for a block and its probes, in blocks over a
	 * copy padded with NULs, which no word holds: a short text (most
	 * statement lines) is then read a block at a time too.  A candidate is
	 * checked in the text itself.
	 */
	if (pos < len)
	{
		char		tail[2 * (block + widest_probe)] = {};
		size_t		rest = len - pos;

		memcpy(tail, text + pos, rest);
		for (size_t at = 0; at < rest; at += block)
		{
			uint32_t	hits = block_candidates(tail + at, k, std::make_index_sequence<probes.size()>());

			high_bytes |= positions(load_block(tail + at));
			if (rest - at < block)
				hits &= (1u << (rest - at)) - 1;
			for (; hits != 0; hits &= hits - 1)
				words |= first_words_at(text, len, pos + at + lowest_word(hits));
		}
	}
	return {words, high_bytes != 0};
}
#endif

#ifdef WORD_SCAN_AVX2
AVX2_FUNCTION inline __m256i
wide_vector_of(const Lanes &lanes)
{
	return _mm256_load_si256(reinterpret_cast<const __m256i *>(lanes.bytes));
}

/* The candidates of all first words in the thirty-two bytes at p. */
AVX2_FUNCTION inline uint32_t
wide_block_candidates(const char *p, const PrefixTables *t)
{
	__m256i		fold = wide_vector_of(t->fold);
	__m256i		nibble = wide_vector_of(t->nibble);
	__m256i		buckets = _mm256_set1_epi8(-1);

	for (size_t k = 0; k < prefix_bytes; k++)
	{
		__m256i		v = _mm256_or_si256(load_wide(p + k), fold);
		__m256i		low = _mm256_shuffle_epi8(wide_vector_of(t->low[k]), _mm256_and_si256(v, nibble));
		__m256i		high = _mm256_shuffle_epi8(wide_vector_of(t->high[k]),
											   _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));

		buckets = _mm256_and_si256(buckets, _mm256_and_si256(low, high));
	}
	return ~positions_wide(_mm256_cmpeq_epi8(buckets, _mm256_setzero_si256()));
}

/* The same, thirty-two bytes at a time; the last bytes as first_words_sse2 reads them. */
AVX2_FUNCTION WordScan
first_words_avx2(const char *text, size_t len)
{
	const PrefixTables *k = opaque_prefix_tables;
	uint32_t	words = 0;
	uint32_t	high_bytes = 0;
	size_t		pos = 0;

	for (; pos + prefix_reach + wide_block <= len; pos += wide_block)
	{
		uint32_t	hits = wide_block_candidates(text + pos, k);

		high_bytes |= positions_wide(load_wide(text + pos));
		for (; hits != 0; hits &= hits - 1)
			words |= first_words_at(text, len, pos + lowest_word(hits));
	}

	/*
	 * The last bytes of a text that held a block: one more block that ends
	 * where the text does, its candidates before pos (read already) left
	 * out.  No word starts in the last prefix_reach bytes (every carrier
	 * holds a prefix: carriers_hold_a_prefix), which the block only
	 * probes; their high bytes are looked at one by one.
	 */
	if (pos < len && len >= prefix_reach + wide_block)
	{
		size_t		last = len - prefix_reach - wide_block;
		size_t		read = pos - last;	/* 1 to wide_block */
		uint32_t	hits = read >= wide_block ? 0 : wide_block_candidates(text + last, k) & (~0u << read);

		high_bytes |= positions_wide(load_wide(text + last));
		for (size_t b = len - prefix_reach; b < len; b++)
			high_bytes |= static_cast<unsigned char>(text[b]) >> 7;
		for (; hits != 0; hits &= hits - 1)
			words |= first_words_at(text, len, last + lowest_word(hits));
		pos = len;
	}
	if (pos < len)
	{
		char		tail[2 * (wide_block + prefix_reach)] = {};
		size_t		rest = len - pos;

		memcpy(tail, text + pos, rest);
		for (size_t at = 0; at < rest; at += wide_block)
		{
			uint32_t	hits = wide_block_candidates(tail + at, k);

			high_bytes |= positions_wide(load_wide(tail + at));
			if (rest - at < wide_block)
				hits &= (1u << (rest - at)) - 1;
			for (; hits != 0; hits &= hits - 1)
				words |= first_words_at(text, len, pos + at + lowest_word(hits));
		}
	}
	return {words, high_bytes != 0};
}
#endif

WordScan
scan(const char *text, size_t len, Path path)
{
	WordScan	found;

#ifdef WORD_SCAN_AVX2
	if (path == Path::avx2)
		found = first_words_avx2(text, len);
	else
#endif
#ifdef HUSHLET_SSE2
	if (path == Path::sse2)
		found = first_words_sse2(text, len);
	else
#endif
		found = first_words_bytewise(text, len);

	/* The partners, each only where a word that needs it occurs. */
	for (size_t i = first_word_count; i < scan_words_table.size(); i++)
	{
		if ((found.words & words_needing_word[i]) != 0 &&
			contains_word(text, len, partner_needles[i - first_word_count], path))
			found.words |= 1u << i;
	}
	return found;
}

/*
 * The features of single bytes; a comment opener is two bytes, found where
 * its first one stands.
 */
constexpr std::array<uint8_t, 256> byte_features = [] {
	std::array<uint8_t, 256> features{};

	features['\''] = text_feature::apostrophe;
	features['\\'] = text_feature::backslash;
	features['"'] = text_feature::double_quote;
	features['$'] = text_feature::dollar;
	features['('] = text_feature::open_paren;
	for (int c = 0x1c; c <= 0x1f; c++)
		features[c] = text_feature::separator;
	for (int c = 0x80; c <= 0xff; c++)
		features[c] = text_feature::non_ascii;
	return features;
}();

static_assert(text_feature::all <= 0xff, "a lane of the feature scans holds all features");

inline bool
opens_comment(char c, char next)
{
	return (c == '/' && next == '*') || (c == '-' && next == '-');
}

/* The features of text[0, len), byte by byte. */
uint32_t
features_bytewise(const char *text, size_t len)
{
	uint32_t	found = 0;

	for (size_t pos = 0; pos < len && found != text_feature::all; pos++)
	{
		found |= byte_features[static_cast<unsigned char>(text[pos])];
		if (pos + 1 < len && opens_comment(text[pos], text[pos + 1]))
			found |= text_feature::comment;
	}
	return found;
}

/*
 * In the blocks, each byte becomes its feature bits, the bit of a comment
 * opener where one starts at it: the byte after it is read by a second
 * load one byte further on, so an opener that a block's end cuts is found
 * in the block that holds its first byte.  The last bytes are read from a
 * copy padded with NULs, which have no feature and open no comment.  The
 * features found so far are the OR of all lanes.
 */
#ifdef HUSHLET_SSE2
inline __m128i
feature_bit(__m128i hits, uint32_t bit)
{
	return _mm_and_si128(hits, _mm_set1_epi8(static_cast<char>(bit)));
}

inline __m128i
block_features(const char *p)
{
	__m128i		v = load_block(p);
	__m128i		next = load_block(p + 1);
	__m128i		opener = _mm_or_si128(_mm_and_si128(equals(v, '/'), equals(next, '*')),
									  _mm_and_si128(equals(v, '-'), equals(next, '-')));
	__m128i		f = feature_bit(opener, text_feature::comment);

	f = _mm_or_si128(f, feature_bit(equals(v, '\''), text_feature::apostrophe));
	f = _mm_or_si128(f, feature_bit(equals(v, '\\'), text_feature::backslash));
	f = _mm_or_si128(f, feature_bit(equals(v, '"'), text_feature::double_quote));
	f = _mm_or_si128(f, feature_bit(equals(v, '$'), text_feature::dollar));
	f = _mm_or_si128(f, feature_bit(equals(v, '('), text_feature::open_paren));
	f = _mm_or_si128(f, feature_bit(equals(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xfc))), 0x1c),
									text_feature::separator));
	f = _mm_or_si128(f, feature_bit(_mm_cmplt_epi8(v, _mm_setzero_si128()), text_feature::non_ascii));
	return f;
}

/* The OR of the sixteen lanes. */
inline uint32_t
lanes_or(__m128i v)
{
	v = _mm_or_si128(v, _mm_srli_si128(v, 8));
	v = _mm_or_si128(v, _mm_srli_si128(v, 4));
	v = _mm_or_si128(v, _mm_srli_si128(v, 2));
	v = _mm_or_si128(v, _mm_srli_si128(v, 1));
	return static_cast<uint32_t>(_mm_cvtsi128_si32(v)) & 0xff;
}

uint32_t
features_sse2(const char *text, size_t len)
{
	__m128i		seen = _mm_setzero_si128();
	size_t		pos = 0;

	for (; pos + block + 1 <= len; pos += block)
	{
		seen = _mm_or_si128(seen, block_features(text + pos));
		if (lanes_or(seen) == text_feature::all)
			return text_feature::all;
	}
	if (pos < len)
	{
		char		tail[2 * block] = {};

		memcpy(tail, text + pos, len - pos);
		seen = _mm_or_si128(seen, block_features(tail));
	}
	return lanes_or(seen);
}
#endif

#ifdef WORD_SCAN_AVX2
AVX2_FUNCTION inline __m256i
wide_feature_bit(__m256i hits, uint32_t bit)
{
	return _mm256_and_si256(hits, _mm256_set1_epi8(static_cast<char>(bit)));
}

AVX2_FUNCTION inline __m256i
wide_block_features(const char *p)
{
	__m256i		v = load_wide(p);
	__m256i		next = load_wide(p + 1);
	__m256i		opener = _mm256_or_si256(_mm256_and_si256(equals_wide(v, '/'), equals_wide(next, '*')),
										 _mm256_and_si256(equals_wide(v, '-'), equals_wide(next, '-')));
	__m256i		f = wide_feature_bit(opener, text_feature::comment);

	f = _mm256_or_si256(f, wide_feature_bit(equals_wide(v, '\''), text_feature::apostrophe));
	f = _mm256_or_si256(f, wide_feature_bit(equals_wide(v, '\\'), text_feature::backslash));
	f = _mm256_or_si256(f, wide_feature_bit(equals_wide(v, '"'), text_feature::double_quote));
	f = _mm256_or_si256(f, wide_feature_bit(equals_wide(v, '$'), text_feature::dollar));
	f = _mm256_or_si256(f, wide_feature_bit(equals_wide(v, '('), text_feature::open_paren));
	f = _mm256_or_si256(f, wide_feature_bit(equals_wide(_mm256_and_si256(v, _mm256_set1_epi8(static_cast<char>(0xfc))),
														0x1c),
											text_feature::separator));
	f = _mm256_or_si256(f, wide_feature_bit(_mm256_cmpgt_epi8(_mm256_setzero_si256(), v), text_feature::non_ascii));
	return f;
}

AVX2_FUNCTION inline uint32_t
wide_lanes_or(__m256i v)
{
	return lanes_or(_mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

AVX2_FUNCTION uint32_t
features_avx2(const char *text, size_t len)
{
	__m256i		seen = _mm256_setzero_si256();
	size_t		pos = 0;

	for (; pos + wide_block + 1 <= len; pos += wide_block)
	{
		seen = _mm256_or_si256(seen, wide_block_features(text + pos));
		if (wide_lanes_or(seen) == text_feature::all)
			return text_feature::all;
	}

	/*
	 * The last bytes of a text that held a block: one more block that ends
	 * where the text does (a feature found twice is found once), and the
	 * last byte, which that block reads only as the one after its last.
	 */
	if (pos < len && len >= wide_block + 1)
	{
		seen = _mm256_or_si256(seen, wide_block_features(text + len - wide_block - 1));
		return wide_lanes_or(seen) | byte_features[static_cast<unsigned char>(text[len - 1])];
	}
	if (pos < len)
	{
		char		tail[2 * wide_block] = {};

		memcpy(tail, text + pos, len - pos);
		seen = _mm256_or_si256(seen, wide_block_features(tail));
	}
	return wide_lanes_or(seen);
}
#endif

uint32_t
features(const char *text, size_t len, Path path)
{
#ifdef WORD_SCAN_AVX2
	if (path == Path::avx2)
		return features_avx2(text, len);
#endif
#ifdef HUSHLET_SSE2
	if (path == Path::sse2)
		return features_sse2(text, len);
#endif
	(void) path;
	return features_bytewise(text, len);
}

/* path where the processor and the build allow it, else the fastest below it. */
inline Path
at_most(Path path)
{
	return path < fastest ? path : fastest;
}

} /* anonymous namespace */

WordScan
scan_words(const char *text, size_t len)
{
	return scan(text, len, fastest);
}

WordScan
scan_words_avx2(const char *text, size_t len)
{
	return scan(text, len, at_most(Path::avx2));
}

WordScan
scan_words_sse2(const char *text, size_t len)
{
	return scan(text, len, at_most(Path::sse2));
}

WordScan
scan_words_bytewise(const char *text, size_t len)
{
	return scan(text, len, Path::bytewise);
}

uint32_t
scan_features(const char *text, size_t len)
{
	return features(text, len, fastest);
}

WordScan
scan_text(const char *text, size_t len, bool always_features, uint32_t *found, bool *features_read)
{
	WordScan	words = scan(text, len, fastest);

	*features_read = words.words != 0 || always_features;
	*found = *features_read ? features(text, len, fastest) : 0;
	return words;
}

uint32_t
scan_features_avx2(const char *text, size_t len)
{
	return features(text, len, at_most(Path::avx2));
}

uint32_t
scan_features_sse2(const char *text, size_t len)
{
	return features(text, len, at_most(Path::sse2));
}

uint32_t
scan_features_bytewise(const char *text, size_t len)
{
	return features(text, len, Path::bytewise);
}

} /* namespace hushlet */
