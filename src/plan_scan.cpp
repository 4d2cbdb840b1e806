/*
 * plan_scan.cpp
 *		The constants of a plan that auto_explain writes (plan_scan.h).
 *
 * The formats, as auto_explain writes them after "plan:" and a line end:
 * json opens with '{', xml with '<', yaml with the query text's label and
 * a double quote (no statement starts with one); anything else is the
 * text format.  In json and yaml every value that is not a number is a
 * json string (a backslash escapes the byte after it); in xml, the text of
 * an element runs from '>' to the next '<', which the server escapes
 * inside it.  Apostrophes pair from the start of each such string or
 * element, so one left unpaired in the query text changes nothing in
 * another value; one unpaired at the end of a value masks to its end.
 */
#include "plan_scan.h"

#include "credential_kinds.h"

#include <cstring>
#include <string_view>

namespace hushlet
{

namespace
{

constexpr std::string_view yaml_head = "Query Text: \"";

inline void
mask_span(char *text, size_t from, size_t to)
{
	if (to > from)
		memset(text + from, mask_byte, to - from);
}

/*
 * Masks between the apostrophes of written[from, to), paired from from;
 * an apostrophe left open masks to to.
 */
void
mask_quoted_in(char *text, const char *written, size_t from, size_t to)
{
	size_t		open = to;

	for (size_t i = from; i < to; i++)
	{
		if (written[i] != '\'')
			continue;
		if (open == to)
			open = i;
		else
		{
			mask_span(text, open + 1, i);
			open = to;
		}
	}
	if (open != to)
		mask_span(text, open + 1, to);
}

/* json and yaml: inside each json string. */
void
mask_in_json_strings(char *text, const char *written, size_t start, size_t len)
{
	size_t		i = start;

	while (i < len)
	{
		if (written[i] != '"')
		{
			i++;
			continue;
		}

		size_t		from = ++i;

		while (i < len && written[i] != '"')
			i += (written[i] == '\\' && i + 1 < len) ? 2 : 1;
		mask_quoted_in(text, written, from, i < len ? i : len);
		i++;
	}
}

/* xml: inside each element's text. */
void
mask_in_xml_text(char *text, const char *written, size_t start, size_t len)
{
	size_t		i = start;

	while (i < len)
	{
		const char *gt = static_cast<const char *>(memchr(written + i, '>', len - i));

		if (gt == nullptr)
			return;

		size_t		from = static_cast<size_t>(gt - written) + 1;
		const char *lt = static_cast<const char *>(memchr(written + from, '<', len - from));
		size_t		to = lt ? static_cast<size_t>(lt - written) : len;

		mask_quoted_in(text, written, from, to);
		i = to;
	}
}

/*
 * The text format: the inside of every string constant, under the readings
 * of '...' that differ (a backslash in the text), from start on.
 */
bool
mask_string_tokens(char *text, TextReading *reading, size_t start)
{
	const char *written = reading->written;
	bool		both = (reading->features & feature::backslash) != 0;

	for (StringReading how : {StringReading::standard, StringReading::escape})
	{
		if (how == StringReading::escape && !both)
			break;

		/* The reading made them for a plan; without a backslash, one reading. */
		const SqlReading &sql = reading->sql[how == StringReading::escape ? 1 : 0];

		if (!sql.made || !sql.ok)
			return false;

		const TokenList *tokens = &sql.tokens;
		for (size_t i = 0; i < tokens->count; i++)
		{
			size_t		from = tokens->start[i];
			size_t		to = tokens->end[i];

			if (to <= start)
				continue;
			if (tokens->kind[i] == TokenKind::string)
			{
				/* Past a prefix (E, U&, B, X, N) to the opening apostrophe. */
				const char *open = static_cast<const char *>(memchr(written + from, '\'', to - from));

				if (open == nullptr)
					continue;
				from = static_cast<size_t>(open - written) + 1;
				if (to > from && written[to - 1] == '\'')
					to--;
				mask_span(text, from, to);
			}
			else if (tokens->kind[i] == TokenKind::dollar_string)
			{
				/* Between the tags: from the second '$' to the last but one. */
				const char *tag_end = static_cast<const char *>(memchr(written + from + 1, '$', to - from - 1));
				size_t		tag = tag_end ? static_cast<size_t>(tag_end - written) + 1 - from : to - from;

				bool		closed = to - from >= 2 * tag &&
					memcmp(written + to - tag, written + from, tag) == 0;

				mask_span(text, from + tag, closed ? to - tag : to);
			}
		}
	}
	return true;
}

} /* anonymous namespace */

bool
mask_plan_constants(char *text, TextReading *reading, size_t start)
{
	const char *written = reading->written;
	size_t		len = reading->len;

	if (start >= len)
		return true;
	std::string_view plan(written + start, len - start);

	if (plan[0] == '{' || plan.substr(0, yaml_head.size()) == yaml_head)
		mask_in_json_strings(text, written, start, len);
	else if (plan[0] == '<')
		mask_in_xml_text(text, written, start, len);
	else
		return mask_string_tokens(text, reading, start);
	return true;
}

} /* namespace hushlet */
