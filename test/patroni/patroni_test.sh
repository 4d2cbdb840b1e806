#!/usr/bin/env bash
# test/patroni/patroni_test.sh: a Patroni cluster whose nodes preload
# hushlet (tools/test patroni; run as the servers' unprivileged user).
#
# One etcd member and three Patroni nodes of PostgreSQL 17 on loopback,
# every node with hushlet in shared_preload_libraries and logging to
# stderr, csvlog and jsonlog through the collector, every statement
# logged.  Once the leader and both replicas stream, patronictl
# edit-config sets an archive_command that holds PGPASSWORD=<secret> and an
# ssl_passphrase_command that holds another; Patroni reloads each node,
# whose postmaster logs 'parameter "archive_command" changed to ...'.  The
# test passes when every node's log holds those lines and none of the
# cluster's secrets: the two commands', and the superuser's and the
# replication user's passwords, with which Patroni creates its users and
# streams (its own sessions keep them out of the statements they log, so
# these two guard against a change there).
#
#   bash test/patroni/patroni_test.sh [BINDIR]   (default /usr/lib/postgresql/17/bin)
#
# Everything it starts (etcd, the three Patroni daemons, their servers)
# is stopped when it ends, as it ends, and its directory removed.
set -euo pipefail

bindir=${1:-/usr/lib/postgresql/17/bin}
nodes=(node1 node2 node3)

for tool in etcd etcdctl patroni patronictl; do
	command -v "$tool" >/dev/null || { echo "patroni test: $tool not found (packages patroni, etcd-server, etcd-client)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/hushlet-patroni.XXXXXX")
pids=()
stop_all() {
	local pid node i
	set +e
	# Patroni stops its server when it is asked to stop.
	for pid in "${pids[@]:1}"; do kill -TERM "$pid" 2>/dev/null || true; done
	for ((i = 0; i < 150; i++)); do
		local alive=0
		for pid in "${pids[@]:1}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
		[ "$alive" = 0 ] && break
		sleep 0.1
	done
	for pid in "${pids[@]:1}"; do kill -KILL "$pid" 2>/dev/null || true; done
	# A server that outlived its Patroni.
	for node in "${nodes[@]}"; do
		[ -f "$work/$node/postmaster.pid" ] && "$bindir/pg_ctl" -D "$work/$node" -m immediate stop >/dev/null 2>&1
	done
	# etcd last: Patroni leaves its keys there as it stops.
	[ ${#pids[@]} -eq 0 ] || { kill -TERM "${pids[0]}" 2>/dev/null; wait "${pids[0]}" 2>/dev/null; }
	rm -rf "$work"
	return 0
}
trap stop_all EXIT

# Whether every daemon started so far still runs.
all_alive() {
	local pid
	for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || return 1; done
}

# Waits up to $1 seconds for the command after it to succeed, while every
# daemon runs; false when it does not.
wait_for() {
	local deadline=$((SECONDS + $1))
	shift
	until "$@"; do
		all_alive || { echo "patroni test: a daemon ended"; return 1; }
		[ "$SECONDS" -lt "$deadline" ] || return 1
		sleep 0.3
	done
}

fail() {
	echo "patroni test: $*"
	local node
	for node in "${nodes[@]}"; do
		[ -f "$work/$node.patroni.log" ] && { echo "--- $node's Patroni, its last lines"; tail -n 15 "$work/$node.patroni.log"; }
	done
	exit 1
}

# Ports: eight in a row (etcd's two, each node's server and REST API),
# from a base that this run's process id picks, and another base while one
# of them answers on loopback.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
base=$((21000 + ($$ % 400) * 20))
for ((try = 0; ; try++)); do
	taken=0
	for ((p = base; p < base + 8; p++)); do port_taken "$p" && taken=1; done
	[ "$taken" = 0 ] && break
	[ "$try" -lt 20 ] || fail "no eight free ports found"
	base=$((21000 + (base - 21000 + 20) % 8000))
done
etcd_client=$base etcd_peer=$((base + 1))

# Each secret its own, so that a leak names what leaked.
superuser_secret=su-secret-$RANDOM$RANDOM
replication_secret=rep-secret-$RANDOM$RANDOM
archive_secret=arch-secret-$RANDOM$RANDOM
passphrase_secret=pass-secret-$RANDOM$RANDOM
secrets=("$superuser_secret" "$replication_secret" "$archive_secret" "$passphrase_secret")

etcd --name hushlet --data-dir "$work/etcd" \
	--listen-client-urls "http://127.0.0.1:$etcd_client" --advertise-client-urls "http://127.0.0.1:$etcd_client" \
	--listen-peer-urls "http://127.0.0.1:$etcd_peer" --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer" \
	--initial-cluster "hushlet=http://127.0.0.1:$etcd_peer" >"$work/etcd.log" 2>&1 &
pids+=($!)
etcd_answers() { etcdctl --endpoints "127.0.0.1:$etcd_client" endpoint health >/dev/null 2>&1; }
wait_for 30 etcd_answers || { tail -n 20 "$work/etcd.log"; fail "etcd does not answer"; }

members() { patronictl -c "$work/node1.yml" list -f json 2>/dev/null || true; }
leads() {
	local list
	list=$(members)
	grep -q '"Role": "Leader"' <<<"$list" && grep -q '"State": "running"' <<<"$list"
}
replicas_stream() { [ "$(members | grep -o '"State": "streaming"' | wc -l)" = 2 ]; }

# The nodes: node1 bootstraps the cluster, the others follow it.
for i in "${!nodes[@]}"; do
	node=${nodes[$i]}
	pg_port=$((base + 2 + i)) api_port=$((base + 5 + i))
	cat >"$work/$node.yml" <<EOF
scope: hushlet-$base
namespace: /hushlet/
name: $node
log:
  level: INFO
restapi:
  listen: 127.0.0.1:$api_port
  connect_address: 127.0.0.1:$api_port
etcd3:
  hosts: 127.0.0.1:$etcd_client
bootstrap:
  dcs:
    ttl: 20
    loop_wait: 1
    retry_timeout: 5
    postgresql:
      use_pg_rewind: false
      parameters:
        wal_level: replica
        max_wal_senders: 10
  initdb:
  - encoding: UTF8
  - locale: C.UTF-8
postgresql:
  listen: 127.0.0.1:$pg_port
  connect_address: 127.0.0.1:$pg_port
  data_dir: $work/$node
  bin_dir: $bindir
  pgpass: $work/$node.pgpass
  use_unix_socket: true
  authentication:
    superuser:
      username: postgres
      password: $superuser_secret
    replication:
      username: replicator
      password: $replication_secret
  parameters:
    unix_socket_directories: $work
    shared_preload_libraries: hushlet
    hushlet.enable_masking: 'on'
    logging_collector: 'on'
    log_destination: stderr,csvlog,jsonlog
    log_directory: log
    log_statement: all
    log_connections: 'on'
    log_replication_commands: 'on'
  pg_hba:
  - local all all trust
  - host all all 127.0.0.1/32 scram-sha-256
  - host replication replicator 127.0.0.1/32 scram-sha-256
EOF
	patroni "$work/$node.yml" >"$work/$node.patroni.log" 2>&1 &
	pids+=($!)
	# The first node alone bootstraps: the others start once it leads.
	[ "$i" != 0 ] || wait_for 60 leads || fail "node1 does not lead"
done
wait_for 90 replicas_stream || { members; fail "the replicas do not stream"; }
echo "patroni test: node1 leads, node2 and node3 stream (ports $base to $((base + 7)))"

patronictl -c "$work/node1.yml" edit-config --force --quiet \
	-p "archive_command=PGPASSWORD=$archive_secret pg_receivewal -h 127.0.0.1 -U archiver --no-loop -D /nonexistent %f" \
	-p "ssl_passphrase_command=echo $passphrase_secret" >/dev/null ||
	fail "patronictl edit-config failed"

# Each node's postmaster logs the reload that Patroni asks for.
wanted=('parameter "archive_command" changed to' 'parameter "ssl_passphrase_command" changed to')
reloaded() {
	local line
	for line in "${wanted[@]}"; do
		grep -rqF "$line" "$work/$1/log" 2>/dev/null || return 1
	done
}
for node in "${nodes[@]}"; do
	wait_for 60 reloaded "$node" || fail "$node's log does not show the reload of both settings"
done

# Every kind of log file of each node holds the reload's lines, each as
# its format writes the quotes; no file holds a secret.  (A replica's log
# directory also holds the leader's files of before its base backup.)
status=0
for node in "${nodes[@]}"; do
	for kind in log csv json; do
		case $kind in
		log) quote='"' ;;
		csv) quote='""' ;;
		json) quote='\"' ;;
		esac
		for name in archive_command ssl_passphrase_command; do
			line="parameter $quote$name$quote changed to"
			cat "$work/$node"/log/*."$kind" 2>/dev/null | grep -qF "$line" ||
				{ echo "not ok: no $kind file of $node holds '$line'"; status=1; }
		done
	done
	for file in "$work/$node"/log/*; do
		for secret in "${secrets[@]}"; do
			if grep -qF "$secret" "$file"; then
				echo "not ok: ${file##*/} of $node holds ${secret%%-secret-*}'s secret:"
				grep -F "$secret" "$file" | head -n 3
				status=1
			fi
		done
	done
	grep -hF 'parameter "archive_command" changed to' "$work/$node"/log/*.log | head -n 1 | sed "s/^/$node: /"
done
[ "$status" = 0 ] || fail "a secret reached a node's log"
echo "patroni test: ok, no secret in any node's stderr, csvlog or jsonlog"
