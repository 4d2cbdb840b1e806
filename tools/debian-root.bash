# tools/debian-root.bash: Debian roots for the tools (sourced, not run).
#
#   find_mirror                 the Debian archive that this machine's apt
#                               sources name
#   debootstrap_suite SUITE DIR MIRROR
#                               debootstrap a minbase SUITE (trixie, forky)
#                               into DIR, installing debootstrap first if
#                               it is missing; its apt takes Release files
#                               past their Valid-Until date
#   root_create SUITE DIR LOG PKG...
#                               debootstrap_suite into DIR and install
#                               PKG... (no services start in it)
#   root_archives_in DIR CACHE, root_archives_out DIR CACHE
#                               hard-link the downloaded packages of CACHE
#                               into DIR's apt archives, and the new ones
#                               back (several roots share CACHE so, each
#                               with its own apt lock)
#   root_run DIR [HOST=PATH]... -- COMMAND...
#                               runs COMMAND chrooted in DIR with /proc,
#                               /dev and each HOST directory mounted at PATH,
#                               through mounts private to COMMAND
#
# Needs root, debootstrap (root_create) and unshare.

# The first Debian archive that the apt sources name, security archives aside.
find_mirror() {
	local f
	{
		for f in /etc/apt/sources.list.d/*.sources; do
			[ -f "$f" ] || continue
			awk 'BEGIN{RS=""; IGNORECASE=1}
			     /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && /(^|\n)Components:[^\n]*main/ {
			       n = split($0, lines, "\n")
			       for (i = 1; i <= n; i++)
			         if (lines[i] ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", lines[i]); split(lines[i], u, /[ \t]+/); print u[1] }
			     }' "$f"
		done
		for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
			[ -f "$f" ] || continue
			sed -nE 's/^deb[ \t]+(\[[^]]*\][ \t]+)?([^ \t]+)[ \t]+[^ \t]+[ \t]+.*\bmain\b.*/\2/p' "$f"
		done
	} | grep -v -- '-security' | grep -E '/debian/?$' | head -n 1
}

root_run() {
	local dir=$1
	shift
	local binds=()
	while [ $# -gt 0 ] && [ "$1" != -- ]; do
		binds+=("$1")
		shift
	done
	[ "${1:-}" = -- ] && shift
	# Inside a root that root_run entered, / is no mount point and every
	# mount is private already: a new namespace copies them as they are.
	local propagation=private
	mountpoint -q / 2>/dev/null || propagation=unchanged
	unshare --mount --propagation "$propagation" -- bash -c '
		set -e
		root=$1 cwd=$2 nbinds=$3; shift 3
		mount -t proc proc "$root/proc"
		mount --rbind /dev "$root/dev"
		mkdir -p "$root/dev/shm" && mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
		while [ "$nbinds" -gt 0 ]; do
			host=${1%%=*} path=${1#*=}; shift; nbinds=$((nbinds - 1))
			mkdir -p "$root$path" && mount --bind "$host" "$root$path"
		done
		cd "$root"
		exec chroot "$root" /bin/sh -c "cd \"\$0\" 2>/dev/null || cd /; exec \"\$@\"" "$cwd" "$@"
	' bash "$dir" "$PWD" "${#binds[@]}" "${binds[@]}" "$@"
}

# A debootstrap older than a suite has no script of its name: the testing
# release is made with the script of unstable, which fits every release
# since Debian 11.
debootstrap_suite() {
	local suite=$1 dir=$2 mirror=$3 script=
	if ! command -v debootstrap >/dev/null 2>&1; then
		echo "installing debootstrap" >&2
		apt-get update -qq && apt-get install -y -qq debootstrap >/dev/null || return 1
	fi
	[ -e "/usr/share/debootstrap/scripts/$suite" ] || script=/usr/share/debootstrap/scripts/sid
	debootstrap --variant=minbase "$suite" "$dir" "$mirror" $script || return 1
	# The Release files of testing say until when they are valid (a week
	# on): apt refuses them later, and a mirror that serves a snapshot of
	# the archive, as some do, is later.  Their signatures are checked all
	# the same.
	echo 'Acquire::Check-Valid-Until "false";' >"$dir/etc/apt/apt.conf.d/99hushlet-valid-until"
}

root_create() {
	local suite=$1 dir=$2 log=$3 mirror
	shift 3
	mirror=$(find_mirror)
	[ -n "$mirror" ] || { echo "no Debian mirror found in /etc/apt/sources.list or /etc/apt/sources.list.d" >&2; return 1; }
	echo "provisioning a Debian $suite root in $dir (from $mirror)" >&2
	rm -rf "$dir"
	mkdir -p "$dir"
	debootstrap_suite "$suite" "$dir" "$mirror" >"$log" 2>&1 || return 1
	# Packages start no services here: the tools start their own servers.
	printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
	chmod 755 "$dir/usr/sbin/policy-rc.d"
	cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
	[ $# -eq 0 ] && return 0
	root_run "$dir" -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
		DEBIAN_FRONTEND=noninteractive sh -c \
		'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@" && apt-get clean' sh "$@" >>"$log" 2>&1
}

root_archives_in() {
	local dir=$1 cache=$2 f
	mkdir -p "$cache" "$dir/var/cache/apt/archives/partial"
	for f in "$cache"/*.deb; do
		[ -f "$f" ] && ln -f "$f" "$dir/var/cache/apt/archives/" 2>/dev/null
	done
	return 0
}

root_archives_out() {
	local dir=$1 cache=$2 f
	for f in "$dir"/var/cache/apt/archives/*.deb; do
		[ -f "$f" ] && [ ! -e "$cache/${f##*/}" ] && ln "$f" "$cache/" 2>/dev/null
	done
	return 0
}
