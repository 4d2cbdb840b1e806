/*
 * conninfo_scan.cpp
 *		Byte scan for the passwords of libpq connection strings.
 *
 * Two levels of quoting meet here.  libpq quotes a value with apostrophes
 * and escapes any byte with a backslash; an unquoted value ends at white
 * space.  A statement puts the whole connection string inside a SQL string
 * literal, which doubles every apostrophe of it and ends at a lone one.
 * Which level a key stands at is told by the parity of the apostrophes
 * before it (odd: inside a literal).  That count is wrong after an E''
 * string, a dollar-quoted string or a comment holding an apostrophe, so
 * each reading also takes the shapes that only the other one explains: a
 * value opening with a doubled apostrophe is read as SQL, a lone one as
 * libpq's own quote, and a backslash before an apostrophe never ends a
 * literal (as in an E'' string).  Where the two readings differ, the value
 * runs to the farther end: the scan masks more, never less.
 *
 * Every decision reads the lowered copy, which masking never changes; the
 * writes go to the text at the same positions.
 */
#include "conninfo_scan.h"

#include <cstring>
#include <string_view>

#include "credential_kinds.h"
#include "word_scan.h"

namespace hushlet
{

namespace
{

constexpr std::string_view password_key = "password";
constexpr std::string_view ssl_prefix = "ssl";	/* sslpassword */
constexpr std::string_view uri_marker = "://";

/* The table's connection-string rows are this scan's words. */
static_assert(connection_string_words() == (word_bit(password_key) | word_bit(uri_marker)));

inline bool
is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/* A byte that continues a key word (the copy has no capitals). */
inline bool
is_word_byte(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

/*
 * How a value goes on after its terminator checks.  A URI parameter's
 * value also ends at "&" and is never quoted.
 */
struct ValueScan
{
	const char *s;				/* the lowered copy */
	size_t		len;
	bool		uri_param;
	bool		in_double_quotes;	/* a double quote stands before the key */
};

/* Past the byte that a backslash at i escapes (at most len). */
inline size_t
past_escape(size_t i, size_t len)
{
	return i + 2 < len ? i + 2 : len;
}

/*
 * Libpq's unquoted value from i: up to white space (or "&" in a URI), with
 * a backslash escaping the next byte.  A double quote that is the text's
 * last byte closes a message's quotation of the whole value ("changed to
 * \"...\"") and stays, unless escaped.
 */
size_t
raw_unquoted_end(const ValueScan &v, size_t i)
{
	bool		escaped_last = false;

	while (i < v.len)
	{
		char		c = v.s[i];

		if (c == '\\')
		{
			escaped_last = i + 1 < v.len;
			i = past_escape(i, v.len);
			continue;
		}
		if (is_blank(c) || (v.uri_param && c == '&'))
			return i;
		escaped_last = false;
		i++;
	}
	if (v.in_double_quotes && !escaped_last && v.len > 0 && v.s[v.len - 1] == '"')
		return v.len - 1;
	return v.len;
}

size_t		sql_value_end(const ValueScan &v, size_t start);

/*
 * The end of a value read at libpq's own level (no SQL literal around it),
 * from its first byte at start.  A quoted value must be followed by white
 * space or what may close its surroundings; anything else is not a value
 * libpq takes, and the scan goes on to the next white space.
 */
size_t
raw_value_end(const ValueScan &v, size_t start)
{
	const char *s = v.s;

	if (start >= v.len)
		return start;
	if (v.uri_param || s[start] != '\'')
		return raw_unquoted_end(v, start);

	/* A doubled apostrophe opens only a value inside a SQL literal. */
	if (start + 1 < v.len && s[start + 1] == '\'')
		return sql_value_end(v, start);

	size_t		i = start + 1;

	while (i < v.len)
	{
		if (s[i] == '\\')
		{
			i = past_escape(i, v.len);
			continue;
		}
		if (s[i] == '\'')
		{
			/* Doubled as in SQL: libpq would refuse it; the value goes on. */
			if (i + 1 < v.len && s[i + 1] == '\'')
			{
				i += 2;
				continue;
			}
			i++;
			if (i == v.len || is_blank(s[i]) || s[i] == '"' || s[i] == ')' ||
				s[i] == ',' || s[i] == ';')
				return i;
			return raw_unquoted_end(v, i);
		}
		i++;
	}
	return v.len;				/* unterminated: libpq refuses it */
}

/*
 * The end of a value inside a SQL string literal, from its first byte at
 * start: a doubled apostrophe is one apostrophe of the connection string,
 * a lone one ends the literal and with it any value.  A backslash escapes
 * the next character of the connection string (a doubled apostrophe
 * included); one before a lone apostrophe is read as an E'' escape, which
 * keeps the literal open.
 */
size_t
sql_value_end(const ValueScan &v, size_t start)
{
	const char *s = v.s;
	size_t		len = v.len;

	if (start >= len)
		return start;

	bool		doubled = s[start] == '\'' && start + 1 < len && s[start + 1] == '\'';

	/* The literal would end where the value starts: read libpq's quote. */
	if (s[start] == '\'' && !doubled)
		return raw_value_end(v, start);

	bool		quoted = doubled && !v.uri_param;
	size_t		i = quoted ? start + 2 : start;

	while (i < len)
	{
		char		c = s[i];

		if (c == '\'')
		{
			if (i + 1 < len && s[i + 1] == '\'')
			{
				i += 2;
				if (!quoted)
					continue;
				/* The closing quote; two in a row would be refused by libpq. */
				if (i + 1 < len && s[i] == '\'' && s[i + 1] == '\'')
				{
					i += 2;
					continue;
				}
				if (i == len || is_blank(s[i]) || s[i] == '\'')
					return i;
				quoted = false;
				continue;
			}
			return i;			/* the literal ends */
		}
		if (c == '\\')
		{
			if (i + 2 < len && s[i + 1] == '\'' && s[i + 2] == '\'')
				i += 3;
			else
				i = past_escape(i, len);
			continue;
		}
		if (!quoted && (is_blank(c) || (v.uri_param && c == '&')))
			return i;
		i++;
	}
	return len;
}

/*
 * In a string that libpq takes, a value is followed by white space and then
 * only by key=value pairs.  Words without "=" right after the value (from
 * end) are what a password with a blank that was not quoted leaves behind:
 * libpq refuses the string, but the log still holds it.  They are masked
 * with the value; returns where the last of them ends.
 */
size_t
past_stray_words(const ValueScan &v, size_t end, bool in_literal)
{
	for (;;)
	{
		size_t		j = end;

		while (j < v.len && is_blank(v.s[j]))
			j++;
		if (j == end || j >= v.len)
			return end;
		if (in_literal && v.s[j] == '\'' && !(j + 1 < v.len && v.s[j + 1] == '\''))
			return end;			/* the literal ends */

		size_t		word_end = in_literal ? sql_value_end(v, j) : raw_value_end(v, j);

		if (word_end == j || memchr(v.s + j, '=', word_end - j) != nullptr)
			return end;
		end = word_end;
	}
}

/*
 * The value of a password key whose word starts at pos; returns where the
 * scan goes on.  Nothing is masked unless blanks and "=" follow the word.
 */
size_t
mask_key_value(char *text, const char *s, size_t len, size_t pos, bool in_literal,
			   bool in_double_quotes)
{
	size_t		key_start = pos;
	size_t		after = pos + password_key.size();

	if (pos >= ssl_prefix.size() &&
		std::string_view(s + pos - ssl_prefix.size(), ssl_prefix.size()) == ssl_prefix)
		key_start = pos - ssl_prefix.size();
	if (key_start > 0 && is_word_byte(s[key_start - 1]))
	{
		if (key_start == pos || is_word_byte(s[pos - 1]))
			return after;
		key_start = pos;		/* "...sslpassword" is no key, "password" is */
	}

	size_t		i = after;

	while (i < len && is_blank(s[i]))
		i++;
	if (i >= len || s[i] != '=')
		return after;
	i++;
	while (i < len && is_blank(s[i]))
		i++;

	ValueScan	v = {s, len, false, in_double_quotes};

	v.uri_param = key_start > 0 && (s[key_start - 1] == '?' || s[key_start - 1] == '&');

	size_t		end = in_literal ? sql_value_end(v, i) : raw_value_end(v, i);

	if (!v.uri_param)
		end = past_stray_words(v, end, in_literal);

	if (end > i)
		memset(text + i, mask_byte, end - i);
	return end > after ? end : after;
}

/*
 * The password of a URI's user information, after the "://" at pos:
 * between the first ":" and the last "@" before the first "/", white space
 * or the end of the literal.  libpq takes the first "@"; the last one masks
 * a password with a stray "@" too.
 */
void
mask_uri_userinfo(char *text, const char *s, size_t len, size_t pos, bool in_literal)
{
	size_t		i = pos + uri_marker.size();
	size_t		colon = len;
	size_t		last_at = len;

	while (i < len)
	{
		char		c = s[i];

		if (is_blank(c) || c == '/')
			break;
		if (c == '\\')
		{
			i = past_escape(i, len);
			continue;
		}
		if (c == '\'' && in_literal)
		{
			if (i + 1 < len && s[i + 1] == '\'')
			{
				i += 2;
				continue;
			}
			break;
		}
		if (c == '@')
			last_at = i;
		else if (c == ':' && colon == len)
			colon = i;
		i++;
	}
	if (last_at < len && colon < last_at && last_at > colon + 1)
		memset(text + colon + 1, mask_byte, last_at - (colon + 1));
}

/* Offset of the next occurrence of word at or after from, or len. */
inline size_t
next_occurrence(const char *s, size_t len, size_t from, std::string_view word)
{
	if (from >= len)
		return len;

	const char *hit = strstr(s + from, word.data());

	return hit ? static_cast<size_t>(hit - s) : len;
}

} /* anonymous namespace */

bool
holds_connection_words(const char *text, size_t len)
{
	return may_hold_connection_password(text, len, scan_words(text, len).words);
}

bool
may_hold_connection_password(const char *text, size_t len, uint32_t words)
{
	/* The key/value form has its equals sign; the URI form is its word. */
	return (words & word_bit("://")) != 0 ||
		((words & word_bit(password_keyword)) != 0 && memchr(text, '=', len) != nullptr);
}

void
mask_connection_passwords(char *text, size_t len, const char *lowered)
{
	size_t		next_key = next_occurrence(lowered, len, 0, password_key);
	size_t		next_uri = next_occurrence(lowered, len, 0, uri_marker);
	size_t		counted_to = 0;
	size_t		apostrophes = 0;	/* in lowered[0, counted_to) */
	bool		double_quote = false;	/* one in lowered[0, counted_to) */

	while (next_key < len || next_uri < len)
	{
		size_t		pos = next_key < next_uri ? next_key : next_uri;

		for (; counted_to < pos; counted_to++)
		{
			apostrophes += lowered[counted_to] == '\'';
			double_quote |= lowered[counted_to] == '"';
		}

		bool		in_literal = (apostrophes % 2) != 0;

		/*
		 * Key values never overlap; a URI's scan ends at its first "/", so
		 * the keys of its parameters are still found.
		 */
		if (pos == next_key)
			next_key = next_occurrence(lowered, len,
									   mask_key_value(text, lowered, len, pos, in_literal, double_quote),
									   password_key);
		else
		{
			mask_uri_userinfo(text, lowered, len, pos, in_literal);
			next_uri = next_occurrence(lowered, len, pos + uri_marker.size(), uri_marker);
		}
	}
}

} /* namespace hushlet */
