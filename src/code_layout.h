/*
 * code_layout.h
 *		Where the compiler puts the rare branches of a scan.
 *
 * A record's path runs once between two statements of its backend, whose
 * own work has pushed the module's code out of the caches: every line of
 * code that a record passes through costs more than the instructions on
 * it.  A helper that only rare texts need is kept out of the loop that
 * calls it, so that the code every text runs stays on few lines:
 *   HUSHLET_APART   not inlined into its caller (the path of long records,
 *                   which keeps its full optimisation);
 *   HUSHLET_RARE    not inlined either, and placed with the code that
 *                   seldom runs, compiled for size (a clause that few
 *                   texts hold, whose work is short).
 */
#ifndef HUSHLET_CODE_LAYOUT_H
#define HUSHLET_CODE_LAYOUT_H

#if defined(__GNUC__)
#define HUSHLET_APART __attribute__((noinline))
#define HUSHLET_RARE __attribute__((noinline, cold))
#else
#define HUSHLET_APART
#define HUSHLET_RARE
#endif

#endif /* HUSHLET_CODE_LAYOUT_H */
