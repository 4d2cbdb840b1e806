/*
 * mask_scan_fuzz.cpp
 *		libFuzzer target over the host-free scans: masking, SQL's lexer, words,
 *		echoes and connection strings.
 *
 * Each input, up to its first NUL, is a log text.  It goes through the
 * lowered copy and the two masking steps (each alone, and both in the order
 * the module runs them, each over a lowered copy of its own) followed by
 * the runs of SQL's reading (under both readings of '...'), through the
 * masking of listed parameter values and through the masking of connection
 * string passwords, twice, as a statement text masked again for a later
 * record of the same statement.  The text and the lowered copies are heap
 * blocks of exactly their length plus the NUL, so AddressSanitizer reports
 * any byte read or written outside them.  On every input:
 *
 *  - the lowered copy folds ASCII letters and keeps every other byte;
 *  - only asterisks are written, the length and the terminating NUL stay;
 *  - every byte that the two steps alone mask is masked with SQL's runs
 *    added (they only ever grow), and, after the function step alone, the
 *    lists of SQL's reading add nothing to a text for which
 *    sql_lists_may_grow says so;
 *  - the second pass leaves masked every byte that the first pass masked;
 *  - the function step (with two site names as well) masks what scanning
 *    every occurrence from scratch masks;
 *  - the EXECUTE step masks nothing when no EXECUTE of a statement that
 *    counts is found, and nothing up to the end of the first "execute";
 *    it finds the statements and masks the bytes that searching afresh
 *    from every keyword finds and masks, unless its budget ran out, when
 *    it masks everything after the first keyword;
 *  - a site's calls are found where looking for a ')' after the '(' of
 *    every occurrence of a name finds them;
 *  - the parameter-value step masks what reading the text once from left
 *    to right, name by name, masks;
 *  - the copy with json's escapes of white space blanked differs from the
 *    text only in blanks over whole escapes, and only when the text is
 *    said to hold one; blanking the bytes of some collation's white space
 *    turns exactly the non-ASCII bytes and 0x1c to 0x1f into blanks;
 *  - no byte before the first occurrence of the keyword "password" (for
 *    the password step) or of a listed name (for the function step) is
 *    written, nor any byte of that occurrence itself; no byte up to the
 *    first apostrophe is written by the parameter-value step, and nothing
 *    at all when it finds no value; none up to the end of the first
 *    "password" or "://" by the connection-string step, and nothing when
 *    its prefilter finds neither.
 *
 * The input is also taken as a password, written into well-formed connection
 * strings (libpq's quoting, inside a SQL literal, percent-encoded in a
 * URI): each byte of its written form is masked, and no other byte.
 *
 * The whole input, NULs included, also goes to the word scan of the
 * classification prefilter and to its feature scan as an exact-size block
 * without a terminating NUL: each of their paths (thirty-two bytes at a
 * time where the processor has AVX2, sixteen, byte by byte, and the one the
 * module takes) must find exactly the words that a plain search finds, and
 * the bytes and comment openers that a plain loop finds.
 *
 * The secret-echo step takes the input as a message and a statement (split
 * at the first byte 0x01; without one, the input is both), masks the
 * statement with both steps and the echoes of its masked runs in the
 * message.  Only asterisks are written; with every run a secret whole,
 * every quoted fragment that occurs in a run and every occurrence of a run
 * is masked; for short inputs, only stretches that occur in a run, as
 * written or unescaped, are.
 *
 * The whole input also goes to the SQL lexer as an exact-size block, under
 * both readings: its tokens follow each other without gap or overlap to
 * the end, each has the shape of its kind, and every closing parenthesis
 * it finds is one; the copy of its words that classification reads is
 * never longer than the text, and is the text itself when the text holds
 * no comment and no double quote; blanking json's escaped quotes changes
 * only their backslashes, and only when a text is said to hold one.
 *
 * Judged and masked as the module does it, every byte of a string or
 * dollar-quoted constant right after the keyword password is masked; and,
 * the text read as a statement, every byte inside such a constant after
 * "password =".
 *
 * The scans of the application's secrets (columns, settings, shell
 * commands, keys given apart from their call) run in that path with lists
 * of their own, and, on every other input, as if a list named what no
 * word finds; each alone masks nothing that the path leaves.
 *
 * A broken property aborts, which libFuzzer reports as a finding.
 */
#include "../../src/application_scan.h"
#include "../../src/credential_kinds.h"
#include "../../src/echo_scan.h"
#include "../../src/conninfo_scan.h"
#include "../../src/classify.h"
#include "../../src/mask_scan.h"
#include "../../src/reading.h"
#include "../../src/sql_lex.h"
#include "../../src/word_scan.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <initializer_list>
#include <string>
#include <string_view>

namespace
{

using hushlet::StringReading;
using hushlet::Token;
using hushlet::TokenKind;

enum class Steps
{
	password,
	functions,
	both,
	parameters,
	connection,
	execute,
};

/* Names a site might list in hushlet.mask_functions. */
constexpr hushlet::MaskedName site_entries[] = {
	{"set_secret", hushlet::NameMatch::identifier},
	{"f", hushlet::NameMatch::identifier},
};
constexpr hushlet::NameList site = {site_entries, 2};

/* Columns and settings whose values are masked, as the defaults name them, and one no word finds. */
constexpr hushlet::MaskedName column_entries[] = {
	{"password_hash", hushlet::NameMatch::identifier},
	{"token", hushlet::NameMatch::identifier},
	{"ssn", hushlet::NameMatch::identifier},
};
constexpr hushlet::NameList columns = {column_entries, 3};
const char *const setting_entries[] = {"*.*key*", "archive_command", "*.x*y"};
constexpr hushlet::SettingPatterns settings = {setting_entries, 3};

/*
 * Which prepared statements count as credential statements: those whose
 * name, as spelt, has an odd first byte (or is empty).
 */
bool
odd_name(const char *name, size_t len, bool, void *)
{
	return len == 0 || (static_cast<unsigned char>(name[0]) & 1) != 0;
}

/*
 * A scratch allocator for readings, as the module's record context is:
 * every block is freed at once (release), and none is ever refused.
 */
struct Blocks
{
	void	   *last;			/* each block holds the address of the one before */
};

void *
take_block(void *arg, size_t size)
{
	Blocks	   *blocks = static_cast<Blocks *>(arg);
	void	  **block = static_cast<void **>(malloc(sizeof(void *) + size));

	if (block == nullptr)
		abort();
	*block = blocks->last;
	blocks->last = block;
	return block + 1;
}

void
release(Blocks *blocks)
{
	while (blocks->last != nullptr)
	{
		void	   *before = *static_cast<void **>(blocks->last);

		free(blocks->last);
		blocks->last = before;
	}
}

/*
 * The runs of SQL's reading as the lexer read them before the reading held
 * its tokens: the steps over the reading's tokens must mask exactly these.
 */
/*
 * The name that a word or a quoted identifier of the lowered copy stands
 * for (the copy folds letter case, so "PGP_SYM_ENCRYPT" reads as
 * pgp_sym_encrypt too: it can only mask more); empty for other tokens.
 */
std::string_view
reference_token_name(const char *lowered, const hushlet::Token &t)
{
	size_t		from = t.start;
	size_t		to = t.end;

	if (t.kind == hushlet::TokenKind::quoted_identifier)
	{
		if (lowered[from] != '"' || to - from < 2 || lowered[to - 1] != '"')
			return {};
		from++;
		to--;
	}
	else if (t.kind != hushlet::TokenKind::word)
		return {};
	return std::string_view(lowered + from, to - from);
}

/*
 * Whether the token names a listed function: the whole name for a name
 * that counts only as a whole identifier, else any name that holds it, as
 * the function step takes it.
 */
inline bool
reference_names_function(std::string_view id, const hushlet::MaskedName &name)
{
	return name.match == hushlet::NameMatch::identifier ? id == name.name
		: id.find(name.name) != std::string_view::npos;
}

bool
reference_names_listed_function(const char *lowered, const hushlet::Token &t, hushlet::NameList site)
{
	std::string_view id = reference_token_name(lowered, t);

	if (id.empty())
		return false;
	for (const hushlet::MaskedName &name : hushlet::masked_function_names)
	{
		if (reference_names_function(id, name))
			return true;
	}
	for (size_t i = 0; i < site.count; i++)
	{
		if (reference_names_function(id, site.names[i]))
			return true;
	}
	return false;
}

inline void
reference_mask_span(char *text, size_t from, size_t to)
{
	if (to > from)
		memset(text + from, hushlet::mask_byte, to - from);
}

/*
 * The end of the password value that follows the keyword ending at from:
 * the end of the next token past blanks and comments when it is a string,
 * the end of the group when it is an opening parenthesis; else from.
 */
size_t
reference_password_value_end(const char *written, size_t len, size_t from, hushlet::StringReading reading)
{
	hushlet::Token		v = hushlet::next_significant_token(written, len, from, reading);

	switch (v.kind)
	{
		case hushlet::TokenKind::string:
		case hushlet::TokenKind::dollar_string:
			return v.end;
		case hushlet::TokenKind::open_paren:
			{
				size_t		close = hushlet::closing_paren(written, len, v.end, reading);

				return close < len ? close + 1 : len;
			}
		default:
			return from;
	}
}

/*
 * The lexer's tokens of the text as a list, blanks and comments left out,
 * as a reading lists them.  Freed with free_token_list.
 */
hushlet::TokenList
lexer_token_list(const char *written, size_t len, hushlet::StringReading reading)
{
	uint32_t   *start = static_cast<uint32_t *>(malloc((len + 1) * sizeof(uint32_t)));
	uint32_t   *end = static_cast<uint32_t *>(malloc((len + 1) * sizeof(uint32_t)));
	hushlet::TokenKind *kind = static_cast<hushlet::TokenKind *>(malloc((len + 1) * sizeof(hushlet::TokenKind)));
	size_t		count = 0;

	if (start == nullptr || end == nullptr || kind == nullptr)
		abort();
	for (size_t pos = 0;;)
	{
		hushlet::Token t = hushlet::next_token(written, len, pos, reading);

		if (t.kind == hushlet::TokenKind::end)
			break;
		pos = t.end;
		if (t.kind == hushlet::TokenKind::blank || t.kind == hushlet::TokenKind::comment)
			continue;
		start[count] = static_cast<uint32_t>(t.start);
		end[count] = static_cast<uint32_t>(t.end);
		kind[count++] = t.kind;
	}
	return {start, end, kind, count};
}

void
free_token_list(hushlet::TokenList list)
{
	free(const_cast<uint32_t *>(list.start));
	free(const_cast<uint32_t *>(list.end));
	free(const_cast<hushlet::TokenKind *>(list.kind));
}

/* Whether a string constant of the text holds the keyword PASSWORD. */
bool
string_holds_password(const char *lowered, size_t len, const char *written, hushlet::StringReading reading)
{
	for (size_t pos = 0;;)
	{
		hushlet::Token t = hushlet::next_token(written, len, pos, reading);

		if (t.kind == hushlet::TokenKind::end)
			return false;
		pos = t.end;
		if (t.kind == hushlet::TokenKind::string &&
			std::string_view(lowered + t.start, t.end - t.start).find(hushlet::password_keyword) !=
			std::string_view::npos)
			return true;
	}
}

/*
 * The password values as the lexer's tokens end them.  Where a string
 * constant holds the keyword (format()'s PASSWORD %L, or 'PASSWORD' as one
 * of its arguments), which argument is masked is the step's own reading of
 * format(): the step then runs over the lexer's tokens, and what is
 * compared is the reading's tokens against the lexer's.
 */
void
reference_password_values(char *text, size_t len, const char *lowered, const char *written,
						  hushlet::StringReading reading)
{
	if (string_holds_password(lowered, len, written, reading))
	{
		hushlet::TokenList tokens = lexer_token_list(written, len, reading);

		hushlet::mask_password_values_as_read(text, len, lowered, tokens);
		free_token_list(tokens);
		return;
	}

	size_t		pos = 0;

	for (;;)
	{
		hushlet::Token		t = hushlet::next_token(written, len, pos, reading);

		if (t.kind == hushlet::TokenKind::end)
			return;
		pos = t.end;
		if (reference_token_name(lowered, t) == hushlet::password_keyword)
		{
			size_t		end = reference_password_value_end(written, len, t.end, reading);

			reference_mask_span(text, t.end, end);
			pos = end;
		}
	}
}

void
reference_argument_lists(char *text, size_t len, const char *lowered, const char *written,
						 hushlet::StringReading reading, hushlet::NameList site)
{
	size_t		pos = 0;

	for (;;)
	{
		hushlet::Token		t = hushlet::next_token(written, len, pos, reading);

		if (t.kind == hushlet::TokenKind::end)
			return;
		pos = t.end;
		if (reference_names_listed_function(lowered, t, site))
		{
			hushlet::Token		open = hushlet::next_significant_token(written, len, t.end, reading);

			if (open.kind == hushlet::TokenKind::open_paren)
			{
				size_t		close = hushlet::closing_paren(written, len, open.end, reading);

				reference_mask_span(text, open.end, close);
				pos = close;
			}
		}
	}
}

[[noreturn]] void
fail(const char *what, size_t pos, size_t len)
{
	fprintf(stderr, "mask_scan_fuzz: %s (byte %zu of %zu)\n", what, pos, len);
	abort();
}

char *
exact_copy(const char *bytes, size_t len)
{
	char	   *copy = static_cast<char *>(malloc(len + 1));

	if (copy == nullptr)
		abort();
	memcpy(copy, bytes, len);
	copy[len] = '\0';
	return copy;
}

/* Offset of the first occurrence of needle in the folded text, or len. */
size_t
first_occurrence(const char *lowered, size_t len, const char *needle)
{
	const char *hit = strstr(lowered, needle);

	return hit ? static_cast<size_t>(hit - lowered) : len;
}

/*
 * Bytes [0, limit) are never written: everything up to the end of the first
 * keyword or listed name that the steps look for.
 */
size_t
untouched_prefix(const char *lowered, size_t len, Steps steps)
{
	size_t		limit = len;

	if (steps == Steps::parameters)
	{
		const char *quote = strchr(lowered, '\'');

		return quote ? static_cast<size_t>(quote - lowered) + 1 : len;
	}
	if (steps == Steps::connection)
	{
		size_t		p = first_occurrence(lowered, len, "password");
		size_t		u = first_occurrence(lowered, len, "://");

		p = p < len ? p + 8 : len;
		u = u < len ? u + 3 : len;
		return p < u ? p : u;
	}
	if (steps == Steps::execute)
	{
		size_t		p = first_occurrence(lowered, len, "execute");

		return p < len ? p + 7 : len;
	}
	if (steps != Steps::functions)
	{
		size_t		p = first_occurrence(lowered, len, "password");

		if (p < len && p + 8 < limit)
			limit = p + 8;
	}
	if (steps != Steps::password)
	{
		for (const hushlet::MaskedName &name : hushlet::masked_function_names)
		{
			size_t		p = first_occurrence(lowered, len, name.name.data());

			if (p < len && p + name.name.size() < limit)
				limit = p + name.name.size();
		}
		for (const hushlet::MaskedName &name : site_entries)
		{
			size_t		p = first_occurrence(lowered, len, name.name.data());

			if (p < len && p + name.name.size() < limit)
				limit = p + name.name.size();
		}
	}
	return limit;
}

/* A fresh lowered copy of the text, checked byte for byte. */
void
lower_checked(const char *text, size_t len, char *lowered)
{
	memset(lowered, 0x5a, len + 1);
	hushlet::lower_ascii_copy(text, len, lowered);
	for (size_t i = 0; i < len; i++)
	{
		unsigned char c = static_cast<unsigned char>(text[i]);
		unsigned char want = (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;

		if (static_cast<unsigned char>(lowered[i]) != want)
			fail("lowered copy: wrong byte", i, len);
	}
	if (lowered[len] != '\0')
		fail("lowered copy: no NUL at the end", len, len);
}

char *
lowered_copy(const char *text, size_t len)
{
	char	   *lowered = static_cast<char *>(malloc(len + 1));

	if (lowered == nullptr)
		abort();
	lower_checked(text, len, lowered);
	return lowered;
}

/*
 * The runs of SQL's reading over the tokens of a reading of written, under
 * the server's reading of '...' and, where a backslash makes them differ,
 * the other one; held against the lexer's own runs.
 */
void
mask_as_read(char *text, size_t len, const char *written, Steps steps, StringReading server)
{
	Blocks		blocks = {nullptr};
	hushlet::TextReading reading;
	char	   *reference = exact_copy(text, len);
	StringReading other = server == StringReading::standard ? StringReading::escape : StringReading::standard;

	hushlet::read_text(written, len, {take_block, &blocks}, true, &reading);
	if (!hushlet::make_copies(&reading))
		abort();
	for (StringReading how : {server, other})
	{
		if (how == other && (reading.features & hushlet::feature::backslash) == 0)
			continue;

		const hushlet::TokenList *tokens = hushlet::sql_tokens(&reading, how);

		if (tokens == nullptr)
			abort();
		if (steps != Steps::functions)
		{
			hushlet::mask_password_values_as_read(text, len, reading.lowered, *tokens);
			reference_password_values(reference, len, reading.lowered, written, how);
		}
		if (steps != Steps::password)
		{
			hushlet::mask_argument_lists_as_read(text, len, reading.lowered, *tokens, site);
			reference_argument_lists(reference, len, reading.lowered, written, how, site);
		}
	}
	for (size_t i = 0; i < len; i++)
	{
		if (reference[i] != text[i])
			fail("SQL's runs over the reading's tokens differ from the lexer's", i, len);
	}
	free(reference);
	release(&blocks);
}

/*
 * One pass as the module runs it: each masking step over a lowered copy
 * made just before it, so the function step of a text with both sees the
 * password step's asterisks; then, with lexed, the runs of SQL's reading
 * over the lowered copy of the text as it came.
 */
void
mask_pass(char *text, size_t len, Steps steps, StringReading reading, bool lexed, size_t *limit)
{
	char	   *lowered = lowered_copy(text, len);

	if (limit)
		*limit = untouched_prefix(lowered, len, steps);

	if (steps == Steps::parameters)
	{
		if (limit && !hushlet::has_parameter_value(text, len))
			*limit = len;
		hushlet::mask_parameter_values(text, len);
		free(lowered);
		return;
	}
	if (steps == Steps::connection)
	{
		if (limit && !hushlet::holds_connection_words(text, len))
			*limit = len;
		hushlet::mask_connection_passwords(text, len, lowered);
		free(lowered);
		return;
	}
	if (steps == Steps::execute)
	{
		bool		any = hushlet::executes_masked_statement(text, len, odd_name, nullptr);
		char	   *before = exact_copy(text, len);

		hushlet::mask_execute_runs(text, len, odd_name, nullptr);
		if (!any && memcmp(before, text, len) != 0)
			fail("execute step: masked with no masked statement found", 0, len);
		free(before);
		free(lowered);
		return;
	}
	char	   *written = exact_copy(text, len);

	if (steps != Steps::functions)
		hushlet::mask_password_runs(text, len, lowered);
	if (steps == Steps::both)
	{
		char	   *again = lowered_copy(text, len);

		hushlet::mask_function_runs(text, len, again, site);
		free(again);
	}
	else if (steps == Steps::functions)
		hushlet::mask_function_runs(text, len, lowered, site);
	if (lexed)
		mask_as_read(text, len, written, steps, reading);
	free(written);
	free(lowered);
}

/* Only asterisks written, the NUL kept, nothing before limit written. */
void
check_pass(const char *before, const char *after, size_t len, size_t limit)
{
	for (size_t i = 0; i < len; i++)
	{
		if (after[i] == before[i])
			continue;
		if (after[i] != hushlet::mask_byte)
			fail("a byte other than an asterisk was written", i, len);
		if (i < limit)
			fail("a byte before the first keyword or name was written", i, len);
	}
	if (after[len] != '\0')
		fail("the terminating NUL was written", len, len);
}

void
run(const char *input, size_t len, Steps steps, StringReading reading)
{
	char	   *original = exact_copy(input, len);
	char	   *text = exact_copy(input, len);
	size_t		limit = 0;

	mask_pass(text, len, steps, reading, true, &limit);
	check_pass(original, text, len, limit);

	if (steps != Steps::parameters)
	{
		char	   *plain = exact_copy(input, len);

		mask_pass(plain, len, steps, reading, false, nullptr);

		char	   *lowered = lowered_copy(original, len);
		bool		may_add = hushlet::sql_lists_may_grow(lowered, len, site);

		free(lowered);
		for (size_t i = 0; i < len; i++)
		{
			if (plain[i] != original[i] && text[i] != hushlet::mask_byte)
				fail("a byte that the steps alone mask is not masked with SQL's runs", i, len);
			if (!may_add && steps == Steps::functions && plain[i] != text[i])
				fail("SQL's runs added a byte where they were said to add none", i, len);
		}
		free(plain);
	}

	char	   *first = exact_copy(text, len);

	mask_pass(text, len, steps, reading, true, nullptr);
	check_pass(first, text, len, 0);
	for (size_t i = 0; i < len; i++)
	{
		if (first[i] != original[i] && text[i] != hushlet::mask_byte)
			fail("second pass unmasked a byte the first pass masked", i, len);
	}

	free(first);
	free(text);
	free(original);
}

/* A byte of an identifier: ASCII letters, digits, '_' and '$'. */
bool
ident_byte(char c)
{
	return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

/* The shape of a token of the lexer: how its kind begins and ends. */
void
check_token_shape(const char *bytes, size_t size, const Token &t)
{
	const char *p = bytes + t.start;
	size_t		n = t.end - t.start;
	char		first = p[0];
	bool		closed = t.end < size;	/* ended before the text did */

	switch (t.kind)
	{
		case TokenKind::string:
			if (!(first == '\'' || (n >= 2 && p[1] == '\'') || (n >= 3 && p[1] == '&' && p[2] == '\'')))
				fail("lexer: a string that opens with no apostrophe", t.start, size);
			if (closed && p[n - 1] != '\'')
				fail("lexer: a string that closes with no apostrophe", t.end, size);
			break;
		case TokenKind::dollar_string:
			if (first != '$' || n < 2)
				fail("lexer: a dollar quote without its tag", t.start, size);
			break;
		case TokenKind::quoted_identifier:
			if (!(first == '"' || (n >= 3 && p[1] == '&' && p[2] == '"')))
				fail("lexer: a quoted identifier with no double quote", t.start, size);
			if (closed && p[n - 1] != '"')
				fail("lexer: a quoted identifier that closes with no double quote", t.end, size);
			break;
		case TokenKind::comment:
			if (!(n >= 2 && ((first == '-' && p[1] == '-') || (first == '/' && p[1] == '*'))))
				fail("lexer: a comment that opens with neither -- nor /*", t.start, size);
			break;
		case TokenKind::open_paren:
		case TokenKind::close_paren:
			if (n != 1 || first != (t.kind == TokenKind::open_paren ? '(' : ')'))
				fail("lexer: a parenthesis token that is not one", t.start, size);
			break;
		default:
			break;
	}
}

/*
 * The lexer over an exact-size block: tokens from 0 to size without gap,
 * each with its shape; the closing parenthesis of the first groups.
 */
void
check_lexer(const uint8_t *data, size_t size)
{
	char	   *bytes = static_cast<char *>(malloc(size == 0 ? 1 : size));
	int			groups = 0;

	if (bytes == nullptr)
		abort();
	memcpy(bytes, data, size);
	for (StringReading reading : {StringReading::standard, StringReading::escape})
	{
		size_t		pos = 0;

		for (;;)
		{
			Token		t = hushlet::next_token(bytes, size, pos, reading);

			if (t.kind == TokenKind::end)
			{
				if (pos != size || t.start != size || t.end != size)
					fail("lexer: the tokens end before the text", pos, size);
				break;
			}
			if (t.start != pos || t.end <= t.start || t.end > size)
				fail("lexer: a token out of place", pos, size);
			check_token_shape(bytes, size, t);

			Token		s = hushlet::next_significant_token(bytes, size, pos, reading);

			if (s.start < pos || s.start > size ||
				(s.kind != TokenKind::end && (s.end <= s.start || s.end > size)) ||
				s.kind == TokenKind::blank || s.kind == TokenKind::comment)
				fail("lexer: a wrong next significant token", pos, size);
			if (t.kind == TokenKind::open_paren && groups++ < 64)
			{
				size_t		close = hushlet::closing_paren(bytes, size, t.end, reading);

				if (close > size || (close < size && bytes[close] != ')') || close < t.end)
					fail("lexer: a closing parenthesis that is not one", close, size);
			}
			pos = t.end;
		}

		/*
		 * The reading's lexer pass: the copy that classification reads is
		 * never longer, NUL-ended, the text itself where no comment or
		 * quoted name may hide a word; its tokens are the lexer's, blanks
		 * and comments left out.
		 */
		Blocks		blocks = {nullptr};
		hushlet::TextReading r;

		hushlet::read_text(bytes, size, {take_block, &blocks}, true, &r);

		const hushlet::WordsAsRead *words = hushlet::words_as_read(&r, reading);
		const hushlet::TokenList *tokens = hushlet::sql_tokens(&r, reading);

		if (words == nullptr || tokens == nullptr)
			abort();

		size_t		n = words->len;
		bool		may_hide = (r.features & (hushlet::feature::comment | hushlet::feature::double_quote)) != 0;

		if (n > size || words->text[n] != '\0')
			fail("words as read: longer than the text, or no NUL", n, size);
		if (!may_hide && (n != size || memcmp(words->text, bytes, size) != 0))
			fail("words as read: differ from a text with no comment or quoted name", n, size);

		size_t		k = 0;

		for (pos = 0;;)
		{
			Token		t = hushlet::next_token(bytes, size, pos, reading);

			if (t.kind == TokenKind::end)
				break;
			pos = t.end;
			if (t.kind == TokenKind::blank || t.kind == TokenKind::comment)
				continue;
			if (k >= tokens->count || tokens->start[k] != t.start || tokens->end[k] != t.end ||
				tokens->kind[k] != t.kind)
				fail("reading's tokens: not the lexer's", t.start, size);
			k++;
		}
		if (k != tokens->count)
			fail("reading's tokens: more than the lexer's", k, size);
		release(&blocks);
	}

	/* json's escaped quotes: only their backslashes become blanks. */
	char	   *unquoted = static_cast<char *>(malloc(size == 0 ? 1 : size));
	bool		changed = false;

	if (unquoted == nullptr)
		abort();
	memcpy(unquoted, bytes, size);
	hushlet::blank_escaped_quotes(unquoted, size);
	for (size_t i = 0; i < size; i++)
	{
		if (unquoted[i] == bytes[i])
			continue;
		if (bytes[i] != '\\' || i + 1 >= size || bytes[i + 1] != '"' || unquoted[i] != ' ')
			fail("escaped quotes: a byte other than the backslash of \\\" was changed", i, size);
		changed = true;
	}
	if (changed != hushlet::has_escaped_quote(bytes, size))
		fail("escaped quotes: has_escaped_quote disagrees with the blanking", 0, size);
	free(unquoted);
	free(bytes);
}

/*
 * The function step done the plain way: every occurrence of every name
 * scanned from scratch up to its list (or the end of the text).  The step
 * itself skips scans whose outcome an earlier one already settled; the
 * result must be the same, byte for byte.
 */
void
reference_function_runs(char *text, size_t len, const char *lowered)
{
	/* Each name of the table in turn; then the site's, all in one pass. */
	for (size_t at = 0; at <= hushlet::masked_function_names.size(); at++)
	{
		bool		of_site = at == hushlet::masked_function_names.size();

		for (size_t pos = 0; pos < len; pos++)
		{
			const hushlet::MaskedName *found = nullptr;

			for (size_t k = 0; k < (of_site ? site.count : 1); k++)
			{
				const hushlet::MaskedName &name = of_site ? site.names[k] : hushlet::masked_function_names[at];

				if (strncmp(lowered + pos, name.name.data(), name.name.size()) == 0)
					found = &name;
			}
			if (found == nullptr)
				continue;

			const hushlet::MaskedName &name = *found;
			size_t		n = name.name.size();
			size_t		start = pos + n;
			bool		quoted = false;
			size_t		opens = 0;
			size_t		closes = 0;
			size_t		first_open = 0;
			bool		closed_first = false;
			bool		done = false;

			if (pos > 0 && lowered[pos - 1] == '\'')
				continue;
			if (name.match == hushlet::NameMatch::identifier &&
				((pos > 0 && ident_byte(lowered[pos - 1])) || (start < len && ident_byte(lowered[start]))))
				continue;
			for (size_t i = start; i < len && !done; i++)
			{
				if (text[i] == '\'')
					quoted = !quoted;
				else if (!quoted && text[i] == '(' && ++opens == 1)
					first_open = i;
				else if (!quoted && text[i] == ')' && ++closes == 1 && opens == 0)
					closed_first = true;
				if (opens != 0 && opens == closes)
				{
					if (text[i] == ')')
						memset(text + first_open + 1, hushlet::mask_byte, i - first_open - 1);
					done = true;
				}
			}
			if (!done && opens != 0 && !closed_first)
				memset(text + first_open + 1, hushlet::mask_byte, len - first_open - 1);
		}
	}
}

void
compare_function_step(const char *input, size_t len)
{
	char	   *text = exact_copy(input, len);
	char	   *expected = exact_copy(input, len);
	char	   *lowered = static_cast<char *>(malloc(len + 1));

	if (lowered == nullptr)
		abort();
	hushlet::lower_ascii_copy(text, len, lowered);
	hushlet::mask_function_runs(text, len, lowered, site);
	reference_function_runs(expected, len, lowered);
	for (size_t i = 0; i < len; i++)
	{
		if (text[i] != expected[i])
			fail("function step differs from scanning every occurrence", i, len);
	}
	free(lowered);
	free(expected);
	free(text);
}

/*
 * The EXECUTE step and the search for a site's calls as they were before
 * their scans were made linear: every keyword searched for its name and
 * list from scratch, across every comment after it, and every call's ')'
 * looked for from its '('.  The step now jumps over what an earlier
 * keyword's search read; it must find the same calls, and mask the same
 * bytes, unless its budget ran out, when it masks everything after the
 * first keyword.
 */
struct ReferenceCall
{
	size_t		name;
	size_t		name_len;
	bool		quoted;
	size_t		list;
	bool		in_string;		/* the keyword opens a string constant */
};

bool
reference_counts(const char *text, size_t len, size_t pos, const hushlet::MaskedName &name)
{
	size_t		end = pos + name.name.size();

	if (pos >= 1 && text[pos - 1] == '\'')
		return false;
	if (name.match == hushlet::NameMatch::anywhere)
		return true;
	return (pos == 0 || !hushlet::is_identifier_byte(text[pos - 1])) &&
		(end >= len || !hushlet::is_identifier_byte(text[end]));
}

size_t
reference_find_word(const char *text, size_t len, size_t from, const hushlet::MaskedName &name)
{
	size_t		n = name.name.size();

	for (size_t pos = from; pos < len && len - pos >= n; pos++)
	{
		size_t		i = 0;

		while (i < n && tolower(static_cast<unsigned char>(text[pos + i])) == static_cast<unsigned char>(name.name[i]))
			i++;
		if (i == n && reference_counts(text, len, pos, name))
			return pos;
	}
	return len;
}

size_t
reference_skip(const char *text, size_t len, size_t pos)
{
	return hushlet::next_significant_token(text, len, pos, StringReading::standard).start;
}

/*
 * Whether a dollar quote's opening tag ($$, or $tag$ with a tag of at most
 * 63 bytes that starts with no digit) ends right before pos, with no name
 * running into its first '$'.
 */
bool
reference_after_dollar_tag(const char *text, size_t pos)
{
	if (pos < 2 || text[pos - 1] != '$')
		return false;

	size_t		open = pos - 2;

	while (open > 0 && text[open] != '$')
		open--;
	if (text[open] != '$' || pos - 2 - open > 63)
		return false;
	for (size_t k = open + 1; k < pos - 1; k++)
	{
		if (!hushlet::is_identifier_byte(text[k]) || text[k] == '$')
			return false;
	}
	if (open + 1 < pos - 1 && isdigit(static_cast<unsigned char>(text[open + 1])))
		return false;
	return open == 0 || !hushlet::is_identifier_byte(text[open - 1]);
}

/*
 * The next EXECUTE keyword at or after from: a whole word, or right after
 * a dollar quote's tag; right after one apostrophe it opens a string that
 * holds a statement (*in_string), after two it runs nothing.
 */
size_t
reference_find_execute(const char *text, size_t len, size_t from, bool *in_string)
{
	static const char keyword[] = "execute";
	const size_t n = sizeof(keyword) - 1;

	for (size_t pos = from; pos < len && len - pos >= n; pos++)
	{
		if (strncasecmp(text + pos, keyword, n) != 0)
			continue;
		if (pos + n < len && hushlet::is_identifier_byte(text[pos + n]))
			continue;
		if (pos > 0 && hushlet::is_identifier_byte(text[pos - 1]) && !reference_after_dollar_tag(text, pos))
			continue;
		if (pos > 1 && text[pos - 1] == '\'' && text[pos - 2] == '\'')
			continue;
		*in_string = pos > 0 && text[pos - 1] == '\'';
		return pos;
	}
	return len;
}

bool
reference_next_execute(const char *text, size_t len, size_t from, ReferenceCall *call)
{
	for (size_t pos = reference_find_execute(text, len, from, &call->in_string); pos < len;
		 pos = reference_find_execute(text, len, pos + 1, &call->in_string))
	{
		size_t		at = reference_skip(text, len, pos + 7);
		size_t		end;

		if (at >= len)
			return false;
		if (text[at] == '"')
		{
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
		else if (isalpha(static_cast<unsigned char>(text[at])) || text[at] == '_' ||
				 static_cast<unsigned char>(text[at]) >= 0x80)
		{
			end = at + 1;
			while (end < len && (hushlet::is_identifier_byte(text[end]) ||
								 static_cast<unsigned char>(text[end]) >= 0x80))
				end++;
			call->name = at;
			call->name_len = end - at;
			call->quoted = false;
		}
		else
			continue;

		end = reference_skip(text, len, end);
		if (end < len && text[end] == '(')
		{
			call->list = end;
			return true;
		}
	}
	return false;
}

/* The list at text[open] masked as the function step masks one; bytes read. */
size_t
reference_mask_list(char *text, size_t open, size_t len)
{
	bool		quoted = false;
	size_t		depth = 0;

	for (size_t i = open; i < len; i++)
	{
		if (text[i] == '\'')
			quoted = !quoted;
		else if (!quoted && text[i] == '(')
			depth++;
		else if (!quoted && text[i] == ')' && --depth == 0)
		{
			memset(text + open + 1, hushlet::mask_byte, i - open - 1);
			return i + 1 - open;
		}
	}
	memset(text + open + 1, hushlet::mask_byte, len - open - 1);
	return len - open;
}

/*
 * The list at text[open] of an EXECUTE inside a string constant, masked: the
 * statement's apostrophes are doubled there (or escaped by a backslash),
 * and a lone one ends the constant and the list with it.  Bytes read.
 */
size_t
reference_mask_list_in_string(char *text, size_t open, size_t len)
{
	bool		quoted = false;
	size_t		depth = 0;
	size_t		i = open;

	for (; i < len; i++)
	{
		char		next = i + 1 < len ? text[i + 1] : '\0';
		bool		escaped_pair = text[i] == '\\' && (next == '\'' || next == '\\');

		if (escaped_pair || (text[i] == '\'' && next == '\''))
		{
			quoted = next == '\'' ? !quoted : quoted;
			i++;
		}
		else if (text[i] == '\'')
			break;
		else if (!quoted && text[i] == '(')
			depth++;
		else if (!quoted && text[i] == ')' && --depth == 0)
			break;
	}
	i = i < len ? i : len;
	if (i > open + 1)
		memset(text + open + 1, hushlet::mask_byte, i - open - 1);
	return i - open;
}

bool
reference_executes_masked_statement(const char *text, size_t len)
{
	ReferenceCall call;

	for (size_t from = 0; reference_next_execute(text, len, from, &call); from = call.list)
	{
		if (odd_name(text + call.name, call.name_len, call.quoted, nullptr))
			return true;
	}
	return false;
}

void
reference_mask_execute_runs(char *text, size_t len)
{
	size_t		budget = 8 * len + (1 << 16);
	size_t		scanned = 0;
	size_t		first_end = len;
	ReferenceCall call;

	for (size_t from = 0; reference_next_execute(text, len, from, &call); from = call.list)
	{
		if (first_end == len)
			first_end = call.name + call.name_len;
		if (!odd_name(text + call.name, call.name_len, call.quoted, nullptr))
			continue;
		scanned += call.in_string ? reference_mask_list_in_string(text, call.list, len) :
			reference_mask_list(text, call.list, len);
		if (scanned > budget)
		{
			memset(text + first_end, hushlet::mask_byte, len - first_end);
			return;
		}
	}
}

bool
reference_calls_listed_name(const char *text, size_t len, hushlet::NameList names)
{
	for (size_t i = 0; i < names.count; i++)
	{
		const hushlet::MaskedName &name = names.names[i];

		for (size_t pos = reference_find_word(text, len, 0, name); pos < len;
			 pos = reference_find_word(text, len, pos + 1, name))
		{
			size_t		at = pos + name.name.size();

			while (at < len && strchr(" \t\n\r\f\v", text[at]) != nullptr && text[at] != '\0')
				at++;
			if (at < len && text[at] == '(' && memchr(text + at, ')', len - at) != nullptr)
				return true;
		}
	}
	return false;
}

/*
 * Whether text is the original with every byte after the end of the first
 * EXECUTE keyword masked: what the step does once its budget is spent.
 */
bool
masked_after_first_execute(const char *original, const char *text, size_t len)
{
	bool		in_string;
	size_t		first = reference_find_execute(original, len, 0, &in_string);
	size_t		from = first < len ? first + 7 : len;

	if (memcmp(original, text, from) != 0)
		return false;
	for (size_t i = from; i < len; i++)
	{
		if (text[i] != hushlet::mask_byte)
			return false;
	}
	return from < len;
}

void
compare_execute_step(const char *input, size_t len)
{
	char	   *text = exact_copy(input, len);
	char	   *expected = exact_copy(input, len);
	bool		found = hushlet::executes_masked_statement(input, len, odd_name, nullptr);
	bool		expected_found = reference_executes_masked_statement(input, len);

	hushlet::mask_execute_runs(text, len, odd_name, nullptr);
	reference_mask_execute_runs(expected, len);

	bool		same = memcmp(text, expected, len) == 0;
	bool		cut_short = !same && masked_after_first_execute(input, text, len);

	for (size_t i = 0; i < len; i++)
	{
		if (expected[i] != input[i] && text[i] != hushlet::mask_byte)
			fail("execute step: a byte that the plain search masks is left", i, len);
	}
	if (!same && !cut_short)
		fail("execute step differs from the plain search", 0, len);
	if (expected_found && !found)
		fail("execute search: misses a statement that the plain search finds", 0, len);
	if (found && !expected_found && !masked_after_first_execute(input, text, len))
		fail("execute search: finds a statement that the plain search does not", 0, len);

	free(expected);
	free(text);
}

/*
 * A site's calls as the function step used to find them: from each
 * occurrence of a name, a '(' after blanks, then any ')' after it, in the
 * text and in the text cut before its last ')'.  Classification finds
 * each of them.
 */
void
compare_site_calls(const char *input, size_t len)
{
	const char *last = nullptr;

	for (const char *p = static_cast<const char *>(memchr(input, ')', len)); p != nullptr;
		 p = static_cast<const char *>(memchr(p + 1, ')', len - (p + 1 - input))))
		last = p;
	for (size_t n : {len, last ? static_cast<size_t>(last - input) : len})
	{
		Blocks		blocks = {nullptr};
		char	   *text = exact_copy(input, n);
		hushlet::TextReading reading;
		hushlet::MaskRules rules;

		hushlet::read_text(text, n, {take_block, &blocks}, true, &reading);
		if (!hushlet::classify_text(&reading, site, &rules))
			abort();
		if (reference_calls_listed_name(text, n, site) && !rules.function_args)
			fail("site calls: a call that classification misses", 0, n);
		free(text);
		release(&blocks);
	}
}

/* The word as the prefilter sees it: ASCII letters in either case. */
bool
holds_word(const char *text, size_t len, const char *word)
{
	size_t		n = strlen(word);

	for (size_t pos = 0; pos + n <= len; pos++)
	{
		size_t		i = 0;

		while (i < n && (text[pos + i] == word[i] ||
						 (word[i] >= 'a' && word[i] <= 'z' && text[pos + i] == word[i] - ('a' - 'A'))))
			i++;
		if (i == n)
			return true;
	}
	return false;
}

/* The features as a plain loop over the bytes finds them. */
uint32_t
plain_features(const uint8_t *data, size_t size)
{
	namespace tf = hushlet::text_feature;
	uint32_t	found = 0;

	for (size_t i = 0; i < size; i++)
	{
		uint8_t		c = data[i];

		found |= c == '\'' ? tf::apostrophe : 0;
		found |= c == '\\' ? tf::backslash : 0;
		found |= c == '"' ? tf::double_quote : 0;
		found |= c == '$' ? tf::dollar : 0;
		found |= c == '(' ? tf::open_paren : 0;
		found |= c >= 0x1c && c <= 0x1f ? tf::separator : 0;
		found |= c >= 0x80 ? tf::non_ascii : 0;
		if (i + 1 < size && ((c == '/' && data[i + 1] == '*') || (c == '-' && data[i + 1] == '-')))
			found |= tf::comment;
	}
	return found;
}

/*
 * The word scan and the feature scan, each of their paths, over the whole
 * input as an exact-size block with no NUL after it (NULs inside are
 * ordinary bytes): each gives what looking for each word plainly gives,
 * and what a plain loop over the bytes finds.
 */
void
compare_word_scans(const uint8_t *data, size_t size)
{
	struct Path
	{
		hushlet::WordScan (*words)(const char *, size_t);
		uint32_t	(*features)(const char *, size_t);
		const char *words_differ;
		const char *features_differ;
	};
	static const Path paths[] = {
		{hushlet::scan_words, hushlet::scan_features,
		 "word scan: the module's path differs from looking for each word",
		 "feature scan: the module's path differs from a plain loop"},
		{hushlet::scan_words_avx2, hushlet::scan_features_avx2,
		 "word scan: the 32-byte path differs from looking for each word",
		 "feature scan: the 32-byte path differs from a plain loop"},
		{hushlet::scan_words_sse2, hushlet::scan_features_sse2,
		 "word scan: the 16-byte path differs from looking for each word",
		 "feature scan: the 16-byte path differs from a plain loop"},
		{hushlet::scan_words_bytewise, hushlet::scan_features_bytewise,
		 "word scan: the byte path differs from looking for each word",
		 "feature scan: the byte path differs from a plain loop"},
	};
	char	   *bytes = static_cast<char *>(malloc(size == 0 ? 1 : size));

	if (bytes == nullptr)
		abort();
	memcpy(bytes, data, size);

	uint32_t	want = 0;
	bool		non_ascii = false;

	/* Each kind's word; its partner where the word occurs. */
	for (const hushlet::MaskPattern &k : hushlet::mask_pattern_table)
	{
		if (holds_word(bytes, size, k.word.data()))
			want |= hushlet::word_bit(k.word);
	}
	for (const hushlet::MaskPattern &k : hushlet::mask_pattern_table)
	{
		if (!k.partner.empty() && (want & hushlet::word_bit(k.word)) != 0 &&
			holds_word(bytes, size, k.partner.data()))
			want |= hushlet::word_bit(k.partner);
	}
	for (size_t i = 0; i < size; i++)
		non_ascii |= data[i] >= 0x80;

	uint32_t	want_features = plain_features(data, size);

	for (const Path &path : paths)
	{
		hushlet::WordScan found = path.words(bytes, size);

		if (found.words != want || found.non_ascii != non_ascii)
			fail(path.words_differ, 0, size);
		if (path.features(bytes, size) != want_features)
			fail(path.features_differ, 0, size);
	}
	free(bytes);
}

/*
 * Whether the number of a parameter ends at text[end] as the server writes
 * it in some language: "$" and digits after the start, a blank, a double
 * quote, a '>' or a non-ASCII byte, or digits alone after a blank.
 */
bool
reference_number_ends(const char *text, size_t end)
{
	size_t		first = end;

	while (first > 0 && isdigit(static_cast<unsigned char>(text[first - 1])))
		first--;
	if (first == end)
		return false;
	if (first >= 1 && text[first - 1] == '$')
	{
		char		before = first >= 2 ? text[first - 2] : ' ';

		return strchr(" \">", before) != nullptr || static_cast<unsigned char>(before) >= 0x80;
	}
	return first >= 1 && text[first - 1] == ' ';
}

/*
 * The parameter-value step done the other way round: reading forward, a
 * value opens at each apostrophe after " = " and a parameter's number,
 * directly or with words of a translation between (a blank, then up to 32
 * bytes of blanks and non-ASCII characters, one of them at least), and
 * runs to its closing apostrophe (doubled ones inside it) or to the end of
 * the text.
 */
void
reference_parameter_values(char *text, size_t len)
{
	size_t		i = 4;

	while (i < len)
	{
		bool		opens = false;

		if (text[i] == '\'' && memcmp(text + i - 3, " = ", 3) == 0)
		{
			size_t		at = i - 3;

			opens = reference_number_ends(text, at);
			/* Or words between: every split of the bytes before " = " within reach. */
			for (size_t w = at; !opens && w > 0 && at - w < 32; w--)
			{
				bool		word = false;
				bool		only = text[w - 1] == ' ';

				for (size_t k = w - 1; k < at && only; k++)
				{
					unsigned char c = static_cast<unsigned char>(text[k]);

					only = c == ' ' || c >= 0x80;
					word |= c >= 0x80;
				}
				opens = only && word && reference_number_ends(text, w - 1);
			}
		}
		if (!opens)
		{
			i++;
			continue;
		}

		size_t		open = i;
		size_t		k = open + 1;

		while (k < len && !(text[k] == '\'' && !(k + 1 < len && text[k + 1] == '\'')))
			k += (text[k] == '\'') ? 2 : 1;
		memset(text + open + 1, hushlet::mask_byte, k - (open + 1));
		i = k + 1;
	}
}

void
compare_parameter_step(const char *input, size_t len)
{
	char	   *text = exact_copy(input, len);
	char	   *expected = exact_copy(input, len);

	hushlet::mask_parameter_values(text, len);
	reference_parameter_values(expected, len);
	for (size_t i = 0; i < len; i++)
	{
		if (text[i] != expected[i])
			fail("parameter step differs from reading the text forward", i, len);
	}
	free(expected);
	free(text);
}

/*
 * The blanked copy: the text byte for byte but for escapes of white space,
 * each a backslash that no backslash escapes, then n, t, r, f, or u00 and
 * two hex digits, all of whose bytes became blanks.
 */
void
check_blanked_escapes(const char *input, size_t len)
{
	char	   *copy = static_cast<char *>(malloc(len + 1));
	bool		escaped = false;	/* text[i] follows an unescaped backslash */
	size_t		i = 0;

	if (copy == nullptr)
		abort();
	memset(copy, 0x5a, len + 1);
	hushlet::blank_escaped_spaces(input, len, copy);
	if (copy[len] != '\0')
		fail("blanked copy: no NUL at the end", len, len);
	while (i < len)
	{
		if (copy[i] == input[i])
		{
			escaped = !escaped && input[i] == '\\';
			i++;
			continue;
		}
		if (input[i] != '\\' || escaped || copy[i] != ' ' || i + 1 >= len)
			fail("blanked copy: a byte changed outside an escape", i, len);

		size_t		n = strchr("ntrf", input[i + 1]) != nullptr && input[i + 1] != '\0' ? 2 : 6;

		if (n == 6 && (len - i < 6 || input[i + 1] != 'u' || input[i + 2] != '0' || input[i + 3] != '0'))
			fail("blanked copy: not an escape of white space", i, len);
		for (size_t k = i; k < i + n; k++)
		{
			if (copy[k] != ' ')
				fail("blanked copy: an escape only partly blanked", k, len);
		}
		escaped = false;
		i += n;
	}
	free(copy);
}

/* Which bytes of the text lie in a masked run (see echo_scan.h). */
bool *
masked_run_bytes(const char *original, const char *masked, size_t len)
{
	bool	   *in_run = static_cast<bool *>(calloc(len + 1, sizeof(bool)));

	if (in_run == nullptr)
		abort();
	for (size_t i = 0; i < len;)
	{
		size_t		end = i;
		bool		overwritten = false;

		while (end < len && masked[end] == hushlet::mask_byte)
			overwritten |= original[end++] != hushlet::mask_byte;
		for (size_t k = i; k < end; k++)
			in_run[k] = overwritten;
		i = (end == i) ? i + 1 : end;
	}
	return in_run;
}

inline char
fold(char c)
{
	return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

/*
 * Where the next quote mark of some translation starts at or after i, or
 * len; its bytes in *mark.  A bare 0xab or 0xbb (LATIN1's « ») counts
 * after an ASCII byte or at the start only.
 */
size_t
reference_quote_mark(const char *text, size_t len, size_t i, size_t *mark)
{
	static const char *const marks[] = {"\"", "\xc2\xab", "\xc2\xbb", "\xe2\x80\x98", "\xe2\x80\x99",
		"\xe2\x80\x9c", "\xe2\x80\x9d", "\xe2\x80\x9e", "\xe2\x80\xb9", "\xe2\x80\xba",
		"\xe3\x80\x8c", "\xe3\x80\x8d", "\xe3\x80\x8e", "\xe3\x80\x8f"};

	for (; i < len; i++)
	{
		for (const char *m : marks)
		{
			size_t		n = strlen(m);

			if (len - i >= n && memcmp(text + i, m, n) == 0)
			{
				if (mark != nullptr)
					*mark = n;
				return i;
			}
		}

		unsigned char c = static_cast<unsigned char>(text[i]);

		if ((c == 0xab || c == 0xbb) && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80))
		{
			if (mark != nullptr)
				*mark = 1;
			return i;
		}
	}
	return len;
}

/* The bytes of a blank (ASCII, no-break, narrow no-break) at the start or the end of s[0, n), or 0. */
size_t
reference_blank(const char *s, size_t n, bool at_start)
{
	for (const char *b : {" ", "\xc2\xa0", "\xe2\x80\xaf"})
	{
		size_t		k = strlen(b);

		if (n >= k && memcmp(at_start ? s : s + n - k, b, k) == 0)
			return k;
	}
	return 0;
}

/* What the server makes of s: '' read as ', and with escapes, backslash escapes as E'' reads them. */
std::string
reference_unescaped(std::string_view s, bool escapes)
{
	std::string out;

	for (size_t i = 0; i < s.size(); i++)
	{
		if (s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'')
		{
			out += '\'';
			i++;
			continue;
		}
		if (s[i] != '\\' || !escapes || i + 1 == s.size())
		{
			out += s[i];
			continue;
		}

		char		e = s[++i];
		const char *simple = strchr("bfnrt", e);

		if (e != '\0' && simple != nullptr)
			out += "\b\f\n\r\t"[simple - "bfnrt"];
		else if (e == 'x')
		{
			unsigned	value = 0;
			size_t		digits = 0;

			while (digits < 2 && i + 1 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])))
			{
				char		h = s[++i];

				value = value * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
				digits++;
			}
			out += digits != 0 ? static_cast<char>(value) : 'x';
		}
		else if (e >= '0' && e <= '7')
		{
			unsigned	value = static_cast<unsigned>(e - '0');

			for (size_t digits = 1; digits < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; digits++)
				value = value * 8 + static_cast<unsigned>(s[++i] - '0');
			out += static_cast<char>(value);
		}
		else
			out += e;
	}
	return out;
}

/* Whether needle[0, n) occurs, ASCII letter case folded, in hay. */
bool
occurs_folded(const char *needle, size_t n, std::string_view hay)
{
	for (size_t at = 0; at + n <= hay.size(); at++)
	{
		size_t		k = 0;

		while (k < n && fold(hay[at + k]) == fold(needle[k]))
			k++;
		if (k == n)
			return true;
	}
	return false;
}

/*
 * The secret-echo step over a message and a masked statement, read once
 * with the names inside lists taken as secrets (every run a secret whole)
 * and once without.  Only asterisks are written.  Taking every run whole:
 * every fragment between quote marks that occurs in a run, and every
 * occurrence of a run, is masked.  Either way, on short inputs, every
 * written byte lies in a stretch of at least four that occurs in some form
 * of a run (as written, '' read as ', backslash escapes read).
 */
void
check_echoes(const char *input, size_t len)
{
	const char *split = static_cast<const char *>(memchr(input, '\x01', len));
	size_t		message_len = split ? static_cast<size_t>(split - input) : len;
	const char *statement = split ? split + 1 : input;
	size_t		statement_len = split ? len - message_len - 1 : len;
	char	   *original = exact_copy(statement, statement_len);
	char	   *masked = exact_copy(statement, statement_len);
	unsigned char ascii_fold[256];

	for (int c = 0; c < 256; c++)
		ascii_fold[c] = static_cast<unsigned char>(fold(static_cast<char>(c)));
	mask_pass(masked, statement_len, Steps::both, StringReading::standard, true, nullptr);

	/* The runs, each in its three forms. */
	bool	   *in_run = masked_run_bytes(original, masked, statement_len);
	std::string runs[3];

	for (size_t i = 0; i < statement_len;)
	{
		size_t		end = i;

		while (end < statement_len && in_run[end])
			end++;
		if (end == i)
		{
			i++;
			continue;
		}

		std::string_view run(original + i, end - i);

		runs[0] += std::string(run) + '\x01';
		runs[1] += reference_unescaped(run, false) + '\x01';
		runs[2] += reference_unescaped(run, true) + '\x01';
		i = end;
	}

	hushlet::MaskedText source = {original, masked, statement_len};

	for (bool names : {true, false})
	{
		char	   *message = exact_copy(input, message_len);
		hushlet::EchoTarget target = {message, message_len};
		Blocks		blocks = {nullptr};

		if (!hushlet::mask_secret_echoes(&target, 1, &source, 1, {ascii_fold, false, names},
										 {take_block, &blocks}))
			fail("echoes: memory that is never refused was refused", 0, message_len);
		release(&blocks);
		if (message[message_len] != '\0')
			fail("echoes: the terminating NUL was written", message_len, message_len);
		for (size_t k = 0; k < message_len; k++)
		{
			if (message[k] != input[k] && message[k] != hushlet::mask_byte)
				fail("echoes: a byte other than an asterisk was written", k, message_len);
		}

		/* Whether input[from, from + n) occurs in some form of a run (separators never match). */
		auto in_some_run = [&](size_t from, size_t n) {
			if (memchr(input + from, '\x01', n) != nullptr)
				return false;
			for (const std::string &r : runs)
			{
				if (occurs_folded(input + from, n, r))
					return true;
			}
			return false;
		};

		if (names)
		{
			size_t		at = reference_quote_mark(input, message_len, 0, nullptr);

			while (at < message_len)
			{
				size_t		mark = 0;

				reference_quote_mark(input, message_len, at, &mark);

				size_t		from = at + mark;
				size_t		next = reference_quote_mark(input, message_len, from, nullptr);
				size_t		to = next;

				while (from < to && reference_blank(input + from, to - from, true) != 0)
					from += reference_blank(input + from, to - from, true);
				while (to > from && reference_blank(input + from, to - from, false) != 0)
					to -= reference_blank(input + from, to - from, false);
				if (to - from >= hushlet::echo_min_length &&
					occurs_folded(input + from, to - from, runs[0]) &&
					memchr(input + from, '\x01', to - from) == nullptr)
				{
					for (size_t k = from; k < to; k++)
					{
						if (message[k] != hushlet::mask_byte)
							fail("echoes: a quoted fragment of a masked run was left", k, message_len);
					}
				}
				at = next;
			}

			/* Every occurrence of a whole run of four bytes or more. */
			for (size_t i = 0; i < statement_len;)
			{
				size_t		end = i;

				while (end < statement_len && in_run[end])
					end++;
				for (size_t at2 = 0; end - i >= hushlet::echo_min_length && at2 + (end - i) <= message_len; at2++)
				{
					size_t		n = end - i;
					size_t		k = 0;

					while (k < n && fold(input[at2 + k]) == fold(original[i + k]))
						k++;
					for (size_t w = 0; k == n && w < n; w++)
					{
						if (message[at2 + w] != hushlet::mask_byte)
							fail("echoes: an occurrence of a masked run was left", at2 + w, message_len);
					}
				}
				i = end == i ? i + 1 : end;
			}
		}

		/* On short inputs, nothing written that no form of a run holds. */
		for (size_t k = 0; len <= 48 && k < message_len; k++)
		{
			if (message[k] == input[k])
				continue;

			bool		covered = false;

			for (size_t from = 0; !covered && from <= k; from++)
			{
				for (size_t to = k + 1; !covered && to <= message_len; to++)
					covered = to - from >= hushlet::echo_min_length && in_some_run(from, to - from);
			}
			if (!covered)
				fail("echoes: a byte that no masked run holds was written", k, message_len);
		}
		free(message);
	}

	free(in_run);
	free(masked);
	free(original);
}

/*
 * A password as libpq quotes it: apostrophes around, a backslash before
 * each apostrophe and backslash.  doubled: as a SQL string literal holds it.
 */
std::string
libpq_quoted(std::string_view password, bool doubled)
{
	std::string q = doubled ? "''" : "'";

	for (char c : password)
	{
		if (c == '\\' || c == '\'')
			q += '\\';
		q += c;
		if (c == '\'' && doubled)
			q += c;
	}
	q += doubled ? "''" : "'";
	return q;
}

/*
 * A password as libpq reads it unquoted: a backslash before each blank,
 * apostrophe and backslash.  doubled: as a SQL string literal holds it.
 */
std::string
libpq_escaped(std::string_view password, bool doubled)
{
	std::string e;

	for (char c : password)
	{
		if (strchr(" \t\n\r\f\v\\'", c) != nullptr)
			e += '\\';
		e += c;
		if (c == '\'' && doubled)
			e += c;
	}
	return e;
}

std::string
percent_encoded(std::string_view password)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string e;

	for (char c : password)
	{
		unsigned char b = static_cast<unsigned char>(c);

		if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))
			e += c;
		else
		{
			e += '%';
			e += hex[b >> 4];
			e += hex[b & 15];
		}
	}
	return e;
}

/*
 * The input, up to its first NUL, as a password in a well-formed connection
 * string: the postmaster's reload line and a SQL literal, quoted and
 * unquoted, and a URI.  Every byte of the password's written form is
 * masked, and nothing else.
 */
void
check_connection_string(const char *input, size_t len)
{
	std::string_view password(input, len);
	constexpr int forms = 5;
	std::string values[forms] = {libpq_quoted(password, false), libpq_quoted(password, true),
		percent_encoded(password), libpq_escaped(password, false), libpq_escaped(password, true)};
	const char *before[forms] = {
		"parameter \"primary_conninfo\" changed to \"host=h1 user=u1 password=",
		"CREATE SUBSCRIPTION s CONNECTION 'host=h1 user=u1 password=",
		"SELECT dblink_connect('postgresql://u1:",
		"parameter \"primary_conninfo\" changed to \"host=h1 user=u1 password=",
		"CREATE SUBSCRIPTION s CONNECTION 'host=h1 user=u1 password=",
	};
	const char *after[forms] = {" port=5\"", " port=5' PUBLICATION p", "@h1:5/db?port=5')",
		" port=5\"", " port=5' PUBLICATION p"};

	for (int form = 0; form < forms; form++)
	{
		/*
		 * An empty quoted password outside SQL, '', reads as the opening
		 * of a value inside SQL, which masks on: more, by design.  An
		 * empty unquoted one makes libpq read the next pair as the value.
		 */
		if (len == 0 && form != 1 && form != 2)
			continue;

		std::string whole = before[form] + values[form] + after[form];
		size_t		n = whole.size();
		size_t		from = strlen(before[form]);
		size_t		to = from + values[form].size();
		char	   *text = exact_copy(whole.data(), n);
		char	   *lowered = static_cast<char *>(malloc(n + 1));

		if (lowered == nullptr)
			abort();
		hushlet::lower_ascii_copy(text, n, lowered);
		hushlet::mask_connection_passwords(text, n, lowered);
		for (size_t i = 0; i < n; i++)
		{
			bool		masked = text[i] == hushlet::mask_byte && whole[i] != hushlet::mask_byte;

			if (i >= from && i < to && text[i] != hushlet::mask_byte)
				fail("connection string: a byte of the password stays", i, n);
			if ((i < from || i >= to) && masked)
				fail("connection string: a byte outside the password was masked", i, n);
		}
		free(lowered);
		free(text);
	}
}

/*
 * Whether a function of a call row of the table is called in the text
 * with its list still open at the end: the name where the function step
 * counts it, ASCII
 * blanks or none, an opening parenthesis and no closing one after it (a
 * statement cut short inside the list).
 */
bool
reference_open_call(const char *text, size_t len)
{
	if (memchr(text, '(', len) == nullptr)
		return false;
	for (const hushlet::MaskPattern &row : hushlet::mask_pattern_table)
	{
		/* The rows of a call alone: change_password counts after a SELECT only. */
		if (row.shape != hushlet::Shape::call)
			continue;

		hushlet::MaskedName name = {row.called.empty() ? row.word : row.called, row.match};

		for (size_t pos = reference_find_word(text, len, 0, name); pos < len;
			 pos = reference_find_word(text, len, pos + 1, name))
		{
			size_t		at = pos + name.name.size();

			while (at < len && strchr(" \t\n\r\f\v", text[at]) != nullptr)
				at++;
			if (at < len && text[at] == '(' && memchr(text + at, ')', len - at) == nullptr)
				return true;
		}
	}
	return false;
}

/* Whether the connection step reads SQL that the text quotes (reading.h: QuotedSql). */
bool
quotes_sql(const hushlet::TextReading &reading)
{
	return reading.plan != 0 || (reading.quoted[0].made && reading.quoted[0].spans.count != 0) ||
		(reading.quoted[1].made && reading.quoted[1].spans.count != 0);
}

/*
 * The module's path for one text: its one reading, judged, and the steps
 * of its verdict.  Every row that occurs in the text as it is gets its
 * rule; only asterisks are written; each step that the verdict asks for
 * masks nothing that the whole path leaves; a text that is no credential
 * text is left as it is.
 */
void
check_one_reading(const char *input, size_t len, StringReading server)
{
	Blocks		blocks = {nullptr};
	char	   *text = exact_copy(input, len);
	hushlet::TextReading reading;
	bool		text_is_credential = false;
	hushlet::StepContext context = {site, server, odd_name, nullptr, &text_is_credential, {columns, settings,
		len % 2 == 0}};

	hushlet::read_text(text, len, {take_block, &blocks}, true, &reading);

	hushlet::TextVerdict verdict = hushlet::judge_text(&reading, context);
	const hushlet::MaskRules &rules = verdict.rules;

	if (!verdict.classified)
		fail("one reading: a text that cannot be judged", 0, len);
	for (size_t row = 0; row < std::size(hushlet::mask_pattern_table); row++)
	{
		hushlet::MaskRule rule = hushlet::mask_pattern_table[row].rule;
		bool		found = (rule == hushlet::MASK_RULE_PASSWORD && rules.password) ||
			(rule == hushlet::MASK_RULE_FUNCTION_ARGS && rules.function_args) ||
			rule == hushlet::MASK_RULE_EXECUTE_ARGS ||	/* it counts only for some statements */
			(rule == hushlet::MASK_RULE_CONNECTION_STRING && rules.connection_string) ||
			(rule == hushlet::MASK_RULE_APPLICATION && rules.application);

		if (!found && hushlet::row_occurs(row, input, len))
			fail("one reading: a row that occurs in the text, its rule not found", row, len);
	}
	/* The function step alone masks such a list to the end (below). */
	if (!rules.function_args && reference_open_call(input, len))
		fail("one reading: a call whose list is open at the end, not found", 0, len);

	hushlet::apply_verdict(text, &reading, verdict, context);
	check_pass(input, text, len, 0);
	if (!hushlet::is_credential(verdict) && memcmp(text, input, len) != 0)
		fail("one reading: a text with nothing to mask was written", 0, len);

	/*
	 * Without judging's copy (no memory was given for it) masking scans
	 * the application's secrets again: the same bytes are masked.
	 */
	if (verdict.application_image != nullptr)
	{
		hushlet::TextVerdict rescanned = verdict;
		char	   *again = exact_copy(input, len);

		rescanned.application_image = nullptr;
		hushlet::apply_verdict(again, &reading, rescanned, context);
		if (memcmp(again, text, len) != 0)
			fail("one reading: judging's copy and a second scan mask differently", 0, len);
		free(again);
	}

	/*
	 * The bound values from the reading's list: every byte that the value
	 * step masks in the text as it came, whatever the other steps did
	 * first, and no other byte.
	 */
	char	   *with_values = exact_copy(input, len);
	char	   *values_alone = exact_copy(input, len);

	hushlet::apply_verdict(with_values, &reading, verdict, context, true);
	hushlet::mask_parameter_values(values_alone, len);
	for (size_t i = 0; i < len; i++)
	{
		bool		value_byte = values_alone[i] != input[i];

		if (value_byte && with_values[i] != hushlet::mask_byte)
			fail("one reading: a byte of a listed value is left", i, len);
		if (!value_byte && with_values[i] != text[i])
			fail("one reading: the listed values mask another byte", i, len);
	}
	free(with_values);
	free(values_alone);

	char	   *lowered = lowered_copy(input, len);

	/*
	 * The password step ends a run where SQL ends the value, so it may mask
	 * less than its byte scan alone; but every byte of a constant that
	 * follows the keyword, under the server's reading, stays masked.
	 */
	if (rules.password)
	{
		Token		prev = {TokenKind::end, 0, 0};

		for (size_t pos = 0;;)
		{
			Token		t = hushlet::next_significant_token(input, len, pos, server);

			if (t.kind == TokenKind::end)
				break;
			if ((t.kind == TokenKind::string || t.kind == TokenKind::dollar_string) &&
				prev.kind == TokenKind::word && prev.end - prev.start == 8 &&
				std::string_view(lowered + prev.start, 8) == "password")
			{
				for (size_t i = t.start; i < t.end; i++)
				{
					if (text[i] != hushlet::mask_byte)
						fail("one reading: a byte of a password constant is left", i, len);
				}
			}
			prev = t;
			pos = t.end;
		}
	}

	/*
	 * Read as a statement, every byte inside a string or dollar-quoted
	 * constant that SQL compares with or assigns to a word password (the
	 * word, "=", the constant) is masked.
	 */
	if (rules.connection_string && reading.plan == 0)
	{
		char	   *as_sql = exact_copy(input, len);
		Token		before[2] = {{TokenKind::end, 0, 0}, {TokenKind::end, 0, 0}};

		reading.sql_text = true;
		reading.sql_from = 0;
		hushlet::apply_verdict(as_sql, &reading, verdict, context);
		reading.sql_text = false;
		for (size_t pos = 0;;)
		{
			Token		t = hushlet::next_significant_token(input, len, pos, server);

			if (t.kind == TokenKind::end)
				break;
			if ((t.kind == TokenKind::string || t.kind == TokenKind::dollar_string) &&
				before[1].kind == TokenKind::other && input[before[1].start] == '=' &&
				before[0].kind == TokenKind::word && before[0].end - before[0].start == 8 &&
				std::string_view(lowered + before[0].start, 8) == "password")
			{
				size_t		from = t.start;
				size_t		to = t.end;

				if (t.kind == TokenKind::string)
				{
					from = static_cast<size_t>(static_cast<const char *>(memchr(input + from, '\'', to - from)) - input) + 1;
					to -= to > from && input[to - 1] == '\'' ? 1 : 0;
				}
				else
				{
					size_t		tag = static_cast<size_t>(static_cast<const char *>(memchr(input + from + 1, '$', to - from - 1)) - (input + from)) + 1;

					from += tag;
					to -= to - from >= tag && memcmp(input + to - tag, input + t.start, tag) == 0 ? tag : 0;
				}
				for (size_t i = from; i < to; i++)
				{
					if (as_sql[i] != hushlet::mask_byte)
						fail("as SQL: a byte of a constant compared with password is left", i, len);
				}
			}
			before[0] = before[1];
			before[1] = t;
			pos = t.end;
		}
		free(as_sql);
	}

	for (int step = 1; step < 8; step++)
	{
		char	   *alone = exact_copy(input, len);

		if (step == 1 && rules.function_args && !rules.password)
			hushlet::mask_function_runs(alone, len, lowered, site);
		else if (step == 2 && rules.connection_string && !rules.password && !rules.function_args &&
				 !rules.execute_args && !quotes_sql(reading))	/* SQL is read as SQL */
			hushlet::mask_connection_passwords(alone, len, lowered);
		else if (step == 3 && rules.column_values)
			(void) hushlet::mask_column_values(alone, len, lowered, columns);
		else if (step == 4 && rules.setting_values)
			(void) hushlet::mask_setting_values(alone, len, lowered, settings);
		else if (step == 5 && rules.shell_secrets)
			(void) hushlet::mask_shell_secrets(alone, len, input, lowered,
				(reading.words.words & (hushlet::word_bit("command") | hushlet::word_bit("program"))) != 0);
		else if (step == 6 && rules.function_args)
			hushlet::mask_keys_apart(alone, len, lowered);
		else if (step == 7 && rules.trigger_args)
			(void) hushlet::mask_trigger_arguments(alone, len, lowered);
		for (size_t i = 0; i < len; i++)
		{
			if (alone[i] != input[i] && text[i] != hushlet::mask_byte)
				fail("one reading: a byte that a step alone masks is left", i, len);
		}
		free(alone);
	}
	free(lowered);
	free(text);
	release(&blocks);
}

} /* anonymous namespace */

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *input = reinterpret_cast<const char *>(data);
	size_t		len = strnlen(input, size);	/* a log text ends at its NUL */

	for (StringReading reading : {StringReading::standard, StringReading::escape})
	{
		run(input, len, Steps::password, reading);
		run(input, len, Steps::functions, reading);
		run(input, len, Steps::both, reading);
	}
	run(input, len, Steps::parameters, StringReading::standard);
	run(input, len, Steps::execute, StringReading::standard);
	compare_execute_step(input, len);
	compare_site_calls(input, len);
	compare_parameter_step(input, len);
	check_one_reading(input, len, StringReading::standard);
	check_one_reading(input, len, StringReading::escape);
	check_blanked_escapes(input, len);
	run(input, len, Steps::connection, StringReading::standard);
	/* Up to 1 kB the scans cannot reach their budget (see mask_scan.cpp). */
	if (len <= 1024)
		compare_function_step(input, len);
	compare_word_scans(data, size);
	check_echoes(input, len);
	check_lexer(data, size);
	check_connection_string(input, len);
	return 0;
}
