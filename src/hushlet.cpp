/*
 * hushlet.cpp
 *		Masks passwords and encryption keys in the server log: the module's
 *		entry points, settings and hooks.
 *
 * The emit-log hook masks each record, in the server's own buffers, before
 * the record is written (record_policy.h), and before every other module's
 * emit-log hook sees it (below).  A process that serves a client
 * masks once the client has authenticated, and only connection strings
 * before; every other process masks from the start.  Masking follows
 * hushlet.enable_masking.
 *
 * CREATE EXTENSION hushlet adds two SQL functions, which need the module
 * preloaded: hushlet_version(), and hushlet_mask(text), which gives what
 * the log holds for a statement of that text.
 *
 * The server reports errors by longjmp: nothing with a destructor may be
 * alive across a call into it, and no C++ exception is ever thrown.
 */
extern "C" {
#include "postgres.h"

#include "fmgr.h"
#include "libpq/auth.h"
#include "libpq/libpq-be.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "utils/builtins.h"
#include "utils/elog.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
PGDLLEXPORT void _PG_fini(void);

PG_FUNCTION_INFO_V1(hushlet_mask);
PG_FUNCTION_INFO_V1(hushlet_version);
}

#include "fault_handler.h"
#include "record_policy.h"
#include "scratch.h"
#include "site_functions.h"
#include "site_secrets.h"

/* The release, from VERSION (the build passes it). */
#ifndef HUSHLET_VERSION
#error "HUSHLET_VERSION is not defined: the build passes it from VERSION"
#endif

/* Saved hook values, chained to by our hooks and restored by _PG_fini. */
static emit_log_hook_type prev_emit_log_hook = nullptr;
static ClientAuthentication_hook_type prev_client_auth_hook = nullptr;
static shmem_startup_hook_type prev_shmem_startup_hook = nullptr;
static bool hooks_installed = false;

/*
 * Masking before every other module's emit-log hook.
 *
 * The server calls the hook that was installed last, and each hook calls
 * the one it found: a module that stands after hushlet in
 * shared_preload_libraries (pgauditlogtofile, which copies AUDIT records
 * into a file of its own) installs its hook above ours and would see each
 * record before it is masked.  So once every preloaded module has
 * installed its hooks, hushlet takes the top of the chain too: in the
 * shared-memory startup hook, which the server calls after loading them
 * all, in the postmaster and a single-user server, and in every child of
 * a server that starts its children by exec rather than fork (Windows);
 * forked children inherit the chain.  The first record of a process that
 * never passed there, once the preloaded modules are in, takes it then.
 *
 * The chain then reads: masking_top_emit_log_hook, the hooks installed
 * after ours (above_emit_log_hook), masking_emit_log_hook in its first
 * place, the hooks installed before ours (prev_emit_log_hook).  The top
 * masks the record and notes it in record_masked_above while the hooks
 * below it run; the first place passes a record so noted on unchanged,
 * and masks any other (when nothing stands above it, it is the top).  A
 * record raised while another is being passed down (a hook that logs)
 * goes through the top too, and the note of the outer one is restored
 * after it.  Each record is masked once, and every hook is still called.
 *
 * The top is taken once per process.  A module that installs its hook
 * later (LOAD, session_preload_libraries) stands above it.  _PG_fini
 * writes back the hook that stood before our first place: the chain then
 * holds no function of ours, and the hooks installed after ours, which
 * call our first place, go with them.
 */
static emit_log_hook_type above_emit_log_hook = nullptr;
static bool top_checked = false;
static ErrorData *record_masked_above = nullptr;

/* Set once a client authenticated in this process; never cleared. */
static bool client_authenticated = false;

/* Settings. */
static bool enable_masking = false;
static bool enable_crash_log = false;
static char *mask_functions = nullptr;
static char *mask_columns = nullptr;
static char *mask_settings = nullptr;

/*
 * True while this process serves a client that has not authenticated yet:
 * only connection strings are masked then.  A client backend or WAL sender
 * is one; so is a process with a client connection whose startup packet
 * has not yet named its kind.  Every other process masks, though no client
 * authenticates in it: background workers of every kind (their commands
 * come from the catalogue or from another session), parallel workers, the
 * autovacuum and auxiliary processes, and the postmaster (its reloaded
 * settings).
 */
static bool
authenticating_client(void)
{
	if (client_authenticated)
		return false;
	return MyProcPort != nullptr || MyBackendType == B_BACKEND || MyBackendType == B_WAL_SENDER;
}

static void
mask_log_record(ErrorData *edata)
{
	if (!enable_masking)
		return;
	if (!authenticating_client())
		mask_record(edata);
	else
		mask_connection_texts(edata);
}

static void masking_emit_log_hook(ErrorData *edata);

/* The top of the chain, once hooks stand above our first place. */
static void
masking_top_emit_log_hook(ErrorData *edata)
{
	ErrorData  *outer = record_masked_above;

	mask_log_record(edata);
	record_masked_above = edata;
	above_emit_log_hook(edata);
	record_masked_above = outer;
}

/* Takes the top of the chain if another module's hook stands there. */
static void
take_top_of_chain(void)
{
	if (top_checked)
		return;
	top_checked = true;
	if (emit_log_hook == masking_emit_log_hook || emit_log_hook == nullptr)
		return;
	above_emit_log_hook = emit_log_hook;
	emit_log_hook = masking_top_emit_log_hook;
}

/*
 * Our first place in the chain.  Masks the record unless the top did,
 * then hands it to the hook that was installed before ours: a module
 * loaded earlier (a log shipper, an audit module) sees the masked texts
 * only.
 */
static void
masking_emit_log_hook(ErrorData *edata)
{
	/*
	 * Not before the modules loaded after ours have installed their hooks.
	 * (Once it is taken, a record reads no more of this.)
	 */
	if (!top_checked && !process_shared_preload_libraries_in_progress)
		take_top_of_chain();
	if (edata != record_masked_above)
		mask_log_record(edata);

	if (prev_emit_log_hook)
		prev_emit_log_hook(edata);
}

static void
masking_shmem_startup_hook(void)
{
	if (prev_shmem_startup_hook)
		prev_shmem_startup_hook();
	take_top_of_chain();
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
	/*
	 * A client's process masks once the client has authenticated, which
	 * only a hook installed before authentication sees; and a server-start
	 * setting cannot be defined later.  Loaded later (LOAD,
	 * session_preload_libraries), the module does nothing.
	 */
	if (!process_shared_preload_libraries_in_progress)
	{
		ereport(WARNING,
				(errmsg("hushlet must be loaded through shared_preload_libraries"),
				 errdetail("Loaded later, it does not mask the log records of this process."),
				 errhint("Add hushlet to shared_preload_libraries and restart the server.")));
		return;
	}

	/* Before any record can need it. */
	create_record_scratch();

	prev_emit_log_hook = emit_log_hook;
	emit_log_hook = masking_emit_log_hook;
	prev_client_auth_hook = ClientAuthentication_hook;
	ClientAuthentication_hook = masking_client_auth_hook;
	prev_shmem_startup_hook = shmem_startup_hook;
	shmem_startup_hook = masking_shmem_startup_hook;
	hooks_installed = true;

	DefineCustomBoolVariable("hushlet.enable_crash_log",
							 "Reports crashes of server processes",
							 "On Linux a crashing process writes a backtrace to the server log and to DATADIR/crashdumps; on Windows it leaves a minidump in DATADIR/crashdumps.",
							 &enable_crash_log,
							 false,
							 PGC_POSTMASTER,
							 0,
							 nullptr, nullptr, nullptr);

	DefineCustomBoolVariable("hushlet.enable_masking",
							 "Masks passwords and keys in the server log",
							 "Before a line is written, asterisks overwrite the passwords of roles, user mappings, servers and connection strings, the arguments of pgcrypto's key functions and of hushlet.mask_functions, and the values bound to such statements.",
							 &enable_masking,
							 false,
							 PGC_SIGHUP,
							 0,
							 nullptr, nullptr, nullptr);

	DefineCustomStringVariable("hushlet.mask_functions",
							   "Further functions whose arguments are masked",
							   "A comma-separated list of function names. The argument list of every call of one is masked, in every schema.",
							   &mask_functions,
							   "",
							   PGC_SIGHUP,
							   GUC_LIST_INPUT,
							   check_mask_functions, assign_mask_functions, nullptr);

	DefineCustomStringVariable("hushlet.mask_columns",
							   "Columns whose values are masked",
							   "A comma-separated list of column names, matched without letter case. A constant written for such a column is masked: in INSERT's VALUES, UPDATE's SET, a comparison, a json member of that name, and the rows of a COPY into it.",
							   &mask_columns,
							   DEFAULT_MASK_COLUMNS,
							   PGC_SIGHUP,
							   GUC_LIST_INPUT,
							   check_mask_columns, assign_mask_columns, nullptr);

	DefineCustomStringVariable("hushlet.mask_settings",
							   "Settings whose values are masked",
							   "A comma-separated list of setting names or patterns, in which * stands for any characters. The value of such a setting is masked in SET, ALTER ROLE, DATABASE or SYSTEM ... SET, set_config() and the line of a configuration reload.",
							   &mask_settings,
							   DEFAULT_MASK_SETTINGS,
							   PGC_SIGHUP,
							   GUC_LIST_INPUT,
							   check_mask_settings, assign_mask_settings, nullptr);

	/* A misspelt hushlet setting is an error, not a silent placeholder. */
	MarkGUCPrefixReserved("hushlet");

	configure_crash_handling(enable_crash_log);

	/*
	 * Once, from the postmaster (on Windows every process loads the module
	 * at its start).  A reload that changes hushlet.enable_masking is
	 * logged by the postmaster as it is for every setting.
	 */
	if (!IsUnderPostmaster)
		ereport(LOG,
				(errmsg("hushlet %s loaded, masking is %s",
						HUSHLET_VERSION, enable_masking ? "on" : "off")));
}

void
_PG_fini(void)
{
	/* A late load chained nothing. */
	if (!hooks_installed)
		return;
	emit_log_hook = prev_emit_log_hook;
	ClientAuthentication_hook = prev_client_auth_hook;
	shmem_startup_hook = prev_shmem_startup_hook;
}

/*
 * The SQL functions answer only where the module was preloaded: a
 * configuration that names its settings but not shared_preload_libraries
 * still answers SHOW, with placeholders, and masks nothing.
 */
static void
require_preloaded(void)
{
	if (!hooks_installed)
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("hushlet is not loaded"),
				 errdetail("The server was started without hushlet in shared_preload_libraries: it masks nothing in the log."),
				 errhint("Add hushlet to shared_preload_libraries and restart the server.")));
}

Datum
hushlet_version(PG_FUNCTION_ARGS)
{
	require_preloaded();
	PG_RETURN_TEXT_P(cstring_to_text(HUSHLET_VERSION));
}

/*
 * What the log holds for a statement of the given text: the record that
 * log_statement writes for it ("statement: " and the text, the statement
 * not printed beside it), masked as the log hook masks it, in this
 * session (its settings, its prepared statements).  The record is a local
 * one whose statement is the text itself, inside its message: the
 * caller's statement is never read nor written.  With masking off the log holds the text as it is,
 * which is what comes back, with a notice that says why.
 */
Datum
hushlet_mask(PG_FUNCTION_ARGS)
{
	static const char prefix[] = "statement: ";
	const size_t prefix_len = sizeof(prefix) - 1;
	text	   *arg = PG_GETARG_TEXT_PP(0);
	size_t		len = VARSIZE_ANY_EXHDR(arg);
	char	   *message;
	ErrorData	record;

	require_preloaded();

	if (!enable_masking)
	{
		ereport(NOTICE,
				(errmsg("hushlet.enable_masking is off: the log holds this text as it is")));
		PG_RETURN_TEXT_P(arg);
	}

	/* The argument may be as long as a text can be: the prefix goes beyond. */
	message = static_cast<char *>(MemoryContextAllocHuge(CurrentMemoryContext, prefix_len + len + 1));
	memcpy(message, prefix, prefix_len);
	memcpy(message + prefix_len, VARDATA_ANY(arg), len);
	message[prefix_len + len] = '\0';

	memset(&record, 0, sizeof(record));
	record.elevel = LOG;
	record.output_to_server = true;
	record.hide_stmt = true;
	record.message = message;
	mask_record_with_statement(&record, message + prefix_len);

	PG_RETURN_TEXT_P(cstring_to_text_with_len(message + prefix_len, len));
}
