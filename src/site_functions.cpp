/*
 * site_functions.cpp
 *		hushlet.mask_functions (site_functions.h).
 */
extern "C" {
#include "postgres.h"

#include "nodes/pg_list.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/varlena.h"
}

#include "classify.h"
#include "site_functions.h"

/* The list in force, parsed by the check hook. */
static const hushlet::NameList *site_functions = nullptr;

/* Slots for count names: a power of two, at least twice as many. */
static size_t
slot_count_for(size_t count)
{
	size_t		slots = 2;

	while (slots < 2 * count)
		slots *= 2;
	return slots;
}

/*
 * The names of the list, lowered and indexed, in one block of the
 * setting's own (guc_malloc); null when it cannot be had.
 */
void *
make_name_list(List *names)
{
	size_t		chars = 0;
	size_t		longest = 0;

	foreach_ptr(char, name, names)
	{
		size_t		len = strlen(name);

		chars += len + 1;
		longest = Max(longest, len);
	}

	size_t		count = list_length(names);
	size_t		slot_count = slot_count_for(count);
	size_t		size = sizeof(hushlet::NameList) + count * sizeof(hushlet::MaskedName) +
		slot_count * sizeof(uint32_t) + chars;
	char	   *block = static_cast<char *>(guc_malloc(LOG, size));

	if (block == nullptr)
		return nullptr;

	hushlet::NameList *list = reinterpret_cast<hushlet::NameList *>(block);
	hushlet::MaskedName *entries = reinterpret_cast<hushlet::MaskedName *>(block + sizeof(hushlet::NameList));
	uint32_t   *slots = reinterpret_cast<uint32_t *>(entries + count);
	char	   *next = reinterpret_cast<char *>(slots + slot_count);
	size_t		n = 0;
	uint64_t	shapes = 0;

	memset(slots, 0, slot_count * sizeof(uint32_t));
	foreach_ptr(char, name, names)
	{
		size_t		len = strlen(name);
		std::string_view lowered(next, len);

		for (size_t k = 0; k < len; k++)
			next[k] = pg_ascii_tolower(static_cast<unsigned char>(name[k]));
		next[len] = '\0';
		next += len + 1;

		/* A name listed twice is indexed once. */
		hushlet::NameList so_far = {entries, n, slots, slot_count, longest, shapes};

		if (hushlet::lists_name(so_far, lowered))
			continue;

		size_t		at = hushlet::name_hash(lowered) & (slot_count - 1);

		while (slots[at] != 0)
			at = (at + 1) & (slot_count - 1);
		entries[n] = {lowered, hushlet::NameMatch::identifier};
		slots[at] = static_cast<uint32_t>(n + 1);
		shapes |= hushlet::name_shape(lowered);
		n++;
	}
	*list = {entries, n, slots, slot_count, longest, shapes};

	return block;
}

bool
is_plain_name(const char *name)
{
	size_t		len = strlen(name);
	bool		valid = len > 0 && !(name[0] >= '0' && name[0] <= '9') && name[0] != '$';

	for (size_t i = 0; i < len; i++)
		valid &= hushlet::is_identifier_byte(name[i]);
	return valid;
}

/*
 * Each entry a function name, plain or quoted, without a schema, of ASCII
 * letters, digits, underscores and dollar signs.  The names are kept in
 * lower case: calls are found in any letter case, as the table's names
 * are.  An invalid list is refused whole, so at a reload the list in force
 * stays.
 */
bool
check_mask_functions(char **newval, void **extra, GucSource)
{
	char	   *raw = pstrdup(*newval);
	List	   *names = NIL;

	if (!SplitIdentifierString(raw, ',', &names))
	{
		GUC_check_errdetail("List syntax is invalid.");
		pfree(raw);
		list_free(names);
		return false;
	}

	foreach_ptr(char, name, names)
	{
		if (!is_plain_name(name))
		{
			if (strchr(name, '.') != nullptr)
				GUC_check_errdetail("Function name \"%s\" has a schema: list function names without one; a listed name is masked in every schema.",
									name);
			else
				GUC_check_errdetail("\"%s\" is not a function name of ASCII letters, digits, underscores and dollar signs that starts with a letter or an underscore.",
									name);
			pfree(raw);
			list_free(names);
			return false;
		}
	}

	void	   *block = make_name_list(names);

	if (block == nullptr)
	{
		pfree(raw);
		list_free(names);
		return false;
	}
	pfree(raw);
	list_free(names);
	*extra = block;
	return true;
}

void
assign_mask_functions(const char *, void *extra)
{
	site_functions = static_cast<const hushlet::NameList *>(extra);
}

hushlet::NameList
site_function_names(void)
{
	return site_functions != nullptr ? *site_functions : hushlet::no_names;
}
