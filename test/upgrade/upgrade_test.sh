#!/usr/bin/env bash
# test/upgrade/upgrade_test.sh OLD_BINDIR NEW_BINDIR
#
# A cluster of the old major version with hushlet preloaded and masking on,
# upgraded with pg_upgrade to the new one (hushlet installed in both):
# the new server starts with the module loaded, keeps the old cluster's
# role and settings, and masks a password of its own in its log, while
# neither log holds either password.  Runs as an unprivileged user
# (tools/test runs it so); everything lives in one scratch directory.
set -euo pipefail

old=${1:?usage: upgrade_test.sh OLD_BINDIR NEW_BINDIR}
new=${2:?usage: upgrade_test.sh OLD_BINDIR NEW_BINDIR}

tmp=$(mktemp -d /tmp/hushlet-upgrade.XXXXXX)
running=
cleanup() {
	[ -z "$running" ] || "$running/pg_ctl" -D "$running_data" -m immediate -w stop >/dev/null 2>&1 || true
	rm -rf "$tmp"
}
trap cleanup EXIT

n=0 failures=0
ok() { n=$((n + 1)); echo "ok $n - $1"; }
not_ok() { n=$((n + 1)); failures=$((failures + 1)); echo "not ok $n - $1"; shift; [ $# -eq 0 ] || printf '#   %s\n' "$@"; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else not_ok "$what"; fi; }
is() { if [ "$2" = "$3" ]; then ok "$1"; else not_ok "$1" "got:  $2" "want: $3"; fi; }

port=$((20000 + RANDOM % 20000))
sql() { "$new/psql" -X -At -h "$tmp" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 -c "$1"; }
start() {
	running=$1 running_data=$2
	"$1/pg_ctl" -D "$2" -l "$3" -o "-p $port" -w start >"$tmp/pg_ctl.out" 2>&1 ||
		{ running=; cat "$tmp/pg_ctl.out" "$3"; return 1; }
}
stop() { "$running/pg_ctl" -D "$running_data" -w stop >/dev/null && running=; }
# Each secret is only in this test; what masking leaves of " 'secret'".
secret() { echo "$1-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"; }
stars() { printf '%*s' $((${#1} + 3)) '' | tr ' ' '*'; }

old_major=$("$old/pg_config" --version | sed -E 's/^PostgreSQL ([0-9]+).*/\1/')
new_major=$("$new/pg_config" --version | sed -E 's/^PostgreSQL ([0-9]+).*/\1/')
echo "# PostgreSQL $old_major to $new_major"

# Both clusters alike, as pg_upgrade needs them (18's initdb turns data
# checksums on by default; 17's off).
for side in old new; do
	bindir=${!side}
	"$bindir/initdb" -D "$tmp/$side" -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync \
		$([ "$side" = new ] && "$bindir/initdb" --help | grep -q -- --no-data-checksums && echo --no-data-checksums) \
		>"$tmp/initdb-$side.out" 2>&1 || { cat "$tmp/initdb-$side.out"; exit 1; }
	cat >>"$tmp/$side/postgresql.conf" <<EOC
shared_preload_libraries = 'hushlet'
hushlet.enable_masking = on
log_statement = 'all'
listen_addresses = ''
unix_socket_directories = '$tmp'
EOC
done

# The old cluster: a role with a password, masked in its log as well.
first=$(secret old)
start "$old" "$tmp/old" "$tmp/old.log"
sql "CREATE ROLE app LOGIN PASSWORD '$first'" >/dev/null
sql "ALTER ROLE app SET work_mem = '7MB'" >/dev/null
stop
check "PostgreSQL $old_major masks the password in its log" \
	grep -qF "statement: CREATE ROLE app LOGIN PASSWORD$(stars "$first")" "$tmp/old.log"

# The upgrade (it writes its own logs into the directory it runs in).
mkdir "$tmp/upgrade"
if (cd "$tmp/upgrade" && "$new/pg_upgrade" -b "$old" -B "$new" -d "$tmp/old" -D "$tmp/new" \
	-s "$tmp" -p "$port" -P "$port" >"$tmp/pg_upgrade.out" 2>&1); then
	ok "pg_upgrade upgrades the cluster from $old_major to $new_major with hushlet preloaded"
else
	not_ok "pg_upgrade upgrades the cluster from $old_major to $new_major with hushlet preloaded" \
		"$(tail -n 30 "$tmp/pg_upgrade.out")"
	echo "1..$n"
	exit 1
fi

# The new cluster starts with hushlet and masks.
second=$(secret new)
start "$new" "$tmp/new" "$tmp/new.log"
is "the upgraded cluster runs PostgreSQL $new_major" "$(sql 'SHOW server_version_num' | cut -c1-2)" "$new_major"
is "hushlet is loaded there, masking on" "$(sql 'SHOW hushlet.enable_masking')" on
is "the old cluster's role came along" "$(sql "SELECT rolname, rolconfig FROM pg_roles r JOIN pg_db_role_setting s ON s.setrole = r.oid WHERE rolname = 'app'")" 'app|{work_mem=7MB}'
sql "ALTER ROLE app PASSWORD '$second'" >/dev/null
stop
check "the ALTER ROLE statement is in the new log, masked" \
	grep -qF "statement: ALTER ROLE app PASSWORD$(stars "$second")" "$tmp/new.log"
leaked=$(grep -rlF -e "$first" -e "$second" "$tmp/old.log" "$tmp/new.log" || true)
is "neither password is in either log" "$leaked" ""

echo "1..$n"
[ "$failures" -eq 0 ]
