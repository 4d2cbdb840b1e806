/*
 * credential_kinds.h
 *		The kinds of credential that a log text may carry: one table, read
 *		by the word scan, the classification and the masking steps.
 *
 * Each kind is one row: the server's case-insensitive expression that
 * tells a text of the kind, the masking step that such a text needs, and
 * the literal words that the expression cannot match without.  A kind's
 * word is looked for in every text; its partner, if any, only where the
 * word occurs.  For a kind of the function step the word is also the name
 * whose argument lists that step masks.  Everything else (the word bits of
 * the scan, each row's words, the list of masked names) is derived here,
 * so a new kind is one row.
 *
 * The rows are tried in order: the nine of the first release, then the
 * kinds added since.  A name of the first release counts also inside a
 * longer identifier (my_pgp_sym_encrypt_v2); the later ones only as whole
 * identifiers, so that crypt is not found inside pgp_sym_decrypt, nor
 * decrypt inside it.  The connection-string rows are no expressions: where
 * their word occurs, their step runs.
 *
 * Calls nothing of the server, so that the scans that read it can be
 * tested on their own.
 */
#ifndef HUSHLET_CREDENTIAL_KINDS_H
#define HUSHLET_CREDENTIAL_KINDS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>

namespace hushlet
{

/*
 * The masking rule that a kind's texts need: which step masks them.  The
 * first three values are those of the first release's table.
 */
enum MaskRule : int32_t
{
	MASK_RULE_NONE = 0,			/* no row matched; the text is left alone */
	MASK_RULE_PASSWORD = 1,		/* the value after each keyword "password" */
	MASK_RULE_FUNCTION_ARGS = 2,	/* the argument list after each name */
	MASK_RULE_CONNECTION_STRING = 3,	/* the password values of connection
										 * strings (conninfo_scan.h): its word
										 * alone decides, no expression is run,
										 * no collation needed */
	MASK_RULE_EXECUTE_ARGS = 4,	/* the argument list of EXECUTE of a prepared
								 * credential statement */
	MASK_RULE_APPLICATION = 5,	/* the application's own secrets: constants
								 * of listed columns, values of listed
								 * settings, secrets in shell commands; its
								 * words open those scans, which find
								 * themselves what they mask */
};

/* Where a function step's name counts. */
enum class NameMatch : uint8_t
{
	anywhere,					/* also inside a longer identifier */
	identifier,					/* only as a whole identifier */
};

/*
 * What a row's expression looks for, as classification reads it in the
 * bytes (classify.h).  "Blanks" there are a superset of what any
 * collation's [[:space:]] holds.
 */
enum class Shape : uint8_t
{
	pair,						/* partner, blanks, word: "create[[:space:]]+user" */
	call,						/* called, blanks or none, "(", then a ")" or
								 * the end of the text (a list left open) */
	call_after,					/* partner, later a call of called */
	execute,					/* word, a blank or '"', then "(" and a ")" */
	word,						/* the word alone: a connection string's */
};

struct MaskPattern
{
	const char *pattern;		/* the expression, matched case-insensitively */
	MaskRule	rule;
	std::string_view word;		/* needed by pattern; the masked name */
	std::string_view partner;	/* needed by pattern as well, or empty */
	NameMatch	match;			/* for a call: also inside a longer identifier? */
	Shape		shape;
	std::string_view called = {};	/* the name of a call, when it is not word */
};

/*
 * The table: one row per kind of credential, tried in this order.  Adding
 * a function name is one row here.
 */
constexpr MaskPattern mask_pattern_table[] = {
	{"create[[:space:]]+user", MASK_RULE_PASSWORD, "user", "create", NameMatch::anywhere, Shape::pair},
	{"alter[[:space:]]+user", MASK_RULE_PASSWORD, "user", "alter", NameMatch::anywhere, Shape::pair},
	{"create[[:space:]]+role", MASK_RULE_PASSWORD, "role", "create", NameMatch::anywhere, Shape::pair},
	{"alter[[:space:]]+role", MASK_RULE_PASSWORD, "role", "alter", NameMatch::anywhere, Shape::pair},
	{"pgp_sym_encrypt[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS, "pgp_sym_encrypt", "", NameMatch::anywhere, Shape::call},
	{"pgp_sym_decrypt[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS, "pgp_sym_decrypt", "", NameMatch::anywhere, Shape::call},
	/* The shorter name is masked inside the longer one. */
	{"pgp_sym_encrypt_bytea[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS, "pgp_sym_encrypt", "", NameMatch::anywhere, Shape::call, "pgp_sym_encrypt_bytea"},
	{"pgp_sym_decrypt_bytea[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS, "pgp_sym_decrypt", "", NameMatch::anywhere, Shape::call, "pgp_sym_decrypt_bytea"},
	{"select.*change_password[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS, "change_password", "select", NameMatch::anywhere, Shape::call_after},
	/* Foreign servers whose wrapper takes a password option. */
	{"create[[:space:]]+server", MASK_RULE_PASSWORD, "server", "create", NameMatch::anywhere, Shape::pair},
	{"alter[[:space:]]+server", MASK_RULE_PASSWORD, "server", "alter", NameMatch::anywhere, Shape::pair},
	/* libpq's key/value form, and a URI's user part (any scheme). */
	{"password", MASK_RULE_CONNECTION_STRING, "password", "", NameMatch::anywhere, Shape::word},
	{"://", MASK_RULE_CONNECTION_STRING, "://", "", NameMatch::anywhere, Shape::word},
	{"create[[:space:]]+group", MASK_RULE_PASSWORD, "group", "create", NameMatch::anywhere, Shape::pair},
	/* pgcrypto's other functions that take a password or a key. */
	{"(^|[^a-z0-9_$])crypt[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS, "crypt", "", NameMatch::identifier, Shape::call},
	{"(^|[^a-z0-9_$])hmac[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS, "hmac", "", NameMatch::identifier, Shape::call},
	{"(^|[^a-z0-9_$])encrypt[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS, "encrypt", "", NameMatch::identifier, Shape::call},
	{"(^|[^a-z0-9_$])decrypt[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS, "decrypt", "", NameMatch::identifier, Shape::call},
	{"(^|[^a-z0-9_$])encrypt_iv[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS, "encrypt_iv", "", NameMatch::identifier, Shape::call},
	{"(^|[^a-z0-9_$])decrypt_iv[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS, "decrypt_iv", "", NameMatch::identifier, Shape::call},
	{"(^|[^a-z0-9_$])pgp_pub_decrypt[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS, "pgp_pub_decrypt", "", NameMatch::identifier, Shape::call},
	{"(^|[^a-z0-9_$])pgp_pub_decrypt_bytea[[:space:]]*\\(.*\\)", MASK_RULE_FUNCTION_ARGS, "pgp_pub_decrypt_bytea", "", NameMatch::identifier, Shape::call},
	/*
	 * EXECUTE name(...): whether its list is masked depends on the prepared
	 * statement, which the step looks up.
	 */
	{"(^|[^a-z0-9_$])execute([[:space:]]|\").*\\(.*\\)", MASK_RULE_EXECUTE_ARGS, "execute", "", NameMatch::identifier, Shape::execute},
	/*
	 * The words of the names of the default lists of hushlet.mask_columns
	 * and hushlet.mask_settings, and of texts that quote a shell command:
	 * where one occurs, the scans of the application's secrets run.  Like
	 * the connection-string rows, no expressions.  (passw: password and
	 * passwd.)
	 */
	{"passw", MASK_RULE_APPLICATION, "passw", "", NameMatch::anywhere, Shape::word},
	{"pwd", MASK_RULE_APPLICATION, "pwd", "", NameMatch::anywhere, Shape::word},
	{"secret", MASK_RULE_APPLICATION, "secret", "", NameMatch::anywhere, Shape::word},
	{"token", MASK_RULE_APPLICATION, "token", "", NameMatch::anywhere, Shape::word},
	{"key", MASK_RULE_APPLICATION, "key", "", NameMatch::anywhere, Shape::word},
	{"command", MASK_RULE_APPLICATION, "command", "", NameMatch::anywhere, Shape::word},
	{"program", MASK_RULE_APPLICATION, "program", "", NameMatch::anywhere, Shape::word},
};

/* A set of rows is a 32-bit word; one bit is left for the set of all rows. */
static_assert(std::size(mask_pattern_table) < 32);

/* What a masked byte becomes. */
constexpr char mask_byte = '*';

/* The masking step's own keyword for the password rows. */
constexpr std::string_view password_keyword = "password";

namespace kinds_detail
{

constexpr bool
pattern_holds(const char *pattern, std::string_view word)
{
	return std::string_view(pattern).find(word) != std::string_view::npos;
}

/* Whether word is among list[0, n). */
template <size_t N>
constexpr bool
listed(const std::array<std::string_view, N> &list, size_t n, std::string_view word)
{
	for (size_t i = 0; i < n; i++)
	{
		if (list[i] == word)
			return true;
	}
	return false;
}

/*
 * The distinct words of the table: first the kinds' words, then their
 * partners, each in table order.  *first_count: how many are kinds' words.
 */
constexpr std::array<std::string_view, 2 * std::size(mask_pattern_table)>
collect_words(size_t *count, size_t *first_count)
{
	std::array<std::string_view, 2 * std::size(mask_pattern_table)> all{};
	size_t		n = 0;

	for (const MaskPattern &k : mask_pattern_table)
	{
		if (!listed(all, n, k.word))
			all[n++] = k.word;
	}
	*first_count = n;
	for (const MaskPattern &k : mask_pattern_table)
	{
		if (!k.partner.empty() && !listed(all, n, k.partner))
			all[n++] = k.partner;
	}
	*count = n;
	return all;
}

constexpr size_t
word_count(bool first_only)
{
	size_t		count = 0;
	size_t		first_count = 0;

	collect_words(&count, &first_count);
	return first_only ? first_count : count;
}

template <size_t N>
constexpr std::array<std::string_view, N>
words_of_table()
{
	size_t		count = 0;
	size_t		first_count = 0;
	std::array<std::string_view, 2 * std::size(mask_pattern_table)> all = collect_words(&count, &first_count);
	std::array<std::string_view, N> out{};

	for (size_t i = 0; i < N; i++)
		out[i] = all[i];
	return out;
}

} /* namespace kinds_detail */

/*
 * The words of the word scan.  Bit i of a word set stands for
 * scan_words_table[i]; the first first_word_count of them are looked for in
 * every text, the rest (partners) only where a kind's word that needs them
 * occurs.
 */
constexpr size_t first_word_count = kinds_detail::word_count(true);
constexpr std::array<std::string_view, kinds_detail::word_count(false)> scan_words_table =
	kinds_detail::words_of_table<kinds_detail::word_count(false)>();

static_assert(scan_words_table.size() <= 32, "a word set is 32 bits");

constexpr uint32_t
word_bit(std::string_view word)
{
	for (size_t i = 0; i < scan_words_table.size(); i++)
	{
		if (scan_words_table[i] == word)
			return 1u << i;
	}
	return 0;
}

/* The word set that row i of the table needs, all of it. */
constexpr uint32_t
kind_words(const MaskPattern &k)
{
	return word_bit(k.word) | (k.partner.empty() ? 0 : word_bit(k.partner));
}

/* The kinds' words that need partner: where one occurs, it is looked for. */
constexpr uint32_t
words_needing(std::string_view partner)
{
	uint32_t	words = 0;

	for (const MaskPattern &k : mask_pattern_table)
	{
		if (k.partner == partner)
			words |= word_bit(k.word);
	}
	return words;
}

/*
 * kind_words of every row and words_needing of every word of the scan,
 * worked out by the compiler: the log hook reads them for every text.
 */
constexpr std::array<uint32_t, std::size(mask_pattern_table)> kind_word_sets = [] {
	std::array<uint32_t, std::size(mask_pattern_table)> sets{};

	for (size_t i = 0; i < std::size(mask_pattern_table); i++)
		sets[i] = kind_words(mask_pattern_table[i]);
	return sets;
}();

constexpr std::array<uint32_t, scan_words_table.size()> words_needing_word = [] {
	std::array<uint32_t, scan_words_table.size()> sets{};

	for (size_t i = 0; i < scan_words_table.size(); i++)
		sets[i] = words_needing(scan_words_table[i]);
	return sets;
}();

namespace kinds_detail
{

struct NamedWord
{
	std::string_view name;
	NameMatch	match;
};

/* The distinct names of the function rows, in table order. */
constexpr std::array<NamedWord, std::size(mask_pattern_table)>
collect_names(size_t *count)
{
	std::array<NamedWord, std::size(mask_pattern_table)> all{};
	size_t		n = 0;

	for (const MaskPattern &k : mask_pattern_table)
	{
		bool		seen = false;

		if (k.rule != MASK_RULE_FUNCTION_ARGS)
			continue;
		for (size_t i = 0; i < n; i++)
			seen |= all[i].name == k.word;
		if (!seen)
			all[n++] = {k.word, k.match};
	}
	*count = n;
	return all;
}

constexpr size_t
name_count()
{
	size_t		n = 0;

	collect_names(&n);
	return n;
}

template <size_t N>
constexpr std::array<NamedWord, N>
names_of_table()
{
	size_t		n = 0;
	std::array<NamedWord, std::size(mask_pattern_table)> all = collect_names(&n);
	std::array<NamedWord, N> out{};

	for (size_t i = 0; i < N; i++)
		out[i] = all[i];
	return out;
}

/* The name of a row's call: called, or the word itself. */
constexpr std::string_view
called_name(const MaskPattern &k)
{
	return k.called.empty() ? k.word : k.called;
}

/* Whether text is the pieces one after the other. */
constexpr bool
spells(std::string_view text, std::initializer_list<std::string_view> pieces)
{
	for (std::string_view piece : pieces)
	{
		if (text.substr(0, piece.size()) != piece)
			return false;
		text.remove_prefix(piece.size());
	}
	return text.empty();
}

constexpr std::string_view blanks_then = "[[:space:]]+";
constexpr std::string_view call_tail = "[[:space:]]*\\(.*\\)";
constexpr std::string_view identifier_start = "(^|[^a-z0-9_$])";

/*
 * Whether a row's expression is the one that its shape and words make:
 * classification reads the shape, and the expression says in the server's
 * own terms what it finds (the tests run it beside classification).
 */
constexpr bool
pattern_is_shape(const MaskPattern &k)
{
	std::string_view start = k.match == NameMatch::identifier ? identifier_start : "";

	switch (k.shape)
	{
		case Shape::pair:
			return spells(k.pattern, {k.partner, blanks_then, k.word});
		case Shape::call:
			return k.partner.empty() && spells(k.pattern, {start, called_name(k), call_tail}) &&
				called_name(k).find(k.word) == 0;
		case Shape::call_after:
			return spells(k.pattern, {k.partner, ".*", called_name(k), call_tail});
		case Shape::execute:
			return k.match == NameMatch::identifier &&
				spells(k.pattern, {start, k.word, "([[:space:]]|\").*\\(.*\\)"});
		case Shape::word:
			return spells(k.pattern, {k.word});
	}
	return false;
}

/*
 * What the table must hold for the derivations to be right: every row's
 * expression is its shape, needs its words, a word is never also a
 * partner, one name is matched one way, by one step, and a
 * connection-string row is its word alone.
 */
constexpr bool
table_is_sound()
{
	for (const MaskPattern &k : mask_pattern_table)
	{
		bool		word_rule = k.rule == MASK_RULE_CONNECTION_STRING || k.rule == MASK_RULE_APPLICATION;

		if (!pattern_is_shape(k) || (k.shape == Shape::word) != word_rule)
			return false;
		if (k.word.size() < 2 || !pattern_holds(k.pattern, k.word) ||
			(!k.partner.empty() && !pattern_holds(k.pattern, k.partner)))
			return false;
		for (const MaskPattern &other : mask_pattern_table)
		{
			if (k.partner == other.word ||
				(k.word == other.word && (k.rule != other.rule || k.match != other.match)))
				return false;
		}
		if (word_rule && (!k.partner.empty() || std::string_view(k.pattern) != k.word))
			return false;
	}
	return true;
}

static_assert(table_is_sound());

} /* namespace kinds_detail */

using MaskedName = kinds_detail::NamedWord;

/* The words of the connection-string rows: where one occurs, that step runs. */
constexpr uint32_t
connection_string_words()
{
	uint32_t	words = 0;

	for (const MaskPattern &k : mask_pattern_table)
	{
		if (k.rule == MASK_RULE_CONNECTION_STRING)
			words |= word_bit(k.word);
	}
	return words;
}

/* The words of the application rows: where one occurs, those scans run. */
constexpr uint32_t
application_words()
{
	uint32_t	words = 0;

	for (const MaskPattern &k : mask_pattern_table)
	{
		if (k.rule == MASK_RULE_APPLICATION)
			words |= word_bit(k.word);
	}
	return words;
}

/*
 * Whether a name that a site lists (lower case, a pattern's stars aside)
 * holds a word of the application rows, so that the word scan finds every
 * text that may give it a value.  A list with a name that holds none makes
 * those scans run on every text.
 */
constexpr bool
holds_application_word(std::string_view name)
{
	for (const MaskPattern &k : mask_pattern_table)
	{
		if (k.rule == MASK_RULE_APPLICATION && name.find(k.word) != std::string_view::npos)
			return true;
	}
	return false;
}

/*
 * The names whose argument lists the function step masks, in the order it
 * searches them.
 */
constexpr std::array<MaskedName, kinds_detail::name_count()> masked_function_names =
	kinds_detail::names_of_table<kinds_detail::name_count()>();

/*
 * Names that a site adds at run time (hushlet.mask_functions), each
 * NUL-terminated and in lower case: masked like the table's function names.
 */
struct NameList
{
	const MaskedName *names;
	size_t		count;

	/*
	 * An index of the names, so that looking one up does not cost more
	 * with more names: slot_count (a power of two) slots, each 0 or 1 + the
	 * index of a name, placed by name_hash with linear probing.  Without
	 * it (slots null) the names are compared one by one.
	 */
	const uint32_t *slots = nullptr;
	size_t		slot_count = 0;
	size_t		longest = SIZE_MAX;	/* no name is longer */

	/*
	 * The names' shapes (name_shape), so that most identifiers that no
	 * name has the length and end bytes of are passed without hashing; all
	 * bits set: nothing is passed so.
	 */
	uint64_t	shapes = UINT64_MAX;
};

/* A name's shape: one of 64 bits, by its length and its first and last bytes, ASCII letters folded. */
constexpr uint64_t
name_shape(std::string_view name)
{
	auto		folded = [](char c) {
		return static_cast<unsigned>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : static_cast<unsigned char>(c));
	};

	if (name.empty())
		return 1;
	return uint64_t{1} << ((name.size() * 7 + folded(name.front()) * 3 + folded(name.back())) & 63);
}

constexpr NameList no_names = {nullptr, 0};

/*
 * A byte of an identifier, where a name that counts only as a whole
 * identifier must not have one on either side.  Bytes of multi-byte
 * characters are not: such a neighbour leaves the name counted, which can
 * only mask more.
 */
constexpr bool
is_identifier_byte(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		c == '_' || c == '$';
}

} /* namespace hushlet */

#endif							/* HUSHLET_CREDENTIAL_KINDS_H */
