/*
 * mask_scan.cpp
 *		The masking steps and their byte scans (mask_scan.h).
 *
 * Quoting as the password and function steps see it: the apostrophe is the
 * only quoting byte; double quotes, backslashes and dollar signs are
 * ordinary bytes, and parentheses count only outside apostrophes.  The runs
 * that follow SQL's lexical rules (..._as_read, over the reading's tokens)
 * are added to theirs, so a
 * value that goes on where SQL says it does is masked to its end while
 * every byte that those steps mask stays masked.  Searches read the lowered
 * copy, which masking never changes; writes go to the text at the same
 * positions.
 */
#include "mask_scan.h"

#include "application_scan.h"
#include "conninfo_scan.h"
#include "credential_kinds.h"
#include "plan_scan.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace hushlet
{

namespace
{

static_assert(password_keyword.size() == 8);

/* The word scan's bit of each name of the table's function rows. */
constexpr std::array<uint32_t, masked_function_names.size()> masked_name_words = [] {
	std::array<uint32_t, masked_function_names.size()> bits{};

	for (size_t i = 0; i < masked_function_names.size(); i++)
		bits[i] = word_bit(masked_function_names[i].name);
	return bits;
}();

static_assert([] {
	for (uint32_t bit : masked_name_words)
	{
		if (bit == 0)
			return false;
	}
	return true;
}(), "every name of the function rows is a word of the scan");

/*
 * A byte of an identifier, as is_identifier_byte (credential_kinds.h) says:
 * the scans ask it of nearly every byte.
 */
inline bool
identifier_byte(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

/*
 * Whether an identifier is one of the site's names: the steps' one lookup
 * in the list's index, a hash and a few compares whatever its length.
 */
inline bool
site_lists(const NameList &site, std::string_view id)
{
	return lists_name(site, id);
}

/* True when the match at pos stands right after an apostrophe. */
inline bool
follows_apostrophe(const char *lowered, size_t pos)
{
	return pos >= 1 && lowered[pos - 1] == '\'';
}

/*
 * Whether the occurrence of a name at lowered[pos, pos + size) counts: not
 * right after an apostrophe, and for a name that counts only as a whole
 * identifier, no identifier byte on either side.
 */
inline bool
name_counts(const char *lowered, size_t len, size_t pos, const MaskedName &name)
{
	size_t		end = pos + name.name.size();

	if (follows_apostrophe(lowered, pos))
		return false;
	if (name.match == NameMatch::anywhere)
		return true;
	return (pos == 0 || !identifier_byte(lowered[pos - 1])) &&
		(end >= len || !identifier_byte(lowered[end]));
}

/* The first occurrence at or after from of a name that counts, or null. */
const char *
next_name(const char *lowered, size_t len, const char *from, const MaskedName &name)
{
	const char *match = strstr(from, name.name.data());

	while (match != nullptr && !name_counts(lowered, len, static_cast<size_t>(match - lowered), name))
		match = strstr(match + 1, name.name.data());
	return match;
}

inline char
ascii_lower(char c)
{
	return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

/* White space as the server's SQL scanner knows it. */
inline bool
is_sql_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/* One EXECUTE name(...) of a text: where its name and its list stand. */
struct ExecuteCall
{
	size_t		name;			/* the name's first byte (after a quote) */
	size_t		name_len;		/* its bytes, doubled quotes as they are */
	bool		quoted;
	size_t		list;			/* the opening parenthesis */
	bool		in_string;		/* the keyword opens a string constant */
};

constexpr MaskedName execute_keyword = {"execute", NameMatch::identifier};

inline bool
starts_identifier(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
		static_cast<unsigned char>(c) >= 0x80;
}

inline bool
continues_identifier(char c)
{
	return identifier_byte(c) || static_cast<unsigned char>(c) >= 0x80;
}

inline bool
is_line_end(char c)
{
	return c == '\n' || c == '\r';
}

/*
 * One run of blanks and comments that the search skipped: from from up to
 * to, the byte that the skip stopped at (len when the text ended first).
 * plain is where the last block comment in it ended (from when it holds
 * none): from there on it holds only blanks and -- comments, each of which
 * ends at a line end, where a blank follows.  So a later skip that comes
 * to a line end or to a "--" in [plain, to) is inside a token of this run
 * and stops at to as well.
 */
struct SkippedRun
{
	size_t		from;
	size_t		plain;
	size_t		to;
	bool		known;
};

/*
 * The search for EXECUTE name(...) over one text and what it has learnt
 * of the text.  The keyword is looked for everywhere, inside comments and
 * quoted names too, so a keyword inside the comment or the quoted name
 * that an earlier keyword's search skipped would read it again, and the
 * next one again: what the earlier searches found lets the later ones
 * jump over it.  Every byte that the searches read beyond the keyword
 * search itself (which only goes forward) is charged to budget; spent
 * tells that it ran out.  What the search remembers holds for the text
 * as it is: forget() drops it when the text is written.
 */
struct ExecuteSearch
{
	const char *text;
	size_t		len;
	size_t		budget;
	bool		spent;
	size_t		first_end;		/* end of the first keyword, or len */

	/* The last runs skipped after a keyword and after a name. */
	SkippedRun	after_keyword;
	SkippedRun	after_name;

	/*
	 * Every block comment that opens at open_to_end or later runs to the
	 * end of the text (len: none known).  A comment that ran to the end
	 * closed nothing after its last "star slash", so from there on the
	 * depth of its nesting only grows: a comment opened there is one level
	 * inside it, and closes no sooner than it does.
	 */
	size_t		open_to_end;

	/* The last name read: at the byte at, and what it was. */
	size_t		name_at;		/* len: none */
	bool		name_ok;
	ExecuteCall name;
	size_t		name_end;		/* after the name (and its closing quote) */

	/* The bytes of the last plain name read, which all continue one. */
	size_t		plain_from;
	size_t		plain_to;

	/* The first '(' at or after paren_from, or len; paren_from > len: none. */
	size_t		paren_from;
	size_t		paren;
};

void
forget(ExecuteSearch *s)
{
	s->after_keyword.known = false;
	s->after_name.known = false;
	s->open_to_end = s->len;
	s->name_at = s->len;
	s->plain_from = s->plain_to = 0;
	s->paren_from = s->len + 1;
}

ExecuteSearch
execute_search(const char *text, size_t len, size_t budget)
{
	ExecuteSearch s;

	s.text = text;
	s.len = len;
	s.budget = budget;
	s.spent = false;
	s.first_end = len;
	forget(&s);
	return s;
}

/* Charges n bytes read; false once the budget is spent. */
inline bool
charge(ExecuteSearch *s, size_t n)
{
	if (n > s->budget)
	{
		s->budget = 0;
		s->spent = true;
		return false;
	}
	s->budget -= n;
	return true;
}

/* Whether a skip that has come to pos stops where the run r stopped. */
inline bool
joins_run(const ExecuteSearch &s, const SkippedRun &r, size_t pos)
{
	if (!r.known)
		return false;
	if (pos == r.from)
		return true;
	if (pos < r.plain || pos >= r.to)
		return false;
	return is_line_end(s.text[pos]) ||
		(s.text[pos] == '-' && pos + 1 < s.len && s.text[pos + 1] == '-');
}

/*
 * The end of the nested block comment that opens at pos (as the lexer's
 * block_comment_end), learning where comments run to the end.
 */
size_t
block_comment_to(ExecuteSearch *s, size_t pos)
{
	const char *text = s->text;
	size_t		len = s->len;
	size_t		depth = 1;
	size_t		i = pos + 2;
	size_t		last_close = i;

	if (pos >= s->open_to_end)
	{
		charge(s, 2);
		return len;
	}
	while (i < len)
	{
		if (text[i] == '/' && i + 1 < len && text[i + 1] == '*')
		{
			depth++;
			i += 2;
		}
		else if (text[i] == '*' && i + 1 < len && text[i + 1] == '/')
		{
			i += 2;
			last_close = i;
			if (--depth == 0)
				break;
		}
		else
			i++;
	}
	charge(s, i - pos);
	if (i >= len && depth != 0 && last_close < s->open_to_end)
		s->open_to_end = last_close;
	return i < len ? i : len;
}

/*
 * Past the blanks and comments at pos, as SQL reads them between two
 * tokens (the first byte of the next token, or len), remembering the run
 * in r.
 */
size_t
skip_run(ExecuteSearch *s, size_t pos, SkippedRun *r)
{
	const char *text = s->text;
	size_t		len = s->len;
	size_t		from = pos;
	size_t		plain = pos;

	while (pos < len && !s->spent)
	{
		char		c = text[pos];
		size_t		at = pos;

		if (joins_run(*s, s->after_keyword, pos) || joins_run(*s, s->after_name, pos))
		{
			const SkippedRun &joined = joins_run(*s, s->after_keyword, pos) ?
				s->after_keyword : s->after_name;

			charge(s, 1);
			/* Keep the run that holds this one, unless this one starts before it. */
			if (from < joined.from)
				*r = SkippedRun{from, plain > joined.plain ? plain : joined.plain, joined.to, true};
			return joined.to;
		}
		if (is_sql_blank(c))
		{
			while (pos < len && is_sql_blank(text[pos]))
				pos++;
		}
		else if (c == '-' && pos + 1 < len && text[pos + 1] == '-')
		{
			pos += 2;
			while (pos < len && !is_line_end(text[pos]))
				pos++;
		}
		else if (c == '/' && pos + 1 < len && text[pos + 1] == '*')
		{
			pos = block_comment_to(s, pos);
			plain = pos;
			continue;
		}
		else
			break;
		charge(s, pos - at);
	}
	*r = SkippedRun{from, plain, pos, true};
	return pos;
}

/*
 * Reads the name of a prepared statement at text[at]: plain or
 * double-quoted (a doubled quote stands for one inside it).  False when
 * none stands there.  *end: after the name and its closing quote.
 */
bool
read_name(ExecuteSearch *s, size_t at, ExecuteCall *call, size_t *end)
{
	const char *text = s->text;
	size_t		len = s->len;
	size_t		i;

	if (at == s->name_at)
	{
		charge(s, 1);
		*call = s->name;
		*end = s->name_end;
		return s->name_ok;
	}
	if (text[at] == '"')
	{
		i = at + 1;
		while (i < len && !(text[i] == '"' && !(i + 1 < len && text[i + 1] == '"')))
			i += (text[i] == '"') ? 2 : 1;
		charge(s, (i < len ? i : len) - at);
		if (i >= len)
		{
			s->name_ok = false;
			i = len;
		}
		else
		{
			s->name_ok = true;
			s->name.name = at + 1;
			s->name.name_len = i - (at + 1);
			s->name.quoted = true;
			i++;
		}
	}
	else if (starts_identifier(text[at]))
	{
		/* Inside the last plain name read: it ends where that one did. */
		if (s->plain_from < at && at < s->plain_to)
		{
			charge(s, 1);
			i = s->plain_to;
		}
		else
		{
			i = at + 1;
			while (i < len && continues_identifier(text[i]))
				i++;
			charge(s, i - at);
			s->plain_from = at;
			s->plain_to = i;
		}
		s->name_ok = true;
		s->name.name = at;
		s->name.name_len = i - at;
		s->name.quoted = false;
	}
	else
	{
		charge(s, 1);
		s->name_ok = false;
		i = at + 1;
	}
	s->name_at = at;
	s->name_end = i;
	*call = s->name;
	*end = i;
	return s->name_ok;
}

/* Whether an opening parenthesis stands at or after pos. */
bool
paren_follows(ExecuteSearch *s, size_t pos)
{
	if (s->paren_from > s->len || pos < s->paren_from || (s->paren < s->len && s->paren < pos))
	{
		const void *p = memchr(s->text + pos, '(', s->len - pos);

		s->paren_from = pos;
		s->paren = p ? static_cast<size_t>(static_cast<const char *>(p) - s->text) : s->len;
		charge(s, s->paren - pos);
	}
	return s->paren < s->len;
}

/*
 * The next EXECUTE keyword at or after from, as a whole word, or len.  It
 * counts right after one apostrophe too: there it starts a string constant
 * that holds a statement, which a DO block's EXECUTE or psql's \gexec runs
 * (*in_string tells so); after two it starts a constant quoted inside such
 * a string, which runs nothing.  Right after a dollar quote's tag it
 * starts a dollar string, which holds the statement as it is.
 */
/*
 * Whether a dollar quote's opening tag ($$, $tag$) ends right before pos:
 * its string holds what follows as it is.  Tags longer than a name are
 * not looked back for.
 */
bool
dollar_tag_before(const char *text, size_t pos)
{
	constexpr size_t longest_tag = 64;

	if (pos == 0 || text[pos - 1] != '$')
		return false;

	size_t		i = pos - 1;

	while (i > 0 && pos - i < longest_tag && text[i - 1] != '$' && identifier_byte(text[i - 1]))
		i--;
	if (i == 0 || text[i - 1] != '$')
		return false;
	/* The tag's first byte is no digit ($1 is a parameter), and no name runs into it. */
	return (i == pos - 1 || !(text[i] >= '0' && text[i] <= '9')) && (i < 2 || !identifier_byte(text[i - 2]));
}

size_t
find_execute(const char *text, size_t len, size_t from, bool *in_string)
{
	size_t		n = execute_keyword.name.size();

	for (size_t pos = from; pos < len && len - pos >= n; pos++)
	{
		size_t		i = 0;

		while (i < n && ascii_lower(text[pos + i]) == execute_keyword.name[i])
			i++;
		if (i < n || (pos > 0 && identifier_byte(text[pos - 1]) && !dollar_tag_before(text, pos)) ||
			(pos + n < len && identifier_byte(text[pos + n])))
			continue;
		*in_string = pos > 0 && text[pos - 1] == '\'';
		if (*in_string && pos > 1 && text[pos - 2] == '\'')
			continue;
		return pos;
	}
	return len;
}

/*
 * Finds at or after from the next EXECUTE keyword that is followed by a
 * prepared statement's name, plain or double-quoted, and an opening
 * parenthesis, with only white space and comments between them.  False
 * when there is none, or when the budget is spent.
 *
 * A keyword whose blanks and comments run to the end of the text ends the
 * search: every later keyword lies inside them.
 */
bool
next_execute(ExecuteSearch *s, size_t from, ExecuteCall *call)
{
	const char *text = s->text;
	size_t		len = s->len;

	bool		in_string;

	for (size_t pos = find_execute(text, len, from, &in_string); pos < len;
		 pos = find_execute(text, len, pos + 1, &in_string))
	{
		size_t		after = pos + execute_keyword.name.size();
		size_t		end;

		if (s->first_end == len)
			s->first_end = after;
		/* No '(' after it: no list for this keyword nor any later one. */
		if (!paren_follows(s, after))
			return false;

		size_t		at = skip_run(s, after, &s->after_keyword);

		if (s->spent || at >= len)
			return false;
		if (!read_name(s, at, call, &end))
		{
			if (s->spent)
				return false;
			continue;
		}
		end = skip_run(s, end, &s->after_name);
		if (s->spent)
			return false;
		if (end < len && text[end] == '(')
		{
			call->list = end;
			call->in_string = in_string;
			return true;
		}
	}
	return false;
}

/*
 * Length of the password value that starts at text[start]: up to the byte
 * at which the apostrophes seen are balanced (and at least one was seen),
 * the parentheses outside them are closed, and a blank or a semicolon
 * follows; else everything up to the end of the text.
 */
size_t
password_run_length(const char *text, size_t start, size_t len)
{
	uint64_t	quotes = 0;
	int64_t		depth = 0;
	size_t		n = len - start;

	for (size_t i = 0; i < n; i++)
	{
		char		c = text[start + i];

		if ((quotes % 2) == 0)
		{
			if (c == '(')
				depth++;
			else if (c == ')')
				depth--;
		}
		if (c == '\'')
			quotes++;
		if (depth == 0 && quotes != 0 && (quotes % 2) == 0)
		{
			char		next = text[start + i + 1];	/* NUL after the last byte */

			if (next == ' ' || next == ';')
				return i + 1;
		}
	}
	return n;
}

inline bool
is_steering(char c)
{
	return c == '\'' || c == '(' || c == ')';
}

/*
 * What the scan for one argument list found.  Positions are offsets in the
 * text.
 */
struct ListScan
{
	size_t		first;			/* first parenthesis outside quotes, or len */
	size_t		stop;			/* where the scan ended: the closing
								 * parenthesis of the list, first when a
								 * closing one came first, or len */
	bool		opened;			/* the first one was an opening one */
	bool		removed;		/* masking overwrote an apostrophe or a
								 * parenthesis */
	size_t		scanned;		/* bytes read */
};

/*
 * Masks the argument list that follows a listed name ending at text[start].
 * The list is the first parenthesised group outside apostrophes; its
 * inside becomes asterisks, both parentheses stay.  A closing parenthesis
 * before the first opening one masks nothing.  A list that is still open
 * at the end of the text is masked to the end of the text.
 */
ListScan
mask_argument_list(char *text, size_t start, size_t len)
{
	bool		quoted = false;
	uint64_t	opens = 0;
	uint64_t	closes = 0;
	size_t		first_open = 0;
	size_t		steering_inside = 0;	/* after the first opening one */
	size_t		n = len - start;
	ListScan	scan = {len, len, false, false, n};

	for (size_t i = 0; i < n; i++)
	{
		char		c = text[start + i];

		if (!is_steering(c))
			continue;
		if (opens != 0)
			steering_inside++;
		if (c == '\'')
			quoted = !quoted;
		else if (!quoted && c == '(')
		{
			if (++opens == 1)
			{
				first_open = i;
				scan.first = start + i;
				scan.opened = true;
				steering_inside = 0;
			}
		}
		else if (!quoted && c == ')')
		{
			/* A closing one first: the counts can only meet at an opening one. */
			if (++closes == 1 && opens == 0)
			{
				scan.first = scan.stop = start + i;
				scan.scanned = i + 1;
				return scan;
			}
		}

		if (opens != 0 && opens == closes)
		{
			/* The list closed at i. */
			scan.stop = start + i;
			scan.scanned = i + 1;
			if (i > first_open + 1)
			{
				memset(text + start + first_open + 1, mask_byte, i - (first_open + 1));
				scan.removed = steering_inside > 1;	/* more than the closing one */
			}
			return scan;
		}
	}

	/* Never closed: mask the rest. */
	if (opens != 0 && first_open + 1 < n)
	{
		memset(text + start + first_open + 1, mask_byte, n - (first_open + 1));
		scan.removed = steering_inside > 0;
	}
	return scan;
}

/*
 * How many bytes the argument-list scans of one text may read in all.  The
 * scans that are not skipped (see repeats_scan) read each byte of a real
 * statement about once; this bounds the rest, should some text still make
 * them read it over and over, inside the log hook.
 */
size_t
scan_budget(size_t len)
{
	constexpr size_t per_byte = 8;
	constexpr size_t floor = 1 << 16;

	return len > (SIZE_MAX - floor) / per_byte ? SIZE_MAX : per_byte * len + floor;
}

/*
 * Masks everything after the end of the first occurrence of any listed
 * name: every byte that a scan of any occurrence could mask, and more.
 */
void
first_name_end(const char *lowered, size_t len, const MaskedName &name, size_t *first, size_t *end)
{
	const char *match = strstr(lowered, name.name.data());
	size_t		pos = match ? static_cast<size_t>(match - lowered) : len;

	if (pos < *first)
	{
		*first = pos;
		*end = pos + name.name.size();
	}
}

/*
 * The next identifier of lowered at or after pos that is a name of site,
 * not right after an apostrophe: its start, and its end in *end; len when
 * there is none.  Each identifier is looked up once in the list's index.
 */
size_t
next_site_name(const char *lowered, size_t len, size_t pos, NameList site, size_t *end)
{
	while (site.count != 0 && pos < len)
	{
		if (!identifier_byte(lowered[pos]))
		{
			pos++;
			continue;
		}

		size_t		to = pos;

		while (to < len && identifier_byte(lowered[to]))
			to++;
		if (!follows_apostrophe(lowered, pos) && site_lists(site, std::string_view(lowered + pos, to - pos)))
		{
			*end = to;
			return pos;
		}
		pos = to;
	}
	*end = len;
	return len;
}

void
mask_after_first_name(char *text, size_t len, const char *lowered, NameList site)
{
	size_t		first = len;
	size_t		end = len;
	size_t		site_end;
	size_t		site_first = next_site_name(lowered, len, 0, site, &site_end);

	for (const MaskedName &name : masked_function_names)
		first_name_end(lowered, len, name, &first, &end);
	if (site_first < first)
		end = site_end;
	if (end < len)
		memset(text + end, mask_byte, len - end);
}

/*
 * Whether the scan for the list after a name ending at start would come to
 * what an earlier scan s came to, and change nothing more, as long as no
 * apostrophe or parenthesis has been overwritten since s (masking writes
 * only asterisks, so other bytes do not matter).  same_parity: whether the
 * numbers of apostrophes before start and before s.start are both even or
 * both odd.
 *
 *  - start inside the list that s masked, or at its closing parenthesis:
 *    only asterisks lie between start and that parenthesis (or the end of
 *    the text), so a closing parenthesis comes first, or nothing: nothing
 *    is masked.
 *  - start at most at s's first parenthesis, with an even number of
 *    apostrophes between the two starts: the scan from start is outside
 *    quotes wherever s's was, so it meets no parenthesis before s.first
 *    and then goes on as s did; the list it masks, if any, is the one s
 *    masked.
 */
bool
repeats_scan(const ListScan &s, size_t start, bool same_parity)
{
	if (s.opened && start > s.first && start <= s.stop)
		return true;
	return start <= s.first && same_parity;
}

/*
 * The scans that a name's occurrences have run so far, from left to right:
 * the last that started after an even and after an odd number of
 * apostrophes (many occurrences inside one list, or before one list,
 * would each scan up to the same place again), and the apostrophes
 * counted up to where the last occurrence ended.
 */
struct Occurrences
{
	ListScan	last[2];
	bool		have[2];
	size_t		counted_to;
	unsigned	parity;			/* apostrophes in text[0, counted_to) */
};

/*
 * Masks the list after an occurrence of a name that ends at start, unless
 * an earlier scan settled it.  False when the scans' budget is spent.
 */
bool
scan_occurrence(char *text, size_t len, size_t start, Occurrences *seen, size_t *scanned, size_t budget)
{
	/* Bytes before start are never written again: count them now. */
	for (; seen->counted_to < start; seen->counted_to++)
		seen->parity ^= (text[seen->counted_to] == '\'') ? 1u : 0u;

	unsigned	parity = seen->parity;

	if ((seen->have[0] && repeats_scan(seen->last[0], start, parity == 0)) ||
		(seen->have[1] && repeats_scan(seen->last[1], start, parity == 1)))
		return true;

	ListScan	scan = mask_argument_list(text, start, len);

	*scanned += scan.scanned;
	if (*scanned > budget)
		return false;
	seen->last[parity] = scan;
	seen->have[parity] = true;
	/* The other one may have scanned over what was overwritten. */
	if (scan.removed)
		seen->have[1 - parity] = false;
	return true;
}

inline void
mask_span(char *text, size_t from, size_t to)
{
	if (to > from)
		memset(text + from, mask_byte, to - from);
}

/*
 * The token that closes the group whose opening parenthesis is token
 * open, or the token count when the text ends first.
 */
size_t
closing_token(const TokenList &tokens, size_t open)
{
	size_t		depth = 1;

	for (size_t i = open + 1; i < tokens.count; i++)
	{
		if (tokens.kind[i] == TokenKind::open_paren)
			depth++;
		else if (tokens.kind[i] == TokenKind::close_paren && --depth == 0)
			return i;
	}
	return tokens.count;
}

/*
 * The tokens and comments of a text under its readings of '...' (the
 * reading's, reading.h), which the password step's runs end by: [0] the
 * server's reading, [1] the other one where a backslash makes them differ.
 */
struct ValueTokens
{
	const char *written;		/* the text as it came */
	size_t		len;
	const TokenList *tokens[2];
	const TokenList *comments[2];
	size_t		count;			/* 0: no tokens, the byte scan's runs */
};

/* The last of list's items that starts at or before pos, or list.count: none. */
size_t
item_at(const TokenList &list, size_t pos)
{
	size_t		lo = 0;
	size_t		hi = list.count;

	while (lo < hi)
	{
		size_t		mid = lo + (hi - lo) / 2;

		if (list.start[mid] <= pos)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo == 0 ? list.count : lo - 1;
}

/* Where SQL ends a password value, read from the tokens after the keyword. */
struct ValueEnd
{
	bool		known;			/* SQL shows where the value ends */
	size_t		end;
	bool		expression;		/* more than one operand, or a call */
};

inline bool
closed_constant(const char *text, size_t len, const TokenList &t, size_t i)
{
	size_t		from = t.start[i];
	size_t		to = t.end[i];

	if (to < len)
		return true;
	/* A constant that the text ends in is closed only by its last byte. */
	if (t.kind[i] == TokenKind::string)
		return to - from >= 2 && text[to - 1] == '\'' && text[to - 2] != '\\';
	return t.kind[i] == TokenKind::dollar_string && to - from >= 2 && text[to - 1] == '$';
}

inline bool
is_null_word(const char *text, const TokenList &t, size_t i)
{
	const char *w = text + t.start[i];

	return t.end[i] - t.start[i] == 4 && ascii_lower(w[0]) == 'n' && ascii_lower(w[1]) == 'u' &&
		ascii_lower(w[2]) == 'l' && ascii_lower(w[3]) == 'l';
}

/* Whether token i is "$" with a parameter's number glued to it. */
inline bool
is_parameter(const char *text, const TokenList &t, size_t i)
{
	return t.kind[i] == TokenKind::other && text[t.start[i]] == '$' && i + 1 < t.count &&
		t.kind[i + 1] == TokenKind::number && t.start[i + 1] == t.end[i];
}

/* Whether token i is an operator's byte: other, but none that ends a clause or a parameter. */
inline bool
is_operator(const char *text, const TokenList &t, size_t i)
{
	char		c = text[t.start[i]];

	return t.kind[i] == TokenKind::other && c != ';' && c != ',' && !is_parameter(text, t, i);
}

/*
 * The value whose first token is j: a constant (string, dollar-quoted,
 * number, NULL, $n), a parenthesised group or a call, or such operands
 * joined by operators ('a' || 'b', 'x'::text).  It ends before the first
 * token that neither continues it nor is an operator: a clause keyword, a
 * semicolon, a comma, a closing parenthesis.  Not known when the text cuts
 * it short, a quote is left open, the value is a bare word (a mistyped
 * password: where it ends is not SQL's to say), or a word or a quote is
 * glued to its end ('O'Reilly').
 */
ValueEnd
password_value_end(const char *text, size_t len, const TokenList &t, size_t j)
{
	ValueEnd	v = {false, 0, false};
	size_t		operands = 0;

	while (j < t.count)
	{
		size_t		end;

		switch (t.kind[j])
		{
			case TokenKind::string:
			case TokenKind::dollar_string:
				if (!closed_constant(text, len, t, j))
					return v;
				end = t.end[j++];
				break;
			case TokenKind::number:
				end = t.end[j++];
				break;
			case TokenKind::open_paren:
				j = closing_token(t, j);
				if (j >= t.count)
					return v;
				end = t.end[j++];
				break;
			case TokenKind::word:
			case TokenKind::quoted_identifier:
				if (j + 1 < t.count && t.kind[j + 1] == TokenKind::open_paren)
				{
					j = closing_token(t, j + 1);
					if (j >= t.count)
						return v;
					end = t.end[j++];
					operands++;	/* a call counts as an expression */
				}
				else if (operands == 0 && !(t.kind[j] == TokenKind::word && is_null_word(text, t, j)))
					return v;
				else
					end = t.end[j++];
				break;
			case TokenKind::other:
				if (!is_parameter(text, t, j))
					return v;
				end = t.end[j + 1];
				j += 2;
				break;
			default:
				return v;
		}
		operands++;
		v.end = end;
		if (end < len && (identifier_byte(text[end]) || text[end] == '\'' ||
						  static_cast<unsigned char>(text[end]) >= 0x80))
			return v;
		if (j >= t.count || !is_operator(text, t, j))
			break;
		while (j < t.count && is_operator(text, t, j) && text[t.start[j]] != '$')
			j++;
		if (j >= t.count)
			return v;			/* an operator that the text ends in */
	}
	if (operands == 0)
		return v;
	v.known = true;
	v.expression = operands > 1;
	return v;
}

/*
 * Whether the keyword at pos (start: right after it) stands as a word of
 * its own inside a token that holds more, text[from, to): no identifier
 * byte on either side, but for the letter of json's escape of white space
 * (\tpassword).  A non-ASCII neighbour (a no-break space) leaves it a word.
 */
bool
stands_alone(const char *text, size_t from, size_t to, size_t pos, size_t start)
{
	bool		before = pos > from && identifier_byte(text[pos - 1]) &&
		!(pos >= from + 2 && text[pos - 2] == '\\' &&
		  (text[pos - 1] == 't' || text[pos - 1] == 'n' || text[pos - 1] == 'r' || text[pos - 1] == 'f'));

	return !before && !(start < to && identifier_byte(text[start]));
}

/*
 * A statement built in SQL: the keyword stands in a constant, and its value
 * goes on in what || joins to it ('... PASSWORD ''' || 'pw' || '''',
 * '... PASSWORD ' || quote_literal(pw)).  The statement's own quote marks
 * are '' in a '...' constant and ' in a dollar string; two of them stand
 * for one quote inside its literal.
 */
struct BuiltValue
{
	bool		started;		/* the value's first byte has been read */
	bool		quoted;			/* it opened with a quote mark not yet closed */
	bool		closed;			/* its closing quote mark has been read */
};

/*
 * Reads the statement's bytes text[from, to) (the inside of a constant)
 * from where the value stands or goes on: returns where the value ends in
 * them, or to when it goes on past them.
 */
size_t
read_built_value(const char *text, size_t from, size_t to, bool dollar, BuiltValue *value)
{
	size_t		mark = dollar ? 1 : 2;	/* the bytes of one quote mark */
	auto		mark_at = [&](size_t i) {
		return i < to && to - i >= mark && text[i] == '\'' && (dollar || text[i + 1] == '\'');
	};

	for (size_t i = from; i < to;)
	{
		if (!value->started)
		{
			if (is_sql_blank(text[i]))
			{
				i++;
				continue;
			}
			value->started = true;
			if (!mark_at(i))
				return to;		/* an unquoted value: the constant holds it */
			value->quoted = true;
			i += mark;
			continue;
		}
		if (!value->quoted || !mark_at(i))
		{
			i++;
			continue;
		}
		/* A doubled mark is a quote inside the literal. */
		if (mark_at(i + mark))
		{
			i += 2 * mark;
			continue;
		}
		value->quoted = false;
		value->closed = true;
		return i + mark;
	}
	return to;
}

/* Whether tokens i and i + 1 are SQL's || operator. */
inline bool
concatenation_at(const char *text, const TokenList &t, size_t i)
{
	return i + 1 < t.count && t.kind[i] == TokenKind::other && t.kind[i + 1] == TokenKind::other &&
		text[t.start[i]] == '|' && text[t.start[i + 1]] == '|' && t.end[i] == t.start[i + 1];
}

/* The inside of constant token i, in *from and *to; false for a constant left open. */
bool
constant_inside(const char *text, size_t len, const TokenList &t, size_t i, size_t *from, size_t *to)
{
	size_t		start = t.start[i];
	size_t		end = t.end[i];

	if (!closed_constant(text, len, t, i))
		return false;
	if (t.kind[i] == TokenKind::dollar_string)
	{
		size_t		tag = static_cast<size_t>(static_cast<const char *>(memchr(text + start + 1, '$', end - start - 1)) -
											  (text + start)) + 1;

		*from = start + tag;
		*to = end - tag;
		return *from <= *to;
	}
	while (start < end && text[start] != '\'')
		start++;					/* a prefix: E'', N'' */
	*from = start + 1;
	*to = end - 1;
	return *from <= *to;
}

/*
 * Where the value of a keyword that constant token k leaves open ends, in
 * the operands that || joins to it: in the one that closes its quote, or
 * at the end of the first one that gives an unquoted value; len when the
 * text ends first.  0 when no || follows.
 */
size_t
joined_value_end(const char *text, size_t len, const TokenList &t, size_t k, BuiltValue value)
{
	size_t		end = 0;

	for (size_t i = k + 1; concatenation_at(text, t, i);)
	{
		size_t		operand = i + 2;

		if (operand >= t.count)
			return len;

		TokenKind	kind = t.kind[operand];
		size_t		from;
		size_t		to;

		if ((kind == TokenKind::string || kind == TokenKind::dollar_string) &&
			constant_inside(text, len, t, operand, &from, &to))
		{
			size_t		at = read_built_value(text, from, to, kind == TokenKind::dollar_string, &value);

			if (at < to)
				return at;
			if (value.started && !value.quoted)
				return t.end[operand];
			end = t.end[operand];
			i = operand + 1;
			continue;
		}

		/* An expression: a call or a group with its parentheses, else one token. */
		size_t		last = operand;

		if (kind == TokenKind::open_paren)
			last = closing_token(t, operand);
		else if (operand + 1 < t.count && t.kind[operand + 1] == TokenKind::open_paren &&
				 (kind == TokenKind::word || kind == TokenKind::quoted_identifier))
			last = closing_token(t, operand + 1);
		if (last >= t.count)
			return len;
		end = t.end[last];
		if (!value.quoted)
			return end;			/* the value was this expression */
		i = last + 1;
	}
	return end;
}

/*
 * Where, by SQL's rules under reading r, the run of a keyword at pos
 * (start: right after it) ends: after its value, where SQL shows where
 * that ends; inside the comment, constant or quoted identifier that the
 * keyword stands in, at most at its end; nowhere after a longer word
 * (which is no keyword).  *run: the byte scan's run, cut or, for an
 * expression, widened.
 */
void
limit_run(const ValueTokens &vt, size_t r, size_t pos, size_t start, size_t *run)
{
	const char *text = vt.written;
	size_t		len = vt.len;
	const TokenList &t = *vt.tokens[r];
	const TokenList &c = *vt.comments[r];
	size_t		k = item_at(t, pos);
	ValueEnd	v = {false, 0, false};

	if (k == t.count || t.end[k] <= pos)
	{
		/* Between tokens: in a comment, which keeps its closing star-slash. */
		size_t		n = item_at(c, pos);

		if (n == c.count || c.end[n] <= pos)
			return;

		size_t		end = c.end[n];

		if (text[c.start[n]] == '/' && end - c.start[n] >= 4 && text[end - 1] == '/' && text[end - 2] == '*')
			end -= 2;

		size_t		limit = end > start ? end - start : 0;

		if (*run > limit)
			*run = limit;
		return;
	}

	TokenKind	kind = t.kind[k];
	size_t		from = t.start[k];
	size_t		to = t.end[k];

	if (kind == TokenKind::word)
	{
		if (from != pos || to != start)
		{
			/* Inside a longer word, which is no keyword. */
			if (!stands_alone(text, from, to, pos, start))
				*run = 0;
			return;
		}
		v = password_value_end(text, len, t, k + 1);
	}
	else if (kind == TokenKind::quoted_identifier)
	{
		size_t		inside_end = to - 1 > from && text[to - 1] == '"' ? to - 1 : to;

		if (from + 1 == pos && inside_end == start)
			v = password_value_end(text, len, t, k + 1);	/* "password" */
		else if (!stands_alone(text, from + 1, inside_end, pos, start))
		{
			*run = 0;
			return;
		}
		else
		{
			/* The SQL that a context or a json plan quotes: at most to its end. */
			if (inside_end < len && *run > inside_end - start)
				*run = inside_end - start;
			return;
		}
	}
	else if (kind == TokenKind::string || kind == TokenKind::dollar_string)
	{
		/* Inside a constant: at most to its closing quote or tag. */
		size_t		inside_from;
		size_t		inside_to;

		if (to <= start || !constant_inside(text, len, t, k, &inside_from, &inside_to))
			return;

		size_t		limit = inside_to >= start ? inside_to : start;

		/*
		 * The value as the statement that the constant holds reads it: a
		 * quoted one to its closing quote, which the run then covers (so
		 * that no byte is read again for a later keyword); one left open
		 * goes on in what || joins to the constant, else to its end.
		 */
		BuiltValue	value = {false, false, false};
		size_t		at = read_built_value(text, start, limit, kind == TokenKind::dollar_string, &value);
		bool		goes_on = at == limit && (!value.started || value.quoted);

		if (goes_on)
		{
			if (size_t joined = joined_value_end(text, len, t, k, value); joined > start)
			{
				*run = joined - start;
				return;
			}
			if (value.quoted)
				*run = limit - start;
		}
		else if (value.closed)
			*run = *run > at - start ? *run : at - start;
		if (*run > limit - start)
			*run = limit - start;
		return;
	}
	if (!v.known)
		return;
	if (v.expression || *run > v.end - start)
		*run = v.end - start;
}

/*
 * The password step: each keyword's run as the byte scan finds it, and,
 * with tokens, ended where SQL ends the value (limit_run); under two
 * readings, the longer run.
 */
void
mask_runs(char *text, size_t len, const char *lowered, const ValueTokens &vt)
{
	size_t		from = 0;

	while (from < len)
	{
		const char *match = strstr(lowered + from, password_keyword.data());

		if (match == nullptr)
			return;

		size_t		pos = static_cast<size_t>(match - lowered);
		size_t		start = pos + password_keyword.size();

		if (follows_apostrophe(lowered, pos))
		{
			from = start;
			continue;
		}

		size_t		scanned = password_run_length(text, start, len);
		size_t		run = vt.count == 0 ? scanned : 0;

		for (size_t r = 0; r < vt.count; r++)
		{
			size_t		limited = scanned;

			limit_run(vt, r, pos, start, &limited);
			if (limited > run)
				run = limited;
		}
		if (run > 0)
			memset(text + start, mask_byte, run);
		from = start + run;
	}
}

} /* anonymous namespace */

void
mask_password_runs(char *text, size_t len, const char *lowered)
{
	mask_runs(text, len, lowered, {text, len, {nullptr, nullptr}, {nullptr, nullptr}, 0});
}

void
mask_function_runs(char *text, size_t len, const char *lowered, NameList site, uint32_t words)
{
	/*
	 * The list scans are charged: they are what could read the same bytes
	 * again and again.  The name searches and the count of apostrophes go
	 * only forward, one pass over the text per name of the table and one
	 * for all of the site's, and are not.
	 */
	size_t		budget = scan_budget(len);
	size_t		scanned = 0;

	for (size_t n = 0; n < masked_function_names.size(); n++)
	{
		const MaskedName &name = masked_function_names[n];
		Occurrences seen = {};

		if ((words & masked_name_words[n]) == 0)
			continue;

		for (const char *match = next_name(lowered, len, lowered, name); match != nullptr;
			 match = next_name(lowered, len, match + name.name.size(), name))
		{
			size_t		start = static_cast<size_t>(match - lowered) + name.name.size();

			if (!scan_occurrence(text, len, start, &seen, &scanned, budget))
			{
				mask_after_first_name(text, len, lowered, site);
				return;
			}
		}
	}

	/* The site's names, all of them in one pass, each identifier looked up once. */
	Occurrences seen = {};
	size_t		end;

	for (size_t pos = next_site_name(lowered, len, 0, site, &end); pos < len;
		 pos = next_site_name(lowered, len, end, site, &end))
	{
		if (!scan_occurrence(text, len, end, &seen, &scanned, budget))
		{
			mask_after_first_name(text, len, lowered, site);
			return;
		}
	}
}

bool
executes_masked_statement(const char *text, size_t len, PreparedCheck check, void *arg)
{
	ExecuteSearch s = execute_search(text, len, scan_budget(len));
	ExecuteCall call;

	for (size_t from = 0; next_execute(&s, from, &call); from = call.list)
	{
		if (check(text + call.name, call.name_len, call.quoted, arg))
			return true;
	}
	/* A search cut short may have missed one: it counts as found. */
	return s.spent;
}

/*
 * Masks the inside of the argument list whose opening parenthesis stands
 * at text[start], of an EXECUTE written inside a string constant: there
 * each apostrophe of the statement is doubled (or, in E'...', escaped by a
 * backslash), and a lone one closes the constant, and the statement with
 * it.  The mask ends at the list's closing parenthesis outside the
 * statement's own constants, or at the end of the constant that holds it;
 * a backslash that does not escape reads as if it did, which can only
 * mask more.  Returns the bytes read.
 */
size_t
mask_list_in_string(char *text, size_t start, size_t len)
{
	bool		quoted = false;
	size_t		depth = 0;
	size_t		i = start;

	for (; i < len; i++)
	{
		char		c = text[i];
		char		next = i + 1 < len ? text[i + 1] : '\0';

		if ((c == '\\' && (next == '\'' || next == '\\')) || (c == '\'' && next == '\''))
		{
			if (next == '\'')
				quoted = !quoted;
			i++;
			continue;
		}
		if (c == '\'')
			break;
		if (quoted)
			continue;
		if (c == '(')
			depth++;
		else if (c == ')' && --depth == 0)
			break;
	}
	if (i > len)
		i = len;
	mask_span(text, start + 1, i);
	return i - start;
}

void
mask_execute_runs(char *text, size_t len, PreparedCheck check, void *arg)
{
	ExecuteSearch s = execute_search(text, len, scan_budget(len));
	ExecuteCall call;

	for (size_t from = 0; next_execute(&s, from, &call); from = call.list)
	{
		if (!check(text + call.name, call.name_len, call.quoted, arg))
			continue;

		size_t		scanned = call.in_string ? mask_list_in_string(text, call.list, len) :
			mask_argument_list(text, call.list, len).scanned;

		if (!charge(&s, scanned))
			break;
		/* What the search learnt may no longer hold for the text as masked. */
		forget(&s);
	}

	/* Every list that any EXECUTE could mask lies after the first keyword. */
	if (s.spent)
		mask_span(text, s.first_end, len);
}

/* Whether c is the first byte of a name of the table's. */
static bool
is_name_initial(char c)
{
	for (const MaskedName &name : masked_function_names)
	{
		if (c == name.name[0])
			return true;
	}
	return false;
}

/*
 * Whether a listed name starts at lowered[pos]: a name of the table's, or
 * an identifier that starts there and is one of site's.
 */
static bool
names_start_at(const char *lowered, size_t len, size_t pos, NameList site)
{
	std::string_view rest(lowered + pos, len - pos);

	for (const MaskedName &name : masked_function_names)
	{
		if (rest.substr(0, name.name.size()) == name.name)
			return true;
	}
	if (site.count == 0 || (pos > 0 && identifier_byte(lowered[pos - 1])))
		return false;

	size_t		end = pos;

	while (end < len && identifier_byte(lowered[end]))
		end++;
	return site_lists(site, rest.substr(0, end - pos));
}

bool
sql_lists_may_grow(const char *lowered, size_t len, NameList site)
{
	bool		quoted = false;	/* inside a '...' constant */

	for (size_t i = 0; i < len; i++)
	{
		char		c = lowered[i];
		char		next = lowered[i + 1];	/* NUL after the last byte */

		switch (c)
		{
			case '\\':
			case '$':
			case '"':
				return true;
			case '/':
				if (next == '*')
					return true;
				break;
			case '-':
				if (next == '-')
					return true;
				break;
			case '\'':
				if (names_start_at(lowered, len, i + 1, site))
					return true;
				quoted = !quoted;
				break;
			default:
				/* The steps also scan from an occurrence inside a constant. */
				if (quoted && (is_name_initial(c) || site.count != 0) && names_start_at(lowered, len, i, site))
					return true;
				break;
		}
	}
	return quoted;				/* a constant left open */
}

void
mask_parameter_values(char *text, size_t len)
{
	size_t		open;
	size_t		close;

	for (size_t from = 0; next_parameter_value(text, len, from, &open, &close); from = close + 1)
		mask_span(text, open + 1, close);
}

/*
 * The steps of one text, on its one reading: the text judged once, then
 * the steps that its verdict asks for.
 */
namespace
{

/*
 * Whether the connection-string step may write into the text: it masks
 * the key/value form only after an equals sign, the URI form only after
 * :// (may_hold_connection_password, conninfo_scan.h, says the same).
 */
constexpr uint32_t uri_word = word_bit("://");
constexpr uint32_t key_word = word_bit(password_keyword);

static_assert(uri_word != 0 && key_word != 0);

inline bool
may_mask_connection(const TextReading *reading)
{
	uint32_t	words = reading->words.words;

	return (words & uri_word) != 0 ||
		((words & key_word) != 0 &&
		 (reading->equals_known ? reading->holds_equals : memchr(reading->written, '=', reading->len) != nullptr));
}

/*
 * A lowered copy of the text as it stands now, after steps that wrote into
 * it: a later step must see their asterisks.  Every byte of the text is
 * either as it came or an asterisk, so the copy is the lowered copy of the
 * text as it came with those asterisks.  Null when refused.
 */
const char *
lowered_now(const char *text, TextReading *reading)
{
	size_t		len = reading->len;
	char	   *now = static_cast<char *>(reading->scratch.alloc(reading->scratch.arg, len + 1));

	if (now == nullptr)
	{
		reading->refused = true;
		return nullptr;
	}
	for (size_t i = 0; i < len; i++)
		now[i] = text[i] == mask_byte ? mask_byte : reading->lowered[i];
	now[len] = '\0';
	return now;
}

/*
 * The name that token i (a word, or a quoted identifier) stands for in the
 * lowered copy, which folds letter case: "PGP_SYM_ENCRYPT" reads as
 * pgp_sym_encrypt too, which can only mask more.  Empty for other tokens.
 */
std::string_view
token_name(const char *lowered, const TokenList &tokens, size_t i)
{
	size_t		from = tokens.start[i];
	size_t		to = tokens.end[i];

	if (tokens.kind[i] == TokenKind::quoted_identifier)
	{
		if (lowered[from] != '"' || to - from < 2 || lowered[to - 1] != '"')
			return {};
		from++;
		to--;
	}
	else if (tokens.kind[i] != TokenKind::word)
		return {};
	return std::string_view(lowered + from, to - from);
}

/*
 * Whether token i is a string constant that holds the keyword of the
 * password clause and nothing else but blanks: 'PASSWORD' as an argument
 * of format() (or a piece of a concatenation) that builds a role statement.
 */
bool
quotes_password_keyword(const char *lowered, const TokenList &tokens, size_t i)
{
	size_t		from = tokens.start[i];
	size_t		to = tokens.end[i];

	if (tokens.kind[i] != TokenKind::string)
		return false;
	/* Past a prefix: E'...', N'...'. */
	while (from < to && lowered[from] != '\'')
		from++;
	if (to - from < 2 || lowered[to - 1] != '\'')
		return false;
	from++;
	to--;
	while (from < to && is_sql_blank(lowered[from]))
		from++;
	while (to > from && is_sql_blank(lowered[to - 1]))
		to--;
	return std::string_view(lowered + from, to - from) == password_keyword;
}

/*
 * The argument of format() that a placeholder (%L, %s, %1$L ...) right
 * after the keyword of the password clause, past blanks, takes in string
 * constant i: 'ALTER ROLE %I PASSWORD %L' takes the second argument after
 * the format.  No such placeholder: -1; one whose argument cannot be told
 * (a width taken from an argument, *): 0, every later argument.
 */
long
password_placeholder_argument(const char *lowered, const TokenList &tokens, size_t i)
{
	if (tokens.kind[i] != TokenKind::string)
		return -1;

	std::string_view inside(lowered + tokens.start[i], tokens.end[i] - tokens.start[i]);
	long		sequence = 0;	/* the argument the last placeholder took */
	bool		uncertain = false;
	size_t		after_keyword = std::string_view::npos;	/* where a placeholder would follow it */

	for (size_t at = 0; at < inside.size(); at++)
	{
		char		before = at != 0 ? inside[at - 1] : ' ';

		if (inside.compare(at, password_keyword.size(), password_keyword) == 0 &&
			!((before >= 'a' && before <= 'z') || (before >= '0' && before <= '9') || before == '_'))
		{
			size_t		end = at + password_keyword.size();

			while (end < inside.size() && is_sql_blank(inside[end]))
				end++;
			after_keyword = end > at + password_keyword.size() ? end : std::string_view::npos;
			at = end - 1;
			continue;
		}
		if (inside[at] != '%')
			continue;
		if (at + 1 < inside.size() && inside[at + 1] == '%')
		{
			at++;
			continue;
		}

		bool		ours = at == after_keyword;
		size_t		k = at + 1;
		long		position = 0;

		while (k < inside.size() && inside[k] >= '0' && inside[k] <= '9' && position < 100000)
			position = position * 10 + (inside[k++] - '0');
		if (k < inside.size() && inside[k] == '$' && position > 0)
			k++;
		else
		{
			position = 0;
			k = at + 1;
		}
		while (k < inside.size() && inside[k] == '-')
			k++;
		/* A width from an argument (*) throws the count off from here on. */
		uncertain |= k < inside.size() && inside[k] == '*';
		sequence = position != 0 ? position : sequence + 1;
		if (ours)
			return uncertain ? 0 : sequence;
	}
	return -1;
}

inline bool
is_comma(const char *lowered, const TokenList &tokens, size_t i)
{
	return tokens.kind[i] == TokenKind::other && lowered[tokens.start[i]] == ',';
}

/*
 * The argument that follows the comma at token comma: its tokens up to the
 * next comma or closing parenthesis outside its own parentheses, or to the
 * end of the text.  Returns the token that ends it (the token count at the
 * end); mask_next_argument masks it.
 */
size_t
argument_end(const char *lowered, const TokenList &tokens, size_t comma)
{
	size_t		i = comma + 1;

	for (; i < tokens.count; i++)
	{
		if (tokens.kind[i] == TokenKind::open_paren)
		{
			i = closing_token(tokens, i);
			if (i >= tokens.count)
				break;
		}
		else if (tokens.kind[i] == TokenKind::close_paren || is_comma(lowered, tokens, i))
			break;
	}
	return i;
}

size_t
mask_next_argument(char *text, size_t len, const char *lowered, const TokenList &tokens, size_t comma)
{
	size_t		i = argument_end(lowered, tokens, comma);

	if (i > comma + 1)
		mask_span(text, tokens.start[comma + 1], i < tokens.count ? tokens.end[i - 1] : len);
	return i;
}

} /* anonymous namespace */

void
mask_password_values_as_read(char *text, size_t len, const char *lowered, const TokenList &tokens)
{
	for (size_t i = 0; i < tokens.count; i++)
	{
		/* format('ALTER ROLE %I %s %L', r, 'PASSWORD', 'value'): the argument after it. */
		if (quotes_password_keyword(lowered, tokens, i) && i + 1 < tokens.count &&
			is_comma(lowered, tokens, i + 1))
		{
			i = mask_next_argument(text, len, lowered, tokens, i + 1) - 1;
			continue;
		}
		/*
		 * format('ALTER ROLE %I PASSWORD %L', r, 'value'): the argument that
		 * the placeholder takes; where that cannot be told, every later one.
		 */
		if (long argument = password_placeholder_argument(lowered, tokens, i); argument >= 0)
		{
			size_t		next = i + 1;

			for (long n = 1; next < tokens.count && is_comma(lowered, tokens, next); n++)
			{
				next = (argument == 0 || n == argument) ? mask_next_argument(text, len, lowered, tokens, next)
					: argument_end(lowered, tokens, next);
				if (argument != 0 && n >= argument)
					break;
			}
			i = next - 1;
			continue;
		}
		if (token_name(lowered, tokens, i) != password_keyword || i + 1 >= tokens.count)
			continue;

		size_t		value = i + 1;

		switch (tokens.kind[value])
		{
			case TokenKind::string:
			case TokenKind::dollar_string:
				mask_span(text, tokens.end[i], tokens.end[value]);
				i = value;
				break;
			case TokenKind::open_paren:
				{
					size_t		close = closing_token(tokens, value);

					mask_span(text, tokens.end[i], close < tokens.count ? tokens.start[close] + 1 : len);
					i = close;
				}
				break;
			default:
				break;
		}
	}
}

namespace
{

/*
 * Whether token i names a listed function: the whole name for a name that
 * counts only as a whole identifier, else any name that holds it, as the
 * function step takes it.
 */
bool
names_listed_function(const char *lowered, const TokenList &tokens, size_t i, const NameList &site)
{
	std::string_view id = token_name(lowered, tokens, i);

	if (id.empty())
		return false;
	for (const MaskedName &name : masked_function_names)
	{
		if (name.match == NameMatch::identifier ? id == name.name : id.find(name.name) != std::string_view::npos)
			return true;
	}
	return site_lists(site, id);
}

} /* anonymous namespace */

void
mask_argument_lists_as_read(char *text, size_t len, const char *lowered, const TokenList &tokens,
							const NameList &site)
{
	for (size_t i = 0; i + 1 < tokens.count; i++)
	{
		if (tokens.kind[i + 1] != TokenKind::open_paren || !names_listed_function(lowered, tokens, i, site))
			continue;

		size_t		close = closing_token(tokens, i + 1);

		mask_span(text, tokens.end[i + 1], close < tokens.count ? tokens.start[close] : len);
		/* Go on at the closing parenthesis: nothing inside the list counts again. */
		i = close - 1;
	}
}

namespace
{

/*
 * The readings of '...' that the runs of SQL are read under: the server's
 * own, and the other one too where a backslash makes them differ (a log
 * record may be written under another setting than the one its statement
 * was read under).
 */
template <typename Run>
bool
for_each_reading(const TextReading *reading, StringReading server, Run run)
{
	bool		backslash = (reading->features & feature::backslash) != 0;
	StringReading other = server == StringReading::standard ? StringReading::escape : StringReading::standard;

	for (StringReading how : {server, other})
	{
		if (how == other && !backslash)
			continue;

		/* Without a backslash both readings are the standard one's. */
		const SqlReading &sql = reading->sql[backslash && how == StringReading::escape ? 1 : 0];

		if (!sql.made || !sql.ok)
			return false;
		run(sql.tokens);
	}
	return true;
}

/*
 * The password step and then the function step mask what their byte scans
 * find; then the runs as SQL's lexical rules read the text are added.
 * Those read the text as it came, so that no asterisk of the first two
 * steps changes what they see, and they only add asterisks.  False when a
 * copy was refused.
 */
bool
mask_sql_credentials(char *text, TextReading *reading, const MaskRules &rules, const StepContext &context)
{
	size_t		len = reading->len;

	if (rules.password)
	{
		/* Each run ends where SQL ends its value, under either reading of '...'. */
		bool		backslash = (reading->features & feature::backslash) != 0;
		size_t		server = backslash && context.reading == StringReading::escape ? 1 : 0;
		ValueTokens vt = {reading->written, len, {&reading->sql[server].tokens, &reading->sql[1 - server].tokens},
			{&reading->sql[server].comments, &reading->sql[1 - server].comments}, backslash ? 2u : 1u};

		for (size_t r = 0; r < vt.count; r++)
		{
			const SqlReading &sql = reading->sql[r == 0 ? server : 1 - server];

			if (sql.made && !sql.ok)
				return false;
			if (!sql.made)
				vt.count = 0;	/* no tokens were asked for: the byte scan's runs */
		}
		mask_runs(text, len, reading->lowered, vt);
	}
	if (rules.function_args)
	{
		/* The password step's asterisks may hide a name: the function step sees them. */
		const char *lowered = rules.password ? lowered_now(text, reading) : reading->lowered;

		if (lowered == nullptr)
			return false;
		mask_function_runs(text, len, lowered, context.site, reading->words.words);
	}
	constexpr uint32_t keyword = word_bit(password_keyword);

	/* Without the keyword, no token reads as a password clause. */
	if (rules.password && (reading->words.words & keyword) != 0 &&
		!for_each_reading(reading, context.reading, [&](const TokenList &tokens) {
			mask_password_values_as_read(text, len, reading->lowered, tokens);
		}))
		return false;

	/*
	 * The argument lists as SQL reads them, where they can end elsewhere
	 * than the function step ends them; always after the password step,
	 * whose asterisks may hide a name from the function step (a keyword
	 * inside an identifier masks on into a call).
	 */
	if (rules.function_args &&
		(rules.password || sql_lists_may_grow(reading->lowered, len, context.site)) &&
		!for_each_reading(reading, context.reading, [&](const TokenList &tokens) {
			mask_argument_lists_as_read(text, len, reading->lowered, tokens, context.site);
		}))
		return false;
	return true;
}

} /* anonymous namespace */

void
mask_whole_text(char *text, size_t len)
{
	memset(text, mask_byte, len);
}

namespace
{

/*
 * Whether a text with these rules counts as a credential text for the
 * EXECUTEs it holds: a statement that is not prepared (yet) is masked when
 * the text that executes it is one (it may be the text that prepares it).
 */
inline bool
executes_from_credential_text(const MaskRules &rules)
{
	return rules.password || rules.function_args || rules.column_values;
}

/*
 * Whether a plan of the text has its constants masked: a credential
 * statement's, or one that holds the word password (a connection string's
 * or a column's); a URI's :// alone does not count, since every xml plan
 * names its namespace by one.
 */
inline bool
plan_masks_constants(const TextVerdict &verdict, const TextReading *reading)
{
	const MaskRules &rules = verdict.rules;

	return !verdict.classified || rules.password || rules.function_args || rules.execute_args ||
		(rules.connection_string && (reading->words.words & key_word) != 0);
}

} /* anonymous namespace */

TextVerdict
judge_text(TextReading *reading, const StepContext &context)
{
	TextVerdict verdict = {false, {}, true, 0, nullptr};

	verdict.classified = classify_text(reading, context.site, &verdict.rules);
	/*
	 * The password and function steps read the text's tokens too, and so
	 * does the connection-string step wherever it may write (it reads SQL
	 * as SQL).
	 */
	if (verdict.classified && (verdict.rules.password || verdict.rules.function_args ||
							   (verdict.rules.connection_string && may_mask_connection(reading))))
		read_tokens(reading);
	if (verdict.classified &&
		(verdict.rules.application || verdict.rules.execute_args || context.application.always))
	{
		if (!reading->copies_made)
			verdict.classified = false;
		else
		{
			/* What the scans find is masked in a copy, which masking then takes over. */
			size_t		len = reading->len;
			char	   *image = static_cast<char *>(reading->scratch.alloc(reading->scratch.arg, len + 1));

			if (image != nullptr)
				memcpy(image, reading->written, len + 1);

			ApplicationFindings found =
				find_application_secrets(image, len, reading->written, reading->lowered, reading->words.words,
										 context.application, verdict.rules.execute_args);

			verdict.application_image = image;

			verdict.rules.column_values = found.column_values;
			verdict.rules.copy_rows = found.copy_rows;
			verdict.rules.setting_values = found.setting_values;
			verdict.rules.shell_secrets = found.shell_secrets;
			verdict.rules.trigger_args = found.trigger_args;
		}
	}

	/* An EXECUTE counts only when it runs a credential statement. */
	if (verdict.classified && verdict.rules.execute_args)
	{
		if (context.text_is_credential != nullptr)
			*context.text_is_credential = executes_from_credential_text(verdict.rules);
		verdict.rules.execute_args =
			executes_masked_statement(reading->written, reading->len, context.prepared, context.prepared_arg);
	}
	verdict.credential = is_credential(verdict);
	if (plan_masks_constants(verdict, reading))
		verdict.plan = reading->plan;
	return verdict;
}

TextVerdict
connection_verdict(const TextReading &reading)
{
	TextVerdict verdict = {true, {}, false, 0, nullptr};

	verdict.rules.connection_string = may_mask_connection(&reading);
	verdict.credential = is_credential(verdict);
	return verdict;
}

/*
 * The bound values of a text that holds a connection string's word
 * (password, ://) are masked too: a value may be the password that its
 * connection string is built with ('host=h password=' || $1) or that a
 * column named password gets.  Every text that has anything to mask is a
 * credential text.
 */
bool
is_credential(const TextVerdict &verdict)
{
	return !verdict.classified || verdict.rules.password || verdict.rules.function_args ||
		verdict.rules.execute_args || verdict.rules.connection_string || verdict.rules.column_values ||
		verdict.rules.setting_values || verdict.rules.shell_secrets || verdict.rules.trigger_args;
}

/*
 * The SQL steps and EXECUTE's lists; the constants of auto_explain's plan
 * of a credential statement (plan_scan.h); the connection-string step,
 * over the text as the steps before it left it; then with values, the
 * bound values that the text lists, where its reading found them in the
 * text as it came.
 */
void
apply_verdict(char *text, TextReading *reading, const TextVerdict &verdict, const StepContext &context,
			  bool values)
{
	const MaskRules &rules = verdict.rules;
	size_t		len = reading->len;
	bool		written = false;

	/* The reading made its copies for every text that has a step to run. */
	if (!verdict.classified || (is_credential(verdict) && !reading->copies_made))
	{
		mask_whole_text(text, len);
		return;
	}
	if (context.text_is_credential != nullptr)
		*context.text_is_credential = executes_from_credential_text(rules);
	if (rules.password || rules.function_args)
	{
		if (!mask_sql_credentials(text, reading, rules, context))
		{
			mask_whole_text(text, len);
			return;
		}
		written = true;
	}
	if (rules.execute_args)
	{
		mask_execute_runs(text, len, context.prepared, context.prepared_arg);
		written = true;
	}
	if (verdict.plan != 0)
	{
		if (!mask_plan_constants(text, reading, verdict.plan))
		{
			mask_whole_text(text, len);
			return;
		}
		written = true;
	}

	if (rules.connection_string && may_mask_connection(reading))
	{
		const char *lowered = written ? lowered_now(text, reading) : reading->lowered;

		if (lowered == nullptr)
		{
			mask_whole_text(text, len);
			return;
		}
		mask_connection_passwords_as_read(text, *reading, lowered);
	}
	/*
	 * The bound values, from the reading's list, after every step that reads
	 * the text as masking left it: their asterisks hide no word from one.
	 */
	if (values)
	{
		const ParameterValues &listed = reading->values;

		for (size_t i = 0; i < listed.count; i++)
			mask_span(text, listed.open[i] + 1, listed.close[i]);
	}
	/*
	 * The application's secrets and the keys given apart from their call:
	 * read in the text as it came, they only add asterisks, last.
	 */
	ApplicationFindings rescan = {rules.column_values, rules.copy_rows, rules.setting_values, rules.shell_secrets,
		rules.trigger_args};

	if (verdict.application_image != nullptr && (rules.column_values || rules.setting_values || rules.shell_secrets))
	{
		copy_masked_bytes(text, verdict.application_image, reading->written, len);
		rescan.column_values = rescan.setting_values = rescan.shell_secrets = false;
	}
	if (rescan.column_values || rescan.copy_rows || rescan.setting_values || rescan.shell_secrets ||
		rules.function_args || rescan.trigger_args)
	{
		mask_application_secrets(text, len, reading->written, reading->lowered, reading->words.words,
								 context.application, rescan, rules.function_args);
	}
}

} /* namespace hushlet */
