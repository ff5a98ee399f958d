#!/usr/bin/env bash
# End-to-end benchmark, as root: the daemon beside the reference consumer
# (bench/reference_consumer.cpp: one thread, verdicts inline), measured in the
# same run.
#
# Installs what is missing, builds the release configuration, and then, in
# private network namespaces that it makes and removes again:
#   udp     loopback UDP of 64 and 1400 bytes, paced at 5k, 20k, 50k and 100k
#           packets/s per queue and unpaced, through queue 0 alone and through
#           queues 0, 1 and 2 at once (one sender per queue), each consumer in
#           turn;
#   pinned  20k packets/s on each of the three queues with consumer and
#           senders pinned to CPUs 0 and 1: the daemon beside its
#           park-at-once build (bench/CMakeLists.txt) and the reference;
#   tcp     an iperf3 transfer through queue 0 over a veth pair between two
#           namespaces: without a queue, with each daemon, with the reference;
#   idle    each consumer's CPU ticks over an idle spell, and over one right
#           after a burst.
# Every point reads the kernel's queue and rule counters, the consumer's CPU
# time and peak memory, and the host's CPU steal and other load. The tables
# (medians over the runs) go to standard output and, as CSV with a plot of the
# accepted fraction, to the output directory. bench/README.md explains them.
#
#   scripts/bench.sh [--quick] [--runs N] [--daemon [LABEL=]PATH]... [--reference-rcvbuf BYTES]
#                    [--parts LIST] [--queues LIST] [--sizes LIST] [--rates LIST]
#                    [--prebuilt DIR] [--out DIR]
#
#   --quick           fewer points, one run each: a smoke check (about a minute)
#   --runs N          runs per point (default 3); the tables give medians
#   --daemon P        the daemon binary to measure instead of the release
#                     build's; given more than once, each is measured beside
#                     the others, labelled LABEL or the file's name
#   --reference-rcvbuf BYTES
#                     give the reference this socket receive buffer (to match
#                     a daemon that sets its own); default: the system's, as
#                     the daemon has
#   --parts LIST      the parts to run, comma-separated (default udp,pinned,tcp,idle)
#   --queues LIST, --sizes LIST, --rates LIST
#                     only these UDP points, comma-separated: queue counts (1,3),
#                     payload bytes (64,1400), rates per queue (5000,...,max)
#   --prebuilt DIR    take the binaries from the build tree DIR, built already,
#                     instead of building build/release
#   --out DIR         where the results go (default: bench-results in the build tree)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

die() {
  echo "bench: $*" >&2
  exit 1
}

# --- Command line -------------------------------------------------------------

quick=0
runs=""
daemon_given=()
reference_rcvbuf=""
parts=udp,pinned,tcp,idle
only_queues="" only_sizes="" only_rates=""
prebuilt=""
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --runs | --daemon | --reference-rcvbuf | --parts | --queues | --sizes | --rates | --prebuilt | --out)
      [ $# -ge 2 ] || die "$1 needs a value"
      case "$1" in
        --runs) runs=$2 ;;
        --daemon) daemon_given+=("$2") ;;
        --reference-rcvbuf) reference_rcvbuf=$2 ;;
        --parts) parts=$2 ;;
        --queues) only_queues=$2 ;;
        --sizes) only_sizes=$2 ;;
        --rates) only_rates=$2 ;;
        --prebuilt) prebuilt=$2 ;;
        --out) out=$2 ;;
      esac
      shift
      ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *) die "unknown argument '$1' (see --help)" ;;
  esac
  shift
done
if [ -n "$runs" ] && ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  die "--runs must be a positive number, not '$runs'"
fi
if [ -n "$reference_rcvbuf" ] && ! [[ $reference_rcvbuf =~ ^[1-9][0-9]*$ ]]; then
  die "--reference-rcvbuf must be a positive number of bytes"
fi
for part in ${parts//,/ }; do
  case "$part" in
    udp | pinned | tcp | idle) ;;
    *) die "unknown part '$part' (udp, pinned, tcp, idle)" ;;
  esac
done
wants() { [[ ,$parts, == *",$1,"* ]]; }
[ "$(id -u)" -eq 0 ] || die "run as root (it makes network namespaces and binds netfilter queues)"

# --- What is measured ---------------------------------------------------------

sizes=(64 1400)
queue_counts=(1 3)
if [ "$quick" -eq 1 ]; then
  rates=(20000 max)
  runs=${runs:-1}
  seconds=1            # sending time of a paced point
  unpaced_count=30000  # datagrams per sender of an unpaced point
  tcp_seconds=2
  idle_seconds=2
else
  rates=(5000 20000 50000 100000 max)
  runs=${runs:-3}
  seconds=2
  unpaced_count=100000
  tcp_seconds=5
  idle_seconds=5
fi
[ -z "$only_queues" ] || IFS=, read -r -a queue_counts <<<"$only_queues"
[ -z "$only_sizes" ] || IFS=, read -r -a sizes <<<"$only_sizes"
[ -z "$only_rates" ] || IFS=, read -r -a rates <<<"$only_rates"
for value in "${queue_counts[@]}"; do
  [[ $value =~ ^[123]$ ]] || die "--queues takes counts of 1 to 3, not '$value'"
done
for value in "${sizes[@]}"; do
  if ! [[ $value =~ ^[1-9][0-9]*$ ]] || [ "$value" -gt 65507 ]; then
    die "--sizes takes 1 to 65507 bytes, not '$value'"
  fi
done
for value in "${rates[@]}"; do
  [[ $value =~ ^([1-9][0-9]*|max)$ ]] || die "--rates takes packets per second or max, not '$value'"
done
# A sleeping sender wakes 10-80 us late here, more than half of a 10 us gap
# (and a send later than that gives its slot up); it spins for the last
# stretch before each send instead.
spin_us=150
# Pinned, the senders share two CPUs with the consumer; spinning there would
# take the consumer's CPU time, so they spin for at most half a gap.
pinned_cpus=0,1
pinned_rate=20000
pinned_spin_us=25
# Before each point's traffic, the consumer is bound and idle for this long:
# the host's steal then shows what others take from this machine.
quiet_seconds=0.5
# Noisy host: over the quiet spell steal above this share of all CPUs' time
# (at rest this machine shows 0-0.2 %); during the point, steal above
# point_steal_limit_pct (on a quiet host every run of every point stayed below
# 1.9 %, while a contended one showed 4-18 %: each wake-up of a vCPU then waits
# for the hypervisor), or other work in this machine busy on more than a
# quarter of its CPUs.
quiet_steal_limit_pct=1
point_steal_limit_pct=2
other_load_limit_pct=25
# UDP ports of the senders: queue N gets port base+N.
udp_port_base=5000
tcp_port=5201
# The veth pair of the TCP transfer: addresses of the benchmarking range
# (RFC 2544), on interfaces that exist only inside the two namespaces made
# for it.
tcp_client_address=198.18.0.1
tcp_server_address=198.18.0.2

# --- Build --------------------------------------------------------------------

scripts/install-deps.sh run test bench
if [ -n "$prebuilt" ]; then
  build=$(cd "$prebuilt" && pwd)
else
  echo "bench: building (release, with benchmarks)"
  scripts/build.sh release nfqueue nfqueue-parking nfq-reference nfq-traffic
  build=$repo/build/release
fi
reference_binary=$build/bench/nfq-reference
parking_binary=$build/bench/nfqueue-parking
traffic=$build/tools/traffic/nfq-traffic
for binary in "$reference_binary" "$parking_binary" "$traffic"; do
  [ -x "$binary" ] || die "no $binary (a build with NFQUEUE_BENCH=ON?)"
done

# The daemons measured: labels and binaries, in the order given.
daemon_labels=()
daemon_binaries=()
if [ ${#daemon_given[@]} -eq 0 ]; then
  daemon_given=("daemon=$build/backend/nfqueue/nfqueue")
fi
for given in "${daemon_given[@]}"; do
  if [[ $given == *=* ]]; then
    label=${given%%=*}
    path=${given#*=}
  else
    path=$given
    label=$(basename "$path")
  fi
  [[ $label =~ ^[A-Za-z0-9._-]+$ ]] || die "daemon label '$label' may hold only letters, digits, '.', '_' and '-'"
  [ -x "$path" ] || die "no executable daemon at '$path'"
  for known in "${daemon_labels[@]}" reference parking no-queue; do
    [ "$known" != "$label" ] || die "two consumers labelled '$label'; name them with --daemon LABEL=PATH"
  done
  daemon_labels+=("$label")
  daemon_binaries+=("$(cd "$(dirname "$path")" && pwd)/$(basename "$path")")
done

out=${out:-$build/bench-results}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/nfqueue-bench.XXXXXX")
clock_ticks=$(getconf CLK_TCK)
cpus=$(nproc)

# --- Clean-up: only what this run made, by name and PID -----------------------

namespaces=()  # network namespaces made and not yet removed
pids=()        # processes started and not yet reaped
cleanup() {
  local pid ns
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for ns in "${namespaces[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

forget_pid() {  # forget_pid <pid>: it has been reaped
  local kept=() pid
  for pid in "${pids[@]}"; do
    [ "$pid" = "$1" ] || kept+=("$pid")
  done
  pids=("${kept[@]}")
}

ns_serial=0
new_ns() {  # new_ns: makes a namespace with its loopback up; its name in $ns
  ns_serial=$((ns_serial + 1))
  ns="nfqbench-$$-$ns_serial"
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
}

del_ns() {  # del_ns <name>
  local kept=() name
  ip netns del "$1"
  for name in "${namespaces[@]}"; do
    [ "$name" = "$1" ] || kept+=("$name")
  done
  namespaces=("${kept[@]}")
}

# --- Readings -----------------------------------------------------------------

now_ns() { date +%s%N; }

host_cpu() {  # host_cpu: "steal busy" ticks of all CPUs since boot
  local _ user nice system irq softirq steal
  # cpu user nice system idle iowait irq softirq steal ...
  read -r _ user nice system _ _ irq softirq steal _ </proc/stat
  echo "$steal $((user + nice + system + irq + softirq))"
}

process_ticks() {  # process_ticks <pid>: utime + stime of all its threads
  local line fields
  line=$(</proc/"$1"/stat)
  # The fields after the command name, which is in parentheses: utime and stime are the 12th and 13th.
  read -r -a fields <<<"${line##*) }"
  echo $((fields[11] + fields[12]))
}

# children_ms: sets children to the CPU milliseconds of this shell's reaped
# children so far. Call it directly, not in $(...): in a subshell the
# builtin would count only the subshell's own children, none.
children_ms() {
  times >"$work/times"
  children=$(awk 'NR == 2 {
      total = 0
      for (i = 1; i <= 2; i++) { split($i, t, "m"); total += t[1] * 60 + t[2] }
      printf "%d\n", total * 1000
    }' "$work/times")
}

peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' /proc/"$1"/status; }

queue_counters() {  # queue_counters <ns>: "queue_total queue_dropped user_dropped id_sequence" over all queues
  # shellcheck disable=SC2016 # the program is awk's
  ip netns exec "$1" awk '{ t += $3; q += $6; u += $7; s += $8 } END { print t + 0, q + 0, u + 0, s + 0 }' \
    /proc/net/netfilter/nfnetlink_queue
}

rule_packets() {  # rule_packets <ns> <table> <chain>: packets counted by the chain's rules
  ip netns exec "$1" iptables -t "$2" -L "$3" -v -x -n | awk 'NR > 2 { sum += $1 } END { print sum + 0 }'
}

# --- Consumers ----------------------------------------------------------------

# start_consumer <ns> <kind> <binary> [cpus]: starts a daemon (kind daemon)
# or the reference (kind reference) in <ns> and waits until its queues are
# bound. Sets consumer_pid, consumer_out and consumer_input (a descriptor on
# the FIFO that is its standard input, held open so that it runs until it is
# stopped).
start_consumer() {
  local ns=$1 kind=$2 binary=$3 pin=${4:-} fifo ready_pattern tries
  local command=("$binary")
  fifo="$work/stdin.$ns"
  consumer_out="$work/out.$ns"
  mkfifo "$fifo"
  # Read-write, so that the open does not wait for a reader.
  exec {consumer_input}<>"$fifo"
  if [ "$kind" = reference ]; then
    command+=(${reference_rcvbuf:+--rcvbuf "$reference_rcvbuf"} 0 1 2)
    ready_pattern='^ready'
  else
    # The daemon echoes its input only once its queues and workers are up.
    ready_pattern='^ready$'
  fi
  if [ -n "$pin" ]; then
    command=(taskset -c "$pin" "${command[@]}")
  fi
  # ip netns exec and taskset exec the consumer: $! is its PID.
  ip netns exec "$ns" "${command[@]}" <"$fifo" >"$consumer_out" 2>"$consumer_out.err" {consumer_input}>&- &
  consumer_pid=$!
  pids+=("$consumer_pid")
  [ "$kind" = reference ] || echo ready >&"$consumer_input"
  for tries in $(seq 100); do
    grep -q "$ready_pattern" "$consumer_out" 2>/dev/null && return 0
    kill -0 "$consumer_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$consumer_out" "$consumer_out.err" >&2
  die "$binary did not come up in namespace $ns (after $tries tries)"
}

stop_consumer() {
  kill -TERM "$consumer_pid" 2>/dev/null || true
  wait "$consumer_pid" 2>/dev/null || true
  forget_pid "$consumer_pid"
  exec {consumer_input}>&-
  if [ -s "$consumer_out.err" ]; then
    echo "bench: the consumer wrote to standard error:" >&2
    cat "$consumer_out.err" >&2
  fi
}

# divert_udp <ns> <queues>: loopback UDP to port base+N goes through queue N.
# It leaves through OUTPUT, where it is queued, and comes back in through
# INPUT, where a rule counts what was accepted.
divert_udp() {
  local q
  for ((q = 0; q < $2; q++)); do
    ip netns exec "$1" iptables -A OUTPUT -o lo -p udp --dport $((udp_port_base + q)) -j NFQUEUE --queue-num "$q"
    ip netns exec "$1" iptables -A INPUT -i lo -p udp --dport $((udp_port_base + q))
  done
}

# send_udp <ns> <queues> <count> <size> <wrap...> -- <pacing...>: one sender
# per queue, all at once; waits for them. Their reports are in
# $work/sender.N.
send_udp() {
  local ns=$1 queues=$2 count=$3 size=$4 q pid status=0 wrap=() pacing=() sender_pids=()
  shift 4
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    wrap+=("$1")
    shift
  done
  [ $# -eq 0 ] || shift
  pacing=("$@")
  rm -f "$work"/sender.*
  for ((q = 0; q < queues; q++)); do
    ip netns exec "$ns" "${wrap[@]}" timeout -k 5 $((seconds + 30)) "$traffic" udp --port $((udp_port_base + q)) \
      --count "$count" --size "$size" "${pacing[@]}" --linger-ms 100 --timeout-ms $(((seconds + 20) * 1000)) \
      >"$work/sender.$q" 2>&1 &
    sender_pids+=($!)
    pids+=($!)
  done
  for pid in "${sender_pids[@]}"; do
    wait "$pid" || status=$?
    forget_pid "$pid"
  done
  if [ "$status" -ne 0 ]; then
    cat "$work"/sender.* >&2
    die "a sender failed (status $status)"
  fi
}

# --- UDP points ---------------------------------------------------------------

udp_header=consumer,queues,size,rate,run,offered,offered_pps_per_queue,accepted,consumer_dropped,queue_dropped,user_dropped,waiting,wall_s,cpu_s,steal_pct,quiet_steal_pct,other_cores,vmhwm_kib,send_errors,received,consumer_reported

# udp_run <label> <kind> <binary> <size> <rate|max> <queues> <run> <csv> [cpus spin_us]:
# one run of one point; appends its row to <csv>.
udp_run() {
  local label=$1 kind=$2 binary=$3 size=$4 rate=$5 queues=$6 run=$7 csv=$8 pin=${9:-} spin=${10:-$spin_us}
  local count pacing=() wrap=()
  new_ns
  divert_udp "$ns" "$queues"
  start_consumer "$ns" "$kind" "$binary" "$pin"
  if [ "$rate" = max ]; then
    count=$unpaced_count
  else
    count=$((rate * seconds))
    pacing=(--rate "$rate" --spin-us "$spin")
  fi
  [ -z "$pin" ] || wrap=(taskset -c "$pin")

  local q0 q1 quiet0 quiet1 t0 t1 host0 host1 ticks0 ticks1 children0 children1
  q0=$(now_ns)
  read -r quiet0 _ <<<"$(host_cpu)"
  sleep "$quiet_seconds"
  read -r quiet1 _ <<<"$(host_cpu)"
  q1=$(now_ns)
  t0=$(now_ns)
  host0=$(host_cpu)
  ticks0=$(process_ticks "$consumer_pid")
  children_ms
  children0=$children
  send_udp "$ns" "$queues" "$count" "$size" "${wrap[@]}" -- "${pacing[@]}"
  # Verdicts still under way land before the counters are read.
  sleep 0.1
  children_ms
  children1=$children
  ticks1=$(process_ticks "$consumer_pid")
  host1=$(host_cpu)
  t1=$(now_ns)

  local waiting queue_dropped user_dropped id_sequence offered accepted rss=""
  read -r waiting queue_dropped user_dropped id_sequence < <(queue_counters "$ns")
  offered=$(rule_packets "$ns" filter OUTPUT)
  accepted=$(rule_packets "$ns" filter INPUT)
  [ "$kind" = reference ] || rss=$(peak_rss_kib "$consumer_pid")
  stop_consumer
  del_ns "$ns"

  local elapsed_ms send_errors received reported steal0 steal1 busy0 busy1
  # The longest sender's time from its first send to its last arrival.
  elapsed_ms=$(sed -n 's/.* elapsed_ms=\([0-9.]*\).*/\1/p' "$work"/sender.* | sort -g | tail -n 1)
  send_errors=$(sed -n 's/.* send_errors=\([0-9]*\).*/\1/p' "$work"/sender.* | awk '{ s += $1 } END { print s + 0 }')
  # What the senders' own receivers got, and what the reference says it accepted.
  received=$(sed -n 's/.* received=\([0-9]*\).*/\1/p' "$work"/sender.* | awk '{ s += $1 } END { print s + 0 }')
  reported=$(sed -n 's/^received=.* accepted=\([0-9]*\).*/\1/p' "$consumer_out")
  read -r steal0 busy0 <<<"$host0"
  read -r steal1 busy1 <<<"$host1"
  awk -v label="$label" -v queues="$queues" -v size="$size" -v rate="$rate" -v run="$run" \
    -v offered="$offered" -v accepted="$accepted" -v waiting="$waiting" -v qd="$queue_dropped" \
    -v ud="$user_dropped" -v ids="$id_sequence" -v elapsed_ms="${elapsed_ms:-0}" -v t0="$t0" -v t1="$t1" \
    -v ticks=$((ticks1 - ticks0)) -v steal=$((steal1 - steal0)) -v busy=$((busy1 - busy0)) -v hz="$clock_ticks" \
    -v cpus="$cpus" -v rss="$rss" -v send_errors="$send_errors" -v children_ms=$((children1 - children0)) \
    -v quiet_steal=$((quiet1 - quiet0)) -v quiet_wall="$(((q1 - q0) / 1000))" -v received="$received" \
    -v reported="$reported" 'BEGIN {
      wall = (t1 - t0) / 1e9
      # Given to the consumer: queued with an id and not lost on its socket.
      delivered = ids - ud
      # CPU of everything else in this machine: all busy time less the consumer and the senders.
      other = busy / hz - ticks / hz - children_ms / 1000
      printf "%s,%d,%d,%s,%d,%d,%.0f,%d,%d,%d,%d,%d,%.3f,%.2f,%.2f,%.2f,%.2f,%s,%d,%d,%s\n", label, queues, size, rate,
        run, offered, (elapsed_ms > 0 ? offered / queues / (elapsed_ms / 1000) : 0), accepted,
        delivered - accepted - waiting, qd, ud, waiting, wall, ticks / hz, 100 * steal / (wall * hz * cpus),
        100 * quiet_steal / (quiet_wall / 1e6 * hz * cpus), (other > 0 ? other / wall : 0), rss, send_errors,
        received, reported
    }' >>"$csv"
}

# summarize <runs.csv> <table.csv>: medians per point, the accepted
# fraction's ratio to the reference's at the same point, and whether any run
# of the point was taken on a noisy host.
summarize() {
  awk -F, -v quiet_limit="$quiet_steal_limit_pct" -v steal_limit="$point_steal_limit_pct" \
    -v other_limit="$((cpus * other_load_limit_pct))" '
    function median(key, col,    n, i, j, v, a) {
      n = count[key]
      for (i = 1; i <= n; i++) {
        v = value[key, col, i]
        for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]
        a[j + 1] = v
      }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    NR == 1 { next }
    {
      key = $2 SUBSEP $3 SUBSEP $4 SUBSEP $1
      if (!(key in count)) { order[++keys] = key; count[key] = 0 }
      n = ++count[key]
      for (col = 6; col <= 21; col++) value[key, col, n] = $col + 0
      if ($21 != "") reported[key] = 1
      value[key, 30, n] = $6 > 0 ? $8 / $6 : 0
      # A noisy spell marks the point, whichever consumer it fell on.
      if ($15 + 0 > steal_limit || $16 + 0 > quiet_limit || ($17 + 0) * 100 > other_limit) noisy[$2, $3, $4] = 1
      if ($15 + 0 > steal_max[key] + 0) steal_max[key] = $15 + 0
    }
    END {
      print "queues,size,rate,consumer,runs,offered,offered_pps_per_queue,accepted,consumer_dropped," \
            "kernel_queue_full,kernel_socket_overflow,waiting,accepted_fraction,ratio_to_reference,cpu_s," \
            "cpu_cores,steal_pct,steal_pct_max,quiet_steal_pct,other_cores,noisy,vmhwm_kib,received,consumer_reported"
      for (k = 1; k <= keys; k++) {
        key = order[k]
        split(key, part, SUBSEP)
        if (part[4] == "reference") reference[part[1], part[2], part[3]] = median(key, 30)
      }
      for (k = 1; k <= keys; k++) {
        key = order[k]
        split(key, part, SUBSEP)
        fraction = median(key, 30)
        ref = reference[part[1], part[2], part[3]]
        ratio = ref > 0 ? sprintf("%.3f", fraction / ref) : ""
        cpu = median(key, 14)
        wall = median(key, 13)
        rss = median(key, 18)
        printf "%s,%s,%s,%s,%d,%d,%d,%d,%d,%d,%d,%d,%.4f,%s,%.2f,%.3f,%.2f,%.2f,%.2f,%.2f,%s,%s,%d,%s\n", part[1], part[2],
          part[3], part[4], count[key], median(key, 6), median(key, 7), median(key, 8), median(key, 9),
          median(key, 10), median(key, 11), median(key, 12), fraction, ratio, cpu, (wall > 0 ? cpu / wall : 0),
          median(key, 15), steal_max[key], median(key, 16), median(key, 17), (noisy[part[1], part[2], part[3]] ? "yes" : "no"),
          (rss > 0 ? rss : ""), median(key, 20), (reported[key] ? median(key, 21) : "")
      }
    }' "$1" >"$2"
}

print_table() {  # print_table <table.csv>: the columns a reader compares, aligned
  awk -F, '
    function row(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p) {
      printf "%6s %5s %6s %-10s %8s %8s %8s %8s %8s %8s %7s %6s %6s %5s %6s %5s\n", a, b, c, d, e, f, g, h, i, j, k, l,
        m, n, o, p
    }
    NR == 1 {
      row("queues", "size", "rate", "consumer", "offered", "pps/q", "accepted", "consumer", "kernel", "kernel",
          "accept", "ratio", "cpu", "cpu", "steal", "noisy")
      row("", "bytes", "/queue", "", "", "", "", "dropped", "q.full", "sock.ovf", "frac", "to ref", "s", "cores",
          "%", "")
      next
    }
    { row($1, $2, $3, $4, $6, $7, $8, $9, $10, $11, sprintf("%.3f", $13), $14, $15, sprintf("%.2f", $16), $17, $21) }
  ' "$1"
}

# --- TCP over a veth pair -----------------------------------------------------

tcp_header=consumer,run,goodput_kbps,retransmits,segments_queued,segments_accepted,queue_dropped,user_dropped,status

# tcp_run <label> <kind|none> <binary> <run> <csv>: one iperf3 transfer from
# a client namespace to a server namespace whose INPUT queues the transfer's
# segments to queue 0 (no queue for kind none).
tcp_run() {
  local label=$1 kind=$2 binary=$3 run=$4 csv=$5 client server tries
  new_ns
  client=$ns
  new_ns
  server=$ns
  ip -n "$client" link add veth0 type veth peer name veth1 netns "$server"
  ip -n "$client" addr add "$tcp_client_address/30" dev veth0
  ip -n "$server" addr add "$tcp_server_address/30" dev veth1
  ip -n "$client" link set veth0 up
  ip -n "$server" link set veth1 up
  if [ "$kind" != none ]; then
    # Queued in mangle and counted again in filter once accepted: an accepted
    # packet goes on to the next table, not to the next rule.
    ip netns exec "$server" iptables -t mangle -A INPUT -i veth1 -p tcp --dport "$tcp_port" -j NFQUEUE --queue-num 0
    ip netns exec "$server" iptables -A INPUT -i veth1 -p tcp --dport "$tcp_port"
    start_consumer "$server" "$kind" "$binary"
  fi
  ip netns exec "$server" timeout -k 5 $((tcp_seconds + 60)) iperf3 --server --one-off --bind "$tcp_server_address" \
    --port "$tcp_port" >"$work/iperf-server" 2>&1 &
  local server_pid=$!
  pids+=("$server_pid")
  for tries in $(seq 100); do
    ip netns exec "$server" ss -Hltn "sport = :$tcp_port" | grep -q . && break
    sleep 0.05
  done
  local status=0
  ip netns exec "$client" timeout -k 5 $((tcp_seconds + 45)) iperf3 --client "$tcp_server_address" --port "$tcp_port" \
    --time "$tcp_seconds" --format k --connect-timeout 5000 >"$work/iperf-client" 2>&1 || status=$?
  # A one-off server whose client never got through would wait for its timeout.
  [ "$status" -eq 0 ] || kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  forget_pid "$server_pid"

  local queued=0 accepted=0 queue_dropped=0 user_dropped=0 id_sequence=0 _
  if [ "$kind" != none ]; then
    read -r _ queue_dropped user_dropped id_sequence < <(queue_counters "$server")
    # The kernel splits a GSO packet into segments before queueing them; the
    # mangle rule counts the packet once, the queue each segment.
    queued=$((id_sequence + queue_dropped))
    accepted=$(rule_packets "$server" filter INPUT)
    stop_consumer
  fi
  del_ns "$server"
  del_ns "$client"

  local goodput retransmits
  goodput=$(awk '/receiver$/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Kbits/sec") v = $i } END { print v + 0 }' \
    "$work/iperf-client")
  retransmits=$(awk '/sender$/ { for (i = 1; i < NF; i++) if ($i == "Kbits/sec") v = $(i + 1) } END { print v + 0 }' \
    "$work/iperf-client")
  if [ "$status" -ne 0 ]; then
    echo "bench: iperf3 ($label, run $run) ended with status $status:" >&2
    tail -n 5 "$work/iperf-client" >&2
  fi
  echo "$label,$run,$goodput,$retransmits,$queued,$accepted,$queue_dropped,$user_dropped,$status" >>"$csv"
}

# --- Idle CPU -----------------------------------------------------------------

idle_header=consumer,idle_ticks,after_burst_ticks,idle_seconds,burst_offered,burst_accepted

# idle_run <label> <kind> <binary> <csv>: CPU ticks over an idle spell, then
# over one right after an unpaced burst on all three queues.
idle_run() {
  local label=$1 kind=$2 binary=$3 csv=$4 a b c d offered accepted
  new_ns
  divert_udp "$ns" 3
  start_consumer "$ns" "$kind" "$binary"
  sleep 0.5
  a=$(process_ticks "$consumer_pid")
  sleep "$idle_seconds"
  b=$(process_ticks "$consumer_pid")
  send_udp "$ns" 3 20000 64
  c=$(process_ticks "$consumer_pid")
  sleep "$idle_seconds"
  d=$(process_ticks "$consumer_pid")
  offered=$(rule_packets "$ns" filter OUTPUT)
  accepted=$(rule_packets "$ns" filter INPUT)
  stop_consumer
  del_ns "$ns"
  echo "$label,$((b - a)),$((d - c)),$idle_seconds,$offered,$accepted" >>"$csv"
}

# --- The run ------------------------------------------------------------------

started=$(date +%s)
stamp=$(date -u +%Y-%m-%dT%H:%M:%SZ)
for file in runs.csv latest.csv latest.png pinned-runs.csv pinned.csv tcp-runs.csv tcp.csv idle.csv summary.txt; do
  rm -f "${out:?}/$file"
done

if wants udp; then
  echo "$udp_header" >"$out/runs.csv"
  points=$((${#sizes[@]} * ${#rates[@]} * ${#queue_counts[@]}))
  echo "bench: udp: $points points x $((${#daemon_labels[@]} + 1)) consumers x $runs runs"
  point=0
  for queues in "${queue_counts[@]}"; do
    for size in "${sizes[@]}"; do
      for rate in "${rates[@]}"; do
        point=$((point + 1))
        printf 'bench: point %d/%d: %d queue(s), %d bytes, rate %s\n' "$point" "$points" "$queues" "$size" "$rate"
        # The consumers take turns within each run, so that a noisy spell of
        # the host falls on all of them alike.
        for ((run = 1; run <= runs; run++)); do
          for i in "${!daemon_labels[@]}"; do
            udp_run "${daemon_labels[$i]}" daemon "${daemon_binaries[$i]}" "$size" "$rate" "$queues" "$run" \
              "$out/runs.csv"
          done
          udp_run reference reference "$reference_binary" "$size" "$rate" "$queues" "$run" "$out/runs.csv"
        done
      done
    done
  done
  summarize "$out/runs.csv" "$out/latest.csv"
fi

if wants pinned; then
  echo "$udp_header" >"$out/pinned-runs.csv"
  echo "bench: pinned: CPUs $pinned_cpus, $pinned_rate packets/s on each of 3 queues, $runs runs"
  for ((run = 1; run <= runs; run++)); do
    for i in "${!daemon_labels[@]}"; do
      udp_run "${daemon_labels[$i]}" daemon "${daemon_binaries[$i]}" 64 "$pinned_rate" 3 "$run" \
        "$out/pinned-runs.csv" "$pinned_cpus" "$pinned_spin_us"
    done
    udp_run parking daemon "$parking_binary" 64 "$pinned_rate" 3 "$run" "$out/pinned-runs.csv" "$pinned_cpus" \
      "$pinned_spin_us"
    udp_run reference reference "$reference_binary" 64 "$pinned_rate" 3 "$run" "$out/pinned-runs.csv" \
      "$pinned_cpus" "$pinned_spin_us"
  done
  summarize "$out/pinned-runs.csv" "$out/pinned.csv"
fi

if wants tcp; then
  echo "$tcp_header" >"$out/tcp-runs.csv"
  echo "bench: tcp: iperf3 through queue 0 over a veth pair, $tcp_seconds s, $runs runs"
  for ((run = 1; run <= runs; run++)); do
    tcp_run no-queue none "" "$run" "$out/tcp-runs.csv"
    for i in "${!daemon_labels[@]}"; do
      tcp_run "${daemon_labels[$i]}" daemon "${daemon_binaries[$i]}" "$run" "$out/tcp-runs.csv"
    done
    tcp_run reference reference "$reference_binary" "$run" "$out/tcp-runs.csv"
  done
  awk -F, '
    function median(arr, key,    m, i, j, v, s) {
      m = n[key]
      for (i = 1; i <= m; i++) {
        v = arr[key, i]
        for (j = i - 1; j >= 1 && s[j] > v; j--) s[j + 1] = s[j]
        s[j + 1] = v
      }
      return m % 2 ? s[(m + 1) / 2] : (s[m / 2] + s[m / 2 + 1]) / 2
    }
    NR == 1 { next }
    !($1 in n) { order[++keys] = $1 }
    {
      i = ++n[$1]
      g[$1, i] = $3; r[$1, i] = $4; q[$1, i] = $5; a[$1, i] = $6; u[$1, i] = $8
      if ($9 != 0) failed[$1]++
    }
    END {
      print "consumer,runs,goodput_mbps,retransmits,segments_queued,segments_accepted,kernel_socket_overflow," \
            "failed_runs"
      for (k = 1; k <= keys; k++) {
        c = order[k]
        printf "%s,%d,%.3f,%d,%d,%d,%d,%d\n", c, n[c], median(g, c) / 1000, median(r, c), median(q, c), median(a, c),
          median(u, c), failed[c] + 0
      }
    }' "$out/tcp-runs.csv" >"$out/tcp.csv"
fi

if wants idle; then
  echo "$idle_header" >"$out/idle.csv"
  echo "bench: idle: $idle_seconds s before and after a burst, each consumer once"
  for i in "${!daemon_labels[@]}"; do
    idle_run "${daemon_labels[$i]}" daemon "${daemon_binaries[$i]}" "$out/idle.csv"
  done
  idle_run parking daemon "$parking_binary" "$out/idle.csv"
  idle_run reference reference "$reference_binary" "$out/idle.csv"
fi

# --- Plot ---------------------------------------------------------------------

# Accepted fraction against the offered rate per queue: one panel per queue
# count and size, a line per consumer, noisy points circled.
if [ -s "$out/latest.csv" ]; then
  mkdir -p "$work/plot"
  awk -F, -v dir="$work/plot" 'NR > 1 {
      print $7, $13 >>(dir "/" $1 "q_" $2 "_" $4 ".dat")
      if ($21 == "yes") print $7, $13 >>(dir "/" $1 "q_" $2 "_noisy.dat")
    }' "$out/latest.csv"
  {
    echo "set terminal pngcairo size 1400,1000 font ',11'"
    echo "set output '$out/latest.png'"
    echo "set multiplot layout 2,2 title 'nfqueue: accepted fraction against offered rate ($stamp, median of $runs)'"
    echo "set logscale x"
    echo "set format x '%.0s%c'"
    echo "set yrange [0:1.05]"
    echo "set grid"
    echo "set key bottom left"
    echo "set xlabel 'offered packets/s per queue'"
    echo "set ylabel 'accepted fraction'"
    for queues in "${queue_counts[@]}"; do
      for size in "${sizes[@]}"; do
        echo "set title '$queues queue(s), $size-byte UDP payload'"
        line=plot
        separator=" "
        for consumer in "${daemon_labels[@]}" reference; do
          file="$work/plot/${queues}q_${size}_$consumer.dat"
          [ -s "$file" ] || continue
          line+="$separator'$file' using 1:2 with linespoints lw 2 pt 7 title '$consumer'"
          separator=", "
        done
        noisy="$work/plot/${queues}q_${size}_noisy.dat"
        if [ -s "$noisy" ]; then
          line+="$separator'$noisy' using 1:2 with points pt 6 ps 3 lc rgb 'gray40' title 'noisy host'"
        fi
        echo "$line"
      done
    done
    echo "unset multiplot"
  } >"$work/plot.gp"
  gnuplot "$work/plot.gp" || echo "bench: gnuplot failed; the tables are written all the same" >&2
fi

# --- Summary ------------------------------------------------------------------

{
  echo "nfqueue end-to-end benchmark, $stamp, $cpus CPUs, kernel $(uname -r)"
  echo "medians of $runs run(s) per point; paced points send for $seconds s, unpaced senders $unpaced_count datagrams each"
  echo "noisy: in some run of the point, steal above $point_steal_limit_pct % during it or above" \
    "$quiet_steal_limit_pct % while the host was at rest just before, or other work on more than" \
    "$other_load_limit_pct % of the CPUs"
  if [ -s "$out/latest.csv" ]; then
    echo
    echo "UDP through the queues (rate per queue; max = unpaced):"
    print_table "$out/latest.csv"
    echo
    awk -F, -v labels="${daemon_labels[*]}" '
      BEGIN { n = split(labels, l, " "); for (i = 1; i <= n; i++) daemon[l[i]] = 1 }
      NR > 1 && ($4 in daemon) && $1 == 3 && $2 == 64 && $3 == 5000 {
        printf "%s, 5000 packets/s on each of 3 queues: %.2f cores (target <= 1.5)\n", $4, $16
      }
      NR > 1 && ($4 in daemon) && $22 + 0 > rss[$4] + 0 { rss[$4] = $22; at[$4] = $1 " queue(s), " $2 " bytes, rate " $3 }
      END {
        for (c in rss) printf "%s peak RSS (VmHWM): %.1f MiB at its largest, %s (target < 16 MiB)\n", c, rss[c] / 1024, at[c]
      }' "$out/latest.csv"
  fi
  if [ -s "$out/pinned.csv" ]; then
    echo
    echo "Pinned to CPUs $pinned_cpus (consumer and senders), $pinned_rate packets/s on each of 3 queues, 64 bytes:"
    print_table "$out/pinned.csv"
  fi
  if [ -s "$out/tcp.csv" ]; then
    echo
    echo "TCP through queue 0 over a veth pair (MTU 1500), $tcp_seconds s per transfer:"
    awk -F, '
      function row(a, b, c, d, e, f, g) { printf "%-10s %12s %11s %10s %10s %10s %7s\n", a, b, c, d, e, f, g }
      NR == 1 {
        row("consumer", "goodput", "retransmits", "segments", "segments", "kernel", "failed")
        row("", "Mbit/s", "", "queued", "accepted", "sock.ovf", "runs")
        next
      }
      { row($1, sprintf("%.3f", $3), $4, $5, $6, $7, $8) }' "$out/tcp.csv"
  fi
  if [ -s "$out/idle.csv" ]; then
    echo
    echo "CPU ticks ($clock_ticks per second) over $idle_seconds s idle, three queues bound:"
    awk -F, 'NR == 1 { printf "%-10s %6s %18s\n", "consumer", "idle", "right after burst"; next }
      { printf "%-10s %6d %18d\n", $1, $2, $3 }' "$out/idle.csv"
  fi
  echo
  echo "bench: took $(($(date +%s) - started)) s; results in $out"
} | tee "$out/summary.txt"
