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
client_address=10.213.0.1
server_addresses=(10.213.0.11 10.213.0.12)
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
    for ns in "$client_ns" "${server_ns[@]}"; do
        ip netns delete "$ns" 2>/dev/null || true
    done
    for ns in "$client_ns" "${server_ns[@]}"; do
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
for ns in "$client_ns" "${server_ns[@]}"; do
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

chown "$server_user:$server_group" "$server_home"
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
        if ip netns exec "${server_ns[$k]}" ss -ltn | grep -q ':12502 '; then
            break
        fi
        sleep 0.5
    done
    ip netns exec "${server_ns[$k]}" ss -ltn | grep -q ':12502 ' ||
        { echo "cluster_check: server ${server_addresses[$k]} does not listen" >&2; exit 1; }
done
echo "cluster_check: servers ${server_names[*]} at ${server_addresses[*]}, client at $client_address"

NEARCODES_BUILD_DIR=$build_dir NEARCODES_SOURCE_DIR=$source_dir \
NEARCODES_CLUSTER_HOSTS="${server_names[*]}" \
NEARCODES_CLUSTER_STOP="kill -KILL ${server_pids[*]}" \
    ip netns exec "$client_ns" "${octave[@]}" \
    --eval "run('$source_dir/tests/cluster/cluster_client.m');"

echo "cluster_check: passed in $(( $(date +%s) - started )) s"
