/*
 * site_secrets.cpp
 *		hushlet.mask_columns and hushlet.mask_settings (site_secrets.h).
 */
extern "C" {
#include "postgres.h"

#include "nodes/pg_list.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/varlena.h"
}

#include <string_view>

#include "site_functions.h"
#include "site_secrets.h"

static const hushlet::NameList *secret_columns = nullptr;
static bool columns_always = false;

/* The list of setting patterns: the patterns' pointers, then their bytes. */
struct SettingBlock
{
	hushlet::SettingPatterns list;
	bool		always;
};

static const SettingBlock *secret_settings = nullptr;

/*
 * Each entry a column name, plain or quoted, of ASCII letters, digits,
 * underscores and dollar signs, that starts with a letter or an
 * underscore; kept in lower case, since a column is matched without letter
 * case.  An invalid list is refused whole, so at a reload the list in
 * force stays.
 */
bool
check_mask_columns(char **newval, void **extra, GucSource)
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
			GUC_check_errdetail("\"%s\" is not a column name of ASCII letters, digits, underscores and dollar signs that starts with a letter or an underscore.",
								name);
			pfree(raw);
			list_free(names);
			return false;
		}
	}

	void	   *block = make_name_list(names);

	pfree(raw);
	list_free(names);
	if (block == nullptr)
		return false;
	*extra = block;
	return true;
}

void
assign_mask_columns(const char *, void *extra)
{
	const hushlet::NameList *list = static_cast<const hushlet::NameList *>(extra);

	secret_columns = list;
	columns_always = false;
	for (size_t i = 0; list != nullptr && i < list->count; i++)
		columns_always |= !hushlet::holds_application_word(list->names[i].name);
}

/*
 * Each entry a setting's name or a pattern of one: ASCII letters, digits,
 * underscores, dots and asterisks (an asterisk stands for any run of
 * bytes), not only asterisks; kept in lower case, since setting names are
 * matched without letter case.
 */
bool
check_mask_settings(char **newval, void **extra, GucSource)
{
	char	   *raw = pstrdup(*newval);
	List	   *names = NIL;
	size_t		chars = 0;
	bool		always = false;

	if (!SplitGUCList(raw, ',', &names))
	{
		GUC_check_errdetail("List syntax is invalid.");
		pfree(raw);
		list_free(names);
		return false;
	}
	foreach_ptr(char, name, names)
	{
		size_t		len = strlen(name);
		bool		valid = len > 0 && strspn(name, "*") < len;

		for (size_t i = 0; i < len; i++)
			valid &= hushlet::is_identifier_byte(name[i]) || name[i] == '.' || name[i] == '*';
		if (!valid)
		{
			GUC_check_errdetail("\"%s\" is not a setting name or pattern of ASCII letters, digits, underscores, dots and asterisks.",
								name);
			pfree(raw);
			list_free(names);
			return false;
		}
		chars += len + 1;
	}

	size_t		count = list_length(names);
	char	   *block = static_cast<char *>(guc_malloc(LOG, sizeof(SettingBlock) + count * sizeof(char *) + chars));

	if (block == nullptr)
	{
		pfree(raw);
		list_free(names);
		return false;
	}

	SettingBlock *settings = reinterpret_cast<SettingBlock *>(block);
	const char **patterns = reinterpret_cast<const char **>(block + sizeof(SettingBlock));
	char	   *next = reinterpret_cast<char *>(patterns + count);
	size_t		n = 0;

	foreach_ptr(char, name, names)
	{
		size_t		len = strlen(name);

		for (size_t k = 0; k < len; k++)
			next[k] = pg_ascii_tolower(static_cast<unsigned char>(name[k]));
		next[len] = '\0';
		/* Every piece between the stars must hold a word for the scan to find it. */
		always |= !hushlet::holds_application_word(std::string_view(next, len));
		patterns[n++] = next;
		next += len + 1;
	}
	settings->list = {patterns, n};
	settings->always = always;

	pfree(raw);
	list_free(names);
	*extra = block;
	return true;
}

void
assign_mask_settings(const char *, void *extra)
{
	secret_settings = static_cast<const SettingBlock *>(extra);
}

hushlet::NameList
site_secret_columns(void)
{
	return secret_columns != nullptr ? *secret_columns : hushlet::no_names;
}

hushlet::SettingPatterns
site_secret_settings(void)
{
	return secret_settings != nullptr ? secret_settings->list : hushlet::no_setting_patterns;
}

bool
application_scans_always(void)
{
	return columns_always || (secret_settings != nullptr && secret_settings->always);
}
