/*
 * mask_scan.cpp
 *		Byte scans of the masking engine.
 *
 * Quoting as the password and function steps see it: the apostrophe is the
 * only quoting byte; double quotes, backslashes and dollar signs are
 * ordinary bytes, and parentheses count only outside apostrophes.  The runs
 * that follow SQL's lexical rules (extend_...) are added to theirs, so a
 * value that goes on where SQL says it does is masked to its end while
 * every byte that those steps mask stays masked.  Searches read the lowered
 * copy, which masking never changes; writes go to the text at the same
 * positions.
 */
#include "mask_scan.h"

#include "credential_kinds.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace hushlet
{

namespace
{

static_assert(password_keyword.size() == 8);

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
	return (pos == 0 || !is_identifier_byte(lowered[pos - 1])) &&
		(end >= len || !is_identifier_byte(lowered[end]));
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

size_t
skip_blanks(const char *text, size_t len, size_t pos)
{
	while (pos < len && is_sql_blank(text[pos]))
		pos++;
	return pos;
}

/* Past the blanks and comments at pos, as SQL reads them between two tokens. */
size_t
skip_blanks_and_comments(const char *text, size_t len, size_t pos)
{
	return next_significant_token(text, len, pos, StringReading::standard).start;
}

/*
 * The offset of the first occurrence at or after from of a name (lower
 * case) in the text, in either letter case, that counts (name_counts), or
 * len.
 */
size_t
find_word(const char *text, size_t len, size_t from, const MaskedName &name)
{
	size_t		n = name.name.size();

	for (size_t pos = from; pos < len && len - pos >= n; pos++)
	{
		size_t		i = 0;

		while (i < n && ascii_lower(text[pos + i]) == name.name[i])
			i++;
		if (i == n && name_counts(text, len, pos, name))
			return pos;
	}
	return len;
}

/* One EXECUTE name(...) of a text: where its name and its list stand. */
struct ExecuteCall
{
	size_t		name;			/* the name's first byte (after a quote) */
	size_t		name_len;		/* its bytes, doubled quotes as they are */
	bool		quoted;
	size_t		list;			/* the opening parenthesis */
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
	return is_identifier_byte(c) || static_cast<unsigned char>(c) >= 0x80;
}

/*
 * Finds at or after from the next EXECUTE keyword that is followed by a
 * prepared statement's name, plain or double-quoted, and an opening
 * parenthesis, with only white space and comments between them.
 */
bool
next_execute(const char *text, size_t len, size_t from, ExecuteCall *call)
{
	for (size_t pos = find_word(text, len, from, execute_keyword); pos < len;
		 pos = find_word(text, len, pos + 1, execute_keyword))
	{
		size_t		at = skip_blanks_and_comments(text, len, pos + execute_keyword.name.size());
		size_t		end;

		if (at >= len)
			return false;
		if (text[at] == '"')
		{
			/* A doubled quote stands for one inside the name. */
			end = at + 1;
			while (end < len && !(text[end] == '"' && !(end + 1 < len && text[end + 1] == '"')))
				end += (text[end] == '"') ? 2 : 1;
			if (end >= len)
				continue;
			call->name = at + 1;
			call->name_len = end - (at + 1);
			call->quoted = true;
			end++;
		}
		else if (starts_identifier(text[at]))
		{
			end = at + 1;
			while (end < len && continues_identifier(text[end]))
				end++;
			call->name = at;
			call->name_len = end - at;
			call->quoted = false;
		}
		else
			continue;

		end = skip_blanks_and_comments(text, len, end);
		if (end < len && text[end] == '(')
		{
			call->list = end;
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

void
mask_after_first_name(char *text, size_t len, const char *lowered, NameList site)
{
	size_t		first = len;
	size_t		end = len;

	for (const MaskedName &name : masked_function_names)
		first_name_end(lowered, len, name, &first, &end);
	for (size_t i = 0; i < site.count; i++)
		first_name_end(lowered, len, site.names[i], &first, &end);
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
 * If a parameter value's opening apostrophe stands at text[pos] (that is,
 * "$" digits " = " end right before it, and the "$" opens the text or
 * follows a blank, a double quote or a '>'), returns true.  auto_explain
 * writes the list as a quoted string in its json and yaml formats and as
 * an element's content in xml, so the first name there follows the quote
 * or the tag.
 */
bool
opens_parameter_value(const char *text, size_t pos)
{
	constexpr std::string_view equals = " = ";

	if (text[pos] != '\'' || pos < equals.size() + 2)
		return false;
	size_t		at = pos - equals.size();

	if (std::string_view(text + at, equals.size()) != equals)
		return false;

	size_t		digits = 0;

	while (at > digits && text[at - digits - 1] >= '0' && text[at - digits - 1] <= '9')
		digits++;
	if (digits == 0 || at - digits < 1)
		return false;

	size_t		dollar = at - digits - 1;

	if (text[dollar] != '$')
		return false;
	return dollar == 0 || text[dollar - 1] == ' ' || text[dollar - 1] == '"' ||
		text[dollar - 1] == '>';
}

/*
 * The offset of the closing apostrophe of the value that opens at
 * text[open], or len when the text ends first.  Doubled apostrophes are
 * part of the value.
 */
size_t
parameter_value_end(const char *text, size_t open, size_t len)
{
	size_t		i = open + 1;

	while (i < len)
	{
		if (text[i] == '\'')
		{
			if (i + 1 < len && text[i + 1] == '\'')
			{
				i += 2;
				continue;
			}
			return i;
		}
		i++;
	}
	return len;
}

/*
 * The name that a word or a quoted identifier of the lowered copy stands
 * for (the copy folds letter case, so "PGP_SYM_ENCRYPT" reads as
 * pgp_sym_encrypt too: it can only mask more); empty for other tokens.
 */
std::string_view
token_name(const char *lowered, const Token &t)
{
	size_t		from = t.start;
	size_t		to = t.end;

	if (t.kind == TokenKind::quoted_identifier)
	{
		if (lowered[from] != '"' || to - from < 2 || lowered[to - 1] != '"')
			return {};
		from++;
		to--;
	}
	else if (t.kind != TokenKind::word)
		return {};
	return std::string_view(lowered + from, to - from);
}

/*
 * Whether the token names a listed function: the whole name for a name
 * that counts only as a whole identifier, else any name that holds it, as
 * the function step takes it.
 */
inline bool
names_function(std::string_view id, const MaskedName &name)
{
	return name.match == NameMatch::identifier ? id == name.name
		: id.find(name.name) != std::string_view::npos;
}

bool
names_listed_function(const char *lowered, const Token &t, NameList site)
{
	std::string_view id = token_name(lowered, t);

	if (id.empty())
		return false;
	for (const MaskedName &name : masked_function_names)
	{
		if (names_function(id, name))
			return true;
	}
	for (size_t i = 0; i < site.count; i++)
	{
		if (names_function(id, site.names[i]))
			return true;
	}
	return false;
}

inline void
mask_span(char *text, size_t from, size_t to)
{
	if (to > from)
		memset(text + from, mask_byte, to - from);
}

/*
 * The end of the password value that follows the keyword ending at from:
 * the end of the next token past blanks and comments when it is a string,
 * the end of the group when it is an opening parenthesis; else from.
 */
size_t
password_value_end(const char *written, size_t len, size_t from, StringReading reading)
{
	Token		v = next_significant_token(written, len, from, reading);

	switch (v.kind)
	{
		case TokenKind::string:
		case TokenKind::dollar_string:
			return v.end;
		case TokenKind::open_paren:
			{
				size_t		close = closing_paren(written, len, v.end, reading);

				return close < len ? close + 1 : len;
			}
		default:
			return from;
	}
}

void
extend_password_values_as(char *text, size_t len, const char *lowered, const char *written,
						  StringReading reading)
{
	size_t		pos = 0;

	for (;;)
	{
		Token		t = next_token(written, len, pos, reading);

		if (t.kind == TokenKind::end)
			return;
		pos = t.end;
		if (token_name(lowered, t) == password_keyword)
		{
			size_t		end = password_value_end(written, len, t.end, reading);

			mask_span(text, t.end, end);
			pos = end;
		}
	}
}

void
extend_argument_lists_as(char *text, size_t len, const char *lowered, const char *written,
						 StringReading reading, NameList site)
{
	size_t		pos = 0;

	for (;;)
	{
		Token		t = next_token(written, len, pos, reading);

		if (t.kind == TokenKind::end)
			return;
		pos = t.end;
		if (names_listed_function(lowered, t, site))
		{
			Token		open = next_significant_token(written, len, t.end, reading);

			if (open.kind == TokenKind::open_paren)
			{
				size_t		close = closing_paren(written, len, open.end, reading);

				mask_span(text, open.end, close);
				pos = close;
			}
		}
	}
}

inline StringReading
other_reading(StringReading reading)
{
	return reading == StringReading::standard ? StringReading::escape : StringReading::standard;
}

/* A text without a backslash reads the same under both settings. */
inline bool
readings_differ(const char *lowered, size_t len)
{
	return memchr(lowered, '\\', len) != nullptr;
}

} /* anonymous namespace */

void
mask_password_runs(char *text, size_t len, const char *lowered)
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

		size_t		run = password_run_length(text, start, len);

		if (run > 0)
			memset(text + start, mask_byte, run);
		from = start + run;
	}
}

void
mask_function_runs(char *text, size_t len, const char *lowered, NameList site)
{
	size_t		budget = scan_budget(len);
	size_t		scanned = 0;

	for (size_t i = 0; i < masked_function_names.size() + site.count; i++)
	{
		const MaskedName &name = i < masked_function_names.size() ?
			masked_function_names[i] : site.names[i - masked_function_names.size()];

		/*
		 * The last scan that started after an even and after an odd number
		 * of apostrophes: many occurrences of a name inside one list, or
		 * before one list, would each scan up to the same place again.
		 */
		ListScan	last[2];
		bool		have[2] = {false, false};
		size_t		counted_to = 0;
		unsigned	parity = 0;		/* apostrophes in text[0, counted_to) */
		const char *match = next_name(lowered, len, lowered, name);

		while (match != nullptr)
		{
			size_t		pos = static_cast<size_t>(match - lowered);
			size_t		start = pos + name.name.size();

			/* Bytes before start are never written again: count them now. */
			for (; counted_to < start; counted_to++)
				parity ^= (text[counted_to] == '\'') ? 1u : 0u;

			if (!(have[0] && repeats_scan(last[0], start, parity == 0)) &&
				!(have[1] && repeats_scan(last[1], start, parity == 1)))
			{
				ListScan	scan = mask_argument_list(text, start, len);

				scanned += scan.scanned;
				if (scanned > budget)
				{
					mask_after_first_name(text, len, lowered, site);
					return;
				}
				last[parity] = scan;
				have[parity] = true;
				/* The other one may have scanned over what was overwritten. */
				if (scan.removed)
					have[1 - parity] = false;
			}
			match = next_name(lowered, len, match + name.name.size(), name);
		}
	}
}

void
extend_password_values(char *text, size_t len, const char *lowered, const char *written,
					   StringReading reading)
{
	extend_password_values_as(text, len, lowered, written, reading);
	if (readings_differ(lowered, len))
		extend_password_values_as(text, len, lowered, written, other_reading(reading));
}

void
extend_argument_lists(char *text, size_t len, const char *lowered, const char *written,
					  StringReading reading, NameList site)
{
	extend_argument_lists_as(text, len, lowered, written, reading, site);
	if (readings_differ(lowered, len))
		extend_argument_lists_as(text, len, lowered, written, other_reading(reading), site);
}

bool
calls_listed_name(const char *text, size_t len, NameList names)
{
	/*
	 * An opening parenthesis is followed by a closing one exactly when the
	 * text's last closing one comes after it.
	 */
	size_t		last_close = len;

	for (size_t i = len; i > 0; i--)
	{
		if (text[i - 1] == ')')
		{
			last_close = i - 1;
			break;
		}
	}
	if (last_close == len)
		return false;

	for (size_t i = 0; i < names.count; i++)
	{
		const MaskedName &name = names.names[i];

		for (size_t pos = find_word(text, len, 0, name); pos < len;
			 pos = find_word(text, len, pos + 1, name))
		{
			size_t		at = skip_blanks(text, len, pos + name.name.size());

			if (at < last_close && text[at] == '(')
				return true;
		}
	}
	return false;
}

bool
executes_masked_statement(const char *text, size_t len, PreparedCheck check, void *arg)
{
	ExecuteCall call;

	for (size_t from = 0; next_execute(text, len, from, &call); from = call.list)
	{
		if (check(text + call.name, call.name_len, call.quoted, arg))
			return true;
	}
	return false;
}

void
mask_execute_runs(char *text, size_t len, PreparedCheck check, void *arg)
{
	size_t		budget = scan_budget(len);
	size_t		scanned = 0;
	size_t		first_end = len;
	ExecuteCall call;

	for (size_t from = 0; next_execute(text, len, from, &call); from = call.list)
	{
		if (first_end == len)
			first_end = call.name + call.name_len;
		if (!check(text + call.name, call.name_len, call.quoted, arg))
			continue;

		ListScan	scan = mask_argument_list(text, call.list, len);

		scanned += scan.scanned;
		if (scanned > budget)
		{
			/* Every list that a later call could mask lies after the first. */
			memset(text + first_end, mask_byte, len - first_end);
			return;
		}
	}
}

/* Whether c is the first byte of a listed name. */
static bool
is_name_initial(char c, NameList site)
{
	for (const MaskedName &name : masked_function_names)
	{
		if (c == name.name[0])
			return true;
	}
	for (size_t i = 0; i < site.count; i++)
	{
		if (!site.names[i].name.empty() && c == site.names[i].name[0])
			return true;
	}
	return false;
}

/* Whether a listed name starts at lowered[pos]. */
static bool
names_start_at(const char *lowered, size_t len, size_t pos, NameList site)
{
	std::string_view rest(lowered + pos, len - pos);

	for (const MaskedName &name : masked_function_names)
	{
		if (rest.substr(0, name.name.size()) == name.name)
			return true;
	}
	for (size_t i = 0; i < site.count; i++)
	{
		if (!site.names[i].name.empty() && rest.substr(0, site.names[i].name.size()) == site.names[i].name)
			return true;
	}
	return false;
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
				if (quoted && is_name_initial(c, site) && names_start_at(lowered, len, i, site))
					return true;
				break;
		}
	}
	return quoted;				/* a constant left open */
}

bool
has_parameter_value(const char *text, size_t len)
{
	for (const char *q = static_cast<const char *>(memchr(text, '\'', len));
		 q != nullptr;
		 q = static_cast<const char *>(memchr(q + 1, '\'', len - (q + 1 - text))))
	{
		if (opens_parameter_value(text, static_cast<size_t>(q - text)))
			return true;
	}
	return false;
}

void
mask_parameter_values(char *text, size_t len)
{
	size_t		i = 0;

	while (i < len)
	{
		const char *q = static_cast<const char *>(memchr(text + i, '\'', len - i));

		if (q == nullptr)
			return;

		size_t		open = static_cast<size_t>(q - text);

		if (!opens_parameter_value(text, open))
		{
			i = open + 1;
			continue;
		}

		size_t		close = parameter_value_end(text, open, len);

		if (close > open + 1)
			memset(text + open + 1, mask_byte, close - (open + 1));
		i = close + 1;
	}
}

} /* namespace hushlet */
