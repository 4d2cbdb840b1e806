# tools/lib/common.bash: what tools/test, tools/demo, tools/bench and
# tools/fuzz share (sourced, not run).
#
#   tree                  the work tree (this file's ../..)
#   run_user              empty, or, run as root, the unprivileged user that
#                         servers run as (the server refuses root):
#                         postgres, else nobody
#   reenter_pg17 MARKER TOOL [ARG...]
#                         unless the variable MARKER is set, sets it and
#                         re-runs TOOL inside tools/pg17's environment
#                         (PostgreSQL 17 and the build tools at hand), where
#                         PG_CONFIG is set; returns when MARKER is set
#   use_pg_config         PG_CONFIG (pg_config unless set) exported, and
#                         bindir, the server's programs
#   as_user COMMAND...    COMMAND as run_user (as is, when empty), with this
#                         PATH and PG_CONFIG
#   user_dir NAME         makes a directory $TMPDIR/hushlet-NAME.XXXXXX that
#                         run_user may write, and prints its path
#   build_module [--clean]
#                         builds hushlet in the work tree, warnings as errors
#                         (after make clean with --clean)
#   build_and_install_module [--clean]
#                         build_module, then installs it into the PostgreSQL
#                         of PG_CONFIG
#   at_exit COMMAND...    runs COMMAND when the tool exits, the latest
#                         registered first (one EXIT trap for them all)

tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

run_user=
if [ "$(id -u)" -eq 0 ]; then
	run_user=$(id -u postgres >/dev/null 2>&1 && echo postgres || echo nobody)
fi

reenter_pg17() {
	local marker=$1
	shift
	[ -n "${!marker:-}" ] && return 0
	export "$marker=1"
	exec "$tree/tools/pg17" "$@"
}

use_pg_config() {
	: "${PG_CONFIG:=pg_config}"
	export PG_CONFIG
	bindir=$("$PG_CONFIG" --bindir)
}

as_user() {
	if [ -n "$run_user" ]; then
		runuser -u "$run_user" -- env PATH="$PATH" PG_CONFIG="${PG_CONFIG:-pg_config}" "$@"
	else
		"$@"
	fi
}

user_dir() {
	local dir
	dir=$(mktemp -d "${TMPDIR:-/tmp}/hushlet-$1.XXXXXX")
	chmod 755 "$dir"
	[ -z "$run_user" ] || chown "$run_user" "$dir"
	printf '%s\n' "$dir"
}

build_module() {
	(
		cd "$tree"
		[ "${1:-}" != --clean ] || make -s clean >/dev/null
		make -s -j"$(nproc)" WERROR=1
	)
}

build_and_install_module() {
	build_module "$@" && (cd "$tree" && make -s install)
}

hushlet_at_exit=()
at_exit() {
	hushlet_at_exit+=("$(printf '%q ' "$@")")
	trap hushlet_run_at_exit EXIT
}
hushlet_run_at_exit() {
	local i
	for ((i = ${#hushlet_at_exit[@]} - 1; i >= 0; i--)); do
		eval "${hushlet_at_exit[$i]}" || true
	done
}
