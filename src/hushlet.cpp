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
#include "utils/elog.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
PGDLLEXPORT void _PG_fini(void);
}

#include "fault_handler.h"
#include "record_policy.h"
#include "scratch.h"
#include "site_functions.h"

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
	/* Not before the modules loaded after ours have installed their hooks. */
	if (!process_shared_preload_libraries_in_progress)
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

	DefineCustomStringVariable("hushlet.mask_functions",
							   "Further functions whose arguments are masked",
							   "A comma-separated list of function names. The argument list of every call of one is masked, in every schema.",
							   &mask_functions,
							   "",
							   PGC_SIGHUP,
							   GUC_LIST_INPUT,
							   check_mask_functions, assign_mask_functions, nullptr);

	/* A misspelt hushlet setting is an error, not a silent placeholder. */
	MarkGUCPrefixReserved("hushlet");

	configure_crash_handling(enable_crash_log);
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
