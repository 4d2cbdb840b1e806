/*
 * mask_steps.cpp
 *		The masking steps of one log text, on its one reading (mask_steps.h).
 */
#include "mask_steps.h"

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "conninfo_scan.h"
#include "credential_kinds.h"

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

/*
 * A lowered copy of the text as it stands now, after steps that wrote into
 * it: a later step must see their asterisks.  Null when refused.
 */
const char *
lowered_now(char *text, TextReading *reading)
{
	char	   *lowered = static_cast<char *>(take(reading, reading->len + 1));

	if (lowered != nullptr)
		lower_ascii_copy(text, reading->len, lowered);
	return lowered;
}

inline void
mask_span(char *text, size_t from, size_t to)
{
	if (to > from)
		memset(text + from, mask_byte, to - from);
}

/*
 * The name that token i (a word, or a quoted identifier) stands for in the
 * lowered copy, which folds letter case: "PGP_SYM_ENCRYPT" reads as
 * pgp_sym_encrypt too, which can only mask more.  Empty for other tokens.
 */
std::string_view
token_name(const char *lowered, const TokenList &tokens, size_t i)
{
	size_t		from = tokens.start[i];
	size_t		to = tokens.end[i];

	if (tokens.kind[i] == TokenKind::quoted_identifier)
	{
		if (lowered[from] != '"' || to - from < 2 || lowered[to - 1] != '"')
			return {};
		from++;
		to--;
	}
	else if (tokens.kind[i] != TokenKind::word)
		return {};
	return std::string_view(lowered + from, to - from);
}

/*
 * The token that closes the group whose opening parenthesis is token
 * open, or the token count when the text ends first.
 */
size_t
closing_token(const TokenList &tokens, size_t open)
{
	size_t		depth = 1;

	for (size_t i = open + 1; i < tokens.count; i++)
	{
		if (tokens.kind[i] == TokenKind::open_paren)
			depth++;
		else if (tokens.kind[i] == TokenKind::close_paren && --depth == 0)
			return i;
	}
	return tokens.count;
}

} /* anonymous namespace */

void
mask_password_values_as_read(char *text, size_t len, const char *lowered, const TokenList &tokens)
{
	for (size_t i = 0; i < tokens.count; i++)
	{
		if (token_name(lowered, tokens, i) != password_keyword || i + 1 >= tokens.count)
			continue;

		size_t		value = i + 1;

		switch (tokens.kind[value])
		{
			case TokenKind::string:
			case TokenKind::dollar_string:
				mask_span(text, tokens.end[i], tokens.end[value]);
				i = value;
				break;
			case TokenKind::open_paren:
				{
					size_t		close = closing_token(tokens, value);

					mask_span(text, tokens.end[i], close < tokens.count ? tokens.start[close] + 1 : len);
					i = close;
				}
				break;
			default:
				break;
		}
	}
}

namespace
{

/*
 * Whether token i names a listed function: the whole name for a name that
 * counts only as a whole identifier, else any name that holds it, as the
 * function step takes it.
 */
bool
names_listed_function(const char *lowered, const TokenList &tokens, size_t i, const NameList &site)
{
	std::string_view id = token_name(lowered, tokens, i);

	if (id.empty())
		return false;
	for (const MaskedName &name : masked_function_names)
	{
		if (name.match == NameMatch::identifier ? id == name.name : id.find(name.name) != std::string_view::npos)
			return true;
	}
	return lists_name(site, id);
}

} /* anonymous namespace */

void
mask_argument_lists_as_read(char *text, size_t len, const char *lowered, const TokenList &tokens,
							const NameList &site)
{
	for (size_t i = 0; i + 1 < tokens.count; i++)
	{
		if (tokens.kind[i + 1] != TokenKind::open_paren || !names_listed_function(lowered, tokens, i, site))
			continue;

		size_t		close = closing_token(tokens, i + 1);

		mask_span(text, tokens.end[i + 1], close < tokens.count ? tokens.start[close] : len);
		/* Go on at the closing parenthesis: nothing inside the list counts again. */
		i = close - 1;
	}
}

namespace
{

/*
 * The readings of '...' that the runs of SQL are read under: the server's
 * own, and the other one too where a backslash makes them differ (a log
 * record may be written under another setting than the one its statement
 * was read under).
 */
template <typename Run>
bool
for_each_reading(TextReading *reading, StringReading server, Run run)
{
	StringReading other = server == StringReading::standard ? StringReading::escape : StringReading::standard;

	for (StringReading how : {server, other})
	{
		if (how == other && (reading->features & feature::backslash) == 0)
			continue;

		const TokenList *tokens = sql_tokens(reading, how);

		if (tokens == nullptr)
			return false;
		run(*tokens);
	}
	return true;
}

/*
 * The password step and then the function step mask what their byte scans
 * find; then the runs as SQL's lexical rules read the text are added.
 * Those read the text as it came, so that no asterisk of the first two
 * steps changes what they see, and they only add asterisks.  False when a
 * copy was refused.
 */
bool
mask_sql_credentials(char *text, TextReading *reading, const MaskRules &rules, const StepContext &context)
{
	size_t		len = reading->len;

	if (rules.password)
		mask_password_runs(text, len, reading->lowered);
	if (rules.function_args)
	{
		/* The password step's asterisks may hide a name: the function step sees them. */
		const char *lowered = rules.password ? lowered_now(text, reading) : reading->lowered;

		if (lowered == nullptr)
			return false;
		mask_function_runs(text, len, lowered, context.site);
	}
	if (rules.password &&
		!for_each_reading(reading, context.reading, [&](const TokenList &tokens) {
			mask_password_values_as_read(text, len, reading->lowered, tokens);
		}))
		return false;

	/*
	 * The argument lists as SQL reads them, where they can end elsewhere
	 * than the function step ends them; always after the password step,
	 * whose asterisks may hide a name from the function step (a keyword
	 * inside an identifier masks on into a call).
	 */
	if (rules.function_args &&
		(rules.password || sql_lists_may_grow(reading->lowered, len, context.site)) &&
		!for_each_reading(reading, context.reading, [&](const TokenList &tokens) {
			mask_argument_lists_as_read(text, len, reading->lowered, tokens, context.site);
		}))
		return false;
	return true;
}

} /* anonymous namespace */

void
mask_whole_text(char *text, size_t len)
{
	memset(text, mask_byte, len);
}

TextVerdict
judge_text(TextReading *reading, const StepContext &context, bool *text_is_credential)
{
	TextVerdict verdict = {false, {}};

	verdict.classified = classify_text(reading, context.site, &verdict.rules);

	/* An EXECUTE counts only when it runs a credential statement. */
	if (verdict.classified && verdict.rules.execute_args)
	{
		if (text_is_credential != nullptr)
			*text_is_credential = verdict.rules.password || verdict.rules.function_args;
		verdict.rules.execute_args =
			executes_masked_statement(reading->written, reading->len, context.prepared, context.prepared_arg);
	}
	return verdict;
}

/*
 * The bound values of a text that holds a connection string's word
 * (password, ://) are masked too: a value may be the password that its
 * connection string is built with ('host=h password=' || $1) or that a
 * column named password gets.  Every text that has anything to mask is a
 * credential text.
 */
bool
is_credential(const TextVerdict &verdict)
{
	return !verdict.classified || verdict.rules.password || verdict.rules.function_args ||
		verdict.rules.execute_args || verdict.rules.connection_string;
}

/*
 * The SQL steps, EXECUTE's lists, and the connection-string step last, over
 * the text as the steps before it left it.
 */
void
apply_verdict(char *text, TextReading *reading, const TextVerdict &verdict, const StepContext &context)
{
	const MaskRules &rules = verdict.rules;
	size_t		len = reading->len;
	bool		written = false;

	if (!verdict.classified || (is_credential(verdict) && !make_copies(reading)))
	{
		mask_whole_text(text, len);
		return;
	}
	if (rules.password || rules.function_args)
	{
		if (!mask_sql_credentials(text, reading, rules, context))
		{
			mask_whole_text(text, len);
			return;
		}
		written = true;
	}
	if (rules.execute_args)
	{
		mask_execute_runs(text, len, context.prepared, context.prepared_arg);
		written = true;
	}
	if (rules.connection_string)
	{
		const char *lowered = written ? lowered_now(text, reading) : reading->lowered;

		if (lowered == nullptr)
			mask_whole_text(text, len);
		else
			mask_connection_passwords(text, len, lowered);
	}
}

void
mask_connection_text(char *text, TextReading *reading)
{
	if ((reading->words.words & connection_string_words()) == 0)
		return;
	if (!make_copies(reading))
		mask_whole_text(text, reading->len);
	else
		mask_connection_passwords(text, reading->len, reading->lowered);
}

} /* namespace hushlet */
