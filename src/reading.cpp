/*
 * reading.cpp
 *		One reading of a log text (reading.h).
 */
#include "reading.h"

#include <cstdint>
#include <cstring>

namespace hushlet
{

namespace
{

void *
take(TextReading *reading, size_t size)
{
	void	   *p = reading->scratch.alloc(reading->scratch.arg, size);

	reading->refused |= p == nullptr;
	return p;
}

inline size_t
index_of(StringReading how)
{
	return how == StringReading::standard ? 0 : 1;
}

/* Grows a token list by doubling; the old arrays stay in the scratch. */
bool
grow_tokens(TextReading *reading, TokenList *list, size_t *capacity)
{
	size_t		more = *capacity == 0 ? 64 : 2 * *capacity;
	char	   *block = static_cast<char *>(take(reading, more * (2 * sizeof(uint32_t) + sizeof(TokenKind))));

	if (block == nullptr)
		return false;

	uint32_t   *start = reinterpret_cast<uint32_t *>(block);
	uint32_t   *end = start + more;
	TokenKind  *kind = reinterpret_cast<TokenKind *>(end + more);

	if (list->count != 0)
	{
		memcpy(start, list->start, list->count * sizeof(uint32_t));
		memcpy(end, list->end, list->count * sizeof(uint32_t));
		memcpy(kind, list->kind, list->count * sizeof(TokenKind));
	}
	list->start = start;
	list->end = end;
	list->kind = kind;
	*capacity = more;
	return true;
}

/*
 * One lexer pass over the text as it came: its words as read, into a copy
 * of their own, and its tokens.
 */
SqlReading
lex_text(TextReading *reading, StringReading how)
{
	const char *text = reading->written;
	size_t		len = reading->len;
	SqlReading	out = {true, false, {true, nullptr, 0}, {nullptr, nullptr, nullptr, 0}};
	char	   *words = len < UINT32_MAX ? static_cast<char *>(take(reading, len + 1)) : nullptr;
	size_t		capacity = 0;
	size_t		n = 0;

	if (words == nullptr)
	{
		reading->refused = true;
		return out;
	}
	for (size_t pos = 0;;)
	{
		Token		t = next_token(text, len, pos, how);

		if (t.kind == TokenKind::end)
			break;
		pos = t.end;
		switch (t.kind)
		{
			case TokenKind::comment:
				words[n++] = ' ';
				continue;
			case TokenKind::blank:
				memcpy(words + n, text + t.start, t.end - t.start);
				n += t.end - t.start;
				continue;
			case TokenKind::quoted_identifier:
				n += write_quoted_name(text, t, words + n);
				break;
			default:
				memcpy(words + n, text + t.start, t.end - t.start);
				n += t.end - t.start;
				break;
		}
		if (out.tokens.count == capacity && !grow_tokens(reading, &out.tokens, &capacity))
			return out;

		TokenList  *list = &out.tokens;

		const_cast<uint32_t *>(list->start)[list->count] = static_cast<uint32_t>(t.start);
		const_cast<uint32_t *>(list->end)[list->count] = static_cast<uint32_t>(t.end);
		const_cast<TokenKind *>(list->kind)[list->count] = t.kind;
		list->count++;
	}
	words[n] = '\0';
	out.words.text = words;
	out.words.len = n;
	out.ok = true;
	return out;
}

/* The words of source[0, len) as read, into a copy of their own. */
WordsAsRead
read_words(TextReading *reading, const char *source, size_t len, StringReading how)
{
	char	   *copy = static_cast<char *>(take(reading, len + 1));
	WordsAsRead out = {true, nullptr, 0};

	if (copy != nullptr)
	{
		out.len = normalise_words(source, len, copy, how);
		out.text = copy;
	}
	return out;
}

} /* anonymous namespace */

void
read_text(const char *text, size_t len, Scratch scratch, bool with_features, TextReading *reading)
{
	*reading = {};
	reading->written = text;
	reading->len = len;
	reading->scratch = scratch;
	reading->words = scan_words(text, len);
	if (reading->words.words != 0 || with_features)
		read_features(reading);
}

void
read_features(TextReading *reading)
{
	if (!reading->features_read)
		reading->features = scan_features(reading->written, reading->len);
	reading->features_read = true;
}

bool
make_copies(TextReading *reading)
{
	if (reading->copies_made)
		return true;

	size_t		len = reading->len;
	char	   *block = static_cast<char *>(take(reading, 2 * (len + 1)));

	if (block == nullptr)
		return false;
	memcpy(block, reading->written, len);
	block[len] = '\0';
	lower_ascii_copy(block, len, block + len + 1);
	reading->written = block;
	reading->lowered = block + len + 1;
	reading->copies_made = true;
	return true;
}

static SqlReading *
sql_reading(TextReading *reading, StringReading how)
{
	SqlReading *sql = &reading->sql[index_of(how)];

	if (!sql->made)
		*sql = lex_text(reading, how);
	return sql->ok ? sql : nullptr;
}

const WordsAsRead *
words_as_read(TextReading *reading, StringReading how)
{
	SqlReading *sql = sql_reading(reading, how);

	return sql != nullptr ? &sql->words : nullptr;
}

const TokenList *
sql_tokens(TextReading *reading, StringReading how)
{
	SqlReading *sql = sql_reading(reading, how);

	return sql != nullptr ? &sql->tokens : nullptr;
}

const WordsAsRead *
unescaped_words_as_read(TextReading *reading, StringReading how)
{
	if (!reading->unescaped_made)
	{
		reading->unescaped_made = true;
		if ((reading->features & feature::backslash) != 0 &&
			has_escaped_quote(reading->written, reading->len))
		{
			char	   *copy = static_cast<char *>(take(reading, reading->len + 1));

			if (copy != nullptr)
			{
				blank_escaped_spaces(reading->written, reading->len, copy);
				blank_escaped_quotes(copy, reading->len);
			}
			reading->unescaped = copy;
		}
	}
	if (reading->unescaped == nullptr)
		return nullptr;

	WordsAsRead *words = &reading->unescaped_as_read[index_of(how)];

	if (!words->made)
		*words = read_words(reading, reading->unescaped, reading->len, how);
	return words->text != nullptr ? words : nullptr;
}

void
lower_ascii_copy(const char *text, size_t len, char *lowered)
{
	for (size_t i = 0; i < len; i++)
		lowered[i] = (text[i] >= 'A' && text[i] <= 'Z') ? static_cast<char>(text[i] + ('a' - 'A')) : text[i];
	lowered[len] = '\0';
}

/*
 * The length of the json escape of a white-space character that starts
 * with the backslash at text[pos], or 0 when it is another escape.  The
 * control characters escaped as \u00XX that some collation's white-space
 * class holds are the vertical tab and the four separators 0x1c to 0x1f.
 */
size_t
escaped_space_length(const char *text, size_t pos, size_t len)
{
	if (pos + 1 >= len)
		return 0;

	char		c = text[pos + 1];

	if (c == 'n' || c == 't' || c == 'r' || c == 'f')
		return 2;
	if (c != 'u' || len - pos < 6 || text[pos + 2] != '0' || text[pos + 3] != '0')
		return 0;

	char		hi = text[pos + 4];
	char		lo = static_cast<char>(text[pos + 5] | 0x20);

	if (hi == '0' && (lo == '9' || lo == 'a' || lo == 'b' || lo == 'c' || lo == 'd'))
		return 6;
	if (hi == '1' && (lo == 'c' || lo == 'd' || lo == 'e' || lo == 'f'))
		return 6;
	return 0;
}

void
blank_escaped_spaces(const char *text, size_t len, char *copy)
{
	size_t		i = 0;

	memcpy(copy, text, len);
	copy[len] = '\0';
	while (i < len)
	{
		const char *slash = static_cast<const char *>(memchr(text + i, '\\', len - i));

		if (slash == nullptr)
			return;
		i = static_cast<size_t>(slash - text);

		size_t		n = escaped_space_length(text, i, len);

		if (n != 0)
		{
			memset(copy + i, ' ', n);
			i += n;
		}
		else
			i += 2;
	}
}

bool
has_escaped_quote(const char *text, size_t len)
{
	for (size_t i = 0; i + 1 < len; i++)
	{
		if (text[i] == '\\')
		{
			if (text[i + 1] == '"')
				return true;
			i++;
		}
	}
	return false;
}

void
blank_escaped_quotes(char *text, size_t len)
{
	for (size_t i = 0; i + 1 < len; i++)
	{
		if (text[i] == '\\')
		{
			if (text[i + 1] == '"')
				text[i] = ' ';
			i++;
		}
	}
}

} /* namespace hushlet */
