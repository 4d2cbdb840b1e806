/*
 * site_functions.h
 *		hushlet.mask_functions: the site's own functions whose argument
 *		lists are masked.
 *
 * The setting's check hook parses the list once into a block of the
 * setting's own (its "extra"), names and an index of them, so that the log
 * hook only reads it and looking up a name costs the same however long
 * the list is.
 */
#ifndef HUSHLET_SITE_FUNCTIONS_H
#define HUSHLET_SITE_FUNCTIONS_H

extern "C" {
#include "postgres.h"

#include "nodes/pg_list.h"
#include "utils/guc.h"
}

#include "credential_kinds.h"

/* The hooks of the setting. */
bool		check_mask_functions(char **newval, void **extra, GucSource source);
void		assign_mask_functions(const char *newval, void *extra);

/*
 * A block of the names of the list (of char *), lowered, as a
 * hushlet::NameList with its index: the "extra" of a setting.  Null when
 * guc_malloc refused it.
 */
void	   *make_name_list(List *names);

/*
 * Whether an entry of a list is a plain name: ASCII letters, digits,
 * underscores and dollar signs, not starting with a digit or a dollar sign.
 */
bool		is_plain_name(const char *name);

/* The names in force; no_names when the list is empty. */
hushlet::NameList site_function_names(void);

#endif							/* HUSHLET_SITE_FUNCTIONS_H */
