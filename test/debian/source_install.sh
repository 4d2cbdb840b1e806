#!/bin/bash
# Runs as root inside a Debian root that has postgresql-V and no build
# tools: the README's install from source, as written there.  Its apt-get
# line (without recommended packages: what it names must be enough), make
# and make install in the released source; a cluster that preloads the
# build starts; make uninstall takes the module away again.
#
#   source_install.sh SOURCE_DIR V
#
# The README's line names the packages of one version: for another, the
# same packages of V.
set -euo pipefail

src=$1
v=$2
pg_config=/usr/lib/postgresql/$v/bin/pg_config
module=/usr/lib/postgresql/$v/lib/hushlet.so
cluster=source
n=0

ok() { n=$((n + 1)); echo "ok $n - $1"; }
fail() { n=$((n + 1)); echo "not ok $n - $1"; shift; [ $# -gt 0 ] && printf '#   %s\n' "$@"; exit 1; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }
trap 'pg_ctlcluster "$v" "$cluster" stop -m immediate >/dev/null 2>&1 || true' EXIT

install_line=$(sed -n 's/^sudo \(apt-get install [a-z0-9 .+-]*postgresql-server-dev-[0-9][0-9]*[a-z0-9 .+-]*\)$/\1/p' "$src/README.md" |
	awk -v v="$v" '{ all[NR] = $0 } index($0, "postgresql-server-dev-" v " ") || $0 ~ ("postgresql-server-dev-" v "$") { mine = $0 }
		END { if (mine == "" && NR == 1) { mine = all[1]; gsub(/postgresql-server-dev-[0-9]+/, "postgresql-server-dev-" v, mine) } print mine }')
[ "$(printf '%s\n' "$install_line" | grep -c .)" -eq 1 ] ||
	fail "the README has one apt-get line for the source install" "$install_line"
echo "# $install_line"
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends ${install_line#apt-get install } >/tmp/apt-source.log 2>&1 ||
	fail "the README's packages install" "$(tail -n 20 /tmp/apt-source.log)"
test ! -e "$module" || fail "no hushlet.so before the build"

cd "$src"
make PG_CONFIG="$pg_config" >/tmp/make.log 2>&1 ||
	fail "make builds hushlet.so with the README's packages" "$(tail -n 20 /tmp/make.log)"
ok "make builds hushlet.so with the README's packages"
check "make install installs it" make -s PG_CONFIG="$pg_config" install
check "into the server's library directory" test -f "$module"

pg_createcluster "$v" "$cluster" >/dev/null
cat >"/etc/postgresql/$v/$cluster/conf.d/hushlet.conf" <<'EOF'
shared_preload_libraries = 'hushlet'
listen_addresses = ''
EOF
check "a cluster that preloads it starts" pg_ctlcluster "$v" "$cluster" start
check "the module is loaded there" test "$(runuser -u postgres -- psql --cluster "$v/$cluster" -X -At \
	-c 'SHOW hushlet.enable_masking')" = off
pg_ctlcluster "$v" "$cluster" stop
pg_dropcluster "$v" "$cluster"

check "make uninstall" make -s PG_CONFIG="$pg_config" uninstall
check "takes hushlet.so away" test ! -e "$module"
echo "1..$n"
