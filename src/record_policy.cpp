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

#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "parser/parser.h"
#include "tcop/tcopprot.h"
#include "utils/elog.h"
#include "utils/guc.h"
}

#include <array>
#include <cctype>
#include <initializer_list>

#include "audit_line.h"
#include "echo_scan.h"
#include "mask_scan.h"
#include "prepared_lookup.h"
#include "record_policy.h"
#include "scratch.h"
#include "site_functions.h"
#include "site_secrets.h"

/*
 * One text of the record, read and judged.  A text that the record lacks
 * has no reading: its reading is left unwritten (clearing the few hundred
 * bytes of one for each absent text cost a record more than judging its
 * message), and nothing reads it.  It is filled in place (judge), never
 * copied.
 */
struct JudgedText
{
	char	   *text;			/* null: no such text */
	hushlet::TextReading reading;	/* read_text's, for a text */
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
	bool		before_authentication;	/* connection strings only */
};

static void
start_record(RecordContext *record, bool before_authentication)
{
	record->before_authentication = before_authentication;
	record->lookup = {false, record_scratch(), site_function_names(), site_secret_columns()};
	record->steps = {record->lookup.site,
		standard_conforming_strings ? hushlet::StringReading::standard : hushlet::StringReading::escape,
		prepared_statement_is_credential, &record->lookup, &record->lookup.text_is_credential,
		{record->lookup.columns, site_secret_settings(), application_scans_always()}};
}

/* Reads and judges a text of the record, null when the record lacks it, into *judged. */
static void
judge(char *text, RecordContext *record, JudgedText *judged)
{
	judged->text = text;
	judged->verdict = {true, {}, false, 0, nullptr};
	if (text == nullptr)
		return;
	hushlet::read_text(text, strlen(text), record->lookup.scratch,
					   (record->lookup.site.count != 0 || record->steps.application.always) && !record->before_authentication, &judged->reading);
	judged->verdict = record->before_authentication ? hushlet::connection_verdict(judged->reading) :
		hushlet::judge_text(&judged->reading, record->steps);
}

/*
 * Where a judged text is SQL, for the connection-string step: all of a
 * statement or an internal query; a message from where the record's
 * statement stands at its end (a statement log line: "statement: ...",
 * "execute <name>: ...").  What a context quotes is found by its own shape
 * (reading.h: QuotedSql), whatever the language of the words around it.
 */
static void
note_sql(JudgedText *judged, size_t from)
{
	if (judged->text == nullptr)
		return;
	judged->reading.sql_text = true;
	judged->reading.sql_from = from;
}

static void
note_sql_in_message(JudgedText *judged, const char *statement)
{
	if (judged->text == nullptr || statement == nullptr)
		return;

	size_t		len = judged->reading.len;
	size_t		n = strlen(statement);

	if (n > 0 && n <= len && memcmp(judged->text + len - n, statement, n) == 0)
		note_sql(judged, len - n);
}

static bool
is_credential(const JudgedText &judged)
{
	return judged.text != nullptr && judged.verdict.credential;
}

static bool
lists_values(const JudgedText &judged)
{
	return judged.text != nullptr && judged.reading.values.count != 0;
}

/*
 * The texts of a record that masking changed, as they were and as masking
 * left them: their masked runs hold the secrets whose echoes are masked in
 * every text of the record.
 */
struct EchoSources
{
	std::array<hushlet::MaskedText, 7> texts;
	size_t		count;
	bool		unknown;		/* a masked text whose runs cannot be told */
};

/* How a text of the record is masked. */
enum class Use
{
	in_place,
	copy						/* left as it is; a masked copy is kept as a
								 * source */
};

/*
 * Masks a text of the record as its verdict says, and with values the
 * bound values that it lists.  With sources, a text that masking changed
 * is kept as a source of echoes: what the text was (its reading's copy)
 * beside what masking made of it.
 */
static void
mask_text(JudgedText *judged, Use use, bool values, RecordContext *record, EchoSources *sources)
{
	if (judged->text == nullptr)
		return;

	size_t		len = judged->reading.len;
	char	   *masked = judged->text;
	bool		masks = is_credential(*judged) || (values && lists_values(*judged));

	if (use == Use::copy && !masks)
		return;
	if (sources != nullptr && masks && !judged->reading.copies_made)
	{
		/* Its runs cannot be told: a text in place is masked whole. */
		sources->unknown = true;
		if (use == Use::copy)
			return;
	}
	else if (use == Use::copy)
	{
		hushlet::Scratch scratch = record->lookup.scratch;

		masked = static_cast<char *>(scratch.alloc(scratch.arg, len + 1));
		if (masked == nullptr)
		{
			sources->unknown = true;
			return;
		}
		memcpy(masked, judged->text, len + 1);
	}
	hushlet::apply_verdict(masked, &judged->reading, judged->verdict, record->steps, values);
	if (sources != nullptr && masks && judged->reading.copies_made)
		sources->texts[sources->count++] = {judged->reading.written, masked, len};
}

/*
 * What the server's folding of identifiers makes of each byte (as
 * downcase_identifier does): ASCII letters lowered, and in a single-byte
 * encoding the other capitals as the locale lowers them.
 */
static const unsigned char *
identifier_folding(void)
{
	static unsigned char fold[256];
	static int	made_for = -1;
	int			encoding = GetDatabaseEncoding();

	if (made_for != encoding)
	{
		bool		single_byte = pg_database_encoding_max_length() == 1;

		for (int c = 0; c < 256; c++)
		{
			if (c >= 'A' && c <= 'Z')
				fold[c] = static_cast<unsigned char>(c + ('a' - 'A'));
			else if (single_byte && c >= 0x80 && isupper(c))
				fold[c] = static_cast<unsigned char>(tolower(c));
			else
				fold[c] = static_cast<unsigned char>(c);
		}
		made_for = encoding;
	}
	return fold;
}

/*
 * Masks the echoes of the sources' secrets in every text of the record
 * (echo_scan.h).  A statement shown below LOG is the server's buffer,
 * never written here: one that repeats a secret is hidden.
 */
static void
mask_echoes(ErrorData *edata, char *statement, bool statement_in_place, bool statement_shown,
			const EchoSources &sources, hushlet::Scratch scratch)
{
	std::array<hushlet::EchoTarget, 7> targets;
	size_t		count = 0;
	char	   *statement_copy = nullptr;

	if (statement != nullptr && statement_shown && !statement_in_place && !edata->hide_stmt && !sources.unknown)
	{
		size_t		len = strlen(statement);

		statement_copy = static_cast<char *>(scratch.alloc(scratch.arg, len + 1));
		if (statement_copy == nullptr)
			edata->hide_stmt = true;
		else
			memcpy(statement_copy, statement, len + 1);
	}
	for (char *text : {edata->message, edata->detail, edata->detail_log, edata->hint, edata->context,
					   edata->internalquery, statement_in_place ? statement : statement_copy})
	{
		if (text != nullptr)
			targets[count++] = {text, strlen(text)};
	}

	hushlet::SecretReading how = {identifier_folding(), !standard_conforming_strings,
		edata->sqlerrcode == ERRCODE_SYNTAX_ERROR};

	if (sources.unknown ||
		!hushlet::mask_secret_echoes(targets.data(), count, sources.texts.data(), sources.count, how, scratch))
	{
		for (char *text : {edata->message, edata->detail, edata->detail_log, edata->hint})
		{
			if (text != nullptr)
				hushlet::mask_quoted_fragments(text, strlen(text));
		}
		if (statement_copy != nullptr)
			edata->hide_stmt = true;
		return;
	}
	if (statement_copy != nullptr && strcmp(statement_copy, statement) != 0)
		edata->hide_stmt = true;
}

/*
 * The statement field of pgaudit's AUDIT line, masked as a statement is
 * (audit_line.h).
 */
static bool
mask_audit_statement(char *text, size_t, void *arg)
{
	RecordContext *record = static_cast<RecordContext *>(arg);
	JudgedText	judged;

	judge(text, record, &judged);
	note_sql(&judged, 0);
	mask_text(&judged, Use::in_place, false, record, nullptr);
	return is_credential(judged);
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

	start_record(&record, false);

	/* pgaudit's AUDIT line is masked field by field, and only so. */
	bool		audit_line = hushlet::mask_audit_line(edata->message, edata->filename, record.lookup.scratch,
													  mask_audit_statement, &record);

	/* The message first: the statement is judged only when it counts. */
	JudgedText	message;

	judge(audit_line ? nullptr : edata->message, &record, &message);

	/* The server's "function f(type, ...) does not exist" lists types, not values. */
	if (message.text != nullptr && (edata->sqlerrcode == ERRCODE_UNDEFINED_FUNCTION ||
									edata->sqlerrcode == ERRCODE_AMBIGUOUS_FUNCTION))
	{
		message.verdict.rules.function_args = false;
		message.verdict.credential = hushlet::is_credential(message.verdict);
	}
	JudgedText	detail;
	JudgedText	detail_log;
	JudgedText	context;
	JudgedText	internalquery;
	JudgedText	hint;

	judge(edata->detail, &record, &detail);
	judge(edata->detail_log, &record, &detail_log);
	judge(edata->context, &record, &context);
	judge(edata->internalquery, &record, &internalquery);
	judge(edata->hint, &record, &hint);

	bool		record_has_values = lists_values(message) || lists_values(detail) ||
		lists_values(detail_log) || lists_values(context);
	JudgedText	judged_statement;

	judge((statement_shown || record_has_values) ? statement : nullptr, &record, &judged_statement);
	bool		bound_in_record = record_has_values && is_credential(judged_statement);

	note_sql(&judged_statement, 0);
	note_sql(&internalquery, 0);
	note_sql_in_message(&message, statement);
	bool		bound_in_message = bound_in_record || (lists_values(message) && is_credential(message));
	EchoSources sources;

	/* Its texts are written as they come: only the first count are read. */
	sources.count = 0;
	sources.unknown = false;

	if (statement_shown && is_credential(judged_statement))
	{
		mask_text(&judged_statement, statement_in_place ? Use::in_place : Use::copy, false,
				  &record, &sources);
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
	bool		context_values = bound_in_record && lists_values(context);

	/* A COPY into a listed column: the context quotes its rows, masked with it. */
	if (context.text != nullptr && judged_statement.text != nullptr && judged_statement.verdict.rules.copy_rows)
		context.verdict.rules.copy_rows = true;
	if (is_credential(context) || context_values || context.verdict.rules.copy_rows)
		mask_text(&context, Use::in_place, context_values, &record, &sources);
	if (is_credential(internalquery))
		mask_text(&internalquery, Use::in_place, false, &record, &sources);

	mask_text(&message, Use::in_place, bound_in_message, &record, &sources);
	mask_text(&detail, Use::in_place, bound_in_record, &record, &sources);
	mask_text(&detail_log, Use::in_place, bound_in_record, &record, &sources);
	mask_text(&hint, Use::in_place, false, &record, &sources);

	if (sources.count != 0 || sources.unknown)
		mask_echoes(edata, statement, statement_in_place, statement_shown && judged_statement.text != nullptr,
					sources, record.lookup.scratch);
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
	RecordContext record;

	start_record(&record, true);
	for (char *text : {edata->message, edata->detail, edata->detail_log, edata->hint,
					   edata->context, edata->internalquery})
	{
		JudgedText	judged;

		judge(text, &record, &judged);
		mask_text(&judged, Use::in_place, false, &record, nullptr);
	}
	reset_record_scratch();
}
