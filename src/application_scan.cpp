/*
 * application_scan.cpp
 *		The application's own secrets (application_scan.h): constants of
 *		listed columns, values of listed settings, secrets of shell
 *		commands, keys given apart from their call.
 *
 * The readers of names, blanks and values (value_scan) are shared by the
 * scans.  Quoting as they see it is that of the function step: the
 * apostrophe is the only quoting byte and flips a flag, so a doubled
 * apostrophe (inside a constant, or a constant quoted once more inside
 * another) leaves the flag as it was.  A value whose quoting cannot be
 * told runs to where the text ends: such a value is masked whole.  Each
 * scan is one pass: it goes on after what each of its readers read.
 */
#include "application_scan.h"
#include "byte_set.h"
#include "classify.h"
#include "code_layout.h"
#include "sse2.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace hushlet
{

namespace
{

/* Whether the list names id (lower case): one hash, a few compares (classify.h). */
inline bool
column_listed(const NameList &list, std::string_view id)
{
	return lists_name(list, id);
}


namespace value_scan
{

/* A byte of an unquoted name: ASCII letters, digits, _ and $, and every non-ASCII byte. */
inline bool
name_byte(char c)
{
	unsigned char b = static_cast<unsigned char>(c);

	return b >= 0x80 || ascii_name_bytes.has(b);
}

inline bool
blank(char c)
{
	return sql_blanks.has(static_cast<unsigned char>(c));
}

inline size_t
skip_blanks(const char *s, size_t len, size_t pos)
{
	while (pos < len && blank(s[pos]))
		pos++;
	return pos;
}

/* Where byte c next stands in s[pos, len), or len. */
inline size_t
next_byte(const char *s, size_t len, size_t pos, char c)
{
	if (pos >= len)
		return len;

	const void *at = memchr(s + pos, c, len - pos);

	return at != nullptr ? static_cast<size_t>(static_cast<const char *>(at) - s) : len;
}

/* Whether the word (lower case) stands at s[pos] as a whole name. */
inline bool
word_at(const char *s, size_t len, size_t pos, std::string_view word)
{
	if (pos > len || len - pos < word.size() || memcmp(s + pos, word.data(), word.size()) != 0)
		return false;
	return (pos == 0 || !name_byte(s[pos - 1])) &&
		(pos + word.size() >= len || !name_byte(s[pos + word.size()]));
}

/*
 * The name at s[pos]: plain (its bytes) or double-quoted (the bytes inside
 * the quotes).  *from and *to bound the name's own bytes; the result is the
 * byte after it (and its closing quote), or pos when no name stands there.
 */
inline size_t
read_name(const char *s, size_t len, size_t pos, size_t *from, size_t *to)
{
	if (pos >= len)
		return pos;
	if (s[pos] == '"')
	{
		const void *close = memchr(s + pos + 1, '"', len - pos - 1);

		if (close == nullptr)
			return pos;
		*from = pos + 1;
		*to = static_cast<size_t>(static_cast<const char *>(close) - s);
		return *to + 1;
	}

	size_t		end = pos;

	while (end < len && name_byte(s[end]))
		end++;
	if (end == pos || (s[pos] >= '0' && s[pos] <= '9') || s[pos] == '$')
		return pos;
	*from = pos;
	*to = end;
	return end;
}

constexpr size_t max_tag = 64;

/*
 * The end of the dollar quote whose opening tag ($$ or $tag$) starts at
 * s[pos] (after its closing tag, or len), or pos when none opens there.
 */
inline size_t
dollar_quote_end(const char *s, size_t len, size_t pos)
{
	if (pos >= len || s[pos] != '$')
		return pos;

	size_t		tag_end = pos + 1;

	while (tag_end < len && name_byte(s[tag_end]) && s[tag_end] != '$')
		tag_end++;
	if (tag_end >= len || s[tag_end] != '$' || (tag_end > pos + 1 && s[pos + 1] >= '0' && s[pos + 1] <= '9'))
		return pos;
	/* A tag longer than any the server takes is not looked for: to the end. */
	if (tag_end - pos > max_tag)
		return len;

	std::string_view tag(s + pos, tag_end + 1 - pos);
	std::string_view rest(s + tag_end + 1, len - (tag_end + 1));
	size_t		at = rest.find(tag);

	return at == std::string_view::npos ? len : tag_end + 1 + at + tag.size();
}

/* Whether a constant starts at s[pos]: an apostrophe, E'...' and its like, or a dollar quote. */
inline bool
constant_starts(const char *s, size_t len, size_t pos)
{
	if (pos >= len)
		return false;
	if (s[pos] == '\'')
		return true;
	if ((s[pos] == 'e' || s[pos] == 'n' || s[pos] == 'b' || s[pos] == 'x') && pos + 1 < len && s[pos + 1] == '\'')
		return pos == 0 || !name_byte(s[pos - 1]);
	return dollar_quote_end(s, len, pos) != pos;
}

/* How a value ends beside its quotes and parentheses. */
enum class ValueEnd
{
	blank,						/* also at white space: a single constant or word */
	list_item,					/* at , ) or ; outside quotes and parentheses */
	clause,						/* as list_item, and at WHERE, FROM or RETURNING */
};

/*
 * The end of the value that starts at s[pos]: a dollar quote to its
 * closing tag, otherwise up to the first byte outside apostrophes and
 * parentheses at which it ends as how says; the end of the text when it
 * ends first.
 */
inline size_t
value_end(const char *s, size_t len, size_t pos, ValueEnd how)
{
	/* The bytes at which a value of each kind may end or nest; the others are passed. */
	constexpr AsciiSet list_item_stops = ascii_set("'(),;");
	constexpr AsciiSet blank_stops = ascii_set("'(),; \t\n\r\f\v");
	constexpr AsciiSet clause_stops = ascii_set("'(),;wfr");
	static_assert(sql_blanks.low == (blank_stops.low & ~list_item_stops.low));

	const AsciiSet stops = how == ValueEnd::blank ? blank_stops :
		how == ValueEnd::clause ? clause_stops : list_item_stops;
	size_t		dollar = dollar_quote_end(s, len, pos);
	size_t		depth = 0;

	if (dollar != pos && how == ValueEnd::blank)
		return dollar;
	for (size_t i = dollar; i < len; i++)
	{
		char		c = s[i];

		if (!stops.has(static_cast<unsigned char>(c)))
			continue;
		if (c == '\'')
		{
			/* To the closing apostrophe: a doubled one opens the constant again. */
			while (++i < len && s[i] != '\'')
				;
			if (i >= len)
				return len;
			continue;
		}
		if (c == '(')
			depth++;
		else if (c == ')')
		{
			if (depth == 0)
				return i;
			depth--;
		}
		else if (depth == 0)
		{
			if (c == ',' || c == ';' || (how == ValueEnd::blank && blank(c)))
				return i;
			if (how == ValueEnd::clause && (c == 'w' || c == 'f' || c == 'r') &&
				(word_at(s, len, i, "where") || word_at(s, len, i, "from") || word_at(s, len, i, "returning")))
				return i;
		}
	}
	return len;
}

/* Whether s[from, to) is a bound parameter's reference ($1): no value of its own. */
inline bool
parameter_reference(const char *s, size_t from, size_t to)
{
	if (to - from < 2 || s[from] != '$')
		return false;
	for (size_t i = from + 1; i < to; i++)
	{
		if (s[i] < '0' || s[i] > '9')
			return false;
	}
	return true;
}

/* end moved back over white space, not before from. */
inline size_t
trim_end(const char *s, size_t from, size_t end)
{
	while (end > from && blank(s[end - 1]))
		end--;
	return end;
}

} /* namespace value_scan */


} /* anonymous namespace */

using namespace value_scan;

namespace
{

inline void
mask_span(char *text, size_t from, size_t to)
{
	if (text != nullptr && to > from)
		memset(text + from, mask_byte, to - from);
}

} /* anonymous namespace */


namespace
{

inline bool
listed(const NameList &columns, const char *lowered, size_t from, size_t to)
{
	return column_listed(columns, std::string_view(lowered + from, to - from));
}

/* A table's name: names joined by dots; the byte after it, or pos. */
size_t
read_table(const char *lowered, size_t len, size_t pos)
{
	size_t		from;
	size_t		to;
	size_t		end = read_name(lowered, len, pos, &from, &to);

	while (end != pos && end + 1 < len && lowered[end] == '.')
	{
		size_t		next = read_name(lowered, len, end + 1, &from, &to);

		if (next == end + 1)
			break;
		end = next;
	}
	return end;
}

/*
 * A parenthesised column list at lowered[pos]: which of its first 64
 * places hold a listed column (bit i for place i), and *late when one
 * stands further on.  The byte after the list, or pos when none stands
 * there.
 */
size_t
column_list(const char *lowered, size_t len, size_t pos, const NameList &columns, uint64_t *places,
			bool *late)
{
	size_t		at = skip_blanks(lowered, len, pos);

	*places = 0;
	*late = false;
	if (at >= len || lowered[at] != '(')
		return pos;
	for (size_t i = 0;; i++)
	{
		size_t		from;
		size_t		to;

		at = skip_blanks(lowered, len, at + 1);

		size_t		end = read_name(lowered, len, at, &from, &to);

		if (end == at)
			return pos;
		if (listed(columns, lowered, from, to))
		{
			if (i < 64)
				*places |= uint64_t{1} << i;
			else
				*late = true;
		}
		at = skip_blanks(lowered, len, end);
		if (at >= len)
			return pos;
		if (lowered[at] == ')')
			return at + 1;
		if (lowered[at] != ',')
			return pos;
	}
}

/* VALUES (...), (...): the items at the places masked; the end of what was read. */
size_t
value_rows(char *text, size_t len, const char *lowered, size_t pos, uint64_t places, bool late)
{
	for (;;)
	{
		pos = skip_blanks(lowered, len, pos);
		if (pos >= len || lowered[pos] != '(')
			return pos;
		pos++;
		for (size_t i = 0;; i++)
		{
			size_t		item = skip_blanks(lowered, len, pos);
			size_t		end = value_end(lowered, len, item, ValueEnd::list_item);

			size_t		item_end = trim_end(lowered, item, end);

			if ((late || (i < 64 && (places & (uint64_t{1} << i)) != 0)) &&
				!parameter_reference(lowered, item, item_end))
				mask_span(text, item, item_end);
			if (end >= len || lowered[end] == ';')
				return end;
			pos = end + 1;
			if (lowered[end] == ')')
				break;
		}
		pos = skip_blanks(lowered, len, pos);
		if (pos >= len || lowered[pos] != ',')
			return pos;
		pos++;
	}
}

/*
 * INSERT INTO t [AS a] (...) [OVERRIDING ... VALUE] VALUES ..., from after
 * INSERT.  With no text and enough_when_found, it stops where the column
 * list shows a listed column: finding one is all that is asked.
 */
size_t
insert_clause(char *text, size_t len, const char *lowered, size_t pos, const NameList &columns,
			  ColumnFindings *findings, bool enough_when_found)
{
	pos = skip_blanks(lowered, len, pos);
	if (!word_at(lowered, len, pos, "into"))
		return pos;
	pos = skip_blanks(lowered, len, pos + 4);

	size_t		at = read_table(lowered, len, pos);

	if (at == pos)
		return pos;
	at = skip_blanks(lowered, len, at);
	if (word_at(lowered, len, at, "as"))
	{
		size_t		from;
		size_t		to;

		at = skip_blanks(lowered, len, at + 2);
		at = skip_blanks(lowered, len, read_name(lowered, len, at, &from, &to));
	}

	uint64_t	places;
	bool		late;
	size_t		end = column_list(lowered, len, at, columns, &places, &late);

	if (end == at || (places == 0 && !late))
		return end;
	findings->found = true;
	if (text == nullptr && enough_when_found)
		return len;
	at = skip_blanks(lowered, len, end);
	if (word_at(lowered, len, at, "overriding"))
	{
		/* OVERRIDING SYSTEM VALUE, OVERRIDING USER VALUE */
		for (int words = 0; words < 3 && at < len; words++)
		{
			while (at < len && name_byte(lowered[at]))
				at++;
			at = skip_blanks(lowered, len, at);
		}
	}
	if (!word_at(lowered, len, at, "values"))
		return at;
	return value_rows(text, len, lowered, at + 6, places, late);
}

/* COPY t (...), from after COPY. */
HUSHLET_RARE size_t
copy_clause(const char *lowered, size_t len, size_t pos, const NameList &columns, ColumnFindings *findings)
{
	pos = skip_blanks(lowered, len, pos);

	size_t		at = read_table(lowered, len, pos);

	if (at == pos)
		return pos;

	uint64_t	places;
	bool		late;
	size_t		end = column_list(lowered, len, at, columns, &places, &late);

	if (end != at && (places != 0 || late))
		findings->found = findings->copy_rows = true;
	return end;
}

/* SET col = expression, ..., from after SET: the end of what was read. */
HUSHLET_RARE size_t
set_list(char *text, size_t len, const char *lowered, size_t pos, const NameList &columns,
		 ColumnFindings *findings)
{
	for (;;)
	{
		size_t		from;
		size_t		to;
		size_t		at = skip_blanks(lowered, len, pos);
		size_t		end = read_name(lowered, len, at, &from, &to);

		if (end == at)
			return at;
		at = skip_blanks(lowered, len, end);
		if (at >= len || lowered[at] != '=' || (at + 1 < len && lowered[at + 1] == '>'))
			return at;

		size_t		item = skip_blanks(lowered, len, at + 1);
		size_t		item_end = value_end(lowered, len, item, ValueEnd::clause);

		if (listed(columns, lowered, from, to))
		{
			size_t		trimmed = trim_end(lowered, item, item_end);

			findings->found = true;
			if (!parameter_reference(lowered, item, trimmed))
				mask_span(text, item, trimmed);
		}
		if (item_end >= len || lowered[item_end] != ',')
			return item_end;
		pos = item_end + 1;
	}
}

/*
 * Where the = of a comparison or an assignment (= or :=, not => or ==)
 * stands after lowered[pos] past blanks, or len: what compared_constant
 * reads a constant after.
 */
inline size_t
comparison_at(const char *lowered, size_t len, size_t pos)
{
	size_t		at = skip_blanks(lowered, len, pos);

	if (at + 1 < len && lowered[at] == ':' && lowered[at + 1] == '=')
		at++;
	if (at >= len || lowered[at] != '=' || (at + 1 < len && (lowered[at + 1] == '>' || lowered[at + 1] == '=')))
		return len;
	return at;
}

/*
 * After a listed name that ends at pos: = or := and a constant.  The end
 * of what was read.
 */
HUSHLET_RARE size_t
compared_constant(char *text, size_t len, const char *lowered, size_t pos, ColumnFindings *findings)
{
	size_t		at = comparison_at(lowered, len, pos);

	if (at == len)
		return pos;
	at = skip_blanks(lowered, len, at + 1);
	if (!constant_starts(lowered, len, at))
		return at;

	size_t		end = value_end(lowered, len, at, ValueEnd::blank);

	findings->found = true;
	mask_span(text, at, end);
	return end;
}

/*
 * A json member "name": value, at the double quote at pos, whose name is
 * listed: the value (inside its quotes for a string).  The end of what was
 * read.
 */
size_t
json_member(char *text, size_t len, const char *lowered, size_t pos, const NameList &columns,
			ColumnFindings *findings)
{
	size_t		to = pos + 1;

	while (to < len && name_byte(lowered[to]))
		to++;
	if (to >= len || lowered[to] != '"' || to == pos + 1)
		return to;

	size_t		at = skip_blanks(lowered, len, to + 1);

	if (at >= len || lowered[at] != ':' || (at + 1 < len && lowered[at + 1] == ':') ||
		!listed(columns, lowered, pos + 1, to))
		return to + 1;
	at = skip_blanks(lowered, len, at + 1);

	size_t		from = at;
	size_t		end = at;

	if (at < len && lowered[at] == '"')
	{
		from = end = at + 1;
		while (end < len && lowered[end] != '"')
			end += (lowered[end] == '\\' && end + 1 < len) ? 2 : 1;
		if (end > len)
			end = len;
	}
	else
	{
		while (end < len && lowered[end] != ',' && lowered[end] != '}' && lowered[end] != ']' &&
			   lowered[end] != '\'' && !blank(lowered[end]))
			end++;
	}
	if (end > from)
	{
		findings->found = true;
		mask_span(text, from, end);
	}
	return end > at ? end : at + 1;
}

} /* anonymous namespace */

ColumnFindings
mask_column_values(char *text, size_t len, const char *lowered, const NameList &columns)
{
	ColumnFindings findings = {false, false};

	/*
	 * Whether an odd number of apostrophes stands before at: a comparison
	 * counts only outside them (inside, password= is a connection
	 * string's, the step of its own).  Counted on from where the last
	 * question left off, so the text is counted once.
	 */
	bool		quoted = false;
	size_t		counted = 0;
	auto		quoted_at = [&](size_t at) {
		while (counted < at)
		{
			const void *q = memchr(lowered + counted, '\'', at - counted);

			if (q == nullptr)
			{
				counted = at;
				break;
			}
			counted = static_cast<size_t>(static_cast<const char *>(q) - lowered) + 1;
			quoted = !quoted;
		}
		return quoted;
	};

	if (columns.count == 0)
		return findings;

	/*
	 * Only finding, once a listed column is found nothing more is asked
	 * unless a COPY may follow, whose rows are said apart: without the
	 * word the scan stops there.
	 */
	bool		enough_when_found = text == nullptr && std::string_view(lowered, len).find("copy") == std::string_view::npos;

	for (size_t pos = 0; pos < len;)
	{
		char		c = lowered[pos];

		if (enough_when_found && findings.found)
			break;
		if (c == '"')
		{
			pos = json_member(text, len, lowered, pos, columns, &findings);
			continue;
		}
		if (!name_byte(c) || (pos > 0 && name_byte(lowered[pos - 1])))
		{
			pos++;
			continue;
		}

		size_t		end = pos;

		while (end < len && name_byte(lowered[end]))
			end++;

		std::string_view word(lowered + pos, end - pos);

		if (word == "insert")
			pos = insert_clause(text, len, lowered, end, columns, &findings, enough_when_found);
		else if (word == "set")
			pos = set_list(text, len, lowered, end, columns, &findings);
		else if (word == "copy")
			pos = copy_clause(lowered, len, end, columns, &findings);
		else if (comparison_at(lowered, len, end) != len && column_listed(columns, word) && !quoted_at(pos) &&
				 !(word == "password" && end < len && lowered[end] == '='))
			pos = compared_constant(text, len, lowered, end, &findings);
		else
			pos = end;
		if (pos < end)
			pos = end;
	}
	return findings;
}

void
mask_copy_row_images(char *text, size_t len)
{
	constexpr std::string_view copy = "COPY ";
	constexpr std::string_view line = ", line ";

	if (len < copy.size() || std::string_view(text, copy.size()) != copy)
		return;
	for (size_t pos = 0; pos < len;)
	{
		std::string_view rest(text + pos, len - pos);
		size_t		at = rest.find(line);

		if (at == std::string_view::npos)
			return;
		at += pos + line.size();
		while (at < len && text[at] >= '0' && text[at] <= '9')
			at++;

		const void *eol = memchr(text + at, '\n', len - at);
		size_t		line_end = eol ? static_cast<size_t>(static_cast<const char *>(eol) - text) : len;
		std::string_view head(text + at, line_end - at);
		size_t		open = head.find(": \"");

		pos = line_end;
		if (open == std::string_view::npos)
			continue;

		size_t		from = at + open + 3;
		size_t		to = line_end;

		while (to > from && text[to - 1] != '"')
			to--;
		/* No closing quote: the row was cut short; the rest of the line. */
		mask_span(text, from, to > from ? to - 1 : line_end);
	}
}


namespace
{

inline char
fold(char c)
{
	return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

/*
 * Whether name matches the pattern, * standing for any run of bytes: the
 * usual walk that goes back only to the last star, at most pattern length
 * times name length steps.
 */
bool
pattern_matches(const char *pattern, const char *name, size_t len)
{
	size_t		p = 0;
	size_t		n = 0;
	size_t		star = SIZE_MAX;
	size_t		star_n = 0;

	while (n < len)
	{
		if (pattern[p] == '*')
		{
			star = p++;
			star_n = n;
		}
		else if (pattern[p] != '\0' && pattern[p] == fold(name[n]))
		{
			p++;
			n++;
		}
		else if (star != SIZE_MAX)
		{
			p = star + 1;
			n = ++star_n;
		}
		else
			return false;
	}
	while (pattern[p] == '*')
		p++;
	return pattern[p] == '\0';
}

/* Names longer than this are no setting's: such a name counts as listed. */
constexpr size_t longest_name = 256;

/*
 * Reads a setting's name at lowered[pos]: names, plain or quoted, joined
 * by dots, into name (room for longest_name bytes).  Returns the byte
 * after it, or pos when none stands there; *name_len is longest_name + 1
 * for a name too long to keep.
 */
size_t
read_setting_name(const char *lowered, size_t len, size_t pos, char *name, size_t *name_len)
{
	size_t		n = 0;
	size_t		at = pos;

	for (;;)
	{
		size_t		from;
		size_t		to;
		size_t		end = read_name(lowered, len, at, &from, &to);

		if (end == at)
			return n == 0 ? pos : at;
		if (n + (to - from) > longest_name)
			n = longest_name + 1;
		else
		{
			memcpy(name + n, lowered + from, to - from);
			n += to - from;
		}
		*name_len = n;
		at = end;
		if (at + 1 < len && lowered[at] == '.' && lowered[at + 1] != '.')
		{
			if (n < longest_name)
				name[n++] = '.';
			at++;
			continue;
		}
		return at;
	}
}

bool
name_counts(const SettingPatterns &list, const char *name, size_t name_len)
{
	return name_len > longest_name || setting_listed(list, name, name_len);
}

/*
 * SET [SESSION | LOCAL] name {= | TO} value, from after the keyword SET:
 * the end of what was read.
 */
HUSHLET_RARE size_t
set_clause(char *text, size_t len, const char *lowered, size_t pos, const SettingPatterns &list, bool *found)
{
	char		name[longest_name];
	size_t		name_len = 0;

	pos = skip_blanks(lowered, len, pos);
	if (word_at(lowered, len, pos, "session") || word_at(lowered, len, pos, "local"))
		pos = skip_blanks(lowered, len, pos + (lowered[pos] == 's' ? 7 : 5));

	size_t		end = read_setting_name(lowered, len, pos, name, &name_len);

	if (end == pos)
		return pos;
	pos = skip_blanks(lowered, len, end);
	if (pos < len && lowered[pos] == '=' && !(pos + 1 < len && lowered[pos + 1] == '>'))
		pos++;
	else if (word_at(lowered, len, pos, "to"))
		pos += 2;
	else
		return pos;
	if (!name_counts(list, name, name_len))
		return pos;
	pos = skip_blanks(lowered, len, pos);
	if (word_at(lowered, len, pos, "default"))
		return pos;

	size_t		value = value_end(lowered, len, pos, ValueEnd::list_item);

	end = trim_end(lowered, pos, value);
	if (end > pos)
	{
		*found = true;
		mask_span(text, pos, end);
	}
	return value;
}

/* set_config('name', value, ...), from after the name set_config. */
HUSHLET_RARE size_t
set_config_call(char *text, size_t len, const char *lowered, size_t pos, const SettingPatterns &list,
				bool *found)
{
	pos = skip_blanks(lowered, len, pos);
	if (pos >= len || lowered[pos] != '(')
		return pos;
	pos = skip_blanks(lowered, len, pos + 1);
	if (pos >= len || lowered[pos] != '\'')
		return pos;
	while (pos < len && lowered[pos] == '\'')
		pos++;

	const void *close = memchr(lowered + pos, '\'', len - pos);

	if (close == nullptr)
		return pos;

	size_t		name_to = static_cast<size_t>(static_cast<const char *>(close) - lowered);
	bool		listed = setting_listed(list, lowered + pos, name_to - pos);

	pos = name_to;
	while (pos < len && lowered[pos] == '\'')
		pos++;
	pos = skip_blanks(lowered, len, pos);
	if (!listed || pos >= len || lowered[pos] != ',')
		return pos;
	pos = skip_blanks(lowered, len, pos + 1);

	size_t		value = value_end(lowered, len, pos, ValueEnd::list_item);
	size_t		end = trim_end(lowered, pos, value);

	*found = true;
	if (!parameter_reference(lowered, pos, end))
		mask_span(text, pos, end);
	return value;
}

/*
 * parameter "name" changed to "value", or invalid value for parameter
 * "name": "value", from after 'parameter "': the value runs to the last
 * double quote of its line (the server writes it as it is, quotes and
 * all), or to the end of the text.
 */
HUSHLET_RARE size_t
parameter_line(char *text, size_t len, const char *lowered, size_t pos, const SettingPatterns &list,
			   bool *found)
{
	const void *close = memchr(lowered + pos, '"', len - pos);

	if (close == nullptr)
		return len;

	size_t		name_to = static_cast<size_t>(static_cast<const char *>(close) - lowered);
	std::string_view rest(lowered + name_to, len - name_to);
	size_t		value;

	if (rest.substr(0, 14) == "\" changed to \"")
		value = name_to + 14;
	else if (rest.substr(0, 4) == "\": \"")
		value = name_to + 4;
	else
		return name_to;
	if (!setting_listed(list, lowered + pos, name_to - pos))
		return value;

	const void *eol = memchr(lowered + value, '\n', len - value);
	size_t		line_end = eol ? static_cast<size_t>(static_cast<const char *>(eol) - lowered) : len;
	size_t		end = line_end;

	while (end > value && lowered[end - 1] != '"')
		end--;
	if (end == value)
		end = line_end + 1;		/* no closing quote: the whole line */
	*found = true;
	mask_span(text, value, end - 1);
	return line_end;
}

} /* anonymous namespace */

namespace
{

/*
 * Where "set" or "par" next stands in lowered[pos, len), or len: the only
 * places at which the setting step reads (SET, set_config(, 'parameter
 * "').  Sixteen bytes at a time where SSE2 allows; the last ones of a
 * short text from a copy padded with NULs, which neither word holds.
 */
inline size_t
next_setting_start(const char *lowered, size_t len, size_t pos)
{
#ifdef HUSHLET_SSE2
	constexpr size_t block = 16;
	constexpr size_t reach = 2;	/* bytes read past a block */
	auto		starts_in = [](const char *p) {
		__m128i		b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
		__m128i		b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
		__m128i		b2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
		__m128i		set = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, _mm_set1_epi8('s')),
													  _mm_cmpeq_epi8(b1, _mm_set1_epi8('e'))),
										_mm_cmpeq_epi8(b2, _mm_set1_epi8('t')));
		__m128i		par = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, _mm_set1_epi8('p')),
													  _mm_cmpeq_epi8(b1, _mm_set1_epi8('a'))),
										_mm_cmpeq_epi8(b2, _mm_set1_epi8('r')));

		return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(set, par)));
	};

	for (; pos + block + reach <= len; pos += block)
	{
		uint32_t	hits = starts_in(lowered + pos);

		if (hits != 0)
			return pos + static_cast<size_t>(__builtin_ctz(hits));
	}
	/* In a text that held a block, one more that ends where it does, its bytes before pos left out. */
	if (pos < len && len >= block + reach)
	{
		size_t		last = len - block - reach;
		size_t		read = pos - last;
		uint32_t	hits = read >= block ? 0 : starts_in(lowered + last) & (~0u << read);

		return hits != 0 ? last + static_cast<size_t>(__builtin_ctz(hits)) : len;
	}
	if (pos < len)
	{
		char		tail[2 * block + reach] = {};
		size_t		rest = len - pos;

		memcpy(tail, lowered + pos, rest);
		for (size_t at = 0; at < rest; at += block)
		{
			uint32_t	hits = starts_in(tail + at);

			if (rest - at < block)
				hits &= (1u << (rest - at)) - 1;
			if (hits != 0)
				return pos + at + static_cast<size_t>(__builtin_ctz(hits));
		}
	}
	return len;
#else
	for (; pos + 3 <= len; pos++)
	{
		if ((lowered[pos] == 's' && lowered[pos + 1] == 'e' && lowered[pos + 2] == 't') ||
			(lowered[pos] == 'p' && lowered[pos + 1] == 'a' && lowered[pos + 2] == 'r'))
			return pos;
	}
	return len;
#endif
}

} /* anonymous namespace */

bool
setting_listed(const SettingPatterns &list, const char *name, size_t len)
{
	for (size_t i = 0; i < list.count; i++)
	{
		if (pattern_matches(list.patterns[i], name, len))
			return true;
	}
	return false;
}

bool
mask_setting_values(char *text, size_t len, const char *lowered, const SettingPatterns &list)
{
	bool		found = false;
	constexpr std::string_view parameter = "parameter \"";

	if (list.count == 0)
		return false;

	/* Only where "set" (set_config starts so too) or "par" stands is there anything to read. */
	for (size_t pos = next_setting_start(lowered, len, 0); pos < len;
		 pos = next_setting_start(lowered, len, pos))
	{
		char		c = lowered[pos];

		if (c == 's' && word_at(lowered, len, pos, "set"))
			pos = set_clause(text, len, lowered, pos + 3, list, &found);
		else if (c == 's' && word_at(lowered, len, pos, "set_config"))
			pos = set_config_call(text, len, lowered, pos + 10, list, &found);
		else if (c == 'p' && len - pos > parameter.size() &&
				 std::string_view(lowered + pos, parameter.size()) == parameter &&
				 (pos == 0 || !name_byte(lowered[pos - 1])))
			pos = parameter_line(text, len, lowered, pos + parameter.size(), list, &found);
		else
			pos++;
	}
	return found;
}


namespace
{

/* The ends of names whose value is a secret. */
constexpr std::string_view secret_name_ends[] = {"password", "passwd", "token", "secret"};

/*
 * Whether the name that ends at the equals sign at pos is one whose value
 * is a secret: an environment variable's, written in capitals, digits and
 * underscores and longer than the end it has (PGPASSWORD, GH_TOKEN), or a
 * long option's (--password).  A lower-case key (password=, sslpassword=)
 * is a connection string's, left to that step.
 */
HUSHLET_RARE bool
secret_name_before(const char *written, const char *lowered, size_t pos)
{
	size_t		start = pos;

	while (start > 0 && name_byte(lowered[start - 1]))
		start--;
	for (std::string_view end : secret_name_ends)
	{
		if (pos - start < end.size() || std::string_view(lowered + pos - end.size(), end.size()) != end)
			continue;
		if (start >= 2 && lowered[start - 1] == '-' && lowered[start - 2] == '-')
			return true;
		if (pos - start == end.size())
			return false;
		for (size_t i = start; i < pos; i++)
		{
			char		c = written[i];

			if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
				return false;
		}
		return true;
	}
	return false;
}

/* A byte that ends an unquoted word of a shell command. */
inline bool
ends_shell_word(char c)
{
	return blank(c) || c == '\'' || c == '"' || c == ';' || c == '&' || c == '|' || c == ')' || c == '`';
}

/*
 * The end of the shell word at lowered[pos]: a "..." word to its closing
 * quote, a '...' one (its apostrophes doubled or not) to the next
 * apostrophe after them, else to the first byte that ends a word.  *from:
 * where its secret bytes start.
 */
size_t
shell_word_end(const char *lowered, size_t len, size_t pos, size_t *from)
{
	if (pos < len && (lowered[pos] == '"' || lowered[pos] == '\''))
	{
		char		q = lowered[pos];

		while (pos < len && lowered[pos] == q)
			pos++;
		*from = pos;

		const void *close = memchr(lowered + pos, q, len - pos);

		return close ? static_cast<size_t>(static_cast<const char *>(close) - lowered) : len;
	}
	*from = pos;
	while (pos < len && !ends_shell_word(lowered[pos]))
		pos++;
	return pos;
}

/*
 * -u user:secret, -uuser:secret, --user user:secret, --user=user:secret,
 * from the dash at pos: the end of what was read.
 */
HUSHLET_RARE size_t
user_option(char *text, size_t len, const char *lowered, size_t pos, bool *found)
{
	size_t		at;

	if (std::string_view(lowered + pos, len - pos).substr(0, 6) == "--user")
		at = pos + 6;
	else
		at = pos + 2;
	if (at < len && (lowered[at] == '=' || blank(lowered[at])))
		at = skip_blanks(lowered, len, at + (lowered[at] == '=' ? 1 : 0));

	size_t		from;
	size_t		end = shell_word_end(lowered, len, at, &from);
	const void *colon = memchr(lowered + from, ':', end - from);

	if (colon == nullptr)
		return end > pos ? end : pos + 1;

	size_t		secret = static_cast<size_t>(static_cast<const char *>(colon) - lowered) + 1;

	if (end > secret)
	{
		*found = true;
		mask_span(text, secret, end);
	}
	return end;
}

} /* anonymous namespace */

bool
mask_shell_secrets(char *text, size_t len, const char *written, const char *lowered, bool commands)
{
	bool		found = false;
	size_t		next_equals = 0;
	size_t		next_dash = commands ? 0 : len;

	for (size_t pos = 0; pos < len;)
	{
		/* Only an = (and with commands a -) starts what is looked for. */
		if (next_equals < pos)
			next_equals = pos;
		if (next_dash < pos)
			next_dash = pos;
		next_equals = next_byte(lowered, len, next_equals, '=');
		next_dash = next_byte(lowered, len, next_dash, '-');
		pos = next_equals < next_dash ? next_equals : next_dash;
		if (pos >= len)
			break;

		char		c = lowered[pos];

		if (c == '=' && pos + 1 < len && !blank(lowered[pos + 1]) && lowered[pos + 1] != '=' &&
			secret_name_before(written, lowered, pos))
		{
			size_t		from;
			size_t		end = shell_word_end(lowered, len, pos + 1, &from);

			if (end > from)
			{
				found = true;
				mask_span(text, from, end);
			}
			pos = end > pos ? end : pos + 1;
		}
		else if (commands && c == '-' && pos + 1 < len && (lowered[pos + 1] == 'u' || lowered[pos + 1] == '-') &&
				 (pos == 0 || blank(lowered[pos - 1]) || lowered[pos - 1] == '\'' || lowered[pos - 1] == '"') &&
				 (lowered[pos + 1] == 'u' || std::string_view(lowered + pos, len - pos).substr(0, 6) == "--user"))
			pos = user_option(text, len, lowered, pos, &found);
		else
			pos++;
	}
	return found;
}


namespace
{

/* The constant at pos, if one starts there: masked.  The end of what was read. */
size_t
constant_at(char *text, size_t len, const char *lowered, size_t pos)
{
	pos = skip_blanks(lowered, len, pos);
	if (!constant_starts(lowered, len, pos))
		return pos;

	size_t		end = value_end(lowered, len, pos, ValueEnd::blank);

	mask_span(text, pos, end);
	return end;
}

/*
 * The items of a list from pos (after its opening parenthesis, or the
 * first item of a USING list), each up to , ) or ;: those that are a
 * constant masked.  The end of the list: after the ) that closes it, or at
 * the byte that ended its last item otherwise.
 */
size_t
constant_items(char *text, size_t len, const char *lowered, size_t pos, bool *found = nullptr)
{
	for (;;)
	{
		size_t		item = skip_blanks(lowered, len, pos);
		size_t		end = value_end(lowered, len, item, ValueEnd::list_item);

		if (constant_starts(lowered, len, item))
		{
			mask_span(text, item, trim_end(lowered, item, end));
			if (found != nullptr)
				*found = true;
		}
		if (end >= len || lowered[end] != ',')
			return end < len && lowered[end] == ')' ? end + 1 : end;
		pos = end + 1;
	}
}

/* VALUES (...), (...), from after VALUES. */
size_t
values_rows(char *text, size_t len, const char *lowered, size_t pos)
{
	for (;;)
	{
		pos = skip_blanks(lowered, len, pos);
		if (pos >= len || lowered[pos] != '(')
			return pos;
		pos = skip_blanks(lowered, len, constant_items(text, len, lowered, pos + 1));
		if (pos >= len || lowered[pos] != ',')
			return pos;
		pos++;
	}
}

/* EXECUTE FUNCTION|PROCEDURE name(...), from after EXECUTE. */
size_t
trigger_call(char *text, size_t len, const char *lowered, size_t pos, bool *found = nullptr)
{
	pos = skip_blanks(lowered, len, pos);
	if (word_at(lowered, len, pos, "function"))
		pos += 8;
	else if (word_at(lowered, len, pos, "procedure"))
		pos += 9;
	else
		return pos;
	pos = skip_blanks(lowered, len, pos);
	while (pos < len && (name_byte(lowered[pos]) || lowered[pos] == '.' || lowered[pos] == '"'))
		pos++;
	pos = skip_blanks(lowered, len, pos);
	if (pos >= len || lowered[pos] != '(')
		return pos;
	return constant_items(text, len, lowered, pos + 1, found);
}

} /* anonymous namespace */

bool
mask_trigger_arguments(char *text, size_t len, const char *lowered)
{
	bool		found = false;
	std::string_view all(lowered, len);

	for (size_t pos = all.find("execute"); pos != std::string_view::npos; pos = all.find("execute", pos))
	{
		size_t		end = pos + 7;

		if (word_at(lowered, len, pos, "execute"))
			end = trigger_call(text, len, lowered, end, &found);
		pos = end > pos + 7 ? end : pos + 7;
	}
	return found;
}

void
mask_keys_apart(char *text, size_t len, const char *lowered)
{
	bool		trigger_args = std::string_view(lowered, len).find("tg_argv") != std::string_view::npos;

	for (size_t pos = 0; pos < len;)
	{
		char		c = lowered[pos];

		if (c == ':' && pos + 1 < len && lowered[pos + 1] == '=')
		{
			pos = constant_at(text, len, lowered, pos + 2);
			continue;
		}
		if (!name_byte(c) || (pos > 0 && name_byte(lowered[pos - 1])))
		{
			pos++;
			continue;
		}

		size_t		end = pos;

		while (end < len && name_byte(lowered[end]))
			end++;

		std::string_view word(lowered + pos, end - pos);

		if (word == "using")
			pos = constant_items(text, len, lowered, end);
		else if (word == "default")
			pos = constant_at(text, len, lowered, end);
		else if (word == "values")
			pos = values_rows(text, len, lowered, end);
		else if (trigger_args && word == "execute")
			pos = trigger_call(text, len, lowered, end);
		else
			pos = end;
		if (pos < end)
			pos = end;
	}
}

ApplicationFindings
find_application_secrets(char *image, size_t len, const char *written, const char *lowered, uint32_t words,
						 const ApplicationLists &lists, bool execute)
{
	constexpr uint32_t command_words = word_bit("command") | word_bit("program");
	constexpr uint32_t scan_words = application_words();
	ApplicationFindings now = {};

	static_assert(word_bit("command") != 0 && word_bit("program") != 0);

	if ((words & scan_words) != 0 || lists.always)
	{
		ColumnFindings columns = mask_column_values(image, len, lowered, lists.columns);

		now.column_values = columns.found;
		now.copy_rows = columns.copy_rows;
		now.setting_values = mask_setting_values(image, len, lowered, lists.settings);
		now.shell_secrets = mask_shell_secrets(image, len, written, lowered, (words & command_words) != 0);
	}
	/* A trigger's EXECUTE FUNCTION f('...'): its arguments, which f may use as a key. */
	if (execute)
		now.trigger_args = mask_trigger_arguments(nullptr, len, lowered);
	return now;
}

void
copy_masked_bytes(char *text, const char *image, const char *written, size_t len)
{
	size_t		i = 0;

	/* Eight bytes at a time: an asterisk into each byte that differs. */
	for (; i + 8 <= len; i += 8)
	{
		uint64_t	diff = eight_bytes(image + i) ^ eight_bytes(written + i);

		if (diff == 0)
			continue;

		uint64_t	fill = ((~zero_bytes(diff) & every_byte(0x80)) >> 7) * 0xff;

		put_eight_bytes(text + i, (eight_bytes(text + i) & ~fill) | (every_byte(mask_byte) & fill));
	}
	for (; i < len; i++)
	{
		if (image[i] != written[i])
			text[i] = mask_byte;
	}
}

void
mask_application_secrets(char *text, size_t len, const char *written, const char *lowered, uint32_t words,
						 const ApplicationLists &lists, const ApplicationFindings &found, bool keys_apart)
{
	constexpr uint32_t command_words = word_bit("command") | word_bit("program");

	if (found.column_values)
		(void) mask_column_values(text, len, lowered, lists.columns);
	if (found.setting_values)
		(void) mask_setting_values(text, len, lowered, lists.settings);
	if (found.shell_secrets)
		(void) mask_shell_secrets(text, len, written, lowered, (words & command_words) != 0);
	if (keys_apart)
		mask_keys_apart(text, len, lowered);
	if (found.trigger_args)
		(void) mask_trigger_arguments(text, len, lowered);
	if (found.copy_rows)
		mask_copy_row_images(text, len);
}

} /* namespace hushlet */

