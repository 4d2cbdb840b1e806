/*
 * scratch.h
 *		The memory that masking one log record works in.
 *
 * Every copy that masking makes for a record (readings, lowered copies,
 * the texts kept for echoes) comes from a block of the module's own, one
 * copy after the other, and what does not fit there from one memory
 * context of the module's; both are reset once the record is masked.  An
 * allocation never raises: one that is refused yields null, and the text
 * it was for is then masked whole.  An error raised while the record is
 * being written would lose it.
 */
#ifndef HUSHLET_SCRATCH_H
#define HUSHLET_SCRATCH_H

#include "reading.h"

/*
 * Makes the context, at load, where an error is still the server start's
 * own.
 */
void		create_record_scratch(void);

/* The allocator of the record's scratch memory, for readings. */
hushlet::Scratch record_scratch(void);

/* Frees everything taken from it since the last reset. */
void		reset_record_scratch(void);

#endif							/* HUSHLET_SCRATCH_H */
