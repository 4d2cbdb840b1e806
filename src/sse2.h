/*
 * sse2.h
 *		Whether the scans read sixteen bytes at a time.
 *
 * Every x86-64 processor has SSE2, so the scans' sixteen-byte paths are
 * the ones x86-64 builds run; each scan keeps a path of its own without
 * them (eight bytes as one word, or byte by byte) for other processors,
 * and for a build with HUSHLET_WORD_SCAN_SCALAR, which takes that path
 * everywhere.  (The word scan's thirty-two-byte path, chosen when the
 * module is loaded, is its own: word_scan.cpp.)
 */
#ifndef HUSHLET_SSE2_H
#define HUSHLET_SSE2_H

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(HUSHLET_WORD_SCAN_SCALAR)
#include <emmintrin.h>
#define HUSHLET_SSE2 1
#endif

#endif /* HUSHLET_SSE2_H */
