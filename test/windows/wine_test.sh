#!/usr/bin/env bash
# test/windows/wine_test.sh: hushlet.dll inside the PostgreSQL 17 server for
# 64-bit Windows, run under Wine.
#
# Needs HUSHLET_WINDOWS_SERVER (the server's bin/lib/share, from
# tools/windows-server) and HUSHLET_WINDOWS_BUILD (build/windows of
# tools/windows-build --with-tests); wine and Debian's psql on PATH.  Runs as
# an unprivileged user (tools/test runs it so).  Everything it makes lives
# in one scratch directory under /tmp, removed at the end with every Wine
# process of its own prefix.
#
# One fresh cluster (initdb --locale=en-US), hushlet in
# shared_preload_libraries, talked to over TCP on 127.0.0.1:
#  1. the settings in pg_settings; the line of the start, logged once
#     though every process loads the module; the extension's functions;
#  2. masking on: masked LOG statement lines and ERROR STATEMENT lines, for
#     a password clause and for pgcrypto's functions; masking off (reload):
#     the same statements unmasked;
#  3. hushlet.enable_crash_log = on: data\crashdumps is made, a backend that
#     faults leaves a .mdmp there and the server recovers;
#  4. off: a backend that faults leaves no .mdmp (the directory left from
#     before stays), and the server recovers;
#  5. a file named crashdumps in the data directory: the start fails with
#     the module's message.
set -euo pipefail

server=${HUSHLET_WINDOWS_SERVER:?HUSHLET_WINDOWS_SERVER: the Windows server directory}
build=${HUSHLET_WINDOWS_BUILD:?HUSHLET_WINDOWS_BUILD: the Windows build directory}
for f in "$server/bin/pg_ctl.exe" "$build/hushlet.dll" "$build/test/hushlet_fault.dll"; do
	[ -f "$f" ] || { echo "missing $f" >&2; exit 2; }
done
command -v wine >/dev/null && command -v psql >/dev/null || { echo "needs wine and psql" >&2; exit 2; }

tmp=$(mktemp -d /tmp/hushlet-wine.XXXXXX)
export WINEPREFIX=$tmp/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
export XDG_RUNTIME_DIR=$tmp
pg=$tmp/pgsql
data=$tmp/data
log=$tmp/server.log

server_up=
cleanup() {
	if [ -n "$server_up" ]; then
		wine "$pg/bin/pg_ctl.exe" -D "$(winpath "$data")" -m immediate -w stop >/dev/null 2>&1 </dev/null || true
	fi
	wineserver -k >/dev/null 2>&1 || true
	wineserver -w >/dev/null 2>&1 || true
	# The wineserver's socket directory, /tmp/wine-*/server-DEV-INODE of
	# the prefix, stays behind it.
	if [ -d "$WINEPREFIX" ]; then
		local socket_dir
		socket_dir=$(printf 'server-%s-%x' "$(stat -c %D "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
		find /tmp -maxdepth 2 -path '/tmp/wine-*' -name "$socket_dir" -user "$(id -u)" \
			-exec sh -c 'rm -rf "$1" && rmdir "${1%/*}" 2>/dev/null || true' sh {} \; 2>/dev/null || true
	fi
	rm -rf "$tmp"
}
trap cleanup EXIT

winpath() { printf 'Z:%s' "${1//\//\\}"; }

tests=0
failures=0
ok() { tests=$((tests + 1)); echo "ok $tests - $1"; }
not_ok() {
	tests=$((tests + 1)); failures=$((failures + 1))
	echo "not ok $tests - $1"
	[ $# -lt 2 ] || printf '#   %s\n' "${@:2}"
}
# check NAME COMMAND...: passes when the command succeeds.
check() { local name=$1; shift; if "$@"; then ok "$name"; else not_ok "$name"; fi; }
# is NAME GOT WANT
is() {
	if [ "$2" = "$3" ]; then ok "$1"; else not_ok "$1" "got:  ${2//$'\n'/$'\n#         '}" "want: ${3//$'\n'/$'\n#         '}"; fi
}

# A free port on 127.0.0.1.
port=
for _ in $(seq 1 50); do
	p=$((20000 + RANDOM % 20000))
	if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || { echo "no free port" >&2; exit 2; }

sql() { psql -X -q -At -h 127.0.0.1 -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 -c "$1" 2>&1 | tr -d '\r'; }
# The statements of stdin, one after the other in one session.
sql_session() { psql -X -q -At -h 127.0.0.1 -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 2>&1 | tr -d '\r'; }
# The server log from byte offset $1 on, without the CRs of Windows.
log_from() { tail -c +"$(($1 + 1))" "$log" | tr -d '\r'; }
log_size() { stat -c %s "$log" 2>/dev/null || echo 0; }

start() {
	wine "$pg/bin/pg_ctl.exe" -D "$(winpath "$data")" -l "$(winpath "$log")" -w -t 60 start \
		>"$tmp/pg_ctl.out" 2>&1 </dev/null
}
stop() {
	wine "$pg/bin/pg_ctl.exe" -D "$(winpath "$data")" -w -t 60 stop >"$tmp/pg_ctl.out" 2>&1 </dev/null
	server_up=
}
# Waits (at most 60 s) until the server answers again after a crash.
wait_ready() {
	local i
	for i in $(seq 1 120); do
		[ "$(sql 'SELECT 1' 2>/dev/null)" = 1 ] && return 0
		sleep 0.5
	done
	return 1
}
set_conf() { printf '%s\n' "$@" >"$data/hushlet.conf"; }
mdmp_count() { find "$data" -name '*.mdmp' | wc -l; }

# The server, with the module and the test DLL in its library directory
# and the extension's files in its extension directory.
tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
version=$(cat "$tree/VERSION")
cp -r "$server" "$pg"
cp "$build/hushlet.dll" "$build/test/hushlet_fault.dll" "$pg/lib/"
cp "$tree/hushlet.control" "$tree"/hushlet--*.sql "$pg/share/extension/"

wineboot -i >"$tmp/wineboot.out" 2>&1
# No debugger on a crash: the crash-dump handler or nothing.
wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f >/dev/null 2>&1 || true

wine "$pg/bin/initdb.exe" -D "$(winpath "$data")" -U postgres -A trust -E UTF8 --locale=en-US -N \
	>"$tmp/initdb.out" 2>&1 </dev/null || { tr -d '\r' <"$tmp/initdb.out"; exit 1; }
cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
fsync = off
huge_pages = off
shared_preload_libraries = 'hushlet'
log_statement = 'all'
include_if_exists = 'hushlet.conf'
EOF

# --- 1, 2: settings and masking ------------------------------------------
set_conf "hushlet.enable_masking = on" "hushlet.enable_crash_log = on"
server_up=1
if ! start; then
	tr -d '\r' <"$tmp/pg_ctl.out"; tr -d '\r' <"$log"; exit 1
fi

is "settings in pg_settings" \
	"$(sql "SELECT name, setting, boot_val, context, vartype, short_desc, extra_desc FROM pg_settings WHERE name LIKE 'hushlet.%' AND name NOT IN ('hushlet.mask_columns', 'hushlet.mask_settings') ORDER BY name")" \
	"hushlet.enable_crash_log|on|off|postmaster|bool|Reports crashes of server processes|On Linux a crashing process writes a backtrace to the server log and to DATADIR/crashdumps; on Windows it leaves a minidump in DATADIR/crashdumps.
hushlet.enable_masking|on|off|sighup|bool|Masks passwords and keys in the server log|Before a line is written, asterisks overwrite the passwords of roles, user mappings, servers and connection strings, the arguments of pgcrypto's key functions and of hushlet.mask_functions, and the values bound to such statements.
hushlet.mask_functions|||sighup|string|Further functions whose arguments are masked|A comma-separated list of function names. The argument list of every call of one is masked, in every schema."
is "the lists of columns and settings in pg_settings, set to their defaults" \
	"$(sql "SELECT name, context, vartype, setting = boot_val, setting <> '' FROM pg_settings WHERE name IN ('hushlet.mask_columns', 'hushlet.mask_settings') ORDER BY name")" \
	"hushlet.mask_columns|sighup|string|t|t
hushlet.mask_settings|sighup|string|t|t"
is "CREATE EXTENSION hushlet: the version, and a text masked as the log has it" \
	"$(sql "CREATE EXTENSION hushlet" && sql "SELECT hushlet_version(), hushlet_mask('ALTER ROLE r PASSWORD ''ext-secret''')")" \
	"$version|ALTER ROLE r PASSWORD*************"
# Every process of the Windows server loads the module at its start; the
# line comes from the postmaster alone.
is "one line at start, with the version" \
	"$(tr -d '\r' <"$log" | grep -o 'LOG:  hushlet .* loaded, .*')" \
	"LOG:  hushlet $version loaded, masking is on"
is "SET refuses hushlet.enable_masking" \
	"$(sql 'SET hushlet.enable_masking = off' | sed 's/^psql:[^E]*//')" \
	'ERROR:  parameter "hushlet.enable_masking" cannot be changed now'

is "pgcrypto works" \
	"$(sql "CREATE EXTENSION pgcrypto" && sql "SELECT pgp_sym_decrypt(pgp_sym_encrypt('payload', 'k3y-one'), 'k3y-one')")" \
	payload

# Each statement with what the log must show for it, masked.
at=$(log_size)
sql "CREATE ROLE app LOGIN PASSWORD 'Tr0ub4dor&3'" >/dev/null
sql "CREATE ROLE app PASSWORD 'n0t-Again'" >/dev/null || true
sql "SELECT pgp_sym_decrypt(pgp_sym_encrypt('payload', 'k3y-two'), 'k3y-two')" >/dev/null
sql "SELECT pgp_sym_decrypt('\\x00'::bytea, 'k3y-three')" >/dev/null || true
printf '%s\n' "PREPARE e(text) AS SELECT pgp_sym_encrypt('d', \$1);" "EXECUTE e('k3y-six');" |
	sql_session >/dev/null
sql "SELECT 'all clear'" >/dev/null
# Only the statements and their errors: the server under Wine also logs
# lines of its own (a child that could not map the shared memory at the
# same address is started again), which say nothing about masking.
statement_lines() { grep -E '(LOG:  statement: |ERROR:  |STATEMENT:  )' | sed -E 's/^.*\] //'; }
masked=$(log_from "$at" | statement_lines)
# What masking leaves of a text: as many asterisks as it has bytes.
stars() { printf '%*s' "${#1}" '' | tr ' ' '*'; }
is "masking on: LOG statements and ERROR STATEMENT lines masked" "$masked" \
	"LOG:  statement: CREATE ROLE app LOGIN PASSWORD$(stars " 'Tr0ub4dor&3'")
LOG:  statement: CREATE ROLE app PASSWORD$(stars " 'n0t-Again'")
ERROR:  role \"app\" already exists
STATEMENT:  CREATE ROLE app PASSWORD$(stars " 'n0t-Again'")
LOG:  statement: SELECT pgp_sym_decrypt($(stars "pgp_sym_encrypt('payload', 'k3y-two'), 'k3y-two'"))
LOG:  statement: SELECT pgp_sym_decrypt($(stars "'\x00'::bytea, 'k3y-three'"))
ERROR:  Wrong key or corrupt data
STATEMENT:  SELECT pgp_sym_decrypt($(stars "'\x00'::bytea, 'k3y-three'"))
LOG:  statement: PREPARE e(text) AS SELECT pgp_sym_encrypt($(stars "'d', \$1"));
LOG:  statement: EXECUTE e($(stars "'k3y-six'"));
LOG:  statement: SELECT 'all clear'"
leaked=$(log_from "$at" | grep -E -o "Tr0ub4dor|n0t-Again|k3y-two|k3y-three|k3y-six" | sort -u | tr '\n' ' ' || true)
is "masking on: no secret in the log" "$leaked" ""

sql "ALTER SYSTEM SET hushlet.enable_masking = off" >/dev/null
sql "SELECT pg_reload_conf()" >/dev/null
sleep 1
at=$(log_size)
sql "ALTER ROLE app PASSWORD 'plain-Text-1'" >/dev/null
sql "SELECT pgp_sym_encrypt('payload', 'k3y-four') IS NOT NULL" >/dev/null
sql "SELECT pgp_sym_decrypt('\\x00'::bytea, 'k3y-five')" >/dev/null || true
unmasked=$(log_from "$at" | statement_lines)
is "masking off: nothing masked" "$unmasked" \
	"LOG:  statement: ALTER ROLE app PASSWORD 'plain-Text-1'
LOG:  statement: SELECT pgp_sym_encrypt('payload', 'k3y-four') IS NOT NULL
LOG:  statement: SELECT pgp_sym_decrypt('\\x00'::bytea, 'k3y-five')
ERROR:  Wrong key or corrupt data
STATEMENT:  SELECT pgp_sym_decrypt('\\x00'::bytea, 'k3y-five')"
sql "ALTER SYSTEM RESET hushlet.enable_masking" >/dev/null

# --- 3: crash log on ----------------------------------------------------
check "crash log on: data\\crashdumps made at start" test -d "$data/crashdumps"
sql "CREATE FUNCTION hushlet_fault_segv() RETURNS void AS 'hushlet_fault' LANGUAGE C" >/dev/null
at=$(log_size)
sql "SELECT hushlet_fault_segv()" >/dev/null || true
check "crash log on: the server recovers from a backend fault" wait_ready
check "crash log on: the fault is in the log" \
	grep -q 'terminated by exception 0xC0000005' <(log_from "$at")
# The server's handler names each dump after the process; under Wine it may
# run twice for one fault, so one or more, all of the faulting backend.
pid=$(log_from "$at" | sed -nE 's/.*\(PID ([0-9]+)\) was terminated by exception.*/\1/p' | head -n 1)
dumps=$(find "$data/crashdumps" -name '*.mdmp' -printf '%f\n' | sort)
others=$(printf '%s\n' "$dumps" | grep -v "^postgres-pid$pid-[0-9]*\.mdmp\$" || true)
if [ -n "$pid" ] && [ -n "$dumps" ] && [ -z "$others" ]; then
	ok "crash log on: the faulting backend left a .mdmp in data\\crashdumps"
else
	not_ok "crash log on: the faulting backend left a .mdmp in data\\crashdumps" "backend: $pid" "dumps: $dumps"
fi
stop

# --- 4: crash log off ---------------------------------------------------
# The directory stays: the server's own handler, which every server
# process installs at its start, would write there; the module clears it.
find "$data/crashdumps" -name '*.mdmp' -delete
set_conf "hushlet.enable_crash_log = off"
server_up=1
start || { tr -d '\r' <"$tmp/pg_ctl.out"; not_ok "crash log off: the server starts"; }
at=$(log_size)
sql "SELECT hushlet_fault_segv()" >/dev/null || true
check "crash log off: the server recovers from a backend fault" wait_ready
check "crash log off: the fault is in the log" \
	grep -q 'terminated by exception 0xC0000005' <(log_from "$at")
is "crash log off: no .mdmp" "$(mdmp_count)" 0
check "crash log off: data\\crashdumps left alone" test -d "$data/crashdumps"
stop

# --- 5: a file named crashdumps ------------------------------------------
rm -rf "$data/crashdumps"
: >"$data/crashdumps"
set_conf "hushlet.enable_crash_log = on"
at=$(log_size)
server_up=1
if start; then
	not_ok "a file named crashdumps: the start fails"
	stop
else
	server_up=
	ok "a file named crashdumps: the start fails"
fi
is "a file named crashdumps: the module's message" \
	"$(log_from "$at" | grep -o 'could not create directory .*' | head -n 1)" \
	"could not create directory \"$(winpath "$data" | tr '\\' /)/crashdumps/\": File exists"

echo "1..$tests"
[ "$failures" -eq 0 ]
