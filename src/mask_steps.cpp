/*
 * mask_steps.cpp
 *		The masking steps of one log text, on its one reading (mask_steps.h).
 */
#include "mask_steps.h"

#include <cstring>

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
	if (rules.password)
		extend_password_values(text, len, reading->lowered, reading->written, context.reading);

	/*
	 * The argument lists as SQL reads them, where they can end elsewhere
	 * than the function step ends them; always after the password step,
	 * whose asterisks may hide a name from the function step (a keyword
	 * inside an identifier masks on into a call).
	 */
	if (rules.function_args &&
		(rules.password || sql_lists_may_grow(reading->lowered, len, context.site)))
		extend_argument_lists(text, len, reading->lowered, reading->written, context.reading, context.site);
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
