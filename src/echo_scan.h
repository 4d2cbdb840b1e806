/*
 * echo_scan.h
 *		A masked secret wherever the record repeats it.
 *
 * Once masking has overwritten a secret in one text of a record (a
 * password value, a listed call's argument, a bound value, a connection
 * string's password), the server often repeats it in another: quoted in a
 * message (`syntax error at or near "Tr0ub4dor"`, `unrecognized role
 * option "reilly2024"`, which the parser lowered, `error de sintaxis en o
 * cerca de «Tr0ub4dor»`), unquoted in a detail (`Failing row contains
 * (ann, Tr0ub4dor, null)`), unescaped (`'it''s-key'` echoed as
 * `"it's-key"`), or in the context (`JSON data, line 1: {"key": ...`).
 *
 * The secrets are read from the masked runs of the record's texts: a run
 * is a maximal stretch of asterisks that overwrote at least one byte.  A
 * run inside a call's parentheses holds the call's arguments, of which
 * only the constants are secrets: a column or a variable that it names
 * stays readable where an error names it, unless the record is a syntax
 * error, where SQL read no names.  Every other run is a secret whole.
 * Each secret counts as written, with '' read as ', and where backslash
 * escapes are read (a constant written E'', or every one with
 * standard_conforming_strings off), with those read too.  Comparisons fold letter case as the
 * server folds identifiers.
 *
 * In every text of the record then:
 *   - every occurrence of a secret of at least echo_min_length bytes is
 *     masked, quoted or not;
 *   - every fragment between two quote marks of any translation, or after
 *     the last one (blanks at its ends left out), of at least
 *     echo_min_length bytes, that occurs inside a secret is masked: the
 *     server quotes pieces of what it could not read.
 *
 * The work is linear in the bytes of the record: the secrets and the
 * fragments are each read into an automaton once, and every text is read
 * through it once.  A short record with few secrets compares them
 * directly instead, within a fixed number of compares.  Calls nothing of the server, so that it can be tested
 * and fuzzed on its own.  Every write is an asterisk; the NUL and the
 * length of a text never change.
 */
#ifndef HUSHLET_ECHO_SCAN_H
#define HUSHLET_ECHO_SCAN_H

#include <cstddef>

#include "reading.h"

namespace hushlet
{

/* Shorter secrets and fragments are left alone: they match too much by chance. */
constexpr size_t echo_min_length = 4;

/* One text of the record as it was and as masking left it, both len bytes. */
struct MaskedText
{
	const char *original;
	const char *masked;
	size_t		len;
};

/* A text of the record that echoes are masked in. */
struct EchoTarget
{
	char	   *text;
	size_t		len;
};

/* How the secrets of the masked runs are read and compared. */
struct SecretReading
{
	/*
	 * 256 bytes: what the server's folding of identifiers makes of each
	 * byte.  ASCII capitals fold to small letters and every other ASCII
	 * byte to itself; only the bytes from 0x80 on vary with the encoding.
	 */
	const unsigned char *fold;
	bool		backslash_escapes;	/* '...' reads backslash escapes
									 * (standard_conforming_strings off) */
	bool		names_are_secret;	/* the names inside a masked list count */
};

/*
 * Masks the echoes of the secrets of sources' masked runs in every target.
 * False when the scratch allocator refused the memory: nothing was
 * written, and the caller masks what it cannot tell apart.
 */
bool		mask_secret_echoes(const EchoTarget *targets, size_t ntargets, const MaskedText *sources,
							   size_t nsources, const SecretReading &how, Scratch scratch);

/*
 * Masks the inside of every quoted fragment of at least echo_min_length
 * bytes, the marks paired from the left: for a record whose masked runs
 * cannot be told (no memory for the copy of a text).
 */
void		mask_quoted_fragments(char *text, size_t len);

} /* namespace hushlet */

#endif /* HUSHLET_ECHO_SCAN_H */
