/*
 * record_policy.cpp
 *		Which texts of a log record are masked, and how (record_policy.h).
 *
 * Each text is read once (reading.h) and judged once; its reading and
 * verdict then serve every use: whether the record's bound values are
 * masked, the masking steps, and the masked runs that the echoes are
 * looked for in.  Everything the record needs is taken from its scratch
 * memory (scratch.h), reset once at the end.
 */
extern "C" {
#include "postgres.h"

#include "miscadmin.h"
#include "parser/parser.h"
#include "tcop/tcopprot.h"
#include "utils/elog.h"
#include "utils/guc.h"
}

#include <array>
#include <initializer_list>

#include "echo_scan.h"
#include "mask_scan.h"
#include "prepared_lookup.h"
#include "record_policy.h"
#include "scratch.h"
#include "site_functions.h"

/* One text of the record, read and judged. */
struct JudgedText
{
	char	   *text;			/* null: no such text */
	hushlet::TextReading reading;
	hushlet::TextVerdict verdict;
};

/*
 * What masking a record works with: the steps' context, and the lookup of
 * prepared statements that it hands them.
 */
struct RecordContext
{
	PreparedLookup lookup;
	hushlet::StepContext steps;
};

static void
start_record(RecordContext *record)
{
	record->lookup = {false, record_scratch(), site_function_names()};
	record->steps = {record->lookup.site,
		standard_conforming_strings ? hushlet::StringReading::standard : hushlet::StringReading::escape,
		prepared_statement_is_credential, &record->lookup};
}

static JudgedText
judge(char *text, RecordContext *record)
{
	JudgedText	judged = {text, {}, {true, {}, false}};

	if (text == nullptr)
		return judged;
	hushlet::read_text(text, strlen(text), record->lookup.scratch, record->lookup.site.count != 0,
					   &judged.reading);
	judged.verdict = hushlet::judge_text(&judged.reading, record->steps, &record->lookup.text_is_credential);
	return judged;
}

static bool
is_credential(const JudgedText &judged)
{
	return judged.text != nullptr && judged.verdict.credential;
}

/* Masks the text as its verdict says. */
static void
mask_judged(JudgedText *judged, RecordContext *record)
{
	if (judged->text == nullptr)
		return;
	record->lookup.text_is_credential = hushlet::executes_from_credential_text(judged->verdict.rules);
	hushlet::apply_verdict(judged->text, &judged->reading, judged->verdict, record->steps);
}

static bool
holds_parameter_value(const char *text)
{
	return text != nullptr && hushlet::has_parameter_value(text, strlen(text));
}

static void
mask_parameters(char *text)
{
	if (text != nullptr)
		hushlet::mask_parameter_values(text, strlen(text));
}

/*
 * The texts of a record that quote a command (its statement, its context
 * and its internal query) as they were and as masking left them, for the
 * secret echoes in its message, detail and hint.
 */
struct EchoSources
{
	std::array<hushlet::MaskedText, 3> texts;
	size_t		count;
	bool		unknown;		/* a masked text whose runs cannot be told */
};

/*
 * Masks a text of the record that a credential may be echoed from, in
 * place, keeping what it was (its reading's copy); with in_place false the
 * text stays as it is and a copy is masked instead.
 */
static void
mask_echo_source(JudgedText *judged, bool in_place, RecordContext *record, EchoSources *sources)
{
	size_t		len = judged->reading.len;

	/* A text that lists bound values may hold no word: its copies come now. */
	char	   *masked = !hushlet::make_copies(&judged->reading) ? nullptr :
		in_place ? judged->text : static_cast<char *>(hushlet::reading_alloc(&judged->reading, len + 1));

	if (masked == nullptr)
	{
		if (in_place)
			hushlet::mask_whole_text(judged->text, len);
		sources->unknown = true;
		return;
	}
	if (!in_place)
		memcpy(masked, judged->text, len + 1);

	record->lookup.text_is_credential = hushlet::executes_from_credential_text(judged->verdict.rules);
	hushlet::apply_verdict(masked, &judged->reading, judged->verdict, record->steps);
	sources->texts[sources->count++] = {judged->reading.written, masked, len};
}

static void
mask_echoes(char *text, const EchoSources &sources)
{
	if (text == nullptr)
		return;
	if (sources.unknown)
		hushlet::mask_quoted_fragments(text, strlen(text));
	else
		hushlet::mask_secret_echoes(text, strlen(text), sources.texts.data(), sources.count);
}

/*
 * Whether the server prints the statement beside a record below LOG that
 * does not hide it: as the server decides for log_min_error_statement
 * (where LOG ranks above WARNING).
 */
static bool
statement_shown_below_log(int elevel)
{
	return log_min_error_statement != LOG && elevel >= log_min_error_statement;
}

/*
 * The statement text is the server's own buffer, which it may still parse:
 * at DEBUG, INFO, NOTICE and WARNING (the parse of an extended-protocol
 * statement logs at DEBUG2, before the parser reads it) it is never
 * written; a record that would print a credential statement hides it
 * instead.  At LOG it is masked in place unless the record hides it, at
 * ERROR and above always: the statement has been parsed by then.
 *
 * With the extended protocol the statement holds $1, $2 ... and the values
 * travel apart; the server lists them in the record: "Parameters: $1 =
 * '...'" in the detail, "... with parameters: ..." in the context of an
 * error.  When the record's statement is a credential text, every listed
 * value is masked, since which one is the key cannot be told.
 * auto_explain writes the query text and its parameters into one message,
 * after the statement has ended: such a message is judged by the query
 * text it holds.
 */
void
mask_record_with_statement(ErrorData *edata, char *statement)
{
	bool		statement_shown;
	bool		statement_in_place;

	switch (edata->elevel)
	{
		case LOG:
		case LOG_SERVER_ONLY:
			statement_shown = statement_in_place = !edata->hide_stmt;
			break;
		case ERROR:
		case FATAL:
		case PANIC:
			/* The server prints the statement beside these regardless. */
			statement_shown = statement_in_place = true;
			break;
		default:
			statement_shown = !edata->hide_stmt && statement_shown_below_log(edata->elevel);
			statement_in_place = false;
			break;
	}

	/*
	 * Cancel or termination requests wait until the record is written: one
	 * serviced in here would lose the record.  The host services them right
	 * after it.
	 */
	HOLD_INTERRUPTS();

	RecordContext record;

	start_record(&record);

	JudgedText	message = judge(edata->message, &record);
	bool		message_has_values = message.text != nullptr &&
		hushlet::has_parameter_value(message.text, message.reading.len);
	bool		record_has_values = message_has_values ||
		holds_parameter_value(edata->detail) || holds_parameter_value(edata->detail_log) ||
		holds_parameter_value(edata->context);
	JudgedText	judged_statement =
		judge((statement_shown || record_has_values) ? statement : nullptr, &record);
	bool		bound_in_record = record_has_values && is_credential(judged_statement);
	bool		bound_in_message = bound_in_record || (message_has_values && is_credential(message));
	EchoSources sources = {};

	if (statement_shown && is_credential(judged_statement))
	{
		mask_echo_source(&judged_statement, statement_in_place, &record, &sources);
		if (!statement_in_place)
			edata->hide_stmt = true;
	}

	/*
	 * The context quotes the command that a function built and ran ("SQL
	 * statement \"ALTER ROLE ... PASSWORD '...'\""), the internal query the
	 * command of a function that failed at a position in it (the QUERY
	 * line): masked like the statement.  The bound values that the context
	 * lists count as masked runs too.
	 */
	for (char *text : {edata->context, edata->internalquery})
	{
		JudgedText	judged = judge(text, &record);
		bool		lists_values = bound_in_record && text == edata->context &&
			holds_parameter_value(text);

		if (is_credential(judged) || lists_values)
		{
			mask_echo_source(&judged, true, &record, &sources);
			if (lists_values)
				mask_parameters(text);
		}
	}

	mask_judged(&message, &record);
	for (char *text : {edata->detail, edata->detail_log, edata->hint})
	{
		JudgedText	judged = judge(text, &record);

		mask_judged(&judged, &record);
	}

	if (bound_in_message)
		mask_parameters(edata->message);
	if (bound_in_record)
	{
		mask_parameters(edata->detail);
		mask_parameters(edata->detail_log);
	}

	if (sources.count != 0 || sources.unknown)
	{
		mask_echoes(edata->message, sources);
		mask_echoes(edata->detail, sources);
		mask_echoes(edata->detail_log, sources);
		mask_echoes(edata->hint, sources);
	}
	reset_record_scratch();

	RESUME_INTERRUPTS();
}

void
mask_record(ErrorData *edata)
{
	/* The server declares it constant; it is its own writable buffer. */
	mask_record_with_statement(edata, const_cast<char *>(debug_query_string));
}

void
mask_connection_texts(ErrorData *edata)
{
	hushlet::Scratch scratch = record_scratch();

	for (char *text : {edata->message, edata->detail, edata->detail_log, edata->hint,
					   edata->context, edata->internalquery})
	{
		if (text == nullptr)
			continue;

		hushlet::TextReading reading;

		hushlet::read_text(text, strlen(text), scratch, false, &reading);
		hushlet::mask_connection_text(text, &reading);
	}
	reset_record_scratch();
}
