/*
 * mask_steps.h
 *		The masking steps of one log text, on its one reading.
 *
 * A text is judged once (classify.h, and for an EXECUTE whether it runs a
 * credential statement); its verdict then says which steps run over it:
 * the password step and the function step, with the runs as SQL reads the
 * text added (mask_scan.h), the lists of EXECUTE, and the connection
 * strings' passwords (conninfo_scan.h).  Every step reads the reading's
 * copies of the text as it came and writes asterisks into the text.
 *
 * Calls nothing of the server, so that the fuzzer drives it as the module
 * does; memory comes from the reading's scratch allocator, and a text for
 * which it is refused is masked whole.
 */
#ifndef HUSHLET_MASK_STEPS_H
#define HUSHLET_MASK_STEPS_H

#include <cstddef>

#include "classify.h"
#include "mask_scan.h"
#include "reading.h"

namespace hushlet
{

/* What the steps are given besides the text. */
struct StepContext
{
	NameList	site;			/* hushlet.mask_functions */
	StringReading reading;		/* how the server reads '...' now */
	PreparedCheck prepared;		/* whether EXECUTE's statement counts */
	void	   *prepared_arg;
};

/* What judging one text found: its steps, or that it cannot be judged. */
struct TextVerdict
{
	bool		classified;
	MaskRules	rules;
};

/*
 * Judges the text of the reading: classifies it and, where an EXECUTE with
 * a list occurs, asks whether it runs a statement that counts.
 * text_is_credential, if given, is set before that is asked (the answer for
 * a name not prepared).
 */
TextVerdict judge_text(TextReading *reading, const StepContext &context, bool *text_is_credential);

/*
 * Whether the verdict makes the text a credential text, whose bound values
 * are all masked too: it has something to mask, or cannot be judged.
 */
bool		is_credential(const TextVerdict &verdict);

/*
 * Masks the text of the reading (unchanged since it was read) as the
 * verdict says.
 */
void		apply_verdict(char *text, TextReading *reading, const TextVerdict &verdict,
						  const StepContext &context);

/*
 * The runs as SQL reads the text, over its tokens under one reading of
 * '...' (reading.h), added to those of the password and function steps:
 * they only ever write more asterisks.  lowered is the lowered copy of the
 * text as it came, where the tokens' words are compared.
 *
 * mask_password_values_as_read: after each word "password" that stands
 * outside every literal, comment and quoted identifier, up to the end of
 * the value that follows it across blanks and comments (a string constant
 * of any form, a dollar-quoted string, or a parenthesised group).
 *
 * mask_argument_lists_as_read: the inside of the argument list that
 * follows a listed name, the table's or one of site's (unquoted or quoted,
 * schema-qualified or not, with blanks and comments before the list), up
 * to the closing parenthesis that SQL finds.
 */
void		mask_password_values_as_read(char *text, size_t len, const char *lowered, const TokenList &tokens);
void		mask_argument_lists_as_read(char *text, size_t len, const char *lowered, const TokenList &tokens,
										const NameList &site);

/* The connection-string step alone, where a word of it occurs. */
void		mask_connection_text(char *text, TextReading *reading);

/* For a text that cannot be looked at. */
void		mask_whole_text(char *text, size_t len);

} /* namespace hushlet */

#endif /* HUSHLET_MASK_STEPS_H */
