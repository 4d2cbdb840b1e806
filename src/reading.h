/*
 * reading.h
 *		One reading of a log text, made once and shared by classification
 *		and every masking step.
 *
 * A reading holds the text as it came (a copy: the steps write asterisks
 * into the text itself), its lowered copy, which words of the table of
 * credential kinds stand in it (word_scan.h) and which bytes that steer
 * the steps occur; and the text as SQL's words read it under each reading
 * of '...' (sql_lex.h: comments as blanks, quoted names unquoted), of the
 * text itself and of its json-unescaped form, with its tokens: one lexer
 * pass per reading, made with the rest where a comment or a quoted name
 * may hide a word, else on the first step that asks for the tokens.
 * Nothing of the whole text is lowered, lexed or searched again by a step
 * for what the reading holds.
 *
 * Memory comes from the caller's scratch allocator, which returns null
 * when it cannot give it; a reading that could not be made is said so, and
 * its text is then masked whole.  Calls nothing of the server, so that the
 * fuzzer drives it as the module does.
 */
#ifndef HUSHLET_READING_H
#define HUSHLET_READING_H

#include <cstddef>
#include <cstdint>

#include "sql_lex.h"
#include "word_scan.h"

namespace hushlet
{

/* Where a reading's copies come from: null when refused. */
struct Scratch
{
	void	   *(*alloc) (void *arg, size_t size);
	void	   *arg;
};

/* Bytes that steer the steps: the bits of TextReading::features (word_scan.h). */
namespace feature = text_feature;

/* The text as SQL's words read it under one reading of '...'. */
struct WordsAsRead
{
	bool		made;
	const char *text;			/* null when no memory was given */
	size_t		len;
};

/*
 * The tokens of the text under one reading of '...' (sql_lex.h), but for
 * blanks and comments, which no step looks at: token i is text[start[i],
 * end[i]) of kind kind[i].
 */
struct TokenList
{
	const uint32_t *start;
	const uint32_t *end;
	const TokenKind *kind;
	size_t		count;
};

/*
 * What one lexer pass over the text makes under one reading of '...': the
 * comments apart, each of kind comment (a block comment left open and a --
 * comment run to where the lexer ends them).
 */
struct SqlReading
{
	bool		made;
	bool		ok;				/* false: no memory was given */
	WordsAsRead words;
	TokenList	tokens;
	TokenList	comments;
};

/*
 * The SQL that the text quotes inside double quotes, under one reading of
 * '...': a context's statement ("..."), the query text and expressions of
 * a plan in auto_explain's json and yaml formats (json strings).  spans
 * are the quoted names (kind quoted_identifier) whose inside has the shape
 * of SQL: its first token, past blanks and comments, an opening
 * parenthesis or a word that starts a statement.  tokens and comments are
 * those of their insides, in the order of the text, each inside lexed by
 * itself from source: the text as it came or, in a plan that holds a
 * backslash, its copy with json's escapes of white space, of quotes and of
 * backslashes blanked (a backslash and its byte as one byte and a blank),
 * so that a json string reads as one quoted name and its inside as the
 * SQL it escapes.  Positions are the text's.
 */
struct QuotedSql
{
	bool		made;
	bool		ok;				/* false: no memory was given */
	const char *source;
	TokenList	spans;
	TokenList	tokens;
	TokenList	comments;
};

/*
 * The bound parameter values that the text lists, as the server writes
 * them into a log record's detail or context ("$1 = 'value', $2 = NULL,
 * ..."), and auto_explain into its plan, in every format ("Query
 * Parameters": "$1 = ...", <Query-Parameters>$1 = ...): each value quoted
 * with apostrophes, an apostrophe inside it doubled, a value cut short
 * ending in "..." before its closing apostrophe.  Value i lies between the
 * apostrophes at open[i] and close[i] (close[i] is the text's length for a
 * value left open), found in the text as it came, before any step wrote
 * into it.
 */
struct ParameterValues
{
	const size_t *open;
	const size_t *close;
	size_t		count;
};

/*
 * The words whose steps read the text's tokens: the keyword of the
 * password clause and the names of the table's function rows.  A text
 * that holds none of them gets its tokens only for a site's call.
 */
constexpr uint32_t token_words = [] {
	uint32_t	words = word_bit(password_keyword);

	for (const MaskedName &name : masked_function_names)
		words |= word_bit(name.name);
	return words;
}();

struct TextReading
{
	/*
	 * The text as it came: the text itself until the copies are made
	 * (make_copies), which must happen before a step writes into it.
	 */
	const char *written;
	const char *lowered;		/* written with ASCII letters folded, once made */
	size_t		len;
	WordScan	words;			/* which words of the table stand in it */
	bool		features_read;
	uint32_t	features;		/* which steering bytes occur: feature::, once read */
	ParameterValues values;		/* the bound values it lists */
	bool		equals_known;	/* holds_equals was read */
	bool		holds_equals;	/* an = stands in it */
	size_t		plan;			/* where auto_explain's plan starts (plan_start), or 0 */

	/*
	 * Set by the caller: the text is SQL from sql_from on (a statement, an
	 * internal query, the statement that a statement log line ends with).
	 */
	bool		sql_text;
	size_t		sql_from;

	/* The rest is made by read_text where the text needs it (see there). */
	Scratch		scratch;
	bool		refused;		/* the allocator refused a copy */
	bool		copies_made;
	/*
	 * The text holds what the steps that read its tokens look for (a word
	 * of token_words, a site's call); they are made by read_tokens once its
	 * verdict runs such a step.
	 */
	bool		tokens_wanted;
	/*
	 * By StringReading: [0] standard, [1] escape.  Without a backslash the
	 * two read alike, and only [0] is made.
	 */
	SqlReading	sql[2];
	bool		unescaped_made;
	const char *unescaped;		/* json's escaped quotes and white space read */
	WordsAsRead unescaped_as_read[2];
	QuotedSql	quoted[2];		/* by StringReading, as sql */
	const char *quoted_source;	/* a plan's copy for quoted (see there) */
};

/*
 * Reads text[0, len) (NUL-terminated): its words and the bound values it
 * lists, and, when a word stands in it, with_features (a site's function
 * names are to be looked for) or it lists values, its features and its
 * copies; its tokens under the readings of '...' that differ (sql), where
 * one of token_words stands in it, a URI or, with_features, a
 * parenthesis (a site's call); the SQL that it quotes (quoted_sql); and,
 * where a
 * comment or a double quote may hide a word, the text as its words read
 * (sql, unescaped_as_read).  refused is set when the scratch allocator
 * refused any of these.
 */
void		read_text(const char *text, size_t len, Scratch scratch, bool with_features,
					  TextReading *reading);

/*
 * The tokens that read_text left for later (tokens_wanted), under the
 * readings of '...' that differ: made once, for a text whose verdict runs
 * a step that reads them.
 */
void		read_tokens(TextReading *reading);

/* Memory from the reading's scratch allocator; null (and refused set) when refused. */
void	   *reading_alloc(TextReading *reading, size_t size);

/*
 * Makes the copy of the text as it came and its lowered copy, once, for a
 * text read without them; false when the scratch allocator refused them
 * (the text is then masked whole).
 */
bool		make_copies(TextReading *reading);

/*
 * The text as its words read under the reading of '...' (comments as blanks, quoted names unquoted),
 * and its tokens: both made by one lexer pass, once; null when no memory
 * was given for them (refused is then set).  A text of 4 GB or more has no
 * tokens: it is refused.
 */
const WordsAsRead *words_as_read(TextReading *reading, StringReading how);
const TokenList *sql_tokens(TextReading *reading, StringReading how);

/*
 * The SQL that the text quotes (QuotedSql), lexed once; made by read_text
 * where a double quote and a connection string's word stand in the text.
 * Null when no memory was given (refused is then set).
 */
const QuotedSql *quoted_sql(TextReading *reading, StringReading how);

/*
 * The json-unescaped text as its words read (json's escaped double quotes
 * and white space as what they stand for: the query text of a plan in
 * auto_explain's json and yaml formats), made once; null when the text
 * holds no escaped quote, or when no memory was given (refused is then set).
 */
const WordsAsRead *unescaped_words_as_read(TextReading *reading, StringReading how);

/*
 * The bound parameter values of text[0, len) (see ParameterValues):
 * has_parameter_value tells whether it lists at least one;
 * next_parameter_value finds the first whose opening apostrophe stands at
 * or after from, its closing one in *close (len when the text ends
 * first), and tells false when there is none.
 */
bool		has_parameter_value(const char *text, size_t len);
bool		next_parameter_value(const char *text, size_t len, size_t from, size_t *open, size_t *close);

/*
 * Where the plan of auto_explain's message ("duration: ... ms  plan:" and
 * a line end) starts in text[0, len), or 0: none.
 */
size_t		plan_start(const char *text, size_t len);

/*
 * Writes into lowered (room for len + 1 bytes) the text with ASCII letters
 * folded to lower case, byte for byte, and a terminating NUL.  Every other
 * byte is copied as it is, so positions in the copy are positions in the
 * text in every server encoding.
 */
void		lower_ascii_copy(const char *text, size_t len, char *lowered);

/*
 * White space as json escapes it: auto_explain's json and yaml formats
 * write the query text as a json string, with each line end as \n, each
 * tab as \t, and \r, \f and \u00XX for the other control characters.
 * Read as what they stand for, the escapes separate words as the
 * statement's own white space did.
 *
 * escaped_space_length is the length of the escape of a white-space
 * character (\n, \t, \r, \f, or \u00XX of one: the vertical tab and the
 * separators 0x1c to 0x1f) that starts with the backslash at text[pos], or
 * 0; blank_escaped_spaces writes into copy (room for len + 1 bytes) the
 * text with every such escape turned into as many blanks as it has bytes,
 * and a NUL.  A backslash escapes the byte after it: "\\n" is a backslash
 * and an n.
 */
size_t		escaped_space_length(const char *text, size_t pos, size_t len);
void		blank_escaped_spaces(const char *text, size_t len, char *copy);

/*
 * Double quotes as json escapes them: the query text of such a plan writes
 * a quoted name as \"name\".  has_escaped_quote tells whether the text
 * holds one; blank_escaped_quotes turns, in place, the backslash of each
 * into a blank, so that the name reads as quoted again.  A backslash that
 * is itself escaped (\\\\) escapes nothing.
 */
bool		has_escaped_quote(const char *text, size_t len);
void		blank_escaped_quotes(char *text, size_t len);

} /* namespace hushlet */

#endif /* HUSHLET_READING_H */
