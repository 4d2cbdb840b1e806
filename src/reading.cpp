/*
 * reading.cpp
 *		One reading of a log text (reading.h).
 */
#include "reading.h"
#include "sse2.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace hushlet
{

namespace
{


inline size_t
index_of(StringReading how)
{
	return how == StringReading::standard ? 0 : 1;
}

/*
 * Grows a token list to at least at_least tokens, else by doubling; the
 * old arrays stay in the scratch.
 */
bool
grow_tokens(TextReading *reading, TokenList *list, size_t *capacity, size_t at_least)
{
	size_t		more = *capacity == 0 ? 64 : 2 * *capacity;

	if (more < at_least)
		more = at_least;
	char	   *block = static_cast<char *>(reading_alloc(reading, more * (2 * sizeof(uint32_t) + sizeof(TokenKind))));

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

/* Adds t to the list; false when the allocator refused more room. */
bool
add_token(TextReading *reading, TokenList *list, size_t *capacity, const Token &t)
{
	if (list->count == *capacity && !grow_tokens(reading, list, capacity, 0))
		return false;
	const_cast<uint32_t *>(list->start)[list->count] = static_cast<uint32_t>(t.start);
	const_cast<uint32_t *>(list->end)[list->count] = static_cast<uint32_t>(t.end);
	const_cast<TokenKind *>(list->kind)[list->count] = t.kind;
	list->count++;
	return true;
}

/*
 * Writes into out the quoted identifier t of text as its words read: its
 * name, folded, without its quotes (and U& prefix), between blanks; a
 * doubled double quote single.  A blank takes the place of each quote, so
 * the copy is never longer than the token.
 */
size_t
write_quoted_name(const char *text, const Token &t, char *out)
{
	size_t		n = 0;
	size_t		from = t.start + (text[t.start] == '"' ? 1 : 3);
	bool		closed = t.end - from >= 1 && text[t.end - 1] == '"';
	size_t		to = closed ? t.end - 1 : t.end;

	out[n++] = ' ';
	for (size_t i = from; i < to; i++)
	{
		char		c = text[i];

		if (c == '"')
			i++;				/* the first of a doubled pair */
		out[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
	}
	if (closed)
		out[n++] = ' ';
	return n;
}

/*
 * One lexer pass over source[0, len): with want_words, its words as read,
 * into a copy of their own (every comment a blank, every quoted identifier
 * its name, the rest as it is); with tokens, its tokens but for blanks and
 * comments, and its comments apart.
 */
SqlReading
lex_text(TextReading *reading, const char *source, size_t len, StringReading how, bool want_words,
		 bool tokens)
{
	SqlReading	out = {true, false, {want_words, nullptr, 0}, {nullptr, nullptr, nullptr, 0},
		{nullptr, nullptr, nullptr, 0}};
	char		no_words[1];
	char	   *words = len >= UINT32_MAX ? nullptr :
		want_words ? static_cast<char *>(reading_alloc(reading, len + 1)) : no_words;
	size_t		capacity = 0;
	size_t		comment_capacity = 0;
	size_t		n = 0;

	/* Room for a token every eight bytes at first: fewer copies as it grows. */
	if (words == nullptr || (tokens && !grow_tokens(reading, &out.tokens, &capacity, len / 8)))
	{
		reading->refused = true;
		return out;
	}
	for (size_t pos = 0;;)
	{
		Token		t = next_token(source, len, pos, how);

		if (t.kind == TokenKind::end)
			break;
		pos = t.end;
		if (t.kind == TokenKind::comment)
		{
			if (want_words)
				words[n++] = ' ';
			if (tokens && !add_token(reading, &out.comments, &comment_capacity, t))
				return out;
			continue;
		}
		if (want_words)
		{
			if (t.kind == TokenKind::quoted_identifier)
				n += write_quoted_name(source, t, words + n);
			else
			{
				memcpy(words + n, source + t.start, t.end - t.start);
				n += t.end - t.start;
			}
		}
		if (t.kind == TokenKind::blank || !tokens)
			continue;
		if (!add_token(reading, &out.tokens, &capacity, t))
			return out;
	}
	if (want_words)
	{
		words[n] = '\0';
		out.words.text = words;
		out.words.len = n;
	}
	out.ok = true;
	return out;
}

/*
 * Room for the words that a translation puts between a parameter's number
 * and " = ": Korean's "$1 매개 변수 = '...'".
 */
constexpr size_t parameter_word_room = 32;

inline bool
non_ascii(char c)
{
	return static_cast<unsigned char>(c) >= 0x80;
}

/*
 * If a parameter value's opening apostrophe stands at text[pos], returns
 * true: " = " right before it, and before that the parameter's number, as
 * the server writes it in every language that it is translated into.
 * Mostly "$" and digits ("Parameters: $1 = '...'", in auto_explain's json
 * and yaml formats after a double quote, in xml after a '>', in Japanese
 * right after a word: "パラメータ$1 = '...'"); the digits alone after a
 * blank in Spanish ("portal sin nombre, parámetro 1 = '...'"); and words
 * of the translation (blanks and non-ASCII characters, up to
 * parameter_word_room bytes) between the number and " = " in Korean.  The
 * "$" opens the text or follows a blank, a double quote, a '>' or a
 * non-ASCII byte.
 */
bool
opens_parameter_value(const char *text, size_t pos)
{
	constexpr std::string_view equals = " = ";

	if (text[pos] != '\'' || pos < equals.size() + 1)
		return false;
	size_t		at = pos - equals.size();

	if (std::string_view(text + at, equals.size()) != equals)
		return false;

	/* Words of the translation: a blank, then blanks and non-ASCII bytes. */
	if (!(text[at - 1] >= '0' && text[at - 1] <= '9'))
	{
		size_t		limit = at > parameter_word_room ? at - parameter_word_room : 0;
		size_t		w = at;
		bool		word = false;

		while (w > limit && (non_ascii(text[w - 1]) || text[w - 1] == ' '))
		{
			word |= non_ascii(text[w - 1]);
			w--;
		}
		/* The run holds a word and starts with a blank right after the number. */
		while (w < at && text[w] != ' ')
			w++;
		if (!word || w == at)
			return false;
		at = w;
	}

	size_t		digits = 0;

	while (at > digits && text[at - digits - 1] >= '0' && text[at - digits - 1] <= '9')
		digits++;
	if (digits == 0)
		return false;

	size_t		first = at - digits;

	if (first == 0 || text[first - 1] != '$')
		return first >= 1 && text[first - 1] == ' ';

	size_t		dollar = first - 1;

	return dollar == 0 || text[dollar - 1] == ' ' || text[dollar - 1] == '"' ||
		text[dollar - 1] == '>' || non_ascii(text[dollar - 1]);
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
 * The bound values that the text lists, found once: counted first, then
 * written into arrays of that size.  False when the allocator refused them.
 */
bool
read_parameter_values(TextReading *reading)
{
	const char *text = reading->written;
	size_t		len = reading->len;
	size_t		count = 0;
	size_t		open;
	size_t		close;

	/*
	 * A value opens with an apostrophe after " = ": a text that holds no
	 * apostrophe or no = (an INSERT of constants) lists none.  Whether an
	 * = stands is kept: the connection-string step asks it too.
	 */
	if (reading->features_read ? (reading->features & feature::apostrophe) == 0 :
		memchr(text, '\'', len) == nullptr)
		return true;
	reading->holds_equals = memchr(text, '=', len) != nullptr;
	reading->equals_known = true;
	if (!reading->holds_equals)
		return true;
	for (size_t from = 0; next_parameter_value(text, len, from, &open, &close); from = close + 1)
		count++;
	if (count == 0)
		return true;

	size_t	   *spans = static_cast<size_t *>(reading_alloc(reading, 2 * count * sizeof(size_t)));

	if (spans == nullptr)
		return false;
	size_t		n = 0;

	for (size_t from = 0; next_parameter_value(text, len, from, &open, &close); from = close + 1)
	{
		spans[n] = open;
		spans[count + n] = close;
		n++;
	}
	reading->values = {spans, spans + count, count};
	return true;
}

/*
 * The words that start a statement: a quoted text that begins with one of
 * them (in any letter case), or with an opening parenthesis, is read as
 * SQL.  A connection string begins with a key and "=", a URI with its
 * scheme and "://", a row of data with anything: none of these is read so.
 */
constexpr std::string_view statement_words[] = {
	"abort", "alter", "analyze", "begin", "call", "checkpoint", "close", "cluster", "comment",
	"commit", "copy", "create", "deallocate", "declare", "delete", "discard", "do", "drop", "end",
	"execute", "explain", "fetch", "grant", "import", "insert", "listen", "load", "lock", "merge",
	"move", "notify", "prepare", "refresh", "reindex", "release", "reset", "revoke", "rollback",
	"savepoint", "security", "select", "set", "show", "start", "table", "truncate", "unlisten",
	"update", "vacuum", "values", "with",
};

bool
starts_statement(const char *text, const Token &t)
{
	if (t.kind == TokenKind::open_paren)
		return true;
	if (t.kind != TokenKind::word)
		return false;

	size_t		n = t.end - t.start;

	for (std::string_view word : statement_words)
	{
		if (word.size() != n)
			continue;

		size_t		i = 0;

		while (i < n && (text[t.start + i] | 0x20) == word[i])
			i++;
		if (i == n)
			return true;
	}
	return false;
}

/*
 * The copy of a plan's text that its quoted SQL is lexed from: json's
 * escapes of white space, of double quotes and of backslashes blanked, each
 * read as what it stands for (white space as blanks; a quote as two blanks, so
 * that a json string ends only at its own closing quote; a backslash as a
 * blank and a backslash).
 */
void
blank_json_escapes(const char *text, size_t len, char *copy)
{
	blank_escaped_spaces(text, len, copy);
	for (size_t i = 0; i + 1 < len; i++)
	{
		if (copy[i] != '\\')
			continue;
		if (copy[i + 1] == '"' || copy[i + 1] == '\\')
			copy[i] = ' ';
		if (copy[i + 1] == '"')
			copy[i + 1] = ' ';
		i++;
	}
}

/*
 * The quoted SQL under one reading of '...' (QuotedSql): the text lexed
 * from source, and the inside of each quoted name that has the shape of
 * SQL lexed by itself.
 */
QuotedSql
lex_quoted_sql(TextReading *reading, const char *source, StringReading how)
{
	size_t		len = reading->len;
	QuotedSql	out = {true, false, source, {nullptr, nullptr, nullptr, 0}, {nullptr, nullptr, nullptr, 0},
		{nullptr, nullptr, nullptr, 0}};
	size_t		span_capacity = 0;
	size_t		capacity = 0;
	size_t		comment_capacity = 0;

	if (len >= UINT32_MAX)
	{
		reading->refused = true;
		return out;
	}
	for (size_t pos = 0;;)
	{
		Token		q = next_token(source, len, pos, how);

		if (q.kind == TokenKind::end)
			break;
		pos = q.end;
		if (q.kind != TokenKind::quoted_identifier)
			continue;

		/* Its inside, kept when its first token starts a statement. */
		size_t		from = q.start + (source[q.start] == '"' ? 1 : 3);
		size_t		to = q.end > from && source[q.end - 1] == '"' ? q.end - 1 : q.end;
		size_t		tokens = out.tokens.count;
		size_t		comments = out.comments.count;
		bool		shaped = true;

		for (size_t at = from; shaped;)
		{
			Token		t = next_token(source, to, at, how);

			if (t.kind == TokenKind::end)
				break;
			at = t.end;
			if (t.kind == TokenKind::blank)
				continue;
			if (t.kind != TokenKind::comment && out.tokens.count == tokens)
				shaped = starts_statement(source, t);
			if (shaped && !add_token(reading, t.kind == TokenKind::comment ? &out.comments : &out.tokens,
									 t.kind == TokenKind::comment ? &comment_capacity : &capacity, t))
				return out;
		}
		if (shaped && out.tokens.count > tokens)
		{
			if (!add_token(reading, &out.spans, &span_capacity, q))
				return out;
		}
		else
		{
			out.tokens.count = tokens;
			out.comments.count = comments;
		}
	}
	out.ok = true;
	return out;
}

constexpr std::string_view duration_label = "duration: ";
constexpr std::string_view plan_label = " ms  plan:\n";

/* Room the figure of a duration takes, and more. */
constexpr size_t duration_room = 40;

} /* anonymous namespace */

size_t
plan_start(const char *text, size_t len)
{
	if (len < duration_label.size() || memcmp(text, duration_label.data(), duration_label.size()) != 0)
		return 0;

	size_t		room = len < duration_room ? len : duration_room;
	std::string_view head(text, room);
	size_t		at = head.find(plan_label);

	return at == std::string_view::npos ? 0 : at + plan_label.size();
}

void
read_text(const char *text, size_t len, Scratch scratch, bool with_features, TextReading *reading)
{
	*reading = {};
	reading->written = text;
	reading->len = len;
	reading->scratch = scratch;
	reading->words = scan_text(text, len, with_features, &reading->features, &reading->features_read);
	reading->plan = plan_start(text, len);
	if (!read_parameter_values(reading))
		return;
	if ((!reading->features_read && reading->values.count == 0) || !make_copies(reading))
		return;

	/*
	 * The tokens, for the steps that read them (a password clause, the
	 * argument lists of a table's or a site's call); where a comment or a quoted
	 * name may hide a word, with the text as its words read, which
	 * classification reads, and so its json-unescaped form.  Under both
	 * readings of '...' where a backslash makes them differ.  Tokens alone
	 * wait for the verdict (read_tokens), which most texts that hold such a
	 * word do not ask for (a column named password_hash); a plan's are made
	 * now, for its constants.
	 */
	constexpr uint32_t uri = word_bit("://");
	const WordScan &words = reading->words;
	bool		tokens = (words.words & token_words) != 0 ||
		/* A name may stand with a non-ASCII letter in it (a Turkish dotless i). */
		(words.words != 0 && words.non_ascii) ||
		(with_features && (reading->features & feature::open_paren) != 0) ||
		reading->plan != 0 ||	/* its constants, should it be a credential statement's */
		(words.words & uri) != 0;	/* a URI, which a statement holds in a constant */
	bool		hidden = (reading->features & (feature::comment | feature::double_quote)) != 0;

	for (StringReading how : {StringReading::standard, StringReading::escape})
	{
		if (how == StringReading::escape && (reading->features & feature::backslash) == 0)
			continue;
		if (hidden)
		{
			(void) words_as_read(reading, how);
			(void) unescaped_words_as_read(reading, how);
		}
		else if (tokens && reading->plan != 0)
			(void) sql_tokens(reading, how);
		/* A connection string's step reads the SQL that the text quotes. */
		if ((reading->features & feature::double_quote) != 0 && (words.words & connection_string_words()) != 0)
			(void) quoted_sql(reading, how);
	}
	reading->tokens_wanted = tokens && !hidden && reading->plan == 0;
}

void
read_tokens(TextReading *reading)
{
	if (!reading->tokens_wanted)
		return;
	reading->tokens_wanted = false;
	for (StringReading how : {StringReading::standard, StringReading::escape})
	{
		if (how == StringReading::escape && (reading->features & feature::backslash) == 0)
			continue;
		(void) sql_tokens(reading, how);
	}
}

const QuotedSql *
quoted_sql(TextReading *reading, StringReading how)
{
	QuotedSql  *quoted = &reading->quoted[index_of(how)];

	if (!quoted->made)
	{
		const char *source = reading->written;

		if (reading->plan != 0 && (reading->features & feature::backslash) != 0)
		{
			if (reading->quoted_source == nullptr)
			{
				char	   *copy = static_cast<char *>(reading_alloc(reading, reading->len + 1));

				if (copy == nullptr)
				{
					quoted->made = true;
					return nullptr;
				}
				blank_json_escapes(reading->written, reading->len, copy);
				reading->quoted_source = copy;
			}
			source = reading->quoted_source;
		}
		*quoted = lex_quoted_sql(reading, source, how);
	}
	return quoted->ok ? quoted : nullptr;
}

bool
make_copies(TextReading *reading)
{
	if (reading->copies_made)
		return true;

	size_t		len = reading->len;
	char	   *block = static_cast<char *>(reading_alloc(reading, 2 * (len + 1)));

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

/*
 * The lexer pass over the text under the reading of '...', made once; with
 * want_words its words as read too (made again with them, should a pass
 * for the tokens alone have come first).
 */
static SqlReading *
sql_reading(TextReading *reading, StringReading how, bool want_words)
{
	SqlReading *sql = &reading->sql[index_of(how)];

	if (!sql->made || (want_words && !sql->words.made))
		*sql = lex_text(reading, reading->written, reading->len, how, want_words, true);
	return sql->ok ? sql : nullptr;
}

const WordsAsRead *
words_as_read(TextReading *reading, StringReading how)
{
	SqlReading *sql = sql_reading(reading, how, true);

	return sql != nullptr ? &sql->words : nullptr;
}

const TokenList *
sql_tokens(TextReading *reading, StringReading how)
{
	SqlReading *sql = sql_reading(reading, how, false);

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
			char	   *copy = static_cast<char *>(reading_alloc(reading, reading->len + 1));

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
		*words = lex_text(reading, reading->unescaped, reading->len, how, true, false).words;
	return words->text != nullptr ? words : nullptr;
}

void
lower_ascii_copy(const char *text, size_t len, char *lowered)
{
	size_t		i = 0;

#ifdef HUSHLET_SSE2
	/* Sixteen bytes at a time: the bytes from 'A' to 'Z' get 0x20 added. */
	const __m128i below_a = _mm_set1_epi8('A' - 1);
	const __m128i above_z = _mm_set1_epi8('Z' + 1);
	const __m128i bit = _mm_set1_epi8(0x20);

	for (; i + 16 <= len; i += 16)
	{
		__m128i		v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
		__m128i		upper = _mm_and_si128(_mm_cmpgt_epi8(v, below_a), _mm_cmplt_epi8(v, above_z));

		_mm_storeu_si128(reinterpret_cast<__m128i *>(lowered + i), _mm_or_si128(v, _mm_and_si128(upper, bit)));
	}
	/* The last bytes as the sixteen that end the text, which overlap those done. */
	if (i < len && len >= 16)
	{
		__m128i		v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + len - 16));
		__m128i		upper = _mm_and_si128(_mm_cmpgt_epi8(v, below_a), _mm_cmplt_epi8(v, above_z));

		_mm_storeu_si128(reinterpret_cast<__m128i *>(lowered + len - 16), _mm_or_si128(v, _mm_and_si128(upper, bit)));
		i = len;
	}
#endif
	for (; i < len; i++)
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

bool
has_parameter_value(const char *text, size_t len)
{
	size_t		open;
	size_t		close;

	return next_parameter_value(text, len, 0, &open, &close);
}

bool
next_parameter_value(const char *text, size_t len, size_t from, size_t *open, size_t *close)
{
	while (from < len)
	{
		const char *q = static_cast<const char *>(memchr(text + from, '\'', len - from));

		if (q == nullptr)
			return false;

		size_t		at = static_cast<size_t>(q - text);

		if (opens_parameter_value(text, at))
		{
			*open = at;
			*close = parameter_value_end(text, at, len);
			return true;
		}
		from = at + 1;
	}
	return false;
}

void *
reading_alloc(TextReading *reading, size_t size)
{
	void	   *p = reading->scratch.alloc(reading->scratch.arg, size);

	reading->refused |= p == nullptr;
	return p;
}

} /* namespace hushlet */
