/*
 * echo_scan.cpp
 *		A masked secret wherever the record repeats it (echo_scan.h).
 */
#include "echo_scan.h"

#include "byte_set.h"
#include "code_layout.h"
#include "credential_kinds.h"
#include "sse2.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>


namespace hushlet
{

namespace
{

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

/* The bytes that may start a quote mark. */
constexpr std::array<bool, 256> starts_mark = [] {
	std::array<bool, 256> starts = {};

	for (unsigned char c : {static_cast<unsigned char>('"'), static_cast<unsigned char>(0xab),
							static_cast<unsigned char>(0xbb), static_cast<unsigned char>(0xc2),
							static_cast<unsigned char>(0xe2), static_cast<unsigned char>(0xe3)})
		starts[c] = true;
	return starts;
}();

/*
 * Whether any of the eight bytes at p may start a quote mark: a double
 * quote or a byte of 0x80 or more (every other mark's first byte is one).
 */
inline bool
block_may_hold_mark(const char *p)
{
	uint64_t	block = eight_bytes(p);

	return ((zero_bytes(block ^ every_byte('"')) | block) & every_byte(0x80)) != 0;
}

/* The next quote mark at or after i: its start, and its length in *n; len when none. */
size_t
next_quote_mark(const char *text, size_t len, size_t i, size_t *n)
{
	/* Plain ASCII without a double quote passes eight bytes at a time. */
	while (i + 8 <= len && !block_may_hold_mark(text + i))
		i += 8;
	for (; i < len; i++)
	{
		if (!starts_mark[static_cast<unsigned char>(text[i])])
			continue;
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


/* The fragments of a text: the spans between its quote marks, blanks at their ends left out. */
template <typename Fragment>
void
each_fragment(const char *text, size_t len, bool enclosed_only, Fragment fragment)
{
	size_t		mark;
	size_t		i = next_quote_mark(text, len, 0, &mark);
	bool		inside = true;	/* after an opening mark, pairing from the left */

	for (; i < len; inside = !inside)
	{
		size_t		from = i + mark;
		size_t		to = next_quote_mark(text, len, from, &mark);
		size_t		b;

		i = to;
		if (enclosed_only && !inside)
			continue;
		while (from < to && (b = blank_at(text, from, to)) != 0)
			from += b;
		while (to > from && (b = blank_before(text, from, to)) != 0)
			to -= b;
		if (to - from >= echo_min_length)
			fragment(from, to - from);
	}
}

/*
 * The secrets of the masked runs.
 */

inline bool
name_byte(unsigned char c)
{
	return c >= 0x80 || ascii_name_bytes.has(c);
}

inline bool
name_start(unsigned char c)
{
	return name_byte(c) && c != '$' && !(c >= '0' && c <= '9');
}

/* The value of a hexadecimal digit, or -1. */
inline int
hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
		return (c | 0x20) - 'a' + 10;
	return -1;
}

/*
 * Writes into out what the server makes of s[0, n) read as the inside of a
 * string constant: '' as ', and with escapes, the backslash escapes of
 * E''.  Returns its length.
 */
size_t
unescaped(const char *s, size_t n, bool escapes, char *out)
{
	size_t		k = 0;

	for (size_t i = 0; i < n; i++)
	{
		char		c = s[i];

		if (c == '\'' && i + 1 < n && s[i + 1] == '\'')
			i++;
		else if (c == '\\' && escapes && i + 1 < n)
		{
			char		e = s[++i];
			unsigned	value = 0;
			size_t		digits = 0;

			switch (e)
			{
				case 'b': c = '\b'; break;
				case 'f': c = '\f'; break;
				case 'n': c = '\n'; break;
				case 'r': c = '\r'; break;
				case 't': c = '\t'; break;
				case 'x':
					while (digits < 2 && i + 1 < n && hex_value(s[i + 1]) >= 0)
					{
						value = value * 16 + static_cast<unsigned>(hex_value(s[++i]));
						digits++;
					}
					c = digits != 0 ? static_cast<char>(value) : 'x';
					break;
				default:
					if (e >= '0' && e <= '7')
					{
						value = static_cast<unsigned>(e - '0');
						while (++digits < 3 && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '7')
							value = value * 8 + static_cast<unsigned>(s[++i] - '0');
						c = static_cast<char>(value);
					}
					else
						c = e;
					break;
			}
		}
		out[k++] = c;
	}
	return k;
}

/*
 * Hands emit the piece s[0, n) and the forms the server may echo it in:
 * with '' read as ' and, where escapes are read, with E'' escapes read too.
 * The forms are written at *room, which advances past them: they are kept
 * (at most 2n bytes).
 */
template <typename Emit>
void
emit_secret(const char *s, size_t n, bool escapes, char **room, Emit &emit)
{
	if (n < echo_min_length)
		return;
	emit(s, n);

	bool		doubled = false;
	bool		backslash = escapes && memchr(s, '\\', n) != nullptr;

	for (const char *q = static_cast<const char *>(memchr(s, '\'', n)); q != nullptr && !doubled;
		 q = static_cast<const char *>(memchr(q + 1, '\'', static_cast<size_t>(s + n - (q + 1)))))
		doubled = q + 1 < s + n && q[1] == '\'';
	if (doubled)
	{
		size_t		k = unescaped(s, n, false, *room);

		if (k >= echo_min_length)
		{
			emit(*room, k);
			*room += k;
		}
	}
	if (backslash)
	{
		size_t		k = unescaped(s, n, true, *room);

		if (k >= echo_min_length)
		{
			emit(*room, k);
			*room += k;
		}
	}
}

/* The length of the dollar quote's tag ($tag$) at s[i], or 0. */
size_t
dollar_tag_at(const char *s, size_t i, size_t end)
{
	size_t		j = i + 1;

	if (j < end && s[j] != '$' && !name_start(static_cast<unsigned char>(s[j])))
		return 0;
	while (j < end && s[j] != '$' && name_byte(static_cast<unsigned char>(s[j])))
		j++;
	return (j < end && s[j] == '$') ? j + 1 - i : 0;
}

/*
 * Hands emit the constants (and with names, the names) that s[start, end)
 * holds, read as SQL reads them: the inside of each string constant, dollar
 * string, comment and number; a constant still open at the end runs to it.
 */
template <typename Emit>
void
emit_constants(const char *s, size_t start, size_t end, const SecretReading &how, bool names, char **room,
			   Emit &emit)
{
	size_t		i = start;

	while (i < end)
	{
		unsigned char c = static_cast<unsigned char>(s[i]);
		size_t		j = i + 1;

		if (c == '\'')
		{
			bool		escapes = how.backslash_escapes ||
				(i > start && (s[i - 1] == 'E' || s[i - 1] == 'e') &&
				 (i - 1 == start || !name_byte(static_cast<unsigned char>(s[i - 2]))));

			if (escapes)
			{
				while (j < end && !(s[j] == '\'' && !(j + 1 < end && s[j + 1] == '\'')))
					j += (s[j] == '\'' || s[j] == '\\') ? 2 : 1;
			}
			else
			{
				/* From apostrophe to apostrophe: a doubled one goes on. */
				for (;;)
				{
					const void *q = j < end ? memchr(s + j, '\'', end - j) : nullptr;

					j = q != nullptr ? static_cast<size_t>(static_cast<const char *>(q) - s) : end;
					if (j + 1 >= end || s[j + 1] != '\'')
						break;
					j += 2;
				}
			}
			j = j < end ? j : end;
			emit_secret(s + i + 1, j - i - 1, escapes, room, emit);
			i = j + 1;
		}
		else if (size_t tag = (c == '$') ? dollar_tag_at(s, i, end) : 0; tag != 0)
		{
			/* The closing tag: each '$' after the opening one starts one compare, of the tag's length at most. */
			size_t		from = i + tag;
			size_t		close = from;
			size_t		budget = 4 * (end - start) + tag;

			while (close < end && !(s[close] == '$' && end - close >= tag && memcmp(s + close, s + i, tag) == 0))
			{
				budget = (s[close] == '$') ? (budget > tag ? budget - tag : 0) : budget;
				if (budget == 0)
				{
					close = end;
					break;
				}
				close++;
			}
			close = close < end ? close : end;
			emit_secret(s + from, close - from, false, room, emit);
			i = close + tag;
		}
		else if (c == '"')
		{
			while (j < end && !(s[j] == '"' && !(j + 1 < end && s[j + 1] == '"')))
				j += (s[j] == '"') ? 2 : 1;
			j = j < end ? j : end;
			if (names)
				emit_secret(s + i + 1, j - i - 1, false, room, emit);
			i = j + 1;
		}
		else if (c == '-' && j < end && s[j] == '-')
		{
			while (j < end && s[j] != '\n')
				j++;
			emit_secret(s + i + 2, j - i - 2, false, room, emit);
			i = j;
		}
		else if (c == '/' && j < end && s[j] == '*')
		{
			j++;
			while (j < end && !(s[j] == '*' && j + 1 < end && s[j + 1] == '/'))
				j++;
			emit_secret(s + i + 2, (j < end ? j : end) - i - 2, false, room, emit);
			i = j + 2;
		}
		else if (c >= '0' && c <= '9')
		{
			while (j < end && (name_byte(static_cast<unsigned char>(s[j])) || s[j] == '.'))
				j++;
			emit_secret(s + i, j - i, false, room, emit);
			i = j;
		}
		else if (name_start(c))
		{
			while (j < end && name_byte(static_cast<unsigned char>(s[j])))
				j++;
			if (names)
				emit_secret(s + i, j - i, false, room, emit);
			i = j;
		}
		else
			i = j;
	}
}

/*
 * Calls run(start, end) for each masked run of the text: a maximal stretch
 * of asterisks in masked that overwrote at least one byte.
 */
template <typename Run>
void
each_run(const MaskedText &text, Run run)
{
	size_t		i = 0;

	while (i < text.len)
	{
		const void *next = memchr(text.masked + i, mask_byte, text.len - i);

		if (next == nullptr)
			return;
		i = static_cast<size_t>(static_cast<const char *>(next) - text.masked);

		size_t		start = i;
		bool		overwritten = false;

		/* Eight asterisks at a time, then the bytes up to the run's end. */
		static_assert(mask_byte == '*');
		for (; text.len - i >= 8 && memcmp(text.masked + i, "********", 8) == 0; i += 8)
			overwritten = overwritten || memcmp(text.original + i, "********", 8) != 0;
		for (; i < text.len && text.masked[i] == mask_byte; i++)
			overwritten |= text.original[i] != mask_byte;
		if (overwritten)
			run(start, i);
	}
}

/* Whether the run at start stands right inside a parenthesis: a call's argument list. */
bool
run_is_list(const MaskedText &text, size_t start)
{
	size_t		i = start;

	while (i > 0 && (text.masked[i - 1] == ' ' || text.masked[i - 1] == '\t' || text.masked[i - 1] == '\n' ||
					 text.masked[i - 1] == '\r'))
		i--;
	return i > 0 && text.masked[i - 1] == '(';
}

/* A secret: a piece of a masked run, or one of its other forms. */
struct Secret
{
	const char *bytes;
	size_t		len;
};

/* The secrets of a record's masked runs, each read once. */
struct SecretList
{
	Secret	   *items;
	size_t		count;
	size_t		bytes;			/* their lengths summed */
	size_t		longest;
};

/*
 * Lists every secret of the sources' masked runs, in the forms the server
 * may echo it in.  A list's run gives its constants; any other run is a
 * secret whole, and gives its constants too (a value in quotes is echoed
 * without them).  False when the memory was refused.
 */
bool
gather_secrets(const MaskedText *sources, size_t nsources, const SecretReading &how, Scratch scratch,
			   SecretList *list)
{
	size_t		runs = 0;
	size_t		run_bytes = 0;
	size_t		longest_run = 0;

	/* The first runs are noted as they are counted, so that a short record's texts are read once. */
	struct NotedRun
	{
		size_t		source;
		size_t		start;
		size_t		end;
	};
	constexpr size_t noted_room = 8;
	NotedRun	noted[noted_room];

	*list = {nullptr, 0, 0, 0};
	for (size_t s = 0; s < nsources; s++)
		each_run(sources[s], [&](size_t start, size_t end) {
			if (runs < noted_room)
				noted[runs] = {s, start, end};
			runs++;
			run_bytes += end - start;
			longest_run = end - start > longest_run ? end - start : longest_run;
		});
	if (longest_run < echo_min_length)
		return true;

	/*
	 * A run of n bytes gives itself and at most n / echo_min_length
	 * constants, each in up to three forms; the other forms of the run and
	 * of its constants (disjoint pieces of it) take at most 4n bytes.
	 */
	if (run_bytes > SIZE_MAX / (4 * sizeof(Secret)) || runs > SIZE_MAX / (4 * sizeof(Secret)))
		return false;

	size_t		room_for = 3 * runs + 3 * (run_bytes / echo_min_length);
	char	   *room = static_cast<char *>(scratch.alloc(scratch.arg, 4 * run_bytes));

	list->items = static_cast<Secret *>(scratch.alloc(scratch.arg, room_for * sizeof(Secret)));
	if (room == nullptr || list->items == nullptr)
		return false;

	auto		add = [&](const char *bytes, size_t n) {
		list->items[list->count++] = {bytes, n};
		list->bytes += n;
		list->longest = n > list->longest ? n : list->longest;
	};

	auto		emit_run = [&](const MaskedText &source, size_t start, size_t end) {
		bool		whole = how.names_are_secret || !run_is_list(source, start);

		if (whole)
			emit_secret(source.original + start, end - start, how.backslash_escapes, &room, add);
		emit_constants(source.original, start, end, how, how.names_are_secret, &room, add);
	};

	if (runs <= noted_room)
	{
		for (size_t r = 0; r < runs; r++)
			emit_run(sources[noted[r].source], noted[r].start, noted[r].end);
		return true;
	}
	for (size_t s = 0; s < nsources; s++)
		each_run(sources[s], [&](size_t start, size_t end) { emit_run(sources[s], start, end); });
	return true;
}

/*
 * An automaton of byte strings (Aho and Corasick's): a trie of the strings,
 * each node with the node of its longest proper suffix in the trie.  Reading
 * a text through it finds, at each byte, the longest string that ends
 * there, in time linear in the text.  The bytes are folded as they go in
 * and as they are read.
 */
using NodeId = uint32_t;
constexpr NodeId trie_root = 0;

struct TrieNode
{
	NodeId		child;			/* first child; trie_root for none */
	NodeId		sibling;
	NodeId		suffix;			/* longest proper suffix in the trie */
	NodeId		ending;			/* the deepest node of this one's suffix
								 * chain, itself included, where a string
								 * ends; trie_root for none */
	uint32_t	depth;
	unsigned char byte;
	bool		ends;			/* a string ends here */
	bool		seen;			/* the string found in a secret */
};

struct Automaton
{
	TrieNode   *nodes;
	size_t		count;
	NodeId		from_root[256];
	bool		in_strings[256];	/* (folded) bytes that some string holds */
	const unsigned char *fold;
};

bool
start_automaton(Automaton *a, size_t bytes, const unsigned char *fold, Scratch scratch)
{
	if (bytes >= UINT32_MAX || bytes > SIZE_MAX / sizeof(TrieNode) - 1)
		return false;
	a->nodes = static_cast<TrieNode *>(scratch.alloc(scratch.arg, (bytes + 1) * sizeof(TrieNode)));
	if (a->nodes == nullptr)
		return false;
	a->nodes[trie_root] = {};
	a->count = 1;
	memset(a->from_root, 0, sizeof(a->from_root));
	memset(a->in_strings, 0, sizeof(a->in_strings));
	a->fold = fold;
	return true;
}

NodeId
child_of(const Automaton &a, NodeId node, unsigned char byte)
{
	if (node == trie_root)
		return a.from_root[byte];
	for (NodeId k = a.nodes[node].child; k != trie_root; k = a.nodes[k].sibling)
	{
		if (a.nodes[k].byte == byte)
			return k;
	}
	return trie_root;
}

/* Adds s[0, n); the automaton has room for n more nodes.  Returns its last node. */
NodeId
add_string(Automaton *a, const char *s, size_t n)
{
	NodeId		node = trie_root;

	for (size_t i = 0; i < n; i++)
	{
		unsigned char byte = a->fold[static_cast<unsigned char>(s[i])];
		NodeId		next = child_of(*a, node, byte);

		a->in_strings[byte] = true;
		if (next == trie_root)
		{
			next = static_cast<NodeId>(a->count++);
			a->nodes[next] = {trie_root, trie_root, trie_root, trie_root, a->nodes[node].depth + 1, byte, false,
				false};
			if (node == trie_root)
				a->from_root[byte] = next;
			/* The root's children are listed too, for the walk breadth first. */
			a->nodes[next].sibling = a->nodes[node].child;
			a->nodes[node].child = next;
		}
		node = next;
	}
	a->nodes[node].ends = true;
	return node;
}

/* Links every node to its longest proper suffix, breadth first. */
bool
link_suffixes(Automaton *a, Scratch scratch)
{
	NodeId	   *queue = static_cast<NodeId *>(scratch.alloc(scratch.arg, a->count * sizeof(NodeId)));
	size_t		head = 0;
	size_t		tail = 0;

	if (queue == nullptr)
		return false;
	for (NodeId node = a->nodes[trie_root].child; node != trie_root; node = a->nodes[node].sibling)
	{
		a->nodes[node].ending = a->nodes[node].ends ? node : trie_root;
		queue[tail++] = node;
	}
	while (head < tail)
	{
		NodeId		parent = queue[head++];

		for (NodeId node = a->nodes[parent].child; node != trie_root; node = a->nodes[node].sibling)
		{
			unsigned char byte = a->nodes[node].byte;
			NodeId		suffix = a->nodes[parent].suffix;

			while (suffix != trie_root && child_of(*a, suffix, byte) == trie_root)
				suffix = a->nodes[suffix].suffix;
			suffix = child_of(*a, suffix, byte);
			a->nodes[node].suffix = suffix;
			a->nodes[node].ending = a->nodes[node].ends ? node : a->nodes[suffix].ending;
			queue[tail++] = node;
		}
	}
	return true;
}

/* The state after reading byte (not yet folded) in state. */
inline NodeId
step(const Automaton &a, NodeId state, char byte)
{
	unsigned char folded = a.fold[static_cast<unsigned char>(byte)];

	/* A byte that no string holds leads back to the root from anywhere. */
	if (!a.in_strings[folded])
		return trie_root;
	for (;;)
	{
		NodeId		next = child_of(a, state, folded);

		if (next != trie_root || state == trie_root)
			return next;
		state = a.nodes[state].suffix;
	}
}

/*
 * The notes of mask_occurrences: the length of the longest string that
 * ends at each byte of a text.  Taken once, for the longest text, at the
 * first occurrence of all, so that a refusal comes before any write.
 */
struct EndingNotes
{
	uint32_t   *ending_here;
	size_t		room;			/* the longest text's length */
	Scratch		scratch;
};

/*
 * Masks in text every occurrence of a string of the automaton.  The
 * longest string that ends at each byte is noted on a first pass, and the
 * bytes that some occurrence covers are written on a second one, from the
 * end: occurrences overlap in any way.  False when the notes found no room.
 */
bool
mask_occurrences(const Automaton &secrets, char *text, size_t len, EndingNotes *notes)
{
	NodeId		state = trie_root;
	uint32_t   *ending_here = nullptr;	/* the notes, once this text has an occurrence */
	size_t		last_end = 0;	/* one past the last byte where an occurrence ends */

	for (size_t i = 0; i < len; i++)
	{
		/* At the root, the bytes that start no string pass at once. */
		if (state == trie_root)
		{
			size_t		skipped = i;

			while (i < len && secrets.from_root[secrets.fold[static_cast<unsigned char>(text[i])]] == trie_root)
				i++;
			if (ending_here != nullptr)
				memset(ending_here + skipped, 0, (i - skipped) * sizeof(uint32_t));
			if (i == len)
				break;
		}
		state = step(secrets, state, text[i]);

		NodeId		ending = secrets.nodes[state].ending;

		if (ending != trie_root && ending_here == nullptr)
		{
			if (notes->ending_here == nullptr)
				notes->ending_here = static_cast<uint32_t *>(notes->scratch.alloc(notes->scratch.arg,
																				   notes->room * sizeof(uint32_t)));
			if (notes->ending_here == nullptr)
				return false;
			ending_here = notes->ending_here;
			memset(ending_here, 0, i * sizeof(uint32_t));
		}
		if (ending_here != nullptr)
			ending_here[i] = ending != trie_root ? secrets.nodes[ending].depth : 0;
		last_end = ending != trie_root ? i + 1 : last_end;
	}
	if (ending_here == nullptr)
		return true;

	size_t		reach = last_end;	/* the first byte that an occurrence ending here or later covers */

	for (size_t k = last_end; k-- > 0;)
	{
		if (ending_here[k] != 0 && k + 1 - ending_here[k] < reach)
			reach = k + 1 - ending_here[k];
		if (reach <= k)
			text[k] = mask_byte;
	}
	return true;
}

/* Marks as seen every fragment that occurs in s[0, n). */
void
mark_fragments_in(Automaton *fragments, const char *s, size_t n)
{
	NodeId		state = trie_root;

	for (size_t i = 0; i < n; i++)
	{
		state = step(*fragments, state, s[i]);

		/* Once seen, a node's whole chain of shorter endings has been too. */
		for (NodeId node = fragments->nodes[state].ending; node != trie_root && !fragments->nodes[node].seen;
			 node = fragments->nodes[fragments->nodes[node].suffix].ending)
			fragments->nodes[node].seen = true;
	}
}

/* A fragment of a target, and its node in the automaton of fragments. */
struct Fragment
{
	uint32_t	target;
	NodeId		node;
	size_t		from;
	size_t		len;
};

/*
 * Few secrets beside short texts, the usual record: each secret is compared
 * at each byte of a copy of each text.  That touches far less memory than
 * building the automata does, and its work is bounded: at most
 * direct_work_limit byte compares for the occurrences, as many for the
 * fragments.
 */
constexpr size_t direct_work_limit = 8192;

inline bool
folded_equal(const unsigned char *fold, const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
	{
		if (fold[static_cast<unsigned char>(a[i])] != fold[static_cast<unsigned char>(b[i])])
			return false;
	}
	return true;
}

/*
 * The ASCII bytes a block of eight is searched for, each in every byte of
 * a word; more than four: not by blocks.  The four words are compared
 * always, a slot without a byte of its own repeating the first (with none
 * at all, the words are zero: no text holds a NUL).
 */
struct BlockNeedles
{
	std::array<uint64_t, 4> words;
	size_t		count;
};

inline void
add_needle(BlockNeedles *needles, unsigned char c)
{
	uint64_t	word = every_byte(c);

	for (size_t i = 0; i < needles->count && i < needles->words.size(); i++)
	{
		if (needles->words[i] == word)
			return;
	}
	if (needles->count == 0)
		needles->words.fill(word);
	else if (needles->count < needles->words.size())
		needles->words[needles->count] = word;
	needles->count++;
}

/*
 * The bytes of the eight at p that may start a secret: bit 7 of each byte
 * that is one of the needles or is from 0x80 on (which folding may map
 * anywhere).  Exact: a byte that is neither has its bit clear.
 */
inline uint64_t
block_candidates(const char *p, const BlockNeedles &needles)
{
	uint64_t	block = eight_bytes(p);

	return (zero_bytes(block ^ needles.words[0]) | zero_bytes(block ^ needles.words[1]) |
			zero_bytes(block ^ needles.words[2]) | zero_bytes(block ^ needles.words[3]) | block) &
		every_byte(0x80);
}

/* Whether s[0, n) occurs, folded, inside some secret. */
bool
inside_a_secret(const SecretList &list, const unsigned char *fold, const char *s, size_t n)
{
	for (size_t k = 0; k < list.count; k++)
	{
		const Secret &secret = list.items[k];

		for (size_t at = 0; at + n <= secret.len; at++)
		{
			if (folded_equal(fold, secret.bytes + at, s, n))
				return true;
		}
	}
	return false;
}

/*
 * mask_secret_echoes where the texts times the secrets' bytes stay within
 * direct_work_limit.  The copies are taken before any write.
 */
bool
mask_echoes_directly(const EchoTarget *targets, size_t ntargets, size_t target_bytes, const SecretList &list,
					 const unsigned char *fold, Scratch scratch)
{
	char	   *copies = static_cast<char *>(scratch.alloc(scratch.arg, target_bytes + 1));

	if (copies == nullptr)
		return false;

	/*
	 * The (folded) bytes that start a secret: the others are passed at
	 * once.  An ASCII byte folds to its small letter or to itself, so the
	 * ASCII bytes that may start one are few, both letter cases of each
	 * first byte: where there are at most four, a block of eight ASCII
	 * bytes that holds none of them is passed whole.
	 */
	uint64_t	starts[4] = {};
	BlockNeedles needles = {{}, 0};

	for (size_t k = 0; k < list.count; k++)
	{
		unsigned char first = fold[static_cast<unsigned char>(list.items[k].bytes[0])];

		starts[first >> 6] |= uint64_t{1} << (first & 63);
		if (first < 0x80)
		{
			add_needle(&needles, first);
			if (first >= 'a' && first <= 'z')
				add_needle(&needles, static_cast<unsigned char>(first - ('a' - 'A')));
		}
	}

	bool		by_blocks = needles.count <= needles.words.size();

	for (size_t t = 0; t < ntargets; t++)
	{
		char	   *text = targets[t].text;
		size_t		len = targets[t].len;

		/* Every secret that starts at copies[at] is masked where it stands. */
		auto		mask_secrets_at = [&](size_t at) {
			unsigned char here = fold[static_cast<unsigned char>(copies[at])];

			if ((starts[here >> 6] >> (here & 63) & 1) == 0)
				return;
			for (size_t k = 0; k < list.count; k++)
			{
				const Secret &secret = list.items[k];

				if (secret.len <= len - at && fold[static_cast<unsigned char>(secret.bytes[0])] == here &&
					folded_equal(fold, copies + at, secret.bytes, secret.len))
					memset(text + at, mask_byte, secret.len);
			}
		};
		size_t		at = 0;
		/* Bit 7 where a byte may start a quote mark; blocks read by the loop below. */
		uint64_t	may_mark = by_blocks ? 0 : every_byte(0x80);

		memcpy(copies, text, len);
#ifdef HUSHLET_SSE2
		/*
		 * By blocks of sixteen, only at the bytes that may start a secret;
		 * the last bytes as the block that ends with the text, its lanes
		 * before them left out.
		 */
		if (by_blocks && len >= 16)
		{
			const __m128i n0 = _mm_set1_epi8(static_cast<char>(needles.words[0] & 0xff));
			const __m128i n1 = _mm_set1_epi8(static_cast<char>(needles.words[1] & 0xff));
			const __m128i n2 = _mm_set1_epi8(static_cast<char>(needles.words[2] & 0xff));
			const __m128i n3 = _mm_set1_epi8(static_cast<char>(needles.words[3] & 0xff));
			const __m128i quote = _mm_set1_epi8('"');
			uint32_t	marks = 0;
			auto		block_at = [&](size_t from, uint32_t lanes) {
				__m128i		v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(copies + from));
				uint32_t	high = static_cast<uint32_t>(_mm_movemask_epi8(v));
				__m128i		hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, n0), _mm_cmpeq_epi8(v, n1)),
											   _mm_or_si128(_mm_cmpeq_epi8(v, n2), _mm_cmpeq_epi8(v, n3)));

				marks |= (static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))) | high) & lanes;
				for (uint32_t hits = (static_cast<uint32_t>(_mm_movemask_epi8(hit)) | high) & lanes; hits != 0;
					 hits &= hits - 1)
					mask_secrets_at(from + static_cast<size_t>(__builtin_ctz(hits)));
			};

			for (; len - at >= 16; at += 16)
				block_at(at, 0xffff);
			if (at < len)
				block_at(len - 16, (0xffffu << (16 - (len - at))) & 0xffff);
			at = len;
			may_mark = marks != 0 ? every_byte(0x80) : 0;
		}
#endif
		/* By blocks of eight, only at the bytes that may start a secret. */
		for (; by_blocks && len - at >= 8; at += 8)
		{
			may_mark |= block_may_hold_mark(copies + at) ? every_byte(0x80) : 0;
			for (uint64_t hits = block_candidates(copies + at, needles); hits != 0; hits &= hits - 1)
				mask_secrets_at(at + static_cast<size_t>(__builtin_ctzll(hits)) / 8);
		}
		for (size_t k = at; by_blocks && k < len; k++)
			may_mark |= starts_mark[static_cast<unsigned char>(copies[k])] ? every_byte(0x80) : 0;
		for (; at < len; at++)
			mask_secrets_at(at);
		/* A text without a quote mark has no fragment. */
		if (may_mark != 0)
			each_fragment(copies, len, false, [&](size_t from, size_t n) {
				if (n <= list.longest && inside_a_secret(list, fold, copies + from, n))
					memset(text + from, mask_byte, n);
			});
	}
	return true;
}

/*
 * mask_secret_echoes for a long record or many secrets: the secrets and
 * the fragments each read into an automaton once, every text read through
 * them once.
 */
HUSHLET_APART bool
mask_echoes_by_automata(const EchoTarget *targets, size_t ntargets, const SecretList &list,
						const unsigned char *fold, Scratch scratch)
{
	Automaton	secrets;

	if (!start_automaton(&secrets, list.bytes, fold, scratch))
		return false;
	for (size_t k = 0; k < list.count; k++)
		add_string(&secrets, list.items[k].bytes, list.items[k].len);
	if (!link_suffixes(&secrets, scratch))
		return false;

	/* The fragments short enough to occur in a secret, read before any text is written. */
	size_t		fragment_count = 0;
	size_t		fragment_bytes = 0;

	for (size_t t = 0; t < ntargets; t++)
		each_fragment(targets[t].text, targets[t].len, false, [&](size_t, size_t n) {
			if (n <= list.longest)
			{
				fragment_count++;
				fragment_bytes += n;
			}
		});

	Automaton	fragments;
	Fragment   *found = nullptr;

	if (fragment_count != 0)
	{
		if (fragment_count > SIZE_MAX / sizeof(Fragment) ||
			!start_automaton(&fragments, fragment_bytes, fold, scratch))
			return false;
		found = static_cast<Fragment *>(scratch.alloc(scratch.arg, fragment_count * sizeof(Fragment)));
		if (found == nullptr)
			return false;

		size_t		k = 0;

		for (size_t t = 0; t < ntargets; t++)
			each_fragment(targets[t].text, targets[t].len, false, [&](size_t from, size_t n) {
				if (n <= list.longest)
					found[k++] = {static_cast<uint32_t>(t), add_string(&fragments, targets[t].text + from, n),
						from, n};
			});
		if (!link_suffixes(&fragments, scratch))
			return false;
		for (size_t i = 0; i < list.count; i++)
			mark_fragments_in(&fragments, list.items[i].bytes, list.items[i].len);
	}

	/* The notes can be refused only at the first occurrence, before any write. */
	EndingNotes notes = {nullptr, 0, scratch};

	for (size_t t = 0; t < ntargets; t++)
		notes.room = targets[t].len > notes.room ? targets[t].len : notes.room;
	for (size_t t = 0; t < ntargets; t++)
	{
		if (!mask_occurrences(secrets, targets[t].text, targets[t].len, &notes))
			return false;
	}
	for (size_t k = 0; k < fragment_count; k++)
	{
		if (fragments.nodes[found[k].node].seen)
			memset(targets[found[k].target].text + found[k].from, mask_byte, found[k].len);
	}
	return true;
}

} /* anonymous namespace */

bool
mask_secret_echoes(const EchoTarget *targets, size_t ntargets, const MaskedText *sources, size_t nsources,
				   const SecretReading &how, Scratch scratch)
{
	SecretList	list;

	if (!gather_secrets(sources, nsources, how, scratch, &list))
		return false;
	if (list.count == 0)
		return true;

	size_t		target_bytes = 0;

	for (size_t t = 0; t < ntargets; t++)
		target_bytes += targets[t].len;
	if (target_bytes <= direct_work_limit && list.bytes <= direct_work_limit / (target_bytes + 1))
		return mask_echoes_directly(targets, ntargets, target_bytes, list, how.fold, scratch);
	return mask_echoes_by_automata(targets, ntargets, list, how.fold, scratch);
}

void
mask_quoted_fragments(char *text, size_t len)
{
	each_fragment(text, len, true, [&](size_t from, size_t n) { memset(text + from, mask_byte, n); });
}

} /* namespace hushlet */
