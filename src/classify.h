/*
 * classify.h
 *		Which masking steps a log text needs.
 *
 * A text is a credential text when a row of mask_pattern_table
 * (credential_kinds.h) occurs in it: the password rows (CREATE/ALTER
 * USER/ROLE/SERVER, CREATE GROUP) ask for the password step, the function
 * rows (pgp_sym_encrypt/_decrypt and their _bytea forms, SELECT ...
 * change_password, pgcrypto's other functions that take a password or a
 * key) for the argument-list step, the EXECUTE row for the lists of an
 * EXECUTE, and the connection-string words (password, ://) for the
 * connection-string step; a call of a function of the site's list asks for
 * the argument-list step too.
 *
 * Each row is read as the shape it is (credential_kinds.h), in the bytes
 * of the text and of its words as SQL reads them (reading.h).  Where a
 * row's expression asks for white space, any byte that some collation's
 * white space may hold counts: the ASCII blanks, the separators 0x1c to
 * 0x1f, every byte of a non-ASCII character, and json's escapes of white
 * space.  So a text is a credential text wherever its row's expression
 * finds it under any collation the server can use, and in more places.
 *
 * Calls nothing of the server: it raises nothing, and every scan is linear
 * in the text.
 */
#ifndef HUSHLET_CLASSIFY_H
#define HUSHLET_CLASSIFY_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "credential_kinds.h"
#include "reading.h"

namespace hushlet
{

/*
 * Which masking steps a text needs: the rules of which a row is found.
 * execute_args says only that an EXECUTE with an argument list occurs;
 * whether it runs a credential statement is for the caller to look up.
 */
struct MaskRules
{
	bool		password;
	bool		function_args;
	bool		connection_string;	/* a word of that step occurs */
	bool		execute_args;
	bool		application;	/* a word of the application scans occurs */

	/*
	 * What those scans found, when judging the text ran them: constants of
	 * listed columns (or a listed column written), values of listed
	 * settings, secrets of shell commands, a COPY into a listed column.
	 */
	bool		column_values;
	bool		setting_values;
	bool		shell_secrets;
	bool		copy_rows;
	bool		trigger_args;	/* a trigger's constant arguments */
};

/*
 * Classifies the text of the reading, made with its features where site is
 * not empty (read_text).  A call of a function named in site
 * asks for the function step too.  False when it cannot be classified: the
 * reading's allocator refused a copy that it needs.  The caller then masks
 * the text whole.
 */
bool		classify_text(TextReading *reading, NameList site, MaskRules *rules);

/*
 * Whether row i of the table occurs in text[0, len), read as it is (the
 * tests hold this against the row's expression in the server).
 */
bool		row_occurs(size_t row, const char *text, size_t len);

/*
 * The lookup of a listed name (hushlet.mask_functions and the other lists,
 * NameList in credential_kinds.h): name_hash is the FNV-1a of the bytes
 * with ASCII letters folded to lower case, which places a name in the
 * list's index; lists_name tells whether an identifier (in either letter
 * case) is a name of the list, through the index when it has one: one
 * hash, a few compares.
 */
uint32_t	name_hash(std::string_view bytes);
bool		lists_name(const NameList &list, std::string_view id);

} /* namespace hushlet */

#endif							/* HUSHLET_CLASSIFY_H */
