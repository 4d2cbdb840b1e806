/*
 * classify.cpp
 *		Which masking steps a log text needs (classify.h).
 *
 * Only the rows whose words the word scan found are read, each as its
 * shape: two words apart by blanks, a call (a name, blanks or none, an
 * opening parenthesis, closed somewhere after it or not), a call after
 * a first word, EXECUTE with what may follow it.  The rows of a rule not
 * found in the text are read again in its words as SQL reads them, where
 * a comment or a quoted name may hide a word (reading.h).
 *
 * Letters match in either ASCII case.  An i of a row also matches a
 * non-ASCII character, and an I before a name counts as no identifier
 * byte: a Turkish collation folds i to a dotted capital and leaves I apart.
 * No other letter of the table has a case pair outside ASCII.
 *
 * A call counts whether its list closes or is still open at the end of
 * the text (a statement cut short where the server cuts the copy it keeps,
 * inside the list): the expression's match, a closing parenthesis after
 * the opening one, or no closing one after it at all.  So the opening
 * parenthesis alone tells a call.
 *
 * Each read is one pass over the text: the last opening parenthesis before
 * the last closing one, which EXECUTE's match needs, is found once.
 */
#include "classify.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>


namespace hushlet
{

namespace
{

constexpr size_t none = SIZE_MAX;

inline bool
ascii_blank(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/*
 * The bytes of the white space that starts at s[pos] under some collation,
 * or 0.  A backslash with n, t, r or f, or with u and four more bytes,
 * counts as json's escape of white space (\u00XX of a control character):
 * any such escape, which can only find more.
 */
inline size_t
blank_at(const char *s, size_t len, size_t pos)
{
	unsigned char c = static_cast<unsigned char>(s[pos]);

	if (ascii_blank(c) || (c >= 0x1c && c <= 0x1f) || c >= 0x80)
		return 1;
	if (c != '\\' || pos + 1 >= len)
		return 0;
	switch (s[pos + 1])
	{
		case 'n':
		case 't':
		case 'r':
		case 'f':
			return 2;
		case 'u':
			return len - pos >= 6 ? 6 : 0;
		default:
			return 0;
	}
}

/* A byte of an unquoted identifier, as [a-z0-9_$] reads one in either case. */
inline bool
identifier_byte(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

inline size_t
skip_blanks(const char *s, size_t len, size_t pos)
{
	while (pos < len)
	{
		size_t		n = blank_at(s, len, pos);

		if (n == 0)
			break;
		pos += n;
	}
	return pos;
}

/*
 * The end of the word (lower case) when it stands at s[pos], letters in
 * either case; else none.
 */
inline size_t
word_end(const char *s, size_t len, size_t pos, std::string_view word)
{
	for (char w : word)
	{
		if (pos >= len)
			return none;

		unsigned char c = static_cast<unsigned char>(s[pos]);

		if (c == static_cast<unsigned char>(w) || (w >= 'a' && w <= 'z' && c == w - ('a' - 'A')))
			pos++;
		else if (w == 'i' && c >= 0x80)
		{
			while (pos < len && static_cast<unsigned char>(s[pos]) >= 0x80)
				pos++;
		}
		else
			return none;
	}
	return pos;
}

/* Whether a word may start at s[pos]: its first letter, in either case. */
inline bool
starts_like(const char *s, size_t pos, std::string_view word)
{
	char		c = s[pos];

	return c == word[0] || c == word[0] - ('a' - 'A');
}

/* Whether no identifier byte stands right before s[pos], as [^a-z0-9_$] reads one. */
inline bool
identifier_starts(const char *s, size_t pos)
{
	return pos == 0 || !identifier_byte(s[pos - 1]) || s[pos - 1] == 'I';
}

/* One text that rows are read in, and where its parentheses stand. */
struct Source
{
	const char *s;
	size_t		len;
	size_t		last_close;		/* the last ')', or none */
	size_t		last_open;		/* the last '(' before it, or none */
};

Source
source_of(const char *s, size_t len)
{
	Source		src = {s, len, none, none};

	for (size_t i = len; i > 0; i--)
	{
		if (src.last_close == none)
		{
			if (s[i - 1] == ')')
				src.last_close = i - 1;
		}
		else if (s[i - 1] == '(')
		{
			src.last_open = i - 1;
			break;
		}
	}
	return src;
}

/*
 * Whether an argument list follows s[from] after blanks: an opening
 * parenthesis, closed later or still open at the end of the text.
 */
inline bool
list_follows(const Source &src, size_t from)
{
	size_t		open = skip_blanks(src.s, src.len, from);

	return open < src.len && src.s[open] == '(';
}

/* Whether a call of the name occurs at or after from. */
bool
call_occurs(const Source &src, size_t from, std::string_view name, NameMatch match)
{
	for (size_t pos = from; pos < src.len; pos++)
	{
		if (!starts_like(src.s, pos, name) || (match == NameMatch::identifier && !identifier_starts(src.s, pos)))
			continue;

		size_t		end = word_end(src.s, src.len, pos, name);

		if (end != none && list_follows(src, end))
			return true;
	}
	return false;
}

bool
row_occurs_in(const MaskPattern &row, const Source &src)
{
	const char *s = src.s;
	size_t		len = src.len;

	switch (row.shape)
	{
		case Shape::pair:
			for (size_t pos = 0; pos < len; pos++)
			{
				if (!starts_like(s, pos, row.partner))
					continue;

				size_t		end = word_end(s, len, pos, row.partner);

				if (end == none)
					continue;

				size_t		second = skip_blanks(s, len, end);

				if (second > end && word_end(s, len, second, row.word) != none)
					return true;
			}
			return false;
		case Shape::call:
			return call_occurs(src, 0, kinds_detail::called_name(row), row.match);
		case Shape::call_after:
			for (size_t pos = 0; pos < len; pos++)
			{
				size_t		end = starts_like(s, pos, row.partner) ? word_end(s, len, pos, row.partner) : none;

				if (end != none)
					return call_occurs(src, end, kinds_detail::called_name(row), row.match);
			}
			return false;
		case Shape::execute:
			if (src.last_open == none)
				return false;
			for (size_t pos = 0; pos < src.last_open; pos++)
			{
				if (!starts_like(s, pos, row.word) || !identifier_starts(s, pos))
					continue;

				size_t		end = word_end(s, len, pos, row.word);

				/* A blank or '"', then any bytes, "(" and a ")" after it. */
				if (end != none && end < src.last_open && (blank_at(s, len, end) != 0 || s[end] == '"'))
					return true;
			}
			return false;
		case Shape::word:
			for (size_t pos = 0; pos < len; pos++)
			{
				if (starts_like(s, pos, row.word) && word_end(s, len, pos, row.word) != none)
					return true;
			}
			return false;
	}
	return false;
}

/* A set of rows of the table, bit i for row i. */
using RowSet = uint32_t;

static_assert(std::size(mask_pattern_table) <= 32);

/*
 * The words that row i needs before it is read.  A word with an i stands
 * for itself only in ASCII: such a row is read where the part of its name
 * before the i stands.
 */
constexpr uint32_t
gate_words(const MaskPattern &row)
{
	std::string_view word = row.word;
	size_t		i = word.find('i');

	if (i == std::string_view::npos)
		return kind_words(row);

	uint32_t	best = 0;
	size_t		best_len = 0;

	for (std::string_view w : scan_words_table)
	{
		if (w.size() > best_len && w.size() <= i && word.substr(0, w.size()) == w)
		{
			best = word_bit(w);
			best_len = w.size();
		}
	}
	return best | (row.partner.empty() ? 0 : word_bit(row.partner));
}

constexpr std::array<uint32_t, std::size(mask_pattern_table)> row_gates = [] {
	std::array<uint32_t, std::size(mask_pattern_table)> gates{};

	for (size_t i = 0; i < std::size(mask_pattern_table); i++)
		gates[i] = gate_words(mask_pattern_table[i]);
	return gates;
}();

/* Every row is read only where some words stand. */
static_assert([] {
	for (uint32_t gate : row_gates)
	{
		if (gate == 0)
			return false;
	}
	return true;
}());

bool
rule_found(const MaskRules &rules, MaskRule rule)
{
	switch (rule)
	{
		case MASK_RULE_NONE:
			return true;
		case MASK_RULE_PASSWORD:
			return rules.password;
		case MASK_RULE_FUNCTION_ARGS:
			return rules.function_args;
		case MASK_RULE_CONNECTION_STRING:
			return rules.connection_string;
		case MASK_RULE_EXECUTE_ARGS:
			return rules.execute_args;
		case MASK_RULE_APPLICATION:
			return rules.application;
	}
	return true;
}

void
set_rule(MaskRules *rules, MaskRule rule)
{
	switch (rule)
	{
		case MASK_RULE_NONE:
			break;
		case MASK_RULE_PASSWORD:
			rules->password = true;
			break;
		case MASK_RULE_FUNCTION_ARGS:
			rules->function_args = true;
			break;
		case MASK_RULE_CONNECTION_STRING:
			rules->connection_string = true;
			break;
		case MASK_RULE_EXECUTE_ARGS:
			rules->execute_args = true;
			break;
		case MASK_RULE_APPLICATION:
			rules->application = true;
			break;
	}
}

/* Reads the rows of the set whose rule is not found yet in text[0, len). */
void
read_rows(const char *text, size_t len, RowSet rows, MaskRules *rules)
{
	Source		src = source_of(text, len);

	for (size_t i = 0; i < std::size(mask_pattern_table); i++)
	{
		const MaskPattern &row = mask_pattern_table[i];

		if ((rows & (1u << i)) != 0 && !rule_found(*rules, row.rule) && row_occurs_in(row, src))
			set_rule(rules, row.rule);
	}
}

/*
 * Whether a function of the site's list is called in text[0, len): a whole
 * identifier of the list, not right after an apostrophe, blanks or none,
 * and an opening parenthesis, closed later or not.  Each identifier is
 * looked up once, so the cost does not grow with the list.
 */
bool
site_call_occurs(const char *text, size_t len, NameList site)
{
	Source		src = source_of(text, len);
	size_t		pos = 0;

	while (pos < len)
	{
		if (!identifier_byte(text[pos]))
		{
			pos++;
			continue;
		}

		size_t		end = pos;

		while (end < len && identifier_byte(text[end]))
			end++;
		if ((pos == 0 || text[pos - 1] != '\'') &&
			lists_name(site, std::string_view(text + pos, end - pos)) && list_follows(src, end))
			return true;
		pos = end;
	}
	return false;
}

/* For each word of the table, the rows whose gate holds it. */
constexpr std::array<RowSet, 32> rows_by_word = [] {
	std::array<RowSet, 32> rows{};

	for (size_t i = 0; i < std::size(mask_pattern_table); i++)
	{
		for (size_t w = 0; w < rows.size(); w++)
		{
			if ((row_gates[i] >> w & 1) != 0)
				rows[w] |= 1u << i;
		}
	}
	return rows;
}();

/*
 * The rows that the words of the text let be read: only the rows of the
 * words it holds are looked at (a text holds few of them), since every
 * gate holds a word.
 */
RowSet
rows_to_read(const WordScan &scan)
{
	RowSet		candidates = 0;
	RowSet		rows = 0;

	for (uint32_t words = scan.words; words != 0; words &= words - 1)
		candidates |= rows_by_word[static_cast<size_t>(__builtin_ctz(words))];
	for (; candidates != 0; candidates &= candidates - 1)
	{
		size_t		i = static_cast<size_t>(__builtin_ctz(candidates));

		if ((scan.words & row_gates[i]) == row_gates[i])
			rows |= 1u << i;
	}
	return rows;
}

constexpr RowSet
rows_of_rule(MaskRule rule)
{
	RowSet		rows = 0;

	for (size_t i = 0; i < std::size(mask_pattern_table); i++)
	{
		if (mask_pattern_table[i].rule == rule)
			rows |= 1u << i;
	}
	return rows;
}

/* The rows still worth reading: those of a rule not found. */
RowSet
open_rows(RowSet rows, const MaskRules &rules)
{
	for (MaskRule rule : {MASK_RULE_PASSWORD, MASK_RULE_FUNCTION_ARGS, MASK_RULE_EXECUTE_ARGS})
	{
		if (rule_found(rules, rule))
			rows &= ~rows_of_rule(rule);
	}
	return rows;
}

} /* anonymous namespace */

bool
row_occurs(size_t row, const char *text, size_t len)
{
	return row < std::size(mask_pattern_table) && row_occurs_in(mask_pattern_table[row], source_of(text, len));
}

bool
classify_text(TextReading *reading, NameList site, MaskRules *rules)
{
	RowSet		rows = rows_to_read(reading->words);
	bool		site_open = site.count != 0;

	*rules = {};
	rules->connection_string = (rows & rows_of_rule(MASK_RULE_CONNECTION_STRING)) != 0;
	rules->application = (rows & rows_of_rule(MASK_RULE_APPLICATION)) != 0;
	rows &= ~(rows_of_rule(MASK_RULE_CONNECTION_STRING) | rows_of_rule(MASK_RULE_APPLICATION));

	if (rows != 0)
		read_rows(reading->written, reading->len, rows, rules);
	if (site_open && !rules->function_args)
		rules->function_args = site_call_occurs(reading->written, reading->len, site);
	rows = open_rows(rows, *rules);
	site_open &= !rules->function_args;

	/*
	 * A comment may stand between the words, or a quoted name be one: the
	 * text is read again as its words read, under both readings of '...'
	 * where a backslash makes them differ, and so is its json-unescaped
	 * form (a plan's query text, where \" quotes a name).
	 */
	if (rows == 0 && !site_open)
		return true;
	/*
	 * The reading made them (read_text) where a comment or a quoted name
	 * may hide a word.
	 */
	uint32_t	features = reading->features;

	if ((features & (feature::comment | feature::double_quote)) == 0)
		return true;

	bool		both = (features & feature::backslash) != 0;

	for (int unescaped = 0; unescaped < 2; unescaped++)
	{
		for (StringReading how : {StringReading::standard, StringReading::escape})
		{
			if ((rows == 0 && !site_open) || (how == StringReading::escape && !both))
				continue;

			size_t		i = how == StringReading::standard ? 0 : 1;
			const WordsAsRead *words = unescaped ? &reading->unescaped_as_read[i] : &reading->sql[i].words;

			if (words->text == nullptr)
				continue;
			read_rows(words->text, words->len, rows, rules);
			if (site_open && !rules->function_args)
				rules->function_args = site_call_occurs(words->text, words->len, site);
			rows = open_rows(rows, *rules);
			site_open &= !rules->function_args;
		}
		if (!both)
			break;
	}
	return !reading->refused;
}

/* FNV-1a of the bytes, ASCII letters folded to lower case. */
uint32_t
name_hash(std::string_view bytes)
{
	uint32_t	h = 2166136261u;

	for (char c : bytes)
	{
		unsigned char b = static_cast<unsigned char>(c);

		if (b >= 'A' && b <= 'Z')
			b = static_cast<unsigned char>(b + ('a' - 'A'));
		h = (h ^ b) * 16777619u;
	}
	return h;
}

/* Whether bytes, ASCII letters folded, are the lower-case name. */
static bool
same_name(std::string_view bytes, std::string_view name)
{
	if (bytes.size() != name.size())
		return false;
	for (size_t i = 0; i < bytes.size(); i++)
	{
		char		c = bytes[i];

		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c + ('a' - 'A'));
		if (c != name[i])
			return false;
	}
	return true;
}

/*
 * Whether an identifier (in either letter case) is a name of the list;
 * through the index when it has one: one hash, a few compares.
 */
bool
lists_name(const NameList &list, std::string_view id)
{
	if (list.count == 0 || id.size() > list.longest || (list.shapes & name_shape(id)) == 0)
		return false;
	if (list.slots == nullptr)
	{
		for (size_t i = 0; i < list.count; i++)
		{
			if (same_name(id, list.names[i].name))
				return true;
		}
		return false;
	}
	for (size_t at = name_hash(id) & (list.slot_count - 1);; at = (at + 1) & (list.slot_count - 1))
	{
		uint32_t	slot = list.slots[at];

		if (slot == 0)
			return false;
		if (same_name(id, list.names[slot - 1].name))
			return true;
	}
}

} /* namespace hushlet */
