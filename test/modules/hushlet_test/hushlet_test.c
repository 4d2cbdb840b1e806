/*
 * hushlet_test.c
 *		Test companion for hushlet.
 *
 * Preloaded ahead of hushlet (shared_preload_libraries = 'hushlet_test,
 * hushlet'), its hooks are the ones that hushlet saves and chains to: its
 * emit-log hook receives each record after hushlet has masked it.  Loaded
 * after hushlet, its emit-log hook stands above hushlet's, as a module
 * loaded later would.
 */
#include "postgres.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "access/htup_details.h"
#include "fmgr.h"
#include "funcapi.h"
#include "libpq/auth.h"
#include "miscadmin.h"
#include "parser/analyze.h"
#include "parser/scanner.h"
#include "postmaster/bgworker.h"
#include "tcop/tcopprot.h"
#include "utils/builtins.h"
#include "utils/elog.h"
#include "utils/guc.h"
#include "utils/memutils.h"

PG_MODULE_MAGIC;

static emit_log_hook_type prev_emit_log_hook = NULL;
static post_parse_analyze_hook_type prev_post_parse_analyze_hook = NULL;
static ClientAuthentication_hook_type prev_client_auth_hook = NULL;

static char last_log[4096];
static int	post_parse_analyze_calls = 0;
static int	client_auth_calls = 0;

/*
 * What this hook received while recording: each text of each record on a
 * line of its own, labelled as the server log labels it.  A fixed buffer,
 * so that the hook allocates nothing; what does not fit is dropped.
 */
static bool recording = false;
static char received[256 * 1024];
static size_t received_len = 0;

static void
receive(const char *label, const char *text)
{
	int			n;

	if (text == NULL || received_len >= sizeof(received) - 1)
		return;
	n = snprintf(received + received_len, sizeof(received) - received_len,
				 "%s:  %s\n", label, text);
	if (n > 0)
		received_len = Min(received_len + n, sizeof(received) - 1);
}

/*
 * hushlet_test.copy_log: a file that the hook appends each record's message
 * to, from every process, before it calls the hook it found, as a module
 * that copies records into a file of its own does.  Each line is the
 * process's kind in brackets (a background worker's own), then the
 * message.
 */
static char *copy_log = NULL;

static void
copy_to_file(ErrorData *edata)
{
	int			fd;
	char		line[8192];
	const char *kind;
	int			n;

	if (copy_log == NULL || copy_log[0] == '\0' || edata->message == NULL)
		return;
	if (!IsUnderPostmaster)
		kind = "postmaster";
	else if (MyBackendType == B_BG_WORKER && MyBgworkerEntry != NULL)
		kind = MyBgworkerEntry->bgw_type;
	else
		kind = GetBackendTypeDesc(MyBackendType);
	n = snprintf(line, sizeof(line), "[%s] %s\n", kind, edata->message);
	if (n <= 0)
		return;
	fd = open(copy_log, O_WRONLY | O_APPEND | O_CREAT, 0600);
	if (fd < 0)
		return;
	if (write(fd, line, Min((size_t) n, sizeof(line) - 1)) < 0)
		n = 0;
	close(fd);
}

static void
test_emit_log_hook(ErrorData *edata)
{
	copy_to_file(edata);
	if (prev_emit_log_hook)
		prev_emit_log_hook(edata);
	if (edata->elevel == LOG && edata->message)
		strlcpy(last_log, edata->message, sizeof(last_log));
	if (recording)
	{
		receive(error_severity(edata->elevel), edata->message);
		receive("DETAIL", edata->detail);
		receive("DETAIL_LOG", edata->detail_log);
		receive("HINT", edata->hint);
		receive("QUERY", edata->internalquery);
		receive("CONTEXT", edata->context);
		/* The statement as a hook that honours hide_stmt would show it. */
		if (!edata->hide_stmt)
			receive("STATEMENT", debug_query_string);
	}
}

static void
test_post_parse_analyze_hook(ParseState *pstate, Query *query, JumbleState *jstate)
{
	post_parse_analyze_calls++;
	if (prev_post_parse_analyze_hook)
		prev_post_parse_analyze_hook(pstate, query, jstate);
}

static void
test_client_auth_hook(Port *port, int status)
{
	client_auth_calls++;
	if (prev_client_auth_hook)
		prev_client_auth_hook(port, status);
}

/*
 * hushlet_test.catch_sigbus: a handler of this module for SIGBUS, as another
 * module loaded before hushlet might install one.  It only lets the signal
 * take its default action.
 */
static bool catch_sigbus = false;

static void
test_sigbus_handler(int signo)
{
	signal(signo, SIG_DFL);
	raise(signo);
}

void
_PG_init(void)
{
	if (process_shared_preload_libraries_in_progress)
	{
		DefineCustomBoolVariable("hushlet_test.catch_sigbus",
								 "Installs a SIGBUS handler at server start.",
								 NULL, &catch_sigbus, false, PGC_POSTMASTER, 0,
								 NULL, NULL, NULL);
		if (catch_sigbus)
			signal(SIGBUS, test_sigbus_handler);
		DefineCustomStringVariable("hushlet_test.copy_log",
								   "Appends each log record's message to this file.",
								   NULL, &copy_log, "", PGC_POSTMASTER, 0,
								   NULL, NULL, NULL);
	}

	prev_emit_log_hook = emit_log_hook;
	emit_log_hook = test_emit_log_hook;
	prev_post_parse_analyze_hook = post_parse_analyze_hook;
	post_parse_analyze_hook = test_post_parse_analyze_hook;
	prev_client_auth_hook = ClientAuthentication_hook;
	ClientAuthentication_hook = test_client_auth_hook;
}

static int
level_by_name(const char *name)
{
	static const struct
	{
		const char *name;
		int			level;
	}			levels[] = {
		{"debug5", DEBUG5}, {"debug4", DEBUG4}, {"debug3", DEBUG3},
		{"debug2", DEBUG2}, {"debug1", DEBUG1}, {"log", LOG},
		{"log_server_only", LOG_SERVER_ONLY}, {"info", INFO},
		{"notice", NOTICE}, {"warning", WARNING}, {"error", ERROR},
		{"fatal", FATAL},
	};

	for (size_t i = 0; i < lengthof(levels); i++)
		if (strcmp(levels[i].name, name) == 0)
			return levels[i].level;
	elog(ERROR, "unknown level \"%s\"", name);
	return 0;
}

PG_FUNCTION_INFO_V1(hushlet_test_emit);
Datum
hushlet_test_emit(PG_FUNCTION_ARGS)
{
	int			level = level_by_name(text_to_cstring(PG_GETARG_TEXT_PP(0)));
	char	   *message = text_to_cstring(PG_GETARG_TEXT_PP(1));
	bool		hide_stmt = PG_GETARG_BOOL(2);

	ereport(level, (errmsg_internal("%s", message), errhidestmt(hide_stmt)));
	PG_RETURN_VOID();
}

/* A null argument leaves that part of the record out. */
static const char *
optional_text_arg(FunctionCallInfo fcinfo, int n)
{
	return PG_ARGISNULL(n) ? NULL : text_to_cstring(PG_GETARG_TEXT_PP(n));
}

PG_FUNCTION_INFO_V1(hushlet_test_emit_parts);
Datum
hushlet_test_emit_parts(PG_FUNCTION_ARGS)
{
	int			level = level_by_name(text_to_cstring(PG_GETARG_TEXT_PP(0)));
	const char *message = optional_text_arg(fcinfo, 1);
	const char *detail = optional_text_arg(fcinfo, 2);
	const char *detail_log = optional_text_arg(fcinfo, 3);
	const char *context = optional_text_arg(fcinfo, 4);

	ereport(level,
			(errmsg_internal("%s", message ? message : ""),
			 detail ? errdetail_internal("%s", detail) : 0,
			 detail_log ? errdetail_log("%s", detail_log) : 0,
			 context ? errcontext("%s", context) : 0));
	PG_RETURN_VOID();
}

PG_FUNCTION_INFO_V1(hushlet_test_record);
Datum
hushlet_test_record(PG_FUNCTION_ARGS)
{
	received_len = 0;
	received[0] = '\0';
	recording = true;
	PG_RETURN_VOID();
}

PG_FUNCTION_INFO_V1(hushlet_test_received);
Datum
hushlet_test_received(PG_FUNCTION_ARGS)
{
	recording = false;
	PG_RETURN_TEXT_P(cstring_to_text_with_len(received, received_len));
}

PG_FUNCTION_INFO_V1(hushlet_test_last_log);
Datum
hushlet_test_last_log(PG_FUNCTION_ARGS)
{
	PG_RETURN_TEXT_P(cstring_to_text(last_log));
}

static Datum
make_record(FunctionCallInfo fcinfo, Datum *values)
{
	TupleDesc	tupdesc;
	bool		nulls[3] = {false, false, false};

	if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");
	return HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(tupdesc), values, nulls));
}

PG_FUNCTION_INFO_V1(hushlet_test_hook_calls);
Datum
hushlet_test_hook_calls(PG_FUNCTION_ARGS)
{
	Datum		values[2] = {Int32GetDatum(post_parse_analyze_calls),
	Int32GetDatum(client_auth_calls)};

	return make_record(fcinfo, values);
}

/* Hooks chained in front of hushlet's, as a module loaded later would. */
static emit_log_hook_type front_prev_emit_log_hook;
static post_parse_analyze_hook_type front_prev_post_parse_analyze_hook;
static ClientAuthentication_hook_type front_prev_client_auth_hook;

static void
front_emit_log_hook(ErrorData *edata)
{
	front_prev_emit_log_hook(edata);
}

static void
front_post_parse_analyze_hook(ParseState *pstate, Query *query, JumbleState *jstate)
{
	front_prev_post_parse_analyze_hook(pstate, query, jstate);
}

static void
front_client_auth_hook(Port *port, int status)
{
	front_prev_client_auth_hook(port, status);
}

PG_FUNCTION_INFO_V1(hushlet_test_unload_hushlet);
Datum
hushlet_test_unload_hushlet(PG_FUNCTION_ARGS)
{
	void		(*hushlet_fini) (void);
	Datum		values[3];

	hushlet_fini = (void (*) (void)) load_external_function("hushlet", "_PG_fini", true, NULL);

	front_prev_emit_log_hook = emit_log_hook;
	emit_log_hook = front_emit_log_hook;
	front_prev_post_parse_analyze_hook = post_parse_analyze_hook;
	post_parse_analyze_hook = front_post_parse_analyze_hook;
	front_prev_client_auth_hook = ClientAuthentication_hook;
	ClientAuthentication_hook = front_client_auth_hook;

	hushlet_fini();

	values[0] = BoolGetDatum(emit_log_hook == test_emit_log_hook);
	/* hushlet chains no post-parse-analysis hook: the one in front stays. */
	values[1] = BoolGetDatum(post_parse_analyze_hook == front_post_parse_analyze_hook);
	values[2] = BoolGetDatum(ClientAuthentication_hook == test_client_auth_hook);
	return make_record(fcinfo, values);
}

PG_FUNCTION_INFO_V1(hushlet_test_emit_interrupted);
Datum
hushlet_test_emit_interrupted(PG_FUNCTION_ARGS)
{
	char	   *message = text_to_cstring(PG_GETARG_TEXT_PP(0));
	char	   *request = text_to_cstring(PG_GETARG_TEXT_PP(1));
	int			signo = 0;

	if (strcmp(request, "cancel") == 0)
		signo = SIGINT;
	else if (strcmp(request, "terminate") == 0)
		signo = SIGTERM;
	else
		elog(ERROR, "unknown request \"%s\"", request);

	/* A signal sent to oneself is handled before kill() returns. */
	if (kill(MyProcPid, signo) != 0)
		elog(ERROR, "could not signal this process: %m");
	if (!InterruptPending)
		elog(ERROR, "no interrupt pending");
	ereport(LOG, (errmsg_internal("%s", message)));
	CHECK_FOR_INTERRUPTS();
	elog(ERROR, "the request was lost");
	PG_RETURN_VOID();
}

/* Bytes of address space this process has mapped. */
static rlim_t
mapped_bytes(void)
{
	FILE	   *f = fopen("/proc/self/statm", "r");
	unsigned long pages = 0;

	if (f == NULL)
		elog(ERROR, "could not open /proc/self/statm: %m");
	if (fscanf(f, "%lu", &pages) != 1)
		pages = 0;
	fclose(f);
	if (pages == 0)
		elog(ERROR, "could not read /proc/self/statm");
	return (rlim_t) pages * (rlim_t) sysconf(_SC_PAGESIZE);
}

PG_FUNCTION_INFO_V1(hushlet_test_emit_with_headroom);
Datum
hushlet_test_emit_with_headroom(PG_FUNCTION_ARGS)
{
	char	   *message = text_to_cstring(PG_GETARG_TEXT_PP(0));
	int64		headroom = PG_GETARG_INT64(1);
	struct rlimit saved;
	struct rlimit limited;

	if (getrlimit(RLIMIT_AS, &saved) != 0)
		elog(ERROR, "getrlimit failed: %m");
	limited = saved;
	limited.rlim_cur = mapped_bytes() + (rlim_t) headroom;
	if (setrlimit(RLIMIT_AS, &limited) != 0)
		elog(ERROR, "setrlimit failed: %m");
	ereport(LOG, (errmsg_internal("%s", message)));
	if (setrlimit(RLIMIT_AS, &saved) != 0)
		elog(ERROR, "setrlimit failed: %m");
	PG_RETURN_VOID();
}

/* Frees a list of chunks, each holding the address of the next. */
static void
give_back(void *taken)
{
	while (taken != NULL)
	{
		void	   *next = *(void **) taken;

		free(taken);
		taken = next;
	}
}

PG_FUNCTION_INFO_V1(hushlet_test_emit_starved);
Datum
hushlet_test_emit_starved(PG_FUNCTION_ARGS)
{
	char	   *message = text_to_cstring(PG_GETARG_TEXT_PP(0));
	struct rlimit saved;
	struct rlimit limited;
	void	   *taken = NULL;
	size_t		size = 1024 * 1024;

	if (getrlimit(RLIMIT_AS, &saved) != 0)
		elog(ERROR, "getrlimit failed: %m");
	limited = saved;
	limited.rlim_cur = mapped_bytes();
	if (setrlimit(RLIMIT_AS, &limited) != 0)
		elog(ERROR, "setrlimit failed: %m");

	/* What malloc holds free, down to its smallest chunks. */
	while (size >= sizeof(void *))
	{
		void	  **chunk = malloc(size);

		if (chunk == NULL)
		{
			size /= 2;
			continue;
		}
		*chunk = taken;
		taken = chunk;
	}

	/* Given back even when the record raises, or the session starves. */
	PG_TRY();
	{
		ereport(LOG, (errmsg_internal("%s", message)));
	}
	PG_FINALLY();
	{
		give_back(taken);
		setrlimit(RLIMIT_AS, &saved);
	}
	PG_END_TRY();
	PG_RETURN_VOID();
}

/* Each call takes a kilobyte of stack; only a stack overflow ends it. */
static int
use_up_stack(int depth)
{
	volatile char frame[1024];

	frame[0] = (char) depth;
	if (depth == INT_MAX)
		return frame[0];
	return use_up_stack(depth + 1) + frame[0];
}

PG_FUNCTION_INFO_V1(hushlet_test_crash);
Datum
hushlet_test_crash(PG_FUNCTION_ARGS)
{
	char	   *kind = text_to_cstring(PG_GETARG_TEXT_PP(0));

	if (strcmp(kind, "segfault") == 0)
	{
		volatile int *volatile nowhere = NULL;

		*nowhere = 1;
	}
	else if (strcmp(kind, "abort") == 0)
		abort();
	else if (strcmp(kind, "stack overflow") == 0)
		(void) use_up_stack(0);
	elog(ERROR, "unknown crash \"%s\"", kind);
	PG_RETURN_VOID();
}

/*
 * The server's own scanner over a text: one row per token, with its kind,
 * its byte offsets [token_start, token_end) and, for identifiers and
 * keywords, the name as the server reads it.  The scanner follows the
 * session's standard_conforming_strings and raises its own errors (a
 * literal that never ends).
 *
 * The token codes of the core scanner are fixed (parser/scanner.h): IDENT
 * is 258 and the others follow in the order it lists; every keyword gets
 * one code of our own here.  The scanner reports where a token starts but
 * not where it ends: flex ends the text of the last rule it matched with a
 * NUL in its buffer (until the next call), so the end is the first NUL at
 * or after the start.
 */
enum
{
	CORE_IDENT = 258, CORE_UIDENT, CORE_FCONST, CORE_SCONST, CORE_USCONST,
	CORE_BCONST, CORE_XCONST, CORE_Op, CORE_ICONST, CORE_PARAM,
	CORE_KEYWORD = 1000
};

static const char *
token_kind(int token)
{
	static char single[2];

	switch (token)
	{
		case CORE_IDENT:
		case CORE_UIDENT:
			return "ident";
		case CORE_KEYWORD:
			return "keyword";
		case CORE_SCONST:
		case CORE_USCONST:
		case CORE_BCONST:
		case CORE_XCONST:
			return "string";
		case CORE_ICONST:
		case CORE_FCONST:
			return "number";
		case CORE_PARAM:
			return "param";
		default:
			if (token > 0 && token < 256)
			{
				single[0] = (char) token;
				single[1] = '\0';
				return single;
			}
			return "op";
	}
}

PG_FUNCTION_INFO_V1(hushlet_test_tokens);
Datum
hushlet_test_tokens(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	char	   *str = text_to_cstring(PG_GETARG_TEXT_PP(0));
	uint16	   *codes = palloc(sizeof(uint16) * ScanKeywords.num_keywords);
	core_yy_extra_type extra;
	core_yyscan_t scanner;

	InitMaterializedSRF(fcinfo, 0);
	for (int i = 0; i < ScanKeywords.num_keywords; i++)
		codes[i] = CORE_KEYWORD;
	scanner = scanner_init(str, &extra, &ScanKeywords, codes);
	extra.escape_string_warning = false;

	for (;;)
	{
		core_YYSTYPE value;
		YYLTYPE		location;
		int			token = core_yylex(&value, &location, scanner);
		Datum		values[4];
		bool		nulls[4] = {false, false, false, false};
		const char *name = NULL;

		if (token == 0)
			break;
		if (token == CORE_IDENT || token == CORE_UIDENT)
			name = value.str;
		else if (token == CORE_KEYWORD)
			name = value.keyword;

		values[0] = CStringGetTextDatum(token_kind(token));
		values[1] = Int32GetDatum(location);
		values[2] = Int32GetDatum(location + (int) strlen(extra.scanbuf + location));
		if (name)
			values[3] = CStringGetTextDatum(name);
		else
			nulls[3] = true;
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	scanner_finish(scanner);
	return (Datum) 0;
}

/*
 * A hook chained in front of hushlet's while hushlet_test_masked raises its
 * record: hushlet has masked the record when it returns, and the masked
 * message is kept.
 */
static emit_log_hook_type reading_prev_emit_log_hook;
static bool reading_hook_installed = false;
static bool reading = false;
static char *read_message = NULL;

static void
reading_emit_log_hook(ErrorData *edata)
{
	if (reading_prev_emit_log_hook)
		reading_prev_emit_log_hook(edata);
	if (reading && edata->message)
	{
		if (read_message)
			pfree(read_message);
		read_message = MemoryContextStrdup(TopMemoryContext, edata->message);
	}
}

PG_FUNCTION_INFO_V1(hushlet_test_masked);
Datum
hushlet_test_masked(PG_FUNCTION_ARGS)
{
	char	   *message = text_to_cstring(PG_GETARG_TEXT_PP(0));

	if (!reading_hook_installed)
	{
		reading_prev_emit_log_hook = emit_log_hook;
		emit_log_hook = reading_emit_log_hook;
		reading_hook_installed = true;
	}
	if (read_message)
	{
		pfree(read_message);
		read_message = NULL;
	}
	reading = true;
	ereport(LOG, (errmsg_internal("%s", message), errhidestmt(true)));
	reading = false;
	if (read_message == NULL)
		elog(ERROR, "the LOG record did not reach the emit-log hook");
	PG_RETURN_TEXT_P(cstring_to_text(read_message));
}
