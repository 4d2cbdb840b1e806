/*
 * mask_path_bench.cpp
 *		What the path of one log text costs, outside the server: read_text,
 *		judge_text and apply_verdict over the statement lines of the
 *		workloads of tools/bench, with the default lists of
 *		hushlet.mask_columns and hushlet.mask_settings, and the echoes of
 *		what masking overwrote looked for in the masked text.
 *
 *   mask_path_bench [ROUNDS]
 *
 * Prints, for each text, the median over ROUNDS rounds (default 15) of the
 * nanoseconds one pass takes, each round a loop of passes over a fresh
 * copy of the text, and the pass's four parts: read_text, judge_text,
 * apply_verdict, mask_secret_echoes.  Hot: the passes follow each other, everything stays in
 * the caches.  Cold: before each pass 32 MB are written, so that its code
 * and tables come from memory, as they come in a server whose backend ran
 * a statement between two records (there the figures lie between the two).
 * Built by tools/bench with the module's optimisation (-O2).
 */
#include "../src/application_scan.h"
#include "../src/classify.h"
#include "../src/credential_kinds.h"
#include "../src/echo_scan.h"
#include "../src/mask_scan.h"
#include "../src/reading.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace
{

/* A bump allocator, reset after every pass, as the module's record context is. */
struct Arena
{
	char	   *base;
	size_t		used;
	size_t		size;
};

void *
take(void *arg, size_t size)
{
	Arena	   *arena = static_cast<Arena *>(arg);
	size_t		at = (arena->used + 15) & ~static_cast<size_t>(15);

	if (at + size > arena->size)
		return nullptr;
	arena->used = at + size;
	return arena->base + at;
}

bool
nothing_prepared(const char *, size_t, bool, void *)
{
	return false;
}

/* The default lists, as the settings start. */
const char *const column_names[] = {
	"password", "passwd", "pwd", "password_hash", "passwordhash", "hashed_password", "encrypted_password",
	"secret", "client_secret", "secret_key", "api_secret", "token", "access_token", "refresh_token",
	"auth_token", "api_token", "api_key", "apikey", "private_key"};
const char *const setting_patterns[] = {
	"*.*passw*", "*.*secret*", "*.*key*", "*.*token*", "archive_command", "restore_command",
	"archive_cleanup_command", "recovery_end_command", "ssl_passphrase_command"};

constexpr size_t column_count = sizeof(column_names) / sizeof(column_names[0]);
constexpr size_t slot_count = 64;
hushlet::MaskedName column_entries[column_count];
uint32_t	column_slots[slot_count];

hushlet::NameList
default_columns()
{
	size_t		longest = 0;
	uint64_t	shapes = 0;

	for (size_t i = 0; i < column_count; i++)
	{
		std::string_view name(column_names[i]);
		size_t		at = hushlet::name_hash(name) & (slot_count - 1);

		shapes |= hushlet::name_shape(name);

		while (column_slots[at] != 0)
			at = (at + 1) & (slot_count - 1);
		column_slots[at] = static_cast<uint32_t>(i + 1);
		column_entries[i] = {name, hushlet::NameMatch::identifier};
		longest = std::max(longest, name.size());
	}
	return {column_entries, column_count, column_slots, slot_count, longest, shapes};
}

struct Case
{
	const char *label;
	const char *text;
};

const Case cases[] = {
	{"select-only", "statement: SELECT abalance FROM pgbench_accounts WHERE aid = 48213;"},
	{"pgp_sym_encrypt", "statement: SELECT pgp_sym_encrypt('payload ' || 48213, 'secret key ' || 48213);"},
	{"login", "execute <unnamed>: SELECT name FROM app_users WHERE name = 'user' || $1 AND pw = crypt('password ' || $2, pw);"},
	{"login detail", "Parameters: $1 = '482', $2 = '482'"},
	{"sign-up", "statement: INSERT INTO app_signups (name, password_hash) VALUES ('user' || 482133, '$2b$04$hash' || 482133);"},
};

} /* namespace */

int
main(int argc, char **argv)
{
	int			rounds = argc > 1 ? atoi(argv[1]) : 15;
	Arena		arena = {static_cast<char *>(malloc(1 << 20)), 0, 1 << 20};
	hushlet::StepContext context = {{}, hushlet::StringReading::standard, nothing_prepared, nullptr, nullptr,
		{default_columns(), {setting_patterns, sizeof(setting_patterns) / sizeof(setting_patterns[0])}, false}};
	unsigned char fold[256];
	char		text[512];
	char		masked_once[512];
	size_t		evict_size = 32u << 20;
	volatile char *evict = static_cast<volatile char *>(malloc(evict_size));

	if (rounds < 1)
		rounds = 1;
	for (int c = 0; c < 256; c++)
		fold[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
	printf("ns per text, median of %d rounds\n\n", rounds);
	printf("| text            | cache | ns per text | read  judge  mask  echo | the text's end as masked                      |\n");
	printf("|-----------------|-------|-------------|-------------------------|-----------------------------------------------|\n");
	for (int cold = 0; cold < 2; cold++)
	for (const Case &c : cases)
	{
		size_t		len = strlen(c.text);
		std::vector<double> ns;
		long		n = cold ? 60 : 100000;
		std::vector<double> stage[4];

		for (int r = 0; r < rounds; r++)
		{
			double		total = 0, st[4] = {0, 0, 0, 0};

			for (long i = 0; i < n; i++)
			{
				hushlet::TextReading reading;

				if (cold)
					for (size_t k = 0; k < evict_size; k += 64)
						evict[k] = evict[k] + 1;
				memcpy(text, c.text, len + 1);
				arena.used = 0;
				auto		t0 = std::chrono::steady_clock::now();
				hushlet::read_text(text, len, {take, &arena}, false, &reading);
				auto		t1 = std::chrono::steady_clock::now();
				hushlet::TextVerdict verdict = hushlet::judge_text(&reading, context);
				auto		t2 = std::chrono::steady_clock::now();

				if (hushlet::is_credential(verdict))
					hushlet::apply_verdict(text, &reading, verdict, context);
				auto		t3 = std::chrono::steady_clock::now();

				/* The record's one text is the source of its echoes and their target. */
				if (hushlet::is_credential(verdict) && reading.copies_made)
				{
					hushlet::MaskedText source = {reading.written, text, len};
					hushlet::EchoTarget target = {text, len};

					(void) hushlet::mask_secret_echoes(&target, 1, &source, 1, {fold, false, false}, {take, &arena});
				}
				auto		t4 = std::chrono::steady_clock::now();
				st[0] += std::chrono::duration<double, std::nano>(t1 - t0).count();
				st[1] += std::chrono::duration<double, std::nano>(t2 - t1).count();
				st[2] += std::chrono::duration<double, std::nano>(t3 - t2).count();
				st[3] += std::chrono::duration<double, std::nano>(t4 - t3).count();
				total += std::chrono::duration<double, std::nano>(t4 - t0).count();
			}
			ns.push_back(total / n);
			for (int k = 0; k < 4; k++)
				stage[k].push_back(st[k] / n);
		}
		memcpy(masked_once, text, len + 1);
		std::sort(ns.begin(), ns.end());
		for (int k = 0; k < 4; k++)
			std::sort(stage[k].begin(), stage[k].end());
		printf("| %-15s | %-5s | %11.0f | %5.0f %6.0f %5.0f %5.0f | %-45.45s |\n", c.label, cold ? "cold" : "hot",
			   ns[ns.size() / 2], stage[0][ns.size() / 2], stage[1][ns.size() / 2], stage[2][ns.size() / 2],
			   stage[3][ns.size() / 2],
			   masked_once + len - std::min<size_t>(len, 45));
	}
	free(arena.base);
	return 0;
}
