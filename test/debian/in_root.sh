#!/bin/bash
# Runs as root inside a Debian root that has postgresql-V and has never
# seen the build: installs the package as a DBA does, checks that a
# cluster made the Debian way masks a password in /var/log/postgresql/
# and has the extension, then removes the package the way the README says.
#
#   in_root.sh DEB V
set -euo pipefail

deb=$1
v=$2
cluster=hushlet
confd=/etc/postgresql/$v/$cluster/conf.d
log=/var/log/postgresql/postgresql-$v-$cluster.log
module=/usr/lib/postgresql/$v/lib/hushlet.so
n=0

ok() { n=$((n + 1)); echo "ok $n - $1"; }
fail() { n=$((n + 1)); echo "not ok $n - $1"; shift; [ $# -gt 0 ] && printf '#   %s\n' "$@"; exit 1; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }
sql() { runuser -u postgres -- psql --cluster "$v/$cluster" -X -At -v ON_ERROR_STOP=1 -c "$1"; }
trap 'pg_ctlcluster "$v" "$cluster" stop -m immediate >/dev/null 2>&1 || true' EXIT

echo "# apt install $deb"
apt-get install -y -q --no-install-recommends "$deb" >/tmp/apt-install.log 2>&1 ||
	fail "the package installs" "$(tail -n 20 /tmp/apt-install.log)"
check "the package installs $module" test -f "$module"

# A cluster the Debian way, with the settings in a file of its conf.d.
pg_createcluster "$v" "$cluster" >/dev/null
cat >"$confd/hushlet.conf" <<'EOF'
shared_preload_libraries = 'hushlet'
hushlet.enable_masking = on
log_statement = 'all'
listen_addresses = ''
EOF
check "pg_ctlcluster starts the cluster with hushlet preloaded" pg_ctlcluster "$v" "$cluster" start
check "SHOW hushlet.enable_masking is on" test "$(sql 'SHOW hushlet.enable_masking')" = on
version=$(dpkg-query -W -f='${Version}' postgresql-$v-hushlet)
version=${version%-*}
sql 'CREATE EXTENSION hushlet' >/dev/null
check "CREATE EXTENSION hushlet: hushlet_version() is $version" test "$(sql 'SELECT hushlet_version()')" = "$version"
check "the log's line at start names it" grep -qF "LOG:  hushlet $version loaded, masking is on" "$log"

# A password of its own: the record is in the log, the password is not
# (the blank, the apostrophes and the value become asterisks).
secret="pkg-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
sql "CREATE ROLE app LOGIN PASSWORD '$secret'" >/dev/null
masked="statement: CREATE ROLE app LOGIN PASSWORD$(printf '%*s' $((${#secret} + 3)) '' | tr ' ' '*')"
check "the statement is in $log, masked" grep -qF -- "$masked" "$log"
if grep -rqF -- "$secret" /var/log/postgresql/; then
	fail "the password is nowhere in /var/log/postgresql/" "$(grep -rF -- "$secret" /var/log/postgresql/)"
fi
ok "the password is nowhere in /var/log/postgresql/"

# Removing it as the README says: out of shared_preload_libraries first,
# a restart, then the package.
rm "$confd/hushlet.conf"
check "restarted without hushlet" pg_ctlcluster "$v" "$cluster" restart
if sql 'SHOW hushlet.enable_masking' >/dev/null 2>&1; then
	fail "hushlet is no longer loaded"
fi
ok "hushlet is no longer loaded"
if sql 'SELECT hushlet_version()' >/tmp/version.out 2>&1; then
	fail "hushlet_version() fails once the server has not loaded it" "$(cat /tmp/version.out)"
fi
check "hushlet_version() says so" grep -qF 'ERROR:  hushlet is not loaded' /tmp/version.out
sql 'DROP EXTENSION hushlet' >/dev/null
apt-get purge -y -q postgresql-$v-hushlet >/tmp/apt-purge.log 2>&1 ||
	fail "the package is purged" "$(tail -n 20 /tmp/apt-purge.log)"
check "the package leaves no hushlet.so" test ! -e "$module"
check "nor the extension's files" test -z "$(ls /usr/share/postgresql/$v/extension/ | grep '^hushlet[.-]')"
check "the package leaves nothing of its own" test ! -e /usr/share/doc/postgresql-$v-hushlet
check "the server restarts after the removal" pg_ctlcluster "$v" "$cluster" restart
check "the cluster answers" test "$(sql 'SELECT 42')" = 42

# What the README warns of: a server that still preloads the removed
# module does not start.
pg_ctlcluster "$v" "$cluster" stop
echo "shared_preload_libraries = 'hushlet'" >"$confd/hushlet.conf"
if pg_ctlcluster "$v" "$cluster" start >/tmp/start.log 2>&1; then
	fail "a server that preloads the removed module does not start"
fi
ok "a server that preloads the removed module does not start"
check "its log says why" grep -qF 'could not access file "hushlet": No such file or directory' "$log"
echo "1..$n"
