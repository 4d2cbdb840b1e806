/*
 * hushlet.cpp
 *		Masks passwords and encryption keys in the server log.
 *
 * The emit-log hook hands the message and the statement text of each log
 * record to mask_credentials, which overwrites the password of CREATE/ALTER
 * USER/ROLE texts and the argument lists of pgp_sym_encrypt/_decrypt and
 * change_password calls with asterisks, in the server's own buffers, before
 * the record is written.  Masking starts in a process once a client has
 * authenticated there, and follows hushlet.enable_masking.
 *
 * The server reports errors by longjmp: nothing with a destructor may be
 * alive across a call into it, and no C++ exception is ever thrown.
 */
extern "C" {
#include "postgres.h"

#include "access/parallel.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_collation.h"
#include "catalog/pg_database.h"
#include "fmgr.h"
#include "libpq/auth.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "parser/analyze.h"
#include "regex/regex.h"
#include "tcop/tcopprot.h"
#include "utils/builtins.h"
#include "utils/elog.h"
#include "utils/guc.h"
#include "utils/pg_locale.h"
#include "utils/syscache.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
PGDLLEXPORT void _PG_fini(void);
}

#include <array>

#include "fault_handler.h"
#include "mask_scan.h"
#include "word_scan.h"

enum MaskRule : int32
{
	MASK_RULE_NONE = 0,
	MASK_RULE_PASSWORD = 1,
	MASK_RULE_FUNCTION_ARGS = 2,
};

struct MaskPattern
{
	const char *pattern;
	MaskRule	rule;
};

/* Tried in this order; all password rows stand ahead of all function rows. */
static constexpr std::array<MaskPattern, 9> mask_pattern_table = {{
	{"create[[:space:]]+user", MASK_RULE_PASSWORD},
	{"alter[[:space:]]+user", MASK_RULE_PASSWORD},
	{"create[[:space:]]+role", MASK_RULE_PASSWORD},
	{"alter[[:space:]]+role", MASK_RULE_PASSWORD},
	{"pgp_sym_encrypt[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS},
	{"pgp_sym_decrypt[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS},
	{"pgp_sym_encrypt_bytea[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS},
	{"pgp_sym_decrypt_bytea[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS},
	{"select.*change_password[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS},
}};

/*
 * The words that each row's expression needs, all of them: a row is tried
 * only on a text that holds them.  The _bytea rows need the shorter name.
 */
static constexpr std::array<uint32, mask_pattern_table.size()> mask_pattern_words = {{
	hushlet::WORD_CREATE | hushlet::WORD_USER,
	hushlet::WORD_ALTER | hushlet::WORD_USER,
	hushlet::WORD_CREATE | hushlet::WORD_ROLE,
	hushlet::WORD_ALTER | hushlet::WORD_ROLE,
	hushlet::WORD_PGP_SYM_ENCRYPT,
	hushlet::WORD_PGP_SYM_DECRYPT,
	hushlet::WORD_PGP_SYM_ENCRYPT,
	hushlet::WORD_PGP_SYM_DECRYPT,
	hushlet::WORD_SELECT | hushlet::WORD_CHANGE_PASSWORD,
}};

/* A set of rows of mask_pattern_table, bit i for row i + 1. */
using RowSet = uint32;
static constexpr RowSet all_rows = (1u << mask_pattern_table.size()) - 1;

/* Which masking steps a text needs: the first matching row of each rule. */
struct MaskRules
{
	bool		password;
	bool		function_args;
};

/* Saved hook values, chained to by our hooks and restored by _PG_fini. */
static emit_log_hook_type prev_emit_log_hook = nullptr;
static post_parse_analyze_hook_type prev_post_parse_analyze_hook = nullptr;
static ClientAuthentication_hook_type prev_client_auth_hook = nullptr;

/* Set once a client authenticated in this process; never cleared. */
static bool client_authenticated = false;

/* Settings. */
static bool enable_masking = false;
bool		enable_crash_log = false;	/* read by configure_crash_handling */

/* The collation for matching, and the database it was looked up for. */
static Oid	cached_collation_oid = InvalidOid;
static Oid	cached_database_oid = InvalidOid;

/*
 * Brings the collation cache up to date for the current database.  Outside
 * a transaction, or without a database, it falls back to the C collation
 * and tries again next time.
 */
static void
findCollation(void)
{
	HeapTuple	tuple;
	Datum		datum;
	bool		isnull;

	if (cached_collation_oid != InvalidOid && cached_database_oid == MyDatabaseId)
		return;

	if (!IsTransactionState() || MyDatabaseId == InvalidOid)
	{
		cached_collation_oid = C_COLLATION_OID;
		cached_database_oid = InvalidOid;
		return;
	}

	tuple = SearchSysCache1(DATABASEOID, ObjectIdGetDatum(MyDatabaseId));
	if (!HeapTupleIsValid(tuple))
		elog(ERROR, "cache lookup failed for database %u", MyDatabaseId);

	datum = SysCacheGetAttr(DATABASEOID, tuple, Anum_pg_database_datcollate, &isnull);
	if (!isnull)
	{
		Oid			collation = CollationGetCollid(text_to_cstring(DatumGetTextPP(datum)));

		cached_collation_oid = (collation != InvalidOid) ? collation : DEFAULT_COLLATION_OID;
		cached_database_oid = MyDatabaseId;
	}
	else
		elog(DEBUG2, "datcollate is null");

	ReleaseSysCache(tuple);

	if (cached_collation_oid == InvalidOid || lc_ctype_is_c(cached_collation_oid))
		return;
	(void) pg_newlocale_from_collation(cached_collation_oid);
}

/* True when the row's expression occurs anywhere in the wide copy. */
static bool
pattern_matches(const MaskPattern &row, pg_wchar *wide, int wide_len)
{
	/*
	 * The server keeps its own copy of the pattern with the compiled
	 * expression.  Ours is freed at once: log records are masked in the
	 * server's error context, which a session that never fails never resets.
	 */
	text	   *pattern = cstring_to_text(row.pattern);
	regex_t    *re = RE_compile_and_cache(pattern, REG_EXTENDED | REG_ICASE,
										  cached_collation_oid);

	pfree(pattern);
	if (re == nullptr)
		return false;

	/*
	 * Only a clean no-match lets the text pass this row.  An error result
	 * (no memory in the expression engine, an internal error) counts as a
	 * match: the masking steps change only what follows their own keyword
	 * or name, so this can only mask.  Pending interrupts are not among
	 * them: the engine services those itself, and the log hook holds them.
	 */
	return pg_regexec(re, wide, wide_len, 0, nullptr, 0, nullptr, 0) != REG_NOMATCH;
}

/*
 * Finds the first matching row of each rule among the rows of the set.  A
 * text may carry a password clause and an encryption call at once; it then
 * gets both steps.
 */
static MaskRules
classify_statement(pg_wchar *wide, int wide_len, RowSet rows)
{
	MaskRules	rules = {false, false};

	for (size_t i = 0; i < mask_pattern_table.size(); i++)
	{
		const MaskPattern &row = mask_pattern_table[i];
		bool	   *found = (row.rule == MASK_RULE_PASSWORD) ? &rules.password : &rules.function_args;

		if (!*found && (rows & (1u << i)) != 0 && pattern_matches(row, wide, wide_len))
			*found = true;
		if (rules.password && rules.function_args)
			break;
	}
	return rules;
}

/*
 * The copies that masking makes of a text.  A statement text may be as long
 * as the server's largest allocation, and its wide copy is four times
 * larger: they are huge allocations.  An allocation that is refused yields
 * null instead of an error, which would raise while the record is being
 * written, fail the statement and lose the record.
 */
static void *
alloc_copy(size_t size)
{
	return palloc_extended(size, MCXT_ALLOC_HUGE | MCXT_ALLOC_NO_OOM);
}

/* For a text that cannot be looked at for want of memory. */
static void
mask_whole_text(char *text, size_t len)
{
	memset(text, hushlet::mask_byte, len);
}

/*
 * The rows whose words all occur in the text: the only ones that can match.
 * The words are looked for byte by byte, which holds when every ASCII letter
 * of the text is a character of its own.  In UTF-8 a malformed sequence can
 * decode to an ASCII letter (an overlong form); a multi-byte text that is not
 * well formed is therefore given every row.
 */
static RowSet
rows_that_can_match(const char *text, size_t len)
{
	hushlet::WordScan scan = hushlet::scan_words(text, len);
	RowSet		rows = 0;

	if (scan.non_ascii && pg_database_encoding_max_length() > 1 &&
		!pg_verifymbstr(text, static_cast<int>(len), true))
		return all_rows;

	for (size_t i = 0; i < mask_pattern_words.size(); i++)
	{
		if ((scan.words & mask_pattern_words[i]) == mask_pattern_words[i])
			rows |= 1u << i;
	}
	return rows;
}

/*
 * Runs the rows of the set over a wide-character copy of text[0, len);
 * false when there is no memory for the copy.
 */
static bool
run_rows(const char *text, size_t len, RowSet rows, MaskRules *rules)
{
	pg_wchar   *wide = static_cast<pg_wchar *>(alloc_copy((len + 1) * sizeof(pg_wchar)));

	if (wide == nullptr)
		return false;

	int			wide_len = pg_mb2wchar_with_len(text, wide, static_cast<int>(len));

	*rules = classify_statement(wide, wide_len, rows);
	pfree(wide);
	return true;
}

/* The rows of the rules that are found already. */
static constexpr RowSet
rows_of_rules(MaskRules rules)
{
	RowSet		rows = 0;

	for (size_t i = 0; i < mask_pattern_table.size(); i++)
	{
		if (mask_pattern_table[i].rule == MASK_RULE_PASSWORD ? rules.password : rules.function_args)
			rows |= 1u << i;
	}
	return rows;
}

static_assert(rows_of_rules({true, false}) == 0x00f && rows_of_rules({false, true}) == 0x1f0);

/* A long text is tried first over a beginning of this many bytes. */
static constexpr size_t classify_window = 64 * 1024;

/*
 * Runs the rows of the set over the text, for a long text first over its
 * beginning.  The expressions are not anchored and look neither behind nor
 * ahead, so one that matches the characters of a beginning matches the
 * text; only the rows of a rule not found there run over the whole text.
 * A credential near the start of a long text is then found without a wide
 * copy of all of it.
 */
static bool
classify_rows(const char *text, size_t len, RowSet rows, MaskRules *rules)
{
	if (len <= classify_window)
		return run_rows(text, len, rows, rules);

	if (!run_rows(text, classify_window, rows, rules))
		return false;

	RowSet		rest = rows & ~rows_of_rules(*rules);
	MaskRules	more;

	if (rest == 0)
		return true;
	if (!run_rows(text, len, rest, &more))
		return false;
	rules->password |= more.password;
	rules->function_args |= more.function_args;
	return true;
}

static void
mask_password_clause(char *text, size_t len)
{
	char	   *lowered = static_cast<char *>(alloc_copy(len + 1));

	if (lowered == nullptr)
	{
		mask_whole_text(text, len);
		return;
	}
	hushlet::lower_ascii_copy(text, len, lowered);
	hushlet::mask_password_runs(text, len, lowered);
	pfree(lowered);
}

static void
mask_function_arguments(char *text, size_t len)
{
	char	   *lowered = static_cast<char *>(alloc_copy(len + 1));

	if (lowered == nullptr)
	{
		mask_whole_text(text, len);
		return;
	}
	hushlet::lower_ascii_copy(text, len, lowered);
	hushlet::mask_function_runs(text, len, lowered);
	pfree(lowered);
}

/*
 * Which masking steps a non-null text of len bytes needs.  Only the rows
 * whose words occur are run, and a text with none of them is not converted
 * to wide characters at all; the result is the same as that of all rows.
 * False when it cannot be classified: no memory for its wide copy, or a
 * length beyond what the expression engine takes (an int; the server's own
 * texts stay below 1 GB).
 */
static bool
classify_text(const char *text, size_t len, MaskRules *rules)
{
	findCollation();

	if (len >= static_cast<size_t>(INT_MAX))
		return false;

	RowSet		rows = rows_that_can_match(text, len);

	*rules = {false, false};
	if (rows != 0 && !classify_rows(text, len, rows, rules))
		return false;

#ifdef HUSHLET_CLASSIFY_CHECK
	/* The warning's own record comes back here: it is not checked again. */
	static bool reporting = false;
	MaskRules	all;

	if (!reporting && run_rows(text, len, all_rows, &all) &&
		(all.password != rules->password || all.function_args != rules->function_args))
	{
		reporting = true;
		elog(WARNING, "classification check: rows 0x%x gave %d/%d, all rows %d/%d, for \"%.200s\"",
			 rows, rules->password, rules->function_args, all.password, all.function_args, text);
		reporting = false;
	}
#endif

	return true;
}

/*
 * Masks the credentials in one log text, in place; its length never
 * changes.  A null text is ignored.
 */
static void
mask_credentials(char *text)
{
	if (text == nullptr)
		return;

	size_t		len = strlen(text);
	MaskRules	rules;

	if (!classify_text(text, len, &rules))
	{
		mask_whole_text(text, len);
		return;
	}

	if (rules.password)
		mask_password_clause(text, len);
	if (rules.function_args)
		mask_function_arguments(text, len);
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

static bool
is_credential_text(const char *text)
{
	MaskRules	rules;

	if (!classify_text(text, strlen(text), &rules))
		return true;
	return rules.password || rules.function_args;
}

/*
 * With the extended protocol the statement holds $1, $2 ... and the values
 * travel apart; the server lists them in the record: "Parameters: $1 =
 * '...'" in the detail, "... with parameters: ..." in the context of an
 * error.  When the record's statement is a credential text, every listed
 * value is masked, since which one is the key cannot be told.  auto_explain
 * writes the query text and its parameters into one message, after the
 * statement has ended: such a message is judged by the query text it holds.
 * Both are classified before anything of the record is masked.
 */
static void
classify_bound_values(const ErrorData *edata, const char *statement,
					  bool *in_record, bool *in_message)
{
	bool		message_has = holds_parameter_value(edata->message);

	*in_record = statement != nullptr &&
		(message_has || holds_parameter_value(edata->detail) ||
		 holds_parameter_value(edata->detail_log) || holds_parameter_value(edata->context)) &&
		is_credential_text(statement);
	*in_message = *in_record || (message_has && is_credential_text(edata->message));
}

/*
 * Masks the texts of a log record that may carry a credential: the message
 * of LOG records and of errors that end a statement or a session, the
 * statement text reported beside them, the context, and the bound parameter
 * values listed in records of a credential statement.
 */
static void
masking_emit_log_hook(ErrorData *edata)
{
	if (prev_emit_log_hook)
		prev_emit_log_hook(edata);

	/*
	 * A parallel worker runs part of its leader's statement, with the
	 * statement text and the records of that session, yet no client ever
	 * authenticated in it: it masks as a process with a client does.
	 */
	if (!(client_authenticated || IsParallelWorker()) || !enable_masking)
		return;

	/* The server declares it constant; it is its own writable buffer. */
	char	   *statement = const_cast<char *>(debug_query_string);
	bool		bound_in_record;
	bool		bound_in_message;

	/*
	 * The expression engine services pending interrupts itself.  A cancel or
	 * termination request that arrived before this record would be thrown
	 * from inside it: the record would be lost and the error reported in
	 * recursion.  Such requests wait until the record is written; the host
	 * services them right after it.  An error raised in here resets the
	 * hold.
	 */
	HOLD_INTERRUPTS();

	classify_bound_values(edata, statement, &bound_in_record, &bound_in_message);

	switch (edata->elevel)
	{
		case LOG:
		case LOG_SERVER_ONLY:
			mask_credentials(edata->message);
			if (!edata->hide_stmt)
				mask_credentials(statement);
			break;
		case ERROR:
		case FATAL:
		case PANIC:
			/* The server prints the statement beside these regardless. */
			mask_credentials(edata->message);
			mask_credentials(statement);
			break;
		default:
			if (!edata->hide_stmt)
				mask_credentials(statement);
			break;
	}

	/*
	 * The context quotes the command that a function built and ran ("SQL
	 * statement \"ALTER ROLE ... PASSWORD '...'\"") when that command fails
	 * or logs: it is masked like the statement itself.
	 */
	mask_credentials(edata->context);

	if (bound_in_message)
		mask_parameters(edata->message);
	if (bound_in_record)
	{
		mask_parameters(edata->detail);
		mask_parameters(edata->detail_log);
		mask_parameters(edata->context);
	}

	RESUME_INTERRUPTS();
}

static void
masking_post_parse_analyze_hook(ParseState *pstate, Query *query, JumbleState *jstate)
{
	if (enable_masking)
		findCollation();

	if (prev_post_parse_analyze_hook)
		prev_post_parse_analyze_hook(pstate, query, jstate);
}

static void
masking_client_auth_hook(Port *port, int status)
{
	if (prev_client_auth_hook)
		prev_client_auth_hook(port, status);

	if (status == STATUS_OK)
		client_authenticated = true;
}

void
_PG_init(void)
{
#ifdef HUSHLET_CLASSIFY_CHECK
	elog(LOG, "classification check: every text is also classified by all rows");
#endif
	prev_emit_log_hook = emit_log_hook;
	emit_log_hook = masking_emit_log_hook;
	prev_post_parse_analyze_hook = post_parse_analyze_hook;
	post_parse_analyze_hook = masking_post_parse_analyze_hook;
	prev_client_auth_hook = ClientAuthentication_hook;
	ClientAuthentication_hook = masking_client_auth_hook;

	DefineCustomBoolVariable("hushlet.enable_crash_log",
							 "Enable backtrace log",
							 "If enabled, backtrace will be logged in case of server crash",
							 &enable_crash_log,
							 false,
							 PGC_POSTMASTER,
							 0,
							 nullptr, nullptr, nullptr);

	DefineCustomBoolVariable("hushlet.enable_masking",
							 "Enable Log masking",
							 "If enabled, credentials in create/alter user/role & crypt function will be masked before logging",
							 &enable_masking,
							 false,
							 PGC_SIGHUP,
							 0,
							 nullptr, nullptr, nullptr);

	configure_crash_handling();
}

void
_PG_fini(void)
{
	emit_log_hook = prev_emit_log_hook;
	post_parse_analyze_hook = prev_post_parse_analyze_hook;
	ClientAuthentication_hook = prev_client_auth_hook;
}
