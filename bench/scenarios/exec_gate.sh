#!/usr/bin/env bash
# Execs held until their capture is done, measured rather than built: the
# capture scenario's race with korvelin-exec-gate (bench/tools/exec_gate.cc)
# beside the real watcher. The gate holds every exec of a listed program's
# file (fanotify's exec permission event) until it has written the process
# into the exclusion group. Measured: the first connection's bypass idle
# (against the watcher alone in the same run) and under the storm, what the
# hold adds to each start (exec to main, against the same without the gate),
# and how long an exec waits on a gate that is stopped (its own timer ends
# it after the bound).
#
#   KORVELIN_BENCH_LAUNCHES  starts per phase (default 200)
#   KORVELIN_BENCH_GATE_MS   the gate's bound (default 200)
source "$(dirname "$0")/capture.sh"

GATE_MS=${KORVELIN_BENCH_GATE_MS:-200}

gate_start() {
  local root
  if [[ -e /sys/fs/cgroup/cgroup.controllers ]]; then root=/sys/fs/cgroup; else root=/sys/fs/cgroup/unified; fi
  "$TOOLS/bench/korvelin-exec-gate" "$root/korvelin-split/cgroup.procs" "$GATE_MS" \
    "$WORK/apps/kvbench" "$WORK/apps/kvlat" > "$WORK/gate.out" 2>&1 &
  GATE=$!
  eventually "grep -q ready $WORK/gate.out" && ok "the gate holds the listed files" ||
    { not_ok "no gate: $(cat "$WORK/gate.out")"; return 1; }
}

gate_stop() {
  kill -TERM "$GATE"
  wait "$GATE" || true
  sed -n 's/^events/gate: events/p' "$WORK/gate.out" | tee -a "$WORK/capture.txt"
}

gated_idle() { report "listed, idle, gated" "$(launches kvbench "$LAUNCHES")"; }

gated_storm() { storm_launches "listed, exec storm, gated" "storm with the watcher and the gate"; }

gated_latency() {
  echo "with the gate:" | tee -a "$WORK/capture.txt"
  latency
}

# A stopped gate: one start of the listed program, timed; the gate must be
# gone by its own timer and the start must have run (its connection seen).
stopped_gate() {
  local t0 seen ms
  gate_start || return 1
  kill -STOP "$GATE"
  t0=$(date +%s%N)
  seen=$(as_user "$WORK/apps/kvbench" "203.0.113.10:$ECHO_PORT")
  ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  wait "$GATE" 2> /dev/null || true
  expect_eq "$(kill -0 "$GATE" 2> /dev/null && echo running || echo gone)" gone "a stopped gate ends by its own timer"
  expect_not_contains "$seen" "unreachable" "the held start ran"
  echo "stopped gate: the start took $ms ms (bound $GATE_MS ms), answered from $seen" | tee -a "$WORK/capture.txt"
}

sandbox_main start_tunnel idle latency gate_start gated_idle gated_latency gated_storm gate_stop \
  stopped_gate stop_tunnel
