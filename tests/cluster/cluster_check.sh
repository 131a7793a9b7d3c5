#!/bin/bash
# make cluster-check: two servers of Octave's parallel package on this
# machine, each building one shard of the training codes (an 8 GiB slot array
# each), reached by a client that merges their answers and compares the merge
# with one build of its own after the servers have stopped.
#
# The servers listen on fixed ports of every address (12501, 12502), so each
# runs in a network namespace of its own, and so does the client; a veth link
# joins each pair of them, and each namespace has one address, 10.213.0.x,
# that the others route to over their link.  Each server also runs in a UTS
# namespace (its pid file is named after the host name) and a PID namespace
# whose first process is killed when its unshare goes, and with it every
# process of the namespace: killing the unshare ends the whole server.  The servers run as nobody, since octave-pserver
# refuses root.  Whatever happens, the trap stops the servers and removes
# the namespaces.
#
# The servers run without TLS (Debian's octave-parallel has none), so
# whoever reaches their ports runs code as their user.  So each server's
# namespace gets an nftables rule, before its server starts, that admits
# only the cluster's own addresses (the client, and the other server, which
# pconnect has the servers connect to) to the pserver ports and resets
# every other connection to them.  A fourth namespace, the stranger, linked
# to both servers, then tries each port, and tries through pconnect to have
# every server write a marker file: each must be refused (or time out)
# within seconds, and no marker may appear.  The same attempt from the
# client's address must write both markers, so that the stranger's failure
# is the rule's doing.  Only then does the real client run.
#
# Usage: cluster_check.sh BUILD_DIR   (as root, holding the slot-array and
# bench locks, with 18 GiB free; make cluster-check does all that)
set -euo pipefail

build_dir=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/../..")
# The servers and the client start Octave on glibc's 2 MiB pages, as every
# target of ours does: each shard build's 8 GiB zero-fill is then a fraction
# of the page faults.
with_huge_pages=(sh "$source_dir/tools/with_huge_pages.sh")
octave=("${with_huge_pages[@]}" octave-cli --no-gui --norc --no-history --quiet)
pserver=/usr/libexec/octave-pserver
server_user=nobody
server_group=nogroup
# Unique to this run: namespace and link names, and the servers' host names.
tag=nc$$
client_ns=${tag}c
server_ns=("${tag}s1" "${tag}s2")
stranger_ns=${tag}x
all_ns=("$client_ns" "${server_ns[@]}" "$stranger_ns")
client_address=10.213.0.1
server_addresses=(10.213.0.11 10.213.0.12)
stranger_address=10.213.0.21
# octave-pserver's data and command ports, its defaults.
pserver_ports=(12501 12502)
# The rule refuses a stranger's connection at once.  A bare try passes if
# it is refused or times out within probe_seconds; the stranger's pconnect,
# which would hang for minutes on a dropped connection, fails the check if
# it has not given up within stranger_seconds.
probe_seconds=5
stranger_seconds=30
server_names=("${tag}s1" "${tag}s2")
server_pids=()
server_home=$(mktemp -d)
started=$(date +%s)

cleanup() {
    local pid ns name
    for pid in "${server_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
        while kill -0 "$pid" 2>/dev/null; do
            sleep 0.1
        done
    done
    for ns in "${all_ns[@]}"; do
        ip netns delete "$ns" 2>/dev/null || true
    done
    for ns in "${all_ns[@]}"; do
        rm -rf "/etc/netns/$ns"
    done
    for name in "${server_names[@]}"; do
        rm -f "/tmp/.octave-$name.pid"
    done
    rm -rf "$server_home"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[[ $(id -u) -eq 0 ]] || { echo "cluster_check: needs root for the namespaces" >&2; exit 1; }
[[ -x $pserver ]] || { echo "cluster_check: no $pserver (octave-parallel)" >&2; exit 1; }
command -v nft >/dev/null || { echo "cluster_check: no nft (nftables)" >&2; exit 1; }

fail() {
    echo "cluster_check: $*" >&2
    exit 1
}

# Two servers' slot arrays, the client's data and the servers' own Octave;
# the client then waits again before each build.
need_kib=$((18 * 1024 * 1024))
for waited in $(seq 0 10 900); do
    available=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    ((available >= need_kib)) && break
    ((waited == 0)) && echo "cluster_check: waiting for 18 GiB free ($((available / 1048576)) GiB now)"
    ((waited == 900)) && { echo "cluster_check: never 18 GiB free in 900 s" >&2; exit 1; }
    sleep 10
done

# link NS_A ADDRESS_A NS_B ADDRESS_B: a veth pair between two namespaces,
# each end carrying its namespace's address, with a route to the other's.
link_count=0
link() {
    local a=$1 address_a=$2 b=$3 address_b=$4
    link_count=$((link_count + 1))
    local end_a=${tag}l${link_count}a end_b=${tag}l${link_count}b
    ip link add "$end_a" type veth peer name "$end_b"
    ip link set "$end_a" netns "$a"
    ip link set "$end_b" netns "$b"
    ip -n "$a" addr add "$address_a/32" dev "$end_a"
    ip -n "$b" addr add "$address_b/32" dev "$end_b"
    ip -n "$a" link set "$end_a" up
    ip -n "$b" link set "$end_b" up
    ip -n "$a" route add "$address_b/32" dev "$end_a" src "$address_a"
    ip -n "$b" route add "$address_a/32" dev "$end_b" src "$address_b"
}

# Every machine must resolve every server's name to its address: ip netns
# exec puts /etc/netns/NS/hosts in the place of /etc/hosts.
for ns in "${all_ns[@]}"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    mkdir -p "/etc/netns/$ns"
    {
        echo "127.0.0.1 localhost"
        echo "$client_address ${tag}c"
        echo "${server_addresses[0]} ${server_names[0]}"
        echo "${server_addresses[1]} ${server_names[1]}"
    } > "/etc/netns/$ns/hosts"
done
link "$client_ns" "$client_address" "${server_ns[0]}" "${server_addresses[0]}"
link "$client_ns" "$client_address" "${server_ns[1]}" "${server_addresses[1]}"
link "${server_ns[0]}" "${server_addresses[0]}" "${server_ns[1]}" "${server_addresses[1]}"
link "$stranger_ns" "$stranger_address" "${server_ns[0]}" "${server_addresses[0]}"
link "$stranger_ns" "$stranger_address" "${server_ns[1]}" "${server_addresses[1]}"

# admit_only NS ADDRESS...: in NS, the pserver ports admit the machine
# itself and ADDRESS... only; any other connection to them is reset, so it
# is refused at once rather than left to time out.  The table lives in NS
# and goes with it.
admit_only() {
    local ns=$1
    shift
    local admitted ports
    admitted=$(IFS=,; echo "$*")
    ports=$(IFS=,; echo "${pserver_ports[*]}")
    ip netns exec "$ns" nft -f - <<RULES
table inet pserver_guard {
    chain input {
        type filter hook input priority filter; policy accept;
        iif lo accept
        tcp dport { $ports } ip saddr { $admitted } accept
        tcp dport { $ports } reject with tcp reset
    }
}
RULES
}
admit_only "${server_ns[0]}" "$client_address" "${server_addresses[1]}"
admit_only "${server_ns[1]}" "$client_address" "${server_addresses[0]}"
for k in 0 1; do
    ip netns exec "${server_ns[$k]}" nft list table inet pserver_guard | grep -q 'reject with tcp reset' ||
        fail "no rule in the namespace of ${server_names[$k]}"
done
echo "cluster_check: ports ${pserver_ports[*]} of each server admit only the client $client_address and the other server"

# The servers write the markers as their user, into folders of the
# check's own.
stranger_markers=$server_home/stranger
client_markers=$server_home/client
mkdir "$stranger_markers" "$client_markers"
chown "$server_user:$server_group" "$server_home" "$stranger_markers" "$client_markers"
for k in 0 1; do
    ns=${server_ns[$k]}
    # octave-pserver goes into the background at once; the namespace's
    # first process stays, as a sleep, for the kill to end it all.
    ip netns exec "$ns" unshare --uts --pid --fork --kill-child \
        sh -c "hostname '${server_names[$k]}' && setpriv --reuid=$server_user --regid=$server_group \
               --clear-groups env HOME='$server_home' sh '$source_dir/tools/with_huge_pages.sh' '$pserver' \
               --octave-binary /usr/bin/octave-cli --no-auth >/dev/null && exec sleep infinity" &
    server_pids+=($!)
    # Its end is the trap's to wait for, without a report from the shell.
    disown $!
done

# Each server listens within a few seconds.
for k in 0 1; do
    for _ in $(seq 60); do
        if ip netns exec "${server_ns[$k]}" ss -ltn | grep -q ":${pserver_ports[1]} "; then
            break
        fi
        sleep 0.5
    done
    ip netns exec "${server_ns[$k]}" ss -ltn | grep -q ":${pserver_ports[1]} " ||
        { echo "cluster_check: server ${server_addresses[$k]} does not listen" >&2; exit 1; }
done
echo "cluster_check: servers ${server_names[*]} at ${server_addresses[*]}, client at $client_address"

# The stranger, first with a bare connection to each port of each server.
for k in 0 1; do
    for port in "${pserver_ports[@]}"; do
        probe_start=$(date +%s%N)
        status=0
        outcome=$(ip netns exec "$stranger_ns" timeout "$probe_seconds" \
                  bash -c "exec 3<>/dev/tcp/${server_addresses[$k]}/$port" 2>&1) || status=$?
        probe_ms=$(( ($(date +%s%N) - probe_start) / 1000000 ))
        ((status != 0)) ||
            fail "the stranger $stranger_address connected to port $port of ${server_names[$k]}"
        if ((status == 124)); then
            outcome="timed out"
        elif [[ $outcome == *"Connection refused"* ]]; then
            outcome="refused"
        else
            fail "the stranger's connection to port $port of ${server_names[$k]} failed otherwise: $outcome"
        fi
        echo "cluster_check: stranger $stranger_address to port $port of ${server_names[$k]}: $outcome in $probe_ms ms"
    done
done

# Then through pconnect, asking each server to write a marker; then the
# same from the client's address, which must write them.
try_log=$server_home/try.log
try_octave() {  # try_octave NS MARKER_DIR: fails as the attempt does
    NEARCODES_CLUSTER_HOSTS="${server_names[*]}" NEARCODES_CLUSTER_MARKER_DIR=$2 \
        ip netns exec "$1" timeout "$stranger_seconds" "${octave[@]}" \
        --eval "run('$source_dir/tests/cluster/cluster_stranger.m');" > "$try_log" 2>&1
}
try_start=$(date +%s)
status=0
try_octave "$stranger_ns" "$stranger_markers" || status=$?
try_seconds=$(( $(date +%s) - try_start ))
((status != 0)) || fail "the stranger's pconnect was served: $(cat "$try_log")"
((status != 124)) || fail "the stranger's pconnect still hung after $stranger_seconds s"
[[ -z $(ls -A "$stranger_markers") ]] ||
    fail "the stranger had a server write: $(ls "$stranger_markers")"
echo "cluster_check: stranger's pconnect failed in $try_seconds s ($(grep -m1 -o 'error: .*' "$try_log" || echo "exit $status")), no marker written"
status=0
try_octave "$client_ns" "$client_markers" || status=$?
for name in "${server_names[@]}"; do
    [[ -f $client_markers/$name.marker ]] ||
        fail "the same attempt from the client wrote no marker on $name (exit $status): $(cat "$try_log")"
done
echo "cluster_check: the same attempt from the client $client_address wrote a marker on ${server_names[*]}"

NEARCODES_BUILD_DIR=$build_dir NEARCODES_SOURCE_DIR=$source_dir \
NEARCODES_CLUSTER_HOSTS="${server_names[*]}" \
NEARCODES_CLUSTER_STOP="kill -KILL ${server_pids[*]}" \
    ip netns exec "$client_ns" "${octave[@]}" \
    --eval "run('$source_dir/tests/cluster/cluster_client.m');"

echo "cluster_check: passed in $(( $(date +%s) - started )) s"
