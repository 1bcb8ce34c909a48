#!/usr/bin/env bash
# What the list owner's marks cost everyone else. The owner runs the program
# interpreter (a program started through it), bash, dash and python3, and a
# private program, all the time; the list names the private program alone, or
# also all the others (by name and by path). Each file would be marked by the
# scan that finds its process. The exec latency (fork, UID change, stamp,
# exec to main) of an unlisted program started by another user and by root is
# measured in rounds that alternate the two lists by reload. The interpreter
# is never marked, and a shell or python3 loses its mark at the first exec by
# anyone but the owner (one is made, unmeasured, in the first round) and is
# not marked again, so the ratios should stay within a few per cent of 1. The
# gate's marks are listed from its fanotify fdinfo in each round.
#
#   KORVELIN_HELPER=... KORVELIN_TOOLS=... bench/scenarios/shared_files.sh
#   KORVELIN_BENCH_LAUNCHES  starts per user and list (default 800)
#   KORVELIN_BENCH_ROUNDS    rounds per list (default 40): many short rounds
#                            spread the machine's changing load on both lists
#
# Needs the benchmark build's korvelin-exec-latency ($KORVELIN_TOOLS/bench).
source "$(dirname "$0")/../../tests/sandbox/lib.sh"

# The watcher captures on exec: it needs the host's PID namespace.
SANDBOX_PIDS=host

LAUNCHES=${KORVELIN_BENCH_LAUNCHES:-800}
ROUNDS=${KORVELIN_BENCH_ROUNDS:-40}
OWNER=1000
OTHER=1001
LOADER=$(readlink -f /lib64/ld-linux-x86-64.so.2)
PYTHON=$(readlink -f /usr/bin/python3)

sandbox_prepare() {
  LATENCY_TOOL=$TOOLS/bench/korvelin-exec-latency
  [[ -x $LATENCY_TOOL ]] || { echo "needs $LATENCY_TOOL (configure with -DKORVELIN_BENCH=ON)" >&2; return 1; }
  mkdir -p "$WORK/apps"
  cp "$LATENCY_TOOL" "$WORK/apps/kvfree"   # nobody lists it
  cp /usr/bin/sleep "$WORK/apps/kvowned"    # the owner's private program
  chmod -R 755 "$WORK/apps"
}

private_list() { make_list "$WORK/list.json" '{"apps":[{"name":"kvowned"}]}'; }

shared_list() {
  local name apps='{"name":"kvowned"}'
  for name in ld-linux-x86-64.so.2 bash dash sh python3 "${PYTHON##*/}"; do apps+=",{\"name\":\"$name\"}"; done
  for name in "$LOADER" /usr/bin/bash /usr/bin/dash "$PYTHON"; do apps+=",{\"path\":\"$name\"}"; done
  make_list "$WORK/list.json" "{\"apps\":[$apps]}"
}

gate_pid() { sandbox_pgrep -f 'korvelin-helper split-gate' | head -n1 || true; }

# marks: the files the gate marks, by the names the owner's files have.
marks() {
  local gate fd ino file names=""
  gate=$(gate_pid)
  for fd in /proc/"$gate"/fd/*; do
    [[ $(readlink "$fd") == 'anon_inode:[fanotify]' ]] || continue
    for ino in $(grep -o 'ino:[0-9a-f]*' "/proc/$gate/fdinfo/${fd##*/}" | cut -d: -f2); do
      for file in "$WORK/apps/kvowned" "$LOADER" /usr/bin/bash /usr/bin/dash "$PYTHON"; do
        [[ $(printf %x "$(stat -L -c %i "$file")") == "$ino" ]] && names+=" ${file##*/}"
      done
    done
  done
  echo "${names:- none}"
}

start_tunnel() {
  private_list
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up with the private program listed: $out"
  [[ $status == 0 ]] || return 1
  eventually "[[ -n \$(gate_pid) ]]" && ok "the gate runs" || { not_ok "no gate"; return 1; }
}

# start_owned PROGRAM...: one of the owner's programs, for the whole run.
start_owned() {
  setpriv --reuid=$OWNER --regid=$OWNER --clear-groups "$@" &
  OWNER_PIDS+=($!)
}

# owner_runs: the owner's programs; "; :" keeps a shell from replacing itself
# with its last command.
owner_runs() {
  OWNER_PIDS=()
  start_owned "$WORK/apps/kvowned" 3600
  start_owned "$LOADER" /usr/bin/sleep 3600
  start_owned /usr/bin/bash -c 'sleep 3600; :'
  start_owned /usr/bin/dash -c 'sleep 3600; :'
  start_owned "$PYTHON" -c 'import time; time.sleep(3600)'
  sleep 3.5  # a scan tick marks what it may
  echo "marks, private list, the owner's programs running:$(marks)" | tee -a "$WORK/shared.txt"
}

# measure PHASE: stamp-to-main in ns of LAUNCHES / ROUNDS starts each by the
# other user and by root, alternating, added to PHASE.other and PHASE.root.
measure() {
  local i
  for ((i = 0; i < LAUNCHES / ROUNDS; i++)); do
    "$WORK/apps/kvfree" launch "$OTHER" "$WORK/apps/kvfree" main | cut -d' ' -f1 >> "$WORK/$1.other"
    "$WORK/apps/kvfree" launch 0 "$WORK/apps/kvfree" main | cut -d' ' -f1 >> "$WORK/$1.root"
  done
}

median() { sort -n "$1" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
mean() { awk '{ s += $1 } END { print s / NR }' "$1"; }

# reload_to LIST: the list in force is now LIST ("private" or "shared").
reload_to() {
  "$1_list"
  helper split-reload
  [[ $status == 0 ]] || not_ok "reload: $out"
  sleep 0.5  # the reload's own scan marks at once
}

# shared_round ROUND: the shared list in force, measured.
shared_round() {
  reload_to shared
  echo "round $1, marks with the shared list:$(marks)" | tee -a "$WORK/shared.txt"
  if (($1 == 1)); then
    # The first exec of each by someone else ends its mark; not measured.
    as_user $OTHER /usr/bin/bash -c : ; as_user $OTHER /usr/bin/dash -c : ; as_user $OTHER "$PYTHON" -c pass
    echo "round 1, after one exec of each by another user:$(marks)" | tee -a "$WORK/shared.txt"
  fi
  measure shared
}

private_round() {
  reload_to private
  measure private
}

# The two lists take turns, each first in every other round, so that a drift
# of the machine's load falls on both.
rounds() {
  local round
  for ((round = 1; round <= ROUNDS; round++)); do
    if ((round % 2)); then
      shared_round "$round"
      private_round
    else
      private_round
      shared_round "$round"
    fi
  done
  echo "at the end, marks:$(marks)" | tee -a "$WORK/shared.txt"
}

report() {
  local who
  for who in other root; do
    awk -v who="$who" -v pm="$(median "$WORK/private.$who")" -v sm="$(median "$WORK/shared.$who")" \
      -v pa="$(mean "$WORK/private.$who")" -v sa="$(mean "$WORK/shared.$who")" -v n="$(wc -l < "$WORK/shared.$who")" 'BEGIN {
      printf "%-5s exec to main µs, private list: p50 %.0f mean %.0f; shared list: p50 %.0f mean %.0f; ratio p50 %.3f mean %.3f (%d starts each)\n",
        who, pm / 1e3, pa / 1e3, sm / 1e3, sa / 1e3, sm / pm, sa / pa, n }' | tee -a "$WORK/shared.txt"
  done
}

stop_tunnel() {
  local pid
  for pid in "${OWNER_PIDS[@]}"; do pkill -P "$pid" 2> /dev/null || true; kill "$pid" 2> /dev/null || true; done
  helper down
  expect_eq "$status" 0 "down"
  report
  echo "## summary"
  cat "$WORK/shared.txt"
}

sandbox_main start_tunnel owner_runs rounds stop_tunnel
