/*
 * audit_line.cpp
 *		pgaudit's AUDIT lines, masked field by field (audit_line.h).
 */
#include "audit_line.h"

#include <cstring>

namespace hushlet
{

namespace
{

constexpr char audit_prefix[] = "AUDIT: ";
constexpr size_t audit_prefix_len = sizeof(audit_prefix) - 1;

/* The layout: nine fields, a tenth with pgaudit.log_rows. */
constexpr size_t statement_field = 7;
constexpr size_t parameter_field = 8;
constexpr size_t max_fields = 10;

/*
 * One field of the line: its bytes text[start, end), the enclosing double
 * quotes included when quoted.
 */
struct CsvField
{
	size_t		start;
	size_t		end;
	bool		quoted;
};

/* The bytes inside the field's quotes, or all of them. */
size_t
content_start(const CsvField &field)
{
	return field.quoted ? field.start + 1 : field.start;
}

size_t
content_end(const CsvField &field)
{
	return field.quoted ? field.end - 1 : field.end;
}

/*
 * Reads the field that starts at text[pos]; *next is set to the comma
 * after it, or to len.  False for a quoted field that does not close, or
 * after whose closing quote something else than a comma follows.
 */
bool
read_field(const char *text, size_t pos, size_t len, CsvField *field, size_t *next)
{
	if (pos < len && text[pos] == '"')
	{
		size_t		i = pos + 1;

		for (;;)
		{
			if (i >= len)
				return false;
			if (text[i] == '"')
			{
				if (i + 1 < len && text[i + 1] == '"')
				{
					i += 2;
					continue;
				}
				break;
			}
			i++;
		}
		if (i + 1 < len && text[i + 1] != ',')
			return false;
		*field = {pos, i + 1, true};
		*next = i + 1;
		return true;
	}

	const char *comma = static_cast<const char *>(memchr(text + pos, ',', len - pos));
	size_t		end = comma != nullptr ? static_cast<size_t>(comma - text) : len;

	*field = {pos, end, false};
	*next = end;
	return true;
}

bool
all_digits(const char *text, const CsvField &field)
{
	if (field.quoted || field.start == field.end)
		return false;
	for (size_t i = field.start; i < field.end; i++)
		if (text[i] < '0' || text[i] > '9')
			return false;
	return true;
}

bool
field_is(const char *text, const CsvField &field, const char *word)
{
	size_t		len = strlen(word);

	return !field.quoted && field.end - field.start == len && memcmp(text + field.start, word, len) == 0;
}

/*
 * Splits the line after its prefix into fields; false unless they are laid
 * out as pgaudit writes them.
 */
bool
read_audit_fields(const char *text, size_t len, CsvField *fields, size_t *count)
{
	size_t		pos = audit_prefix_len;

	*count = 0;
	for (;;)
	{
		size_t		next;

		if (*count == max_fields || !read_field(text, pos, len, &fields[*count], &next))
			return false;
		(*count)++;
		if (next >= len)
			break;
		pos = next + 1;
	}
	if (*count < parameter_field + 1)
		return false;
	if (!field_is(text, fields[0], "SESSION") && !field_is(text, fields[0], "OBJECT"))
		return false;
	return all_digits(text, fields[1]) && all_digits(text, fields[2]) &&
		(*count == parameter_field + 1 || all_digits(text, fields[parameter_field + 1]));
}

/*
 * The bytes of one character of a field's content at text[pos]: a double
 * quote inside a quoted field is doubled.
 */
size_t
char_span(const char *text, size_t pos, const CsvField &field)
{
	return field.quoted && text[pos] == '"' ? 2 : 1;
}

void
mask_bytes(char *text, size_t start, size_t end)
{
	if (end > start)
		memset(text + start, '*', end - start);
}

/*
 * The next "<REDACTED>" in text[from, end), with the blanks before it:
 * [*kept_start, *kept_end), or both end when there is none.
 */
void
find_redacted(const char *text, size_t from, size_t end, size_t *kept_start, size_t *kept_end)
{
	static const char redacted[] = "<REDACTED>";
	constexpr size_t redacted_len = sizeof(redacted) - 1;

	*kept_start = *kept_end = end;
	for (size_t i = from; i + redacted_len <= end; i++)
	{
		const char *lt = static_cast<const char *>(memchr(text + i, '<', end - redacted_len + 1 - i));

		if (lt == nullptr)
			return;
		i = static_cast<size_t>(lt - text);
		if (memcmp(lt, redacted, redacted_len) == 0)
		{
			size_t		blank = i;

			while (blank > from && text[blank - 1] == ' ')
				blank--;
			*kept_start = blank;
			*kept_end = i + redacted_len;
			return;
		}
	}
}

/* pgaudit's words for a statement or for parameters that it left out. */
bool
is_omitted_field(const char *text, const CsvField &field)
{
	return field_is(text, field, "<not logged>") || field_is(text, field, "<previously logged>");
}

/*
 * Masks the statement field through mask, on an unquoted copy; tells
 * whether the statement's bound values are masked.
 */
bool
mask_statement_field(char *text, const CsvField &field, Scratch scratch, StatementMask mask, void *arg)
{
	size_t		start = content_start(field);
	size_t		end = content_end(field);
	size_t		copy_len = 0;

	/* Nothing to judge: its values, if any, cannot be told apart. */
	if (is_omitted_field(text, field))
		return true;

	for (size_t i = start; i < end; i += char_span(text, i, field))
		copy_len++;

	char	   *copy = static_cast<char *>(scratch.alloc(scratch.arg, copy_len + 1));

	if (copy == nullptr)
	{
		mask_bytes(text, start, end);
		return true;
	}
	for (size_t i = start, k = 0; i < end; i += char_span(text, i, field))
		copy[k++] = text[i];
	copy[copy_len] = '\0';

	bool		credential = mask(copy, copy_len, arg);
	size_t		kept_start;
	size_t		kept_end;

	/*
	 * Each asterisk over the bytes of the character it replaced; but
	 * pgaudit's "<REDACTED>", with the blanks before it, stays.
	 */
	find_redacted(text, start, end, &kept_start, &kept_end);
	for (size_t i = start, k = 0; i < end; k++)
	{
		size_t		span = char_span(text, i, field);

		if (i >= kept_end && kept_end < end)
			find_redacted(text, i, end, &kept_start, &kept_end);
		if (copy[k] != text[i] && (i < kept_start || i >= kept_end))
			mask_bytes(text, i, i + span);
		i += span;
	}
	return credential;
}

/*
 * One character of a value at text[pos]: a double quote inside a quoted
 * value is doubled (and each of the two doubled again in a quoted field).
 */
size_t
value_char_span(const char *text, size_t pos, const CsvField &field, bool quoted)
{
	size_t		span = char_span(text, pos, field);

	return quoted && text[pos] == '"' ? span + char_span(text, pos + span, field) : span;
}

/*
 * Masks the value text[start, end) (quoted: inside its quotes) as a text of
 * its own, on an unquoted copy, as a statement is.
 */
void
mask_value_as_text(char *text, size_t start, size_t end, const CsvField &field, bool quoted,
				   Scratch scratch, StatementMask mask, void *arg)
{
	size_t		copy_len = 0;

	for (size_t i = start; i < end; i += value_char_span(text, i, field, quoted))
		copy_len++;
	if (copy_len == 0)
		return;

	char	   *copy = static_cast<char *>(scratch.alloc(scratch.arg, copy_len + 1));

	if (copy == nullptr)
	{
		mask_bytes(text, start, end);
		return;
	}
	for (size_t i = start, k = 0; i < end; i += value_char_span(text, i, field, quoted))
		copy[k++] = text[i];
	copy[copy_len] = '\0';
	mask(copy, copy_len, arg);
	for (size_t i = start, k = 0; i < end; k++)
	{
		size_t		span = value_char_span(text, i, field, quoted);

		if (copy[k] != text[i])
			mask_bytes(text, i, i + span);
		i += span;
	}
}

/*
 * The parameter field's content is a CSV list of its own, whose quotes and
 * commas stay.  With mask_all every value is masked; otherwise each is
 * masked as a text of its own (a value may be a credential statement: the
 * command that pg_cron's cron.schedule stores).
 */
void
mask_parameter_field(char *text, const CsvField &field, bool mask_all, Scratch scratch,
					 StatementMask mask, void *arg)
{
	static const char long_value[] = "<long param suppressed>";
	size_t		end = content_end(field);
	size_t		i = content_start(field);

	if (field_is(text, field, "<none>") || is_omitted_field(text, field))
		return;

	for (;;)
	{
		bool		quoted = i < end && text[i] == '"';
		size_t		value_start;
		size_t		value_end;

		if (quoted)
		{
			/* Up to its closing quote, over the doubled ones. */
			i += char_span(text, i, field);
			value_start = i;
			while (i < end)
			{
				size_t		span = char_span(text, i, field);

				if (text[i] == '"')
				{
					if (i + span < end && text[i + span] == '"')
					{
						i += value_char_span(text, i, field, true);
						continue;
					}
					break;
				}
				i += span;
			}
			value_end = i;
			if (i < end)
				i += char_span(text, i, field);
			/* Anything between the closing quote and the comma. */
			size_t		rest = i;

			while (i < end && text[i] != ',')
				i++;
			mask_bytes(text, rest, i);
		}
		else
		{
			const char *comma = static_cast<const char *>(memchr(text + i, ',', end - i));

			value_start = i;
			value_end = i = comma != nullptr ? static_cast<size_t>(comma - text) : end;
		}

		if (!quoted && value_end - value_start == sizeof(long_value) - 1 &&
			memcmp(text + value_start, long_value, sizeof(long_value) - 1) == 0)
			;					/* pgaudit's own */
		else if (mask_all)
			mask_bytes(text, value_start, value_end);
		else
			mask_value_as_text(text, value_start, value_end, field, quoted, scratch, mask, arg);

		if (i >= end)
			break;
		i++;					/* the comma */
	}
}

}								/* namespace */

bool
mask_audit_line(char *message, const char *source_file, Scratch scratch, StatementMask mask, void *arg)
{
	CsvField	fields[max_fields];
	size_t		count;

	if (message == nullptr || source_file == nullptr || strcmp(source_file, "pgaudit.c") != 0 ||
		strncmp(message, audit_prefix, audit_prefix_len) != 0)
		return false;

	size_t		len = strlen(message);

	if (!read_audit_fields(message, len, fields, &count))
		return false;
	bool		credential = mask_statement_field(message, fields[statement_field], scratch, mask, arg);

	mask_parameter_field(message, fields[parameter_field], credential, scratch, mask, arg);
	return true;
}

}								/* namespace hushlet */
