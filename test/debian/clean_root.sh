#!/usr/bin/env bash
# The Debian package of a release in a root of that release that never saw
# the build.
#
#   test/debian/clean_root.sh RELEASE PACKAGE_DIR
#
# RELEASE is trixie (Debian 13, postgresql-17-hushlet) or forky
# (postgresql-18-hushlet); PACKAGE_DIR holds what tools/package RELEASE
# built.  A pristine minbase root of it with postgresql-V is made once
# under $HUSHLET_CACHE/roots (default
# /var/lib/hushlet/cache), from the mirror that the machine's apt sources
# name; each run works in a throwaway copy of it:
#
#  1. test/debian/in_root.sh: apt install of the .deb, a cluster made with
#     pg_createcluster and a conf.d file, a password masked in
#     /var/log/postgresql/, then the removal as the README describes it;
#  2. test/debian/source_install.sh: the README's install from source, in
#     the released source (the orig tarball), in the same root once the
#     package is purged (it has no build tools yet);
#  3. autopkgtest (debian/tests) against the source package and the .deb,
#     with the null virtualisation server: the regress and TAP suites
#     against the installed package.
#
# Needs root (or the root of tools/pg17 or tools/pg18, which tools/test
# runs it in).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tree=$(cd "$here/../.." && pwd)
release=${1:?usage: clean_root.sh RELEASE PACKAGE_DIR}
pkgdir=$(cd "${2:?usage: clean_root.sh RELEASE PACKAGE_DIR}" && pwd)
case "$release" in
trixie) v=17 ;;
forky) v=18 ;;
*) echo "clean_root.sh: no such release: $release" >&2; exit 2 ;;
esac

# find_mirror, root_create, root_run
. "$tree/tools/debian-root.bash"

cache=${HUSHLET_CACHE:-/var/lib/hushlet/cache}
pristine=$cache/roots/$release-pg$v
archives=$cache/apt-archives
[ "$release" = trixie ] || archives=$cache/apt-archives-$release
packages=("postgresql-$v")

version=$(sed -n '1s/^hushlet (\([^)]*\)).*/\1/p' "$tree/debian/changelog")
deb=postgresql-$v-hushlet_${version}_amd64.deb
[ -f "$pkgdir/$deb" ] || { echo "no $deb in $pkgdir (tools/package builds it)" >&2; exit 1; }

mkdir -p "$cache/roots" "$archives"
stamp=$(printf '%s\n' "${packages[@]}" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$pristine/.hushlet-stamp" 2>/dev/null)" != "$stamp" ]; then
	exec 9>"$pristine.lock"
	flock 9
	if [ "$(cat "$pristine/.hushlet-stamp" 2>/dev/null)" != "$stamp" ]; then
		root_create "$release" "$pristine.new" "$cache/roots/$release-pg$v.log" "${packages[@]}" || {
			echo "making the clean root failed; see $cache/roots/$release-pg$v.log" >&2
			exit 1
		}
		echo "$stamp" >"$pristine.new/.hushlet-stamp"
		rm -rf "$pristine"
		mv "$pristine.new" "$pristine"
	fi
	exec 9>&-
fi

scratch=$(mktemp -d "$cache/roots/clean.XXXXXX")
trap 'root_archives_out "$scratch" "$archives"; rm -rf "$scratch"' EXIT
cp -a "$pristine/." "$scratch/"
root_archives_in "$scratch" "$archives"
cp /etc/resolv.conf "$scratch/etc/resolv.conf" 2>/dev/null || true
mkdir -p "$scratch/root/package"
cp "$pkgdir"/*.deb "$pkgdir"/*.dsc "$pkgdir"/*.tar.* "$scratch/root/package/"
cp "$here/in_root.sh" "$here/source_install.sh" "$scratch/root/"
mkdir -p "$scratch/root/source"
tar -C "$scratch/root/source" -xzf "$pkgdir/hushlet_${version%-*}.orig.tar.gz"

in_root() {
	root_run "$scratch" -- \
		env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

echo "# in a copy of $pristine"
in_root bash /root/in_root.sh "/root/package/$deb" "$v"

echo "# the README's install from source, in the same root"
in_root bash /root/source_install.sh "/root/source/hushlet-${version%-*}" "$v"

echo "# autopkgtest (debian/tests) in the same root"
in_root sh -c 'apt-get install -y -q --no-install-recommends autopkgtest dpkg-dev >/tmp/apt.log 2>&1 || { tail -n 20 /tmp/apt.log; exit 1; }'
rc=0
in_root autopkgtest --output-dir /root/autopkgtest "/root/package/hushlet_$version.dsc" "/root/package/$deb" -- null \
	>"$scratch/root/autopkgtest.log" 2>&1 || rc=$?
grep -E '^(ok|not ok|Result:|Files=|All tests|# [0-9]+ of)' "$scratch/root/autopkgtest/installcheck-stdout" 2>/dev/null || true
if [ "$rc" -ne 0 ]; then
	tail -n 80 "$scratch/root/autopkgtest.log"
	echo "autopkgtest failed (exit status $rc)"
	exit 1
fi
cat "$scratch/root/autopkgtest/summary"
