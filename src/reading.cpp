/*
 * reading.cpp
 *		One reading of a log text (reading.h).
 */
#include "reading.h"

#include <cstring>

#include "mask_scan.h"

namespace hushlet
{

namespace
{

void *
take(TextReading *reading, size_t size)
{
	void	   *p = reading->scratch.alloc(reading->scratch.arg, size);

	reading->refused |= p == nullptr;
	return p;
}

/* Which steering bytes occur in text[0, len). */
uint32_t
features_of(const char *text, size_t len)
{
	uint32_t	features = 0;

	for (size_t i = 0; i < len; i++)
	{
		unsigned char c = static_cast<unsigned char>(text[i]);
		unsigned char next = i + 1 < len ? static_cast<unsigned char>(text[i + 1]) : 0;

		switch (c)
		{
			case '\'':
				features |= feature::apostrophe;
				break;
			case '\\':
				features |= feature::backslash;
				break;
			case '"':
				features |= feature::double_quote;
				break;
			case '$':
				features |= feature::dollar;
				break;
			case '(':
				features |= feature::open_paren;
				break;
			case '/':
				if (next == '*')
					features |= feature::comment_open;
				break;
			case '-':
				if (next == '-')
					features |= feature::comment_open;
				break;
			default:
				if (c >= 0x80)
					features |= feature::non_ascii;
				else if (c >= 0x1c && c <= 0x1f)
					features |= feature::separator;
				break;
		}
	}
	return features;
}

inline size_t
index_of(StringReading how)
{
	return how == StringReading::standard ? 0 : 1;
}

/* The words of source[0, len) as read, into a copy of their own. */
WordsAsRead
read_words(TextReading *reading, const char *source, size_t len, StringReading how)
{
	char	   *copy = static_cast<char *>(take(reading, len + 1));
	WordsAsRead out = {true, nullptr, 0};

	if (copy != nullptr)
	{
		out.len = normalise_words(source, len, copy, how);
		out.text = copy;
	}
	return out;
}

} /* anonymous namespace */

void
read_text(const char *text, size_t len, Scratch scratch, bool with_features, TextReading *reading)
{
	*reading = {};
	reading->written = text;
	reading->len = len;
	reading->scratch = scratch;
	reading->words = scan_words(text, len);
	if (reading->words.words != 0 || with_features)
		read_features(reading);
}

void
read_features(TextReading *reading)
{
	if (!reading->features_read)
		reading->features = features_of(reading->written, reading->len);
	reading->features_read = true;
}

bool
make_copies(TextReading *reading)
{
	if (reading->copies_made)
		return true;

	size_t		len = reading->len;
	char	   *block = static_cast<char *>(take(reading, 2 * (len + 1)));

	if (block == nullptr)
		return false;
	memcpy(block, reading->written, len);
	block[len] = '\0';
	lower_ascii_copy(block, len, block + len + 1);
	reading->written = block;
	reading->lowered = block + len + 1;
	reading->copies_made = true;
	return true;
}

const WordsAsRead *
words_as_read(TextReading *reading, StringReading how)
{
	WordsAsRead *words = &reading->as_read[index_of(how)];

	if (!words->made)
		*words = read_words(reading, reading->written, reading->len, how);
	return words->text != nullptr ? words : nullptr;
}

const WordsAsRead *
unescaped_words_as_read(TextReading *reading, StringReading how)
{
	if (!reading->unescaped_made)
	{
		reading->unescaped_made = true;
		if (has_feature(*reading, feature::backslash) &&
			has_escaped_quote(reading->written, reading->len))
		{
			char	   *copy = static_cast<char *>(take(reading, reading->len + 1));

			if (copy != nullptr)
			{
				blank_escaped_spaces(reading->written, reading->len, copy);
				blank_escaped_quotes(copy, reading->len);
			}
			reading->unescaped = copy;
		}
	}
	if (reading->unescaped == nullptr)
		return nullptr;

	WordsAsRead *words = &reading->unescaped_as_read[index_of(how)];

	if (!words->made)
		*words = read_words(reading, reading->unescaped, reading->len, how);
	return words->text != nullptr ? words : nullptr;
}

} /* namespace hushlet */
