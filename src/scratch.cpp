/*
 * scratch.cpp
 *		The memory that masking one log record works in (scratch.h).
 */
extern "C" {
#include "postgres.h"

#include "utils/memutils.h"
}

#include "scratch.h"

static MemoryContext record_context = nullptr;

void
create_record_scratch(void)
{
	record_context = AllocSetContextCreate(TopMemoryContext, "hushlet record",
										   ALLOCSET_DEFAULT_SIZES);
}

/*
 * A statement text may be as long as the server's largest allocation: the
 * copies are huge allocations, and one that is refused yields null.
 */
static void *
allocate(void *, size_t size)
{
	if (record_context == nullptr)
		return nullptr;
	return MemoryContextAllocExtended(record_context, size, MCXT_ALLOC_HUGE | MCXT_ALLOC_NO_OOM);
}

hushlet::Scratch
record_scratch(void)
{
	return {allocate, nullptr};
}

void
reset_record_scratch(void)
{
	if (record_context != nullptr)
		MemoryContextReset(record_context);
}
