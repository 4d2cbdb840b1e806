/*
 * scratch.cpp
 *		The memory that masking one log record works in (scratch.h).
 */
extern "C" {
#include "postgres.h"

#include "utils/memutils.h"
}

#include "scratch.h"

/*
 * A usual record's copies take a few hundred bytes (a sign-up's INSERT
 * line, under 1 KB).  They are taken one after the other from a block of
 * the module's own, which a reset rewinds: that touches as few cache
 * lines as the copies fill, and none of the allocator's.  What does not
 * fit there comes from the context.
 */
constexpr size_t record_block_size = 16 * 1024;
constexpr size_t record_block_align = 16;	/* any object the scans keep */

static_assert(record_block_align >= MAXIMUM_ALIGNOF && record_block_align >= alignof(max_align_t));

alignas(64) static char record_block[record_block_size];
static size_t record_block_used = 0;

static MemoryContext record_context = nullptr;
static bool record_context_used = false;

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
	size_t		at = (record_block_used + record_block_align - 1) & ~(record_block_align - 1);

	if (at <= record_block_size && size <= record_block_size - at)
	{
		record_block_used = at + size;
		return record_block + at;
	}
	if (record_context == nullptr)
		return nullptr;
	record_context_used = true;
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
	record_block_used = 0;
	if (record_context_used)
	{
		MemoryContextReset(record_context);
		record_context_used = false;
	}
}
