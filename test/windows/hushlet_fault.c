/*
 * hushlet_fault.c
 *		Companion DLL of the Windows tests: a function that makes the
 *		server process that calls it fault, as a crash would.
 *
 *   CREATE FUNCTION hushlet_fault_segv() RETURNS void
 *     AS 'hushlet_fault' LANGUAGE C;
 *   SELECT hushlet_fault_segv();   -- the backend dies of 0xC0000005
 */
#include "postgres.h"

#include "fmgr.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(hushlet_fault_segv);

Datum
hushlet_fault_segv(PG_FUNCTION_ARGS)
{
	volatile int *volatile nowhere = NULL;

	*nowhere = 1;
	PG_RETURN_VOID();
}
