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
#include "sql_lex.h"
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

	size_t		hit = std::string_view(s, len).find(word, from);

	return hit == std::string_view::npos ? len : hit;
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
	constexpr uint32_t uri = word_bit("://");
	constexpr uint32_t keyword = word_bit(password_keyword);

	/* The key/value form has its equals sign; the URI form is its word. */
	return (words & uri) != 0 || ((words & keyword) != 0 && memchr(text, '=', len) != nullptr);
}


namespace
{

/*
 * The scan over text[from, to) (the lowered copy's bytes up to to are
 * what it reads); with sql_literals, the parity of the apostrophes from
 * from on before a key tells whether it stands inside a SQL literal, else
 * the text is libpq's own (a constant's content, decoded).
 */
void
scan_connection_passwords(char *text, const char *lowered, size_t from, size_t to, bool sql_literals)
{
	size_t		next_key = next_occurrence(lowered, to, from, password_key);
	size_t		next_uri = next_occurrence(lowered, to, from, uri_marker);
	size_t		counted_to = from;
	size_t		apostrophes = 0;	/* in lowered[from, counted_to) */
	bool		double_quote = false;	/* one in lowered[from, counted_to) */

	while (next_key < to || next_uri < to)
	{
		size_t		pos = next_key < next_uri ? next_key : next_uri;

		for (; counted_to < pos; counted_to++)
		{
			apostrophes += lowered[counted_to] == '\'';
			double_quote |= lowered[counted_to] == '"';
		}

		bool		in_literal = sql_literals && (apostrophes % 2) != 0;

		/*
		 * Key values never overlap; a URI's scan ends at its first "/", so
		 * the keys of its parameters are still found.
		 */
		if (pos == next_key)
			next_key = next_occurrence(lowered, to,
									   mask_key_value(text, lowered, to, pos, in_literal, double_quote),
									   password_key);
		else
		{
			mask_uri_userinfo(text, lowered, to, pos, in_literal);
			next_uri = next_occurrence(lowered, to, pos + uri_marker.size(), uri_marker);
		}
	}
}

/*
 * The step in a text that SQL reads.  Each constant's content is copied
 * (decoded as the server reads it) into a buffer of its own, with the
 * offset in the text of each of its bytes, scanned as libpq reads it, and
 * what the scan masked there is masked in the text: every byte that went
 * into a masked byte of the content.  The constants of a text do not
 * overlap, so the copies cost the text's length in all.
 */
struct SqlConnScan
{
	char	   *text;			/* where the asterisks go */
	const char *src;			/* what the tokens were lexed from */
	size_t		len;
	StringReading how;
	char	   *content;		/* a constant's content, decoded */
	char	   *content_lowered;
	size_t	   *from;			/* offset in the text of each content byte, and
								 * of the end after the last */
};

inline char
fold(char c)
{
	return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

/* Whether src[from, to) is the word, ASCII letters folded. */
bool
spells_word(const char *src, size_t from, size_t to, std::string_view word)
{
	if (to - from != word.size())
		return false;
	for (size_t i = 0; i < word.size(); i++)
	{
		if (fold(src[from + i]) != word[i])
			return false;
	}
	return true;
}

inline bool
is_hex(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline int
hex_value(char c)
{
	return c <= '9' ? c - '0' : fold(c) - 'a' + 10;
}

/*
 * An E'' escape at src[i] (a backslash, i + 1 < to): the byte it stands for
 * in *out, and where it ends.  A code point beyond ASCII stands for a
 * letter: it continues a word, as its bytes would.
 */
size_t
read_escape(const char *src, size_t i, size_t to, char *out)
{
	char		c = src[i + 1];
	size_t		j = i + 2;

	switch (c)
	{
		case 'b':
			*out = '\b';
			return j;
		case 'f':
			*out = '\f';
			return j;
		case 'n':
			*out = '\n';
			return j;
		case 'r':
			*out = '\r';
			return j;
		case 't':
			*out = '\t';
			return j;
		case 'x':
			{
				int			v = 0;

				while (j < to && j < i + 4 && is_hex(src[j]))
					v = v * 16 + hex_value(src[j++]);
				*out = j > i + 2 ? static_cast<char>(v) : 'x';
				return j;
			}
		case 'u':
		case 'U':
			{
				size_t		digits = c == 'u' ? 4 : 8;
				unsigned long v = 0;

				while (j < to && j < i + 2 + digits && is_hex(src[j]))
					v = v * 16 + static_cast<unsigned long>(hex_value(src[j++]));
				*out = (j == i + 2 + digits && v < 0x80) ? static_cast<char>(v) : 'u';
				return j;
			}
		default:
			if (c >= '0' && c <= '7')
			{
				int			v = 0;

				j = i + 1;
				while (j < to && j < i + 4 && src[j] >= '0' && src[j] <= '7')
					v = v * 8 + (src[j++] - '0');
				*out = static_cast<char>(v);
				return j;
			}
			*out = c;
			return j;
	}
}

/*
 * Copies the content of the string constant token t, decoded: doubled
 * apostrophes single, backslash escapes read where the constant takes
 * them, the continuation of a constant on a later line joined.  Returns its
 * length.
 */
size_t
decode_string(SqlConnScan *c, const Token &t)
{
	const char *src = c->src;
	size_t		i = t.start;
	bool		escapes = c->how == StringReading::escape;
	size_t		n = 0;

	if (src[i] == 'e' || src[i] == 'E')
		escapes = true;
	else if (src[i] != '\'')
		escapes = false;		/* N'', B'', X'', U&'' */
	while (i < t.end && src[i] != '\'')
		i++;
	i++;
	while (i < t.end)
	{
		size_t		at = i;
		char		b = src[i];

		if (b == '\\' && escapes && i + 1 < t.end)
			i = read_escape(src, i, t.end, &b);
		else if (b == '\'')
		{
			if (i + 1 < t.end && src[i + 1] == '\'')
				i += 2;
			else
			{
				/* The end, or a continuation: on after its next apostrophe. */
				const void *next = memchr(src + i + 1, '\'', t.end - (i + 1));

				if (next == nullptr)
					break;
				i = static_cast<size_t>(static_cast<const char *>(next) - src) + 1;
				continue;
			}
		}
		else
			i++;
		c->content[n] = b;
		c->from[n] = at;
		n++;
	}
	c->from[n] = i < t.end ? i : t.end;
	return n;
}

/* Copies src[from, to) as it is. */
size_t
copy_raw(SqlConnScan *c, size_t from, size_t to)
{
	size_t		n = 0;

	for (size_t i = from; i < to; i++, n++)
	{
		c->content[n] = c->src[i];
		c->from[n] = i;
	}
	c->from[n] = to;
	return n;
}

/*
 * Scans the content copied as libpq reads it and masks in the text what
 * the scan masked.  Returns true when the content ends with a password key
 * and its equals sign: its value is what SQL joins to the constant.
 */
bool
scan_content(SqlConnScan *c, size_t n)
{
	char	   *content = c->content;
	char	   *lowered = c->content_lowered;

	content[n] = '\0';
	for (size_t k = 0; k <= n; k++)
		lowered[k] = fold(content[k]);
	scan_connection_passwords(content, lowered, 0, n, false);
	for (size_t k = 0; k < n; k++)
	{
		if (content[k] == mask_byte && lowered[k] != mask_byte)
			memset(c->text + c->from[k], mask_byte, c->from[k + 1] - c->from[k]);
	}

	/* Blanks, "=", blanks, then "password" as a whole word, from the end. */
	size_t		k = n;

	while (k > 0 && is_blank(lowered[k - 1]))
		k--;
	if (k == 0 || lowered[k - 1] != '=')
		return false;
	k--;
	while (k > 0 && is_blank(lowered[k - 1]))
		k--;
	return k >= password_key.size() &&
		std::string_view(lowered + k - password_key.size(), password_key.size()) == password_key &&
		(k == password_key.size() || !is_word_byte(lowered[k - password_key.size() - 1]));
}

void
mask_constant(SqlConnScan *c, const Token &t)
{
	size_t		from = t.start;
	size_t		to = t.end;

	if (t.kind == TokenKind::number)
	{
		memset(c->text + from, mask_byte, to - from);
		return;
	}
	if (t.kind == TokenKind::dollar_string)
	{
		const void *tag_end = memchr(c->src + from + 1, '$', to - from - 1);
		size_t		tag = static_cast<size_t>(static_cast<const char *>(tag_end) - (c->src + from)) + 1;

		from += tag;
		if (to - from >= tag && memcmp(c->src + to - tag, c->src + t.start, tag) == 0)
			to -= tag;
	}
	else
	{
		while (from < to && c->src[from] != '\'')
			from++;
		from++;
		if (to > from && c->src[to - 1] == '\'')
			to--;
	}
	if (to > from)
		memset(c->text + from, mask_byte, to - from);
}

inline bool
is_constant(const Token &t)
{
	return t.kind == TokenKind::string || t.kind == TokenKind::dollar_string || t.kind == TokenKind::number;
}

/* The last item of list that starts at or before pos, or list.count: none. */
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

inline Token
token(const TokenList &t, size_t i)
{
	return i < t.count ? Token{t.kind[i], t.start[i], t.end[i]} : Token{TokenKind::end, 0, 0};
}

/* Whether tokens i and i + 1 are "||": two "|" side by side. */
inline bool
concat_at(const SqlConnScan &c, const TokenList &t, size_t i)
{
	return i + 1 < t.count && t.kind[i] == TokenKind::other && c.src[t.start[i]] == '|' &&
		t.kind[i + 1] == TokenKind::other && c.src[t.start[i + 1]] == '|' && t.start[i + 1] == t.end[i];
}

/* The token after the group whose opening parenthesis is token open, or t.count. */
size_t
after_group(const TokenList &t, size_t open)
{
	size_t		depth = 0;

	for (size_t i = open; i < t.count; i++)
	{
		if (t.kind[i] == TokenKind::open_paren)
			depth++;
		else if (t.kind[i] == TokenKind::close_paren && --depth == 0)
			return i;
	}
	return t.count;
}

/*
 * After the constant token i whose content ends with a key and its equals
 * sign: the value is the operand that || joins to it.  A constant has its
 * content masked up to its first white space, a call its argument list.
 * Returns the token after which the reading goes on: past a masked list.
 */
size_t
mask_joined_token(SqlConnScan *c, const TokenList &t, size_t i, size_t end)
{
	if (!concat_at(*c, t, i + 1))
		return i;

	Token		v = token(t, i + 3);

	if (v.kind == TokenKind::string || v.kind == TokenKind::dollar_string)
	{
		size_t		n = v.kind == TokenKind::string ? decode_string(c, v) : copy_raw(c, v.start, v.end);
		size_t		k = 0;

		while (k < n && !is_blank(c->content[k]))
			k++;
		if (k > 0)
			memset(c->text + c->from[0], mask_byte, c->from[k] - c->from[0]);
	}
	else if ((v.kind == TokenKind::word || v.kind == TokenKind::quoted_identifier) &&
			 token(t, i + 4).kind == TokenKind::open_paren)
	{
		size_t		close = after_group(t, i + 4);
		size_t		to = close < t.count ? t.start[close] : end;

		if (to > t.end[i + 4])
			memset(c->text + t.end[i + 4], mask_byte, to - t.end[i + 4]);
		return close < t.count ? close : t.count;
	}
	return i;
}

/* mask_compared_constant, on the reading's tokens: i is the word password's. */
void
mask_compared_token(SqlConnScan *c, const TokenList &t, size_t i)
{
	const char *src = c->src;
	Token		op = token(t, i + 1);
	Token		next = token(t, i + 2);
	bool		glued = next.kind == TokenKind::other && next.start == op.end;
	size_t		v;

	if (op.kind != TokenKind::other)
		return;
	if (src[op.start] == ':' && glued && src[next.start] == '=')
		v = i + 3;
	else if (src[op.start] == '=')
	{
		char		after = glued ? src[next.start] : '\0';

		if (after == '=' || after == '<' || after == '!')
			return;
		v = after == '>' ? i + 3 : i + 2;
	}
	else
		return;

	for (; v < t.count && is_constant(token(t, v)); v += 2)
	{
		mask_constant(c, token(t, v));
		if (!concat_at(*c, t, v + 1))
			return;
		v++;
	}
}

/* The inside of a dollar-quoted string token: past its opening tag. */
size_t
dollar_inside(const SqlConnScan &c, const Token &t)
{
	const void *tag_end = memchr(c.src + t.start + 1, '$', t.end - t.start - 1);

	return static_cast<size_t>(static_cast<const char *>(tag_end) - c.src) + 1;
}

/* The inside of a quoted name token, [*from, *to): without its quotes and U& prefix. */
void
quoted_inside(const SqlConnScan &c, const Token &t, size_t *from, size_t *to)
{
	*from = t.start + (c.src[t.start] == '"' ? 1 : 3);
	*to = t.end > *from && c.src[t.end - 1] == '"' ? t.end - 1 : t.end;
}

/*
 * Reads as SQL the tokens of list from token first on, up to the text's
 * offset end, and the comments of comments that start in [from, end):
 * keys inside constants, dollar strings, comments and quoted names;
 * password = <constant> outside them.  The tokens that start inside a span
 * of quoted (the SQL a quoted name holds, read by itself) are passed.
 */
void
read_sql(SqlConnScan *c, const TokenList &t, const TokenList &comments, size_t from, size_t end,
		 const TokenList *quoted)
{
	size_t		n = item_at(comments, from);

	for (n = n == comments.count ? 0 : n; n < comments.count && comments.start[n] < end; n++)
	{
		size_t		start = comments.start[n];
		size_t		stop = comments.end[n];
		bool		closed = c->src[start] == '/' && stop - start >= 4 && c->src[stop - 2] == '*' &&
			c->src[stop - 1] == '/';

		if (start >= from)
			(void) scan_content(c, copy_raw(c, start + 2, closed ? stop - 2 : stop));
	}

	size_t		span = 0;
	size_t		i = item_at(t, from);

	for (i = i == t.count ? 0 : i; i < t.count && t.start[i] < end; i++)
	{
		Token		tok = token(t, i);

		if (tok.start < from)
			continue;
		if (quoted != nullptr)
		{
			while (span < quoted->count && quoted->end[span] <= tok.start)
				span++;
			if (span < quoted->count && quoted->start[span] <= tok.start)
				continue;
		}
		switch (tok.kind)
		{
			case TokenKind::string:
				if (scan_content(c, decode_string(c, tok)))
					i = mask_joined_token(c, t, i, end);
				break;
			case TokenKind::dollar_string:
				if (scan_content(c, copy_raw(c, dollar_inside(*c, tok), tok.end)))
					i = mask_joined_token(c, t, i, end);
				break;
			case TokenKind::quoted_identifier:
				{
					size_t		inside;
					size_t		stop;

					quoted_inside(*c, tok, &inside, &stop);
					if (spells_word(c->src, inside, stop, password_key))
						mask_compared_token(c, t, i);
					else
						(void) scan_content(c, copy_raw(c, inside, stop));
				}
				break;
			case TokenKind::word:
				if (spells_word(c->src, tok.start, tok.end, password_key))
					mask_compared_token(c, t, i);
				break;
			default:
				break;
		}
	}
}

} /* anonymous namespace */

void
mask_connection_passwords_as_read(char *text, const TextReading &reading, const char *lowered)
{
	size_t		len = reading.len;
	size_t		sql_from = reading.sql_text ? reading.sql_from : reading.plan != 0 ? reading.plan : len;
	bool		backslash = (reading.features & feature::backslash) != 0;
	size_t		readings = backslash ? 2 : 1;
	bool		quoted_sql = false;

	for (size_t r = 0; r < readings; r++)
		quoted_sql |= reading.quoted[r].made && (!reading.quoted[r].ok || reading.quoted[r].spans.count != 0);
	if (sql_from == len && !quoted_sql)
	{
		scan_connection_passwords(text, lowered, 0, len, true);
		return;
	}
	for (size_t r = 0; r < readings; r++)
	{
		if (!reading.sql[r].made || !reading.sql[r].ok || (reading.quoted[r].made && !reading.quoted[r].ok))
		{
			memset(text, mask_byte, len);
			return;
		}
	}

	char	   *block = static_cast<char *>(reading.scratch.alloc(reading.scratch.arg,
																	 2 * (len + 1) + (len + 1) * sizeof(size_t)));

	if (block == nullptr)
	{
		memset(text, mask_byte, len);
		return;
	}

	SqlConnScan c = {text, reading.written, len, StringReading::standard, nullptr, nullptr, nullptr};

	c.from = reinterpret_cast<size_t *>(block);
	c.content = block + (len + 1) * sizeof(size_t);
	c.content_lowered = c.content + len + 1;

	for (size_t r = 0; r < readings; r++)
	{
		const QuotedSql &quoted = reading.quoted[r];
		const TokenList *spans = quoted.made ? &quoted.spans : nullptr;
		size_t		piece = 0;

		/*
		 * Before the SQL, the text is libpq's own but for the SQL that it
		 * quotes; then its SQL; then each quoted SQL by itself.
		 */
		for (size_t s = 0; spans != nullptr && s < spans->count && spans->start[s] < sql_from; s++)
		{
			if (spans->start[s] > piece)
				scan_connection_passwords(text, lowered, piece, spans->start[s], true);
			piece = spans->end[s];
		}
		if (sql_from > piece)
			scan_connection_passwords(text, lowered, piece, sql_from, true);

		c.how = r == 0 ? StringReading::standard : StringReading::escape;
		c.src = reading.written;
		read_sql(&c, reading.sql[r].tokens, reading.sql[r].comments, sql_from, len, spans);
		if (spans == nullptr)
			continue;
		c.src = quoted.source;
		for (size_t s = 0; s < spans->count; s++)
		{
			size_t		from = spans->start[s];
			size_t		to = spans->end[s];

			read_sql(&c, quoted.tokens, quoted.comments, from, to, nullptr);
		}
	}
}

void
mask_connection_passwords(char *text, size_t len, const char *lowered)
{
	scan_connection_passwords(text, lowered, 0, len, true);
}

} /* namespace hushlet */
