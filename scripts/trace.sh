#!/usr/bin/env bash
# Where a running daemon's time goes, as root, without touching it: for
# SECONDS (default 5) it traces the daemon with PID and prints, per thread,
#   verdict_us  how long each verdict call took (the workers' are accepts,
#               the receive threads' drops): the kernel delivers an accepted
#               packet inside that call;
#   wake_us     how long a parked worker took to run again after its receive
#               thread woke it for a packet.
# Tracing slows the calls it times: fewer packets are accepted while it runs.
# Installs bpftrace if it is missing.
#   scripts/trace.sh PID [SECONDS]
set -euo pipefail

die() {
  echo "trace: $*" >&2
  exit 1
}

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  die "usage: scripts/trace.sh PID [SECONDS]"
fi
pid=$1
seconds=${2:-5}
[[ $pid =~ ^[1-9][0-9]*$ ]] || die "PID must be a process id, not '$pid'"
[[ $seconds =~ ^[1-9][0-9]*$ ]] || die "SECONDS must be a positive number, not '$seconds'"
[ "$(id -u)" -eq 0 ] || die "run as root (it loads a BPF program)"
[ -d "/proc/$pid" ] || die "no process $pid"
grep -qx 'nfq[0-9]*-worker' /proc/"$pid"/task/*/comm 2>/dev/null || die "process $pid has no queue worker thread"

if ! command -v bpftrace >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q bpftrace >/dev/null
fi

# The maps live in locked memory; the default limit is too small for them.
ulimit -l unlimited 2>/dev/null || true
# libnetfilter_queue sends each verdict with one sendmsg. The hand-off parks
# a worker with FUTEX_WAIT (op 0) and wakes it with FUTEX_WAKE (op 1), both
# private (flag 128).
# $1 is the PID and $2 the seconds, as bpftrace's own positional parameters.
program=$(
  cat <<'BPF'
tracepoint:syscalls:sys_enter_sendmsg /pid == $1/ { @since[tid] = nsecs; }
tracepoint:syscalls:sys_exit_sendmsg /@since[tid]/ {
  @verdict_us[comm] = hist((nsecs - @since[tid]) / 1000);
  delete(@since[tid]);
}
tracepoint:syscalls:sys_enter_futex /pid == $1 && (args->op & 127) == 1/ { @woken[args->uaddr] = nsecs; }
tracepoint:syscalls:sys_enter_futex /pid == $1 && (args->op & 127) == 0/ { @parked[tid] = args->uaddr; }
tracepoint:syscalls:sys_exit_futex /@parked[tid]/ {
  $woken = @woken[@parked[tid]];
  if ($woken > 0) {
    @wake_us[comm] = hist((nsecs - $woken) / 1000);
    delete(@woken[@parked[tid]]);
  }
  delete(@parked[tid]);
}
interval:s:$2 {
  clear(@since); clear(@woken); clear(@parked);
  exit();
}
BPF
)
bpftrace -q -e "$program" "$pid" "$seconds"
