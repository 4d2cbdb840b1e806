/*
 * sql_lex.cpp
 *		SQL's lexical rules for literals, quoted identifiers and comments
 *		(sql_lex.h).
 *
 * Each form follows the server's scanner (src/backend/parser/scan.l): its
 * character classes, the doubled quotes, the backslash escapes, the
 * dollar-quote tags, the nesting of comments and the continuation of a
 * string constant across a line end.  The bytes that steer it are all
 * ASCII, which in every server encoding stand for themselves; bytes of 0x80
 * and above are letters of identifiers, as the server takes them.
 */
#include "sql_lex.h"

#include <cstring>

namespace hushlet
{

namespace
{

inline bool
is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline bool
is_newline(char c)
{
	return c == '\n' || c == '\r';
}

inline bool
is_ident_start(char c)
{
	unsigned char u = static_cast<unsigned char>(c);

	return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

inline bool
is_digit(char c)
{
	return c >= '0' && c <= '9';
}

/* Dollar-quote tags take no '$'; identifiers do. */
inline bool
is_tag_cont(char c)
{
	return is_ident_start(c) || is_digit(c);
}

inline bool
is_ident_cont(char c)
{
	return is_tag_cont(c) || c == '$';
}

inline bool
starts_with(const char *text, size_t len, size_t pos, const char *what, size_t n)
{
	if (pos > len || len - pos < n)
		return false;
	for (size_t i = 0; i < n; i++)
	{
		if (text[pos + i] != what[i])
			return false;
	}
	return true;
}

/* The end of a -- comment that starts at pos: its line end, not included. */
size_t
line_comment_end(const char *text, size_t len, size_t pos)
{
	size_t		i = pos + 2;

	while (i < len && !is_newline(text[i]))
		i++;
	return i;
}

/* The end of a nested block comment that starts at pos. */
size_t
block_comment_end(const char *text, size_t len, size_t pos)
{
	size_t		depth = 1;
	size_t		i = pos + 2;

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
			if (--depth == 0)
				return i;
		}
		else
			i++;
	}
	return len;
}

/*
 * After the closing apostrophe of a string constant (at pos): if white
 * space with at least one line end, and nothing but white space and --
 * comments, leads to another apostrophe, the constant goes on there; the
 * offset just after that apostrophe, else 0.
 */
size_t
continuation(const char *text, size_t len, size_t pos)
{
	size_t		i = pos;
	bool		newline = false;

	while (i < len)
	{
		char		c = text[i];

		if (is_space(c))
		{
			/* Before the first line end, only horizontal white space. */
			if (c == '\v' && !newline)
				return 0;
			newline |= is_newline(c);
			i++;
		}
		else if (c == '-' && i + 1 < len && text[i + 1] == '-')
		{
			/* A comment before the first line end, or one ended by a line end. */
			i = line_comment_end(text, len, i);
			if (i == len)
				return 0;
		}
		else if (c == '\'' && newline)
			return i + 1;
		else
			return 0;
	}
	return 0;
}

/*
 * The end of a string constant whose opening apostrophe is at pos:
 * doubled apostrophes inside, backslash escapes when escapes is set, and
 * its continuations.
 */
size_t
string_end(const char *text, size_t len, size_t pos, bool escapes)
{
	size_t		i = pos + 1;

	while (i < len)
	{
		char		c = text[i];

		if (c == '\\' && escapes)
			i += 2;
		else if (c == '\'')
		{
			if (i + 1 < len && text[i + 1] == '\'')
				i += 2;
			else
			{
				size_t		more = continuation(text, len, i + 1);

				if (more == 0)
					return i + 1;
				i = more;
			}
		}
		else
			i++;
	}
	return len;
}

/* The end of a quoted identifier whose opening double quote is at pos. */
size_t
quoted_identifier_end(const char *text, size_t len, size_t pos)
{
	size_t		i = pos + 1;

	while (i < len)
	{
		if (text[i] == '"')
		{
			if (i + 1 < len && text[i + 1] == '"')
				i += 2;
			else
				return i + 1;
		}
		else
			i++;
	}
	return len;
}

/*
 * The length of the dollar-quote tag ("$", letters, "$") at pos, or 0 when
 * none stands there.
 */
size_t
tag_length(const char *text, size_t len, size_t pos)
{
	size_t		i = pos + 1;

	if (i < len && is_ident_start(text[i]))
	{
		while (i < len && is_tag_cont(text[i]))
			i++;
	}
	return (i < len && text[i] == '$') ? i + 1 - pos : 0;
}

/* The end of a dollar-quoted string whose tag of tag bytes is at pos. */
size_t
dollar_string_end(const char *text, size_t len, size_t pos, size_t tag)
{
	for (size_t i = pos + tag; i < len; i++)
	{
		if (text[i] == '$' && starts_with(text, len, i, text + pos, tag))
			return i + tag;
	}
	return len;
}

inline Token
token(TokenKind kind, size_t start, size_t end)
{
	return Token{kind, start, end};
}

} /* anonymous namespace */

Token
next_token(const char *text, size_t len, size_t pos, StringReading reading)
{
	if (pos >= len)
		return token(TokenKind::end, len, len);

	char		c = text[pos];
	char		c1 = pos + 1 < len ? text[pos + 1] : '\0';
	char		c2 = pos + 2 < len ? text[pos + 2] : '\0';

	if (is_space(c))
	{
		size_t		i = pos + 1;

		while (i < len && is_space(text[i]))
			i++;
		return token(TokenKind::blank, pos, i);
	}
	if (c == '-' && c1 == '-')
		return token(TokenKind::comment, pos, line_comment_end(text, len, pos));
	if (c == '/' && c1 == '*')
		return token(TokenKind::comment, pos, block_comment_end(text, len, pos));
	if (c == '\'')
		return token(TokenKind::string, pos,
					 string_end(text, len, pos, reading == StringReading::escape));
	if (c == '"')
		return token(TokenKind::quoted_identifier, pos, quoted_identifier_end(text, len, pos));
	if (c == '$')
	{
		size_t		tag = tag_length(text, len, pos);

		if (tag != 0)
			return token(TokenKind::dollar_string, pos, dollar_string_end(text, len, pos, tag));
		return token(TokenKind::other, pos, pos + 1);
	}
	if (c == '(')
		return token(TokenKind::open_paren, pos, pos + 1);
	if (c == ')')
		return token(TokenKind::close_paren, pos, pos + 1);
	if (is_ident_start(c))
	{
		/* The prefixes of the string forms stand at a word's start only. */
		if ((c == 'e' || c == 'E') && c1 == '\'')
			return token(TokenKind::string, pos, string_end(text, len, pos + 1, true));
		if ((c == 'n' || c == 'N' || c == 'b' || c == 'B' || c == 'x' || c == 'X') && c1 == '\'')
			return token(TokenKind::string, pos, string_end(text, len, pos + 1, false));
		if ((c == 'u' || c == 'U') && c1 == '&' && c2 == '\'')
			return token(TokenKind::string, pos, string_end(text, len, pos + 2, false));
		if ((c == 'u' || c == 'U') && c1 == '&' && c2 == '"')
			return token(TokenKind::quoted_identifier, pos, quoted_identifier_end(text, len, pos + 2));

		size_t		i = pos + 1;

		while (i < len && is_ident_cont(text[i]))
			i++;
		return token(TokenKind::word, pos, i);
	}
	if (is_digit(c))
	{
		/*
		 * A number, with whatever letters stick to it (the server refuses
		 * those as trailing junk): none of them begins a string.
		 */
		size_t		i = pos + 1;

		while (i < len && (is_tag_cont(text[i]) || text[i] == '.'))
			i++;
		return token(TokenKind::number, pos, i);
	}
	return token(TokenKind::other, pos, pos + 1);
}

Token
next_significant_token(const char *text, size_t len, size_t pos, StringReading reading)
{
	for (;;)
	{
		Token		t = next_token(text, len, pos, reading);

		if (t.kind != TokenKind::blank && t.kind != TokenKind::comment)
			return t;
		pos = t.end;
	}
}

size_t
closing_paren(const char *text, size_t len, size_t pos, StringReading reading)
{
	size_t		depth = 1;

	for (;;)
	{
		Token		t = next_token(text, len, pos, reading);

		if (t.kind == TokenKind::end)
			return len;
		if (t.kind == TokenKind::open_paren)
			depth++;
		else if (t.kind == TokenKind::close_paren && --depth == 0)
			return t.start;
		pos = t.end;
	}
}

} /* namespace hushlet */
