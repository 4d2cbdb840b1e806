/*
 * prepared_lookup.cpp
 *		Whether EXECUTE of a prepared statement runs a credential statement
 *		(prepared_lookup.h).
 */
extern "C" {
#include "postgres.h"

#include "commands/prepare.h"
#include "mb/pg_wchar.h"
}

#include <cctype>
#include <cstring>

#include "application_scan.h"
#include "classify.h"
#include "prepared_lookup.h"

/*
 * The answers of the session's prepared statements, by the statement's
 * entry: an entry that the server frees when the statement is deallocated
 * may be reused for another one, which then has another preparation time
 * or text.  An answer holds for the list of hushlet.mask_functions it was
 * found under.  A few slots, each taken over by the latest statement that
 * falls there.
 */
struct KnownStatement
{
	const PreparedStatement *statement;
	TimestampTz prepared_at;
	const char *query_string;
	const hushlet::MaskedName *site_names;
	const hushlet::MaskedName *column_names;
	bool		masked;
};

static constexpr size_t known_slots = 64;
static KnownStatement known[known_slots];

static KnownStatement *
slot_of(const PreparedStatement *statement)
{
	uintptr_t	p = reinterpret_cast<uintptr_t>(statement);

	return &known[(p >> 4) % known_slots];
}

/*
 * The name as the server's scanner makes it: a plain one folded to lower
 * case, a quoted one with its doubled quotes undoubled, both cut to the
 * length of a name.
 */
static void
statement_key(const char *name, size_t len, bool quoted, char *key)
{
	size_t		n = 0;
	bool		single_byte = pg_database_encoding_max_length() == 1;

	for (size_t i = 0; i < len && n < NAMEDATALEN; i++)
	{
		unsigned char c = static_cast<unsigned char>(name[i]);

		if (quoted)
		{
			if (c == '"')
				i++;			/* the first of a doubled quote */
		}
		else if (c >= 'A' && c <= 'Z')
			c += 'a' - 'A';
		else if (single_byte && IS_HIGHBIT_SET(c) && isupper(c))
			c = static_cast<unsigned char>(tolower(c));
		key[n++] = static_cast<char>(c);
	}
	key[n] = '\0';
	n = static_cast<size_t>(pg_mbcliplen(key, static_cast<int>(n), NAMEDATALEN - 1));
	key[n] = '\0';
}

bool
prepared_statement_is_credential(const char *name, size_t len, bool quoted, void *arg)
{
	const PreparedLookup *lookup = static_cast<const PreparedLookup *>(arg);
	char		key[NAMEDATALEN + MAX_MULTIBYTE_CHAR_LEN];

	statement_key(name, len, quoted, key);

	/* A lookup in the session's prepared statements neither allocates nor raises. */
	PreparedStatement *prepared = FetchPreparedStatement(key, false);

	if (prepared == nullptr || prepared->plansource->query_string == nullptr)
		return lookup->text_is_credential;

	const char *source = prepared->plansource->query_string;
	KnownStatement *slot = slot_of(prepared);

	if (slot->statement == prepared && slot->prepared_at == prepared->prepare_time &&
		slot->query_string == source && slot->site_names == lookup->site.names &&
		slot->column_names == lookup->columns.names)
		return slot->masked;

	hushlet::TextReading reading;
	hushlet::MaskRules rules;

	hushlet::read_text(source, strlen(source), lookup->scratch, lookup->site.count != 0, &reading);
	if (!hushlet::classify_text(&reading, lookup->site, &rules))
		return true;			/* not kept: there may be memory next time */

	/*
	 * What the statement's text may execute in turn does not count; writing
	 * a listed column does ($1 may be its value).
	 */
	bool		masked = rules.password || rules.function_args;

	if (!masked && rules.application)
	{
		if (!hushlet::make_copies(&reading))
			return true;
		masked = hushlet::mask_column_values(nullptr, reading.len, reading.lowered, lookup->columns).found;
	}
	*slot = {prepared, prepared->prepare_time, source, lookup->site.names, lookup->columns.names, masked};
	return slot->masked;
}
