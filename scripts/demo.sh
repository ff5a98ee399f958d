#!/usr/bin/env bash
# Demo, as root: builds the daemon, runs it in a private network namespace
# whose loopback traffic is diverted to queues 0, 1 and 2, sends paced and
# unpaced UDP over IPv4 and IPv6, ICMP echo and a TCP transfer through it
# (and says why that transfer is quick here), and prints per queue what the
# kernel queued, what the daemon accepted and what was dropped where.
# Everything it makes is removed at the end, on failure too.
#   scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root (it makes a network namespace and binds netfilter queues)" >&2
  exit 1
fi

scripts/install-deps.sh run
echo "demo: building the daemon and nfq-traffic"
scripts/build.sh run nfqueue nfq-traffic
daemon_binary=$PWD/build/run/backend/nfqueue/nfqueue
traffic=$PWD/build/run/tools/traffic/nfq-traffic

ns="nfqdemo-$$-$RANDOM"
work=$(mktemp -d)
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  exec 3>&- 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { ip netns exec "$ns" "$@"; }

ip netns add "$ns"
in_ns ip link set lo up

# Each diversion is tagged with its queue; the same match in INPUT counts the
# packets that came back from the daemon accepted (loopback traffic leaves
# through OUTPUT and comes in again through INPUT).
divert() {  # divert <iptables|ip6tables> <queue> <match...>
  local tool=$1 queue=$2
  shift 2
  in_ns "$tool" -A OUTPUT -o lo "$@" -m comment --comment "q$queue" -j NFQUEUE --queue-num "$queue"
  in_ns "$tool" -A INPUT -i lo "$@" -m comment --comment "q$queue"
}
# Queue 0: UDP over IPv4 and IPv6.
divert iptables 0 -p udp --dport 5000
divert ip6tables 0 -p udp --dport 5000
divert iptables 0 -p udp --dport 5001
# Queues 1 and 2: ICMP and ICMPv6 echo and a TCP transfer, one direction
# each. The kernel answers a packet (echo reply, ACK) while the daemon's
# worker is still inside that packet's accept verdict; on the same queue the
# answer would often find the worker busy and be dropped.
divert iptables 1 -p icmp --icmp-type echo-request
divert ip6tables 1 -p ipv6-icmp --icmpv6-type echo-request
divert iptables 1 -p tcp --dport 6000
divert iptables 2 -p icmp --icmp-type echo-reply
divert ip6tables 2 -p ipv6-icmp --icmpv6-type echo-reply
divert iptables 2 -p tcp --sport 6000

# The daemon's standard input is a FIFO held open here, so that it runs until
# it is killed; opened read-write, the open does not wait for a reader.
mkfifo "$work/stdin"
exec 3<>"$work/stdin"
ip netns exec "$ns" "$daemon_binary" <"$work/stdin" >"$work/out" 2>"$work/err" &
daemon_pid=$!
echo ready >&3
for _ in $(seq 100); do
  grep -qx ready "$work/out" 2>/dev/null && break
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    echo "demo: the daemon ended at start:" >&2
    cat "$work/out" "$work/err" >&2
    exit 1
  fi
  sleep 0.1
done
grep -qx ready "$work/out" || { echo "demo: the daemon did not come up" >&2; exit 1; }
echo "demo: daemon running (pid $daemon_pid) in namespace $ns"
echo

send() {  # send <description> <nfq-traffic arguments...>
  local what=$1 result
  shift
  if ! result=$(in_ns timeout 90 "$traffic" "$@" --timeout-ms 60000); then
    echo "demo: nfq-traffic $* failed: $result" >&2
    exit 1
  fi
  # Without the kind, family and port fields: the description says them.
  printf '%-34s %s\n' "$what" "$(cut -d' ' -f4- <<<"$result")"
}
echo "traffic (sent and received as the senders count them):"
# Paced by the clock, a packet now and then meets a worker that is not back
# yet; sent only after the one before arrived, hardly ever.
send "udp ipv4, 1.5 ms gaps" udp --port 5000 --count 500 --size 200 --gap-us 1500
send "udp ipv6, 1.5 ms gaps" udp --ipv6 --port 5000 --count 500 --size 200 --gap-us 1500
send "udp ipv4, 5 ms after each arrival" udp --port 5000 --count 300 --size 200 --gap-us 5000 --await-ms 200
send "udp ipv4 65000-byte datagrams" udp --port 5000 --count 50 --size 65000 --gap-us 5000 --await-ms 200
send "udp ipv4 unpaced burst" udp --port 5001 --count 20000 --size 64
send "ping ipv4, 2 ms gaps" ping --count 300 --gap-us 2000
send "ping ipv6, 2 ms gaps" ping --ipv6 --count 300 --gap-us 2000
send "tcp 1 MiB" tcp --port 6000 --bytes 1048576
echo

# Why the TCP line is no crawl, from the rules' own counters: what each
# direction's rule queued (OUTPUT) and what came back accepted (INPUT).
counted() {  # counted <chain> <match text>: packets of the chain's rules that show that match
  in_ns iptables -L "$1" -v -x -n | awk -v m="$2" 'index($0, m) { sum += $1 } END { print sum + 0 }'
}
mtu=$(in_ns cat /sys/class/net/lo/mtu)
data=$(counted OUTPUT "tcp dpt:6000") data_in=$(counted INPUT "tcp dpt:6000")
acks=$(counted OUTPUT "tcp spt:6000") acks_in=$(counted INPUT "tcp spt:6000")
echo "why the tcp line is quick: loopback's MTU is $mtu bytes, so the megabyte took $data segments on"
echo "  queue 1 (handshake and resends included; the daemon dropped $((data - data_in))) and $acks answers on queue 2"
echo "  ($((acks - acks_in)) dropped). A window is a train of a few large segments, so little is lost, and TCP soon"
echo "  sends it again. Over a 1500-byte MTU a window is a train of dozens of segments, all but the"
echo "  first dropped, and TCP through the daemon slows to a crawl (bench/README.md, \"The figures in"
echo "  brief\")."
echo

# Late verdicts must not be counted as waiting.
sleep 0.5
echo "per queue (queued: packets the kernel handed out; accepted: came back in"
echo "through INPUT; daemon dropped: queued, delivered, not accepted):"
printf '%5s %9s %9s %14s %14s %13s %8s\n' queue queued accepted "daemon dropped" "queue_dropped" "user_dropped" waiting
counters=$( (in_ns iptables -L INPUT -v -x -n; in_ns ip6tables -L INPUT -v -x -n) )
for queue in 0 1 2; do
  accepted=$(awk -v tag="/* q$queue */" 'index($0, tag) { sum += $1 } END { print sum + 0 }' <<<"$counters")
  # queue portid waiting copy_mode copy_range queue_dropped user_dropped id_sequence 1
  read -r _ _ waiting _ _ queue_dropped user_dropped queued _ < <(in_ns awk -v q="$queue" '$1 == q' \
    /proc/net/netfilter/nfnetlink_queue)
  printf '%5s %9s %9s %14s %14s %13s %8s\n' "$queue" "$queued" "$accepted" \
    $((queued - user_dropped - accepted)) "$queue_dropped" "$user_dropped" "$waiting"
done
echo

if ! kill -0 "$daemon_pid" 2>/dev/null; then
  echo "demo: the daemon ended during the run" >&2
  exit 1
fi
if [ -s "$work/err" ]; then
  echo "demo: the daemon reported:" >&2
  cat "$work/err" >&2
fi
echo "demo: done; removing namespace $ns"
