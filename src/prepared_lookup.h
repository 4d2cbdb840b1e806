/*
 * prepared_lookup.h
 *		Whether EXECUTE of a prepared statement runs a credential statement.
 *
 * The argument list of EXECUTE name(...) is masked when the statement
 * prepared under that name is a credential text, or cannot be classified.
 * A statement's answer is kept for the rest of the session, until the
 * statement is deallocated or prepared anew under its name, so that a text
 * that executes long statements many times classifies each once.
 */
#ifndef HUSHLET_PREPARED_LOOKUP_H
#define HUSHLET_PREPARED_LOOKUP_H

#include <cstddef>

#include "credential_kinds.h"
#include "reading.h"

/* What a lookup is given besides the name. */
struct PreparedLookup
{
	bool		text_is_credential; /* the text that executes it is one */
	hushlet::Scratch scratch;	/* for the reading of a statement's text */
	hushlet::NameList site;		/* hushlet.mask_functions */
	hushlet::NameList columns;	/* hushlet.mask_columns */
};

/*
 * Whether the list of EXECUTE of the statement that the text names so is
 * masked (name[0, len) as the text spells it: inside the quotes, doubled
 * quotes as they are, for a quoted one).  lookup is a PreparedLookup.  A
 * name that is not prepared (yet) is masked when the text that executes it
 * is a credential text, which may be the one that prepares it ("PREPARE p
 * ... ; EXECUTE p(...)").  Neither raises nor allocates but from the
 * scratch.
 */
bool		prepared_statement_is_credential(const char *name, size_t len, bool quoted, void *lookup);

#endif							/* HUSHLET_PREPARED_LOOKUP_H */
