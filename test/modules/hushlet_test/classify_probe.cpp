/*
 * classify_probe.cpp
 *		hushlet's classification, callable from SQL, for the test that
 *		holds it against the server's own regular expressions.
 *
 * The module's classification sources are built into this library too
 * (see the Makefile): the functions here read a text as the module's log
 * hook reads it and say what it found.
 */
extern "C" {
#include "postgres.h"

#include "catalog/pg_type_d.h"
#include "fmgr.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/memutils.h"

PG_FUNCTION_INFO_V1(hushlet_test_rules);
PG_FUNCTION_INFO_V1(hushlet_test_patterns);
}

#include <iterator>

#include "classify.h"
#include "credential_kinds.h"
#include "reading.h"

static void *
allocate(void *, size_t size)
{
	return palloc_extended(size, MCXT_ALLOC_HUGE | MCXT_ALLOC_NO_OOM);
}

static const char *
rule_name(hushlet::MaskRule rule)
{
	switch (rule)
	{
		case hushlet::MASK_RULE_NONE:
			return "none";
		case hushlet::MASK_RULE_PASSWORD:
			return "password";
		case hushlet::MASK_RULE_FUNCTION_ARGS:
			return "function_args";
		case hushlet::MASK_RULE_CONNECTION_STRING:
			return "connection_string";
		case hushlet::MASK_RULE_EXECUTE_ARGS:
			return "execute_args";
		case hushlet::MASK_RULE_APPLICATION:
			return "application";
	}
	return "none";
}

static Datum
text_array(const char **items, int n)
{
	Datum		elems[8];

	for (int i = 0; i < n; i++)
		elems[i] = CStringGetTextDatum(items[i]);
	return PointerGetDatum(construct_array_builtin(elems, n, TEXTOID));
}

/*
 * The rules that classification finds in the text, as the log hook reads
 * it (no site functions), as a text array; an EXECUTE counts whatever it
 * runs.
 */
Datum
hushlet_test_rules(PG_FUNCTION_ARGS)
{
	text	   *t = PG_GETARG_TEXT_PP(0);
	const char *s = text_to_cstring(t);
	hushlet::TextReading reading;
	hushlet::MaskRules rules;
	const char *found[5];
	int			n = 0;

	hushlet::read_text(s, strlen(s), {allocate, nullptr}, false, &reading);
	if (!hushlet::classify_text(&reading, hushlet::no_names, &rules))
		elog(ERROR, "no memory to classify the text");
	if (rules.password)
		found[n++] = rule_name(hushlet::MASK_RULE_PASSWORD);
	if (rules.function_args)
		found[n++] = rule_name(hushlet::MASK_RULE_FUNCTION_ARGS);
	if (rules.connection_string)
		found[n++] = rule_name(hushlet::MASK_RULE_CONNECTION_STRING);
	if (rules.execute_args)
		found[n++] = rule_name(hushlet::MASK_RULE_EXECUTE_ARGS);
	if (rules.application)
		found[n++] = rule_name(hushlet::MASK_RULE_APPLICATION);
	PG_RETURN_DATUM(text_array(found, n));
}

/* Row i (from 0) of the table: its expression and its rule's name, or null past the end. */
Datum
hushlet_test_patterns(PG_FUNCTION_ARGS)
{
	int32		i = PG_GETARG_INT32(0);

	if (i < 0 || static_cast<size_t>(i) >= std::size(hushlet::mask_pattern_table))
		PG_RETURN_NULL();

	const char *row[2] = {hushlet::mask_pattern_table[i].pattern,
	rule_name(hushlet::mask_pattern_table[i].rule)};

	PG_RETURN_DATUM(text_array(row, 2));
}
