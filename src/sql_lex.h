/*
 * sql_lex.h
 *		SQL's lexical rules, as far as masking needs them: where literals,
 *		quoted identifiers and comments begin and end.
 *
 * The tokens are those of the server's own scanner for every form that
 * quotes or hides text: string constants ('...' with doubled apostrophes,
 * E'...' with backslash escapes, U&'...', N'...', B'...', X'...', and the
 * continuation of a constant on a later line), dollar quotes
 * ($tag$...$tag$), quoted identifiers ("..." and U&"...", doubled double
 * quotes), nested block comments (slash-star ... star-slash) and -- comments to the line end.  Words
 * (identifiers and keywords) are told apart from everything else; any other
 * byte is a token of its own.  Whatever the server would refuse (a string
 * that never ends, a comment left open) reaches to the end of the text.
 *
 * Nothing here allocates, raises or calls the server; every read stays
 * inside [text, text + len).
 */
#ifndef HUSHLET_SQL_LEX_H
#define HUSHLET_SQL_LEX_H

#include <cstddef>

namespace hushlet
{

enum class TokenKind : unsigned char
{
	end,						/* the text has ended */
	blank,						/* white space */
	comment,
	string,						/* a string constant of any form */
	dollar_string,
	quoted_identifier,
	word,						/* an identifier or a keyword, unquoted */
	number,
	open_paren,
	close_paren,
	other,						/* any other byte */
};

/* A token at text[start, end); end > start unless kind is end. */
struct Token
{
	TokenKind	kind;
	size_t		start;
	size_t		end;
};

/*
 * How a plain '...' constant is read: with standard_conforming_strings on,
 * a backslash is an ordinary byte in it; off, it escapes the next byte as
 * in E'...'.
 */
enum class StringReading
{
	standard,
	escape,
};

/* The token that starts at text[pos] (pos <= len). */
Token		next_token(const char *text, size_t len, size_t pos, StringReading reading);

/*
 * The next token from pos on that is neither blank nor a comment; its start
 * is len and its kind end when there is none.
 */
Token		next_significant_token(const char *text, size_t len, size_t pos, StringReading reading);

/*
 * Where the parenthesised group whose opening parenthesis ends at pos
 * closes: the offset of the closing parenthesis that SQL's rules find, or
 * len when the text ends first.
 */
size_t		closing_paren(const char *text, size_t len, size_t pos, StringReading reading);

} /* namespace hushlet */

#endif /* HUSHLET_SQL_LEX_H */
