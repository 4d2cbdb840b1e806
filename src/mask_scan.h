/*
 * mask_scan.h
 *		The masking steps: one text judged once, and the byte scans that
 *		its verdict asks for, on its one reading (reading.h): the password
 *		clause, the argument lists of the listed functions and of EXECUTE
 *		of a prepared statement, the runs as SQL reads the text, the bound
 *		parameter values.
 *
 * These call nothing of the server, so they can be unit-tested and fuzzed
 * on their own.  Every write is an asterisk inside [text, text + len); the
 * NUL at text[len] and the length never change.
 */
#ifndef HUSHLET_MASK_SCAN_H
#define HUSHLET_MASK_SCAN_H

#include <cstddef>
#include <cstdint>

#include "classify.h"
#include "credential_kinds.h"
#include "reading.h"
#include "application_scan.h"
#include "sql_lex.h"

namespace hushlet
{

/*
 * Masks the value of every password clause: after each occurrence of the
 * keyword "password" (searched in lowered) that does not stand right after
 * an apostrophe, from the byte after the keyword to the end of the value.
 */
void mask_password_runs(char *text, size_t len, const char *lowered);

/*
 * Masks the inside of the argument list after every occurrence of a name
 * of the function rows of the table of credential kinds (searched in
 * lowered) that does not stand right after an apostrophe, and, for a name
 * that counts only as a whole identifier, is one.  Should the scans of a
 * text read more than about eight times its length (thousands of
 * occurrences inside one long list), everything after the first occurrence
 * of a listed name is masked instead.  The names of site, if any, are
 * masked after the table's, as whole identifiers, each identifier looked
 * up once in the list's index.  words, the word scan's set for the text
 * (word_scan.h), spares the search for a name of the table that does not
 * occur.
 */
void mask_function_runs(char *text, size_t len, const char *lowered, NameList site = no_names,
						uint32_t words = UINT32_MAX);

/*
 * EXECUTE of a prepared statement: the keyword (a whole identifier, not
 * right after an apostrophe, in either letter case), the statement's name,
 * plain or double-quoted, then its argument list, with only white space
 * and comments between them.  check tells whether the list of the
 * statement of that name is masked; it is given the name's bytes as the text spells them (inside
 * the quotes, doubled quotes as they are, for a quoted one).
 *
 * executes_masked_statement tells whether check says so for any EXECUTE of
 * the text; mask_execute_runs masks the inside of the list of each of them
 * (as mask_function_runs does a function's).  The keyword is looked for
 * everywhere, inside comments and quoted names too.  Should the scans read
 * more than about eight times the text's length (thousands of keywords
 * inside one deeply nested comment), the search stops: everything after
 * the first EXECUTE keyword is masked instead, and
 * executes_masked_statement tells true.
 */
using PreparedCheck = bool (*)(const char *name, size_t len, bool quoted, void *arg);

bool executes_masked_statement(const char *text, size_t len, PreparedCheck check, void *arg);
void mask_execute_runs(char *text, size_t len, PreparedCheck check, void *arg);

/*
 * Whether the argument lists as SQL reads them (below) can mask a
 * byte that the function step, run alone, leaves.  Not when the text holds no backslash, dollar sign, double
 * quote or opening of a comment, every '...' constant in it is closed, and
 * the listed names (the table's and site's) occur neither inside one nor
 * right after an apostrophe: then every literal is a plain constant, which
 * the function step reads as SQL does from every place where it starts, so
 * the lexer need not run.  (The fuzzer holds this against the runs.)
 */
bool		sql_lists_may_grow(const char *lowered, size_t len, NameList site = no_names);

/*
 * Overwrites the bytes between the apostrophes of every bound parameter
 * value that the text lists (reading.h: ParameterValues), the doubled ones
 * and any "..." included.  The names, the equals signs and the apostrophes
 * stay.  A value whose closing apostrophe is missing is masked to the end
 * of the text.
 */
void mask_parameter_values(char *text, size_t len);

/*
 * The steps of one log text, on its one reading.  A text is judged once
 * (classify.h, and for an EXECUTE whether it runs a credential statement);
 * its verdict then says which steps run over it: the password step and
 * the function step, with the runs as SQL reads the text added, the lists
 * of EXECUTE, and the connection strings' passwords (conninfo_scan.h).
 * Every step reads the reading's copies of the text as it came and writes
 * asterisks into the text.  Memory comes from the reading's scratch
 * allocator, and a text for which it is refused is masked whole.
 */
/* What the steps are given besides the text. */
struct StepContext
{
	NameList	site;			/* hushlet.mask_functions */
	StringReading reading;		/* how the server reads '...' now */
	PreparedCheck prepared;		/* whether EXECUTE's statement counts */
	void	   *prepared_arg;

	/*
	 * If given, set before prepared is asked about a text's EXECUTEs:
	 * whether that text counts as a credential text for them (the answer
	 * for a name not prepared yet, as the text may be the one that
	 * prepares it).
	 */
	bool	   *text_is_credential;

	/*
	 * hushlet.mask_columns and hushlet.mask_settings; when they name what
	 * no word of the scan finds, every text is read with its copies for them.
	 */
	ApplicationLists application = {no_names, no_setting_patterns, false};
};

/* What judging one text found: its steps, or that it cannot be judged. */
struct TextVerdict
{
	bool		classified;
	MaskRules	rules;
	bool		credential;		/* is_credential's answer */
	size_t		plan;			/* where the plan of a credential text that is
								 * auto_explain's message starts (its
								 * constants are masked), or 0 */
	/*
	 * The text as it came with the asterisks of the column, setting and
	 * shell scans, which judging ran (find_application_secrets); null when
	 * no memory was given for it, and masking runs them again.
	 */
	const char *application_image;
};

/*
 * Judges the text of the reading: classifies it and, where an EXECUTE with
 * a list occurs, asks whether it runs a statement that counts.
 */
TextVerdict judge_text(TextReading *reading, const StepContext &context);

/*
 * The verdict of a text of which only the connection strings are masked
 * (a record of a client not authenticated yet): the connection-string step
 * alone, where a word of it occurs.
 */
TextVerdict connection_verdict(const TextReading &reading);

/*
 * Whether the verdict makes the text a credential text, whose bound values
 * are all masked too: it has something to mask, or cannot be judged.
 */
bool		is_credential(const TextVerdict &verdict);

/*
 * Masks the text of the reading (unchanged since it was read) as the
 * verdict says, and with values the bound values that it lists
 * (TextReading::values), however the steps before left the text.
 */
void		apply_verdict(char *text, TextReading *reading, const TextVerdict &verdict,
						  const StepContext &context, bool values = false);

/*
 * The runs as SQL reads the text, over its tokens under one reading of
 * '...' (reading.h), added to those of the password and function steps:
 * they only ever write more asterisks.  lowered is the lowered copy of the
 * text as it came, where the tokens' words are compared.
 *
 * mask_password_values_as_read: after each word "password" that stands
 * outside every literal, comment and quoted identifier, up to the end of
 * the value that follows it across blanks and comments (a string constant
 * of any form, a dollar-quoted string, or a parenthesised group); and
 * after a string constant that holds only the keyword and a comma (an
 * argument of format() that builds the clause), the next argument.
 *
 * mask_argument_lists_as_read: the inside of the argument list that
 * follows a listed name, the table's or one of site's (unquoted or quoted,
 * schema-qualified or not, with blanks and comments before the list), up
 * to the closing parenthesis that SQL finds.
 */
void		mask_password_values_as_read(char *text, size_t len, const char *lowered, const TokenList &tokens);
void		mask_argument_lists_as_read(char *text, size_t len, const char *lowered, const TokenList &tokens,
										const NameList &site);

/* For a text that cannot be looked at. */
void		mask_whole_text(char *text, size_t len);

} /* namespace hushlet */

#endif /* HUSHLET_MASK_SCAN_H */
