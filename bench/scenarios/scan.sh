#!/usr/bin/env bash
# The watcher's scan of all processes, on real processes. Idle copies of a
# small program (korvelin-scan-bench hold) fill the process table up to each
# count; a few carry the listed name, half of those as the list owner (UID
# 1000, captured), half as root (the name matches, the owner does not).
#
# Baseline: the floor of any scan, listing /proc and reading every process's
# executable link, done with the cheapest kernel calls (getdents64 into a
# 64 KiB buffer, readlinkat on an open /proc, no allocation). The rules ask
# every scan for at least that link per process, so what the watcher spends
# above the floor is its own.
#
# 1. Scan cost, at every count on the way up and again on the way back down:
#    the CPU time of one full `rescan` of the watcher's own code on this
#    host's processes, in a process of its own (korvelin-scan-bench measure),
#    against the floor scan in the same process, taken in turn; and of one
#    `rescanChanged`, the scan of what the process connector reported changed
#    in the 500 ms before it (whatever else runs on the machine).
# 2. Idle CPU, at the counts in KORVELIN_BENCH_IDLE_PROCS: the real watcher
#    started by `up`, from utime+stime in /proc/PID/stat (and the finer
#    run time in schedstat), over a window that begins and ends right after one
#    of its status writes; the baseline is a daemon doing the floor scan every
#    3 s, measured the same way over the same window.
#
#   KORVELIN_HELPER=... KORVELIN_TOOLS=... bench/scenarios/scan.sh
#   KORVELIN_BENCH_PROCS       process counts (default "1000 2000 5000 10000 20000")
#   KORVELIN_BENCH_IDLE_PROCS  counts with an idle window (default "1000 5000 20000")
#   KORVELIN_BENCH_IDLE_S      length of each idle window in seconds (default 60)
#   KORVELIN_BENCH_REPS        rescans and floor scans per count and pass (default 15)
#   KORVELIN_BENCH_OUT         where scan.dat goes (default $KORVELIN_TOOLS/scenarios)
source "$(dirname "$0")/../../tests/sandbox/lib.sh"

# The scan of the host's process table, by a watcher with its exec events.
SANDBOX_PIDS=host

read -r -a COUNTS <<< "${KORVELIN_BENCH_PROCS:-1000 2000 5000 10000 20000}"
IDLE_COUNTS=" ${KORVELIN_BENCH_IDLE_PROCS:-1000 5000 20000} "
IDLE_S=${KORVELIN_BENCH_IDLE_S:-60}
REPS=${KORVELIN_BENCH_REPS:-15}
OUT=${KORVELIN_BENCH_OUT:-$TOOLS/scenarios}
USER_ID=1000
LISTED=8  # processes of the listed name per user
PERIOD_MS=3000
HOLDERS=()

sandbox_prepare() {
  local tool=$TOOLS/bench/korvelin-scan-bench name
  [[ -x $tool ]] || { echo "no $tool: build it with scripts/bench --scenarios" >&2; return 1; }
  mkdir -p "$WORK/apps"
  for name in kvidle0 kvidle1 kvidle2 kvidle3 kvlisted kvfloor kvmeasure; do cp "$tool" "$WORK/apps/$name"; done
  # Files the list names by path, never run: the gate marks them as the list
  # loads, so the idle figures include a gate with marks.
  for name in $(seq -f 'kvpath%g' 0 7); do cp "$tool" "$WORK/apps/$name"; done
  chmod -R 755 "$WORK/apps"
}

proc_count() {
  local entry n=0
  for entry in /proc/[0-9]*; do n=$((n + 1)); done
  echo "$n"
}

# The status file's "at": it changes at every status write of the watcher,
# which follows each of its rescans.
watcher_at() {
  local s=""
  IFS= read -r s < /run/korvelin-split.json || true
  s=${s#*\"at\":}
  echo "${s%%[,\}]*}"
}

# wait_tick: returns right after the watcher's next status write.
wait_tick() {
  local before now
  before=$(watcher_at)
  for _ in $(seq 200); do
    now=$(watcher_at)
    [[ $now != "$before" ]] && return 0
    sleep 0.025
  done
  echo "no status write within 5 s" >&2
  return 1
}

# cpu_of PID: "TICKS NS LOOP_NS": utime+stime in clock ticks, the run time of
# every thread in nanoseconds from schedstat, and that of the main thread
# alone (the watcher's loop, which scans; its other threads wait for exec
# events and DNS answers). The first two count the watcher's exec gate, a
# process of its own, with it: the gate is part of what an idle watcher costs.
cpu_of() {
  local stat rest ticks=0 ns=0 task run pid
  for pid in "$1" $(pgrep -P "$1" -f 'korvelin-helper split-gate' || true); do
    IFS= read -r stat < "/proc/$pid/stat"
    rest=${stat##*) }
    read -r -a f <<< "$rest"
    # f[0] is the kernel's field 3; utime and stime are its fields 14 and 15.
    ticks=$((ticks + f[11] + f[12]))
    for task in /proc/"$pid"/task/*/schedstat; do
      read -r run _ < "$task" && ns=$((ns + run))
    done
  done
  read -r run _ < "/proc/$1/task/$1/schedstat"
  echo "$ticks $ns $run"
}

start_tunnel() {
  local paths
  paths=$(printf ',{"path":"%s"}' "$WORK"/apps/kvpath*)
  make_list "$WORK/list.json" "{\"apps\":[{\"name\":\"kvlisted\"}$paths],\"domains\":[]}"
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up with one application listed: $out"
  [[ $status == 0 ]] || return 1
  # The split start's own status names no PID (0); the watcher's first one,
  # after its first scan, names it.
  eventually "[[ \$(status_field pid 2> /dev/null) == [1-9]* ]]" && ok "the watcher runs" || { not_ok "no watcher status"; return 1; }
  local gate
  gate=$(sandbox_pgrep -f 'korvelin-helper split-gate' | head -n1)
  eventually "[[ \$(cat /proc/$gate/fdinfo/* 2> /dev/null | grep -c '^fanotify ino') -ge 8 ]]" &&
    ok "the gate marked the eight listed paths" || not_ok "the gate has no marks of the listed paths"
  WATCHER_PID=$(status_field pid)
}

# hold PROGRAM COUNT [UID]: COUNT idle processes of PROGRAM (as UID, else
# root), once all run. setpriv execs, so the PID noted is the holder's own.
hold() {
  local log=$WORK/hold.${#HOLDERS[@]}
  setpriv --reuid="${3:-0}" --regid="${3:-0}" --clear-groups "$WORK/apps/$1" hold "$2" > "$log" 2>&1 &
  HOLDERS+=($!)
  for _ in $(seq 1200); do
    grep -q ready "$log" && return 0
    sleep 0.1
  done
  echo "$1: not ready: $(cat "$log")" >&2
  return 1
}

start_listed() {
  hold kvlisted "$LISTED" "$USER_ID"
  hold kvlisted "$LISTED"
  wait_tick
  wait_tick
  expect_eq "$(status_field procs)" "$LISTED" "the owner's listed processes captured, root's not"
}

start_floor() {
  "$WORK/apps/kvfloor" floor "$PERIOD_MS" "$WORK/floor.count" &
  FLOOR_PID=$!
}

# grow_to COUNT: idle processes under one of four unlisted names, until /proc
# lists COUNT processes.
grow_to() {
  local need=$(($1 - $(proc_count)))
  ((need > 0)) || return 0
  hold "kvidle$((${#HOLDERS[@]} % 4))" "$need"
  # The watcher's scans from here on meet the new processes.
  wait_tick
  wait_tick
}

# measure COUNT PASS: the medians of the in-process rescan, floor scan and
# scan of what changed, appended to passes.txt as "COUNT PASS SEEN RESCAN_NS
# FLOOR_NS CHANGED_NS CHANGED_PIDS".
measure() {
  echo "$1 $2 $("$WORK/apps/kvmeasure" measure "$WORK/list.json" "$REPS")" | tee -a "$WORK/passes.txt"
}

# shrink_to COUNT: stops the holders started after COUNT was reached; each
# reaps its children before it ends.
shrink_to() {
  local i
  for ((i = ${#HOLDERS[@]} - 1; i >= LEVEL[$1]; i--)); do
    kill "${HOLDERS[i]}"
    wait "${HOLDERS[i]}" || true
    unset 'HOLDERS[i]'
  done
}

# idle COUNT: scan.dat's columns 7 to 12 (printed after COUNT): the whole watcher and the floor
# daemon as % of one core and in ms per scan (schedstat), then the watcher's
# loop thread alone the same two ways; utime+stime figures go to idle.txt.
idle() {
  local t0 t1 w0 w1 f0 f1 s0 s1 hz
  hz=$(getconf CLK_TCK)
  wait_tick || return 1
  t0=$(date +%s%N) w0=$(cpu_of "$WATCHER_PID") f0=$(cpu_of "$FLOOR_PID") s0=$(< "$WORK/floor.count")
  sleep $((IDLE_S - 2))
  wait_tick || return 1
  t1=$(date +%s%N) w1=$(cpu_of "$WATCHER_PID") f1=$(cpu_of "$FLOOR_PID") s1=$(< "$WORK/floor.count")
  awk -v t="$((t1 - t0))" -v p="$PERIOD_MS" -v hz="$hz" -v n="$1" -v s="$((s1 - s0))" \
    -v w="$w0 $w1" -v f="$f0 $f1" -v out="$WORK/idle.txt" 'BEGIN {
    split(w, W, " "); split(f, F, " ")
    # The window holds a whole number of watcher ticks but not always of
    # floor scans, so both shares are taken per scan: CPU per scan over the
    # period.
    ticks = int(t / (p * 1e6) + 0.5); period = p * 1e6
    wt = (W[4] - W[1]) / hz * 1e9 / ticks; ft = (F[4] - F[1]) / hz * 1e9 / s
    wns = (W[5] - W[2]) / ticks; fns = (F[5] - F[2]) / s; lns = (W[6] - W[3]) / ticks
    printf "%6d procs, %.1f s, %d watcher ticks, %d floor scans: utime+stime watcher %.3f %% floor %.3f %% ratio %.2f; schedstat watcher %.3f %% (loop thread %.3f %%) floor %.3f %% ratio %.2f (loop %.2f)\n",
      n, t / 1e9, ticks, s, 100 * wt / period, 100 * ft / period, ft ? wt / ft : 0, 100 * wns / period, 100 * lns / period, 100 * fns / period, wns / fns, lns / fns >> out
    printf "%d %.4f %.4f %.3f %.3f %.4f %.3f\n", n, 100 * wns / period, 100 * fns / period, wns / 1e6, fns / 1e6, 100 * lns / period, lns / 1e6
  }'
}

# The way up measures at every count and takes the idle windows; the way back
# down measures every count once more, minutes later and under whatever else
# the machine is doing then. scan.dat gives the mean of the two passes.
sweep() {
  local n i limit measured=()
  limit=$(($(cat /proc/sys/kernel/pid_max) - 4000))
  declare -g -A LEVEL
  : > "$WORK/passes.txt"
  : > "$WORK/idle.dat"
  for n in "${COUNTS[@]}"; do
    if ((n > limit)); then
      echo "skipped $n processes: pid_max leaves room for $limit"
      continue
    fi
    grow_to "$n"
    LEVEL[$n]=${#HOLDERS[@]}
    measured+=("$n")
    measure "$n" up
    if [[ $IDLE_COUNTS == *" $n "* ]]; then
      idle "$n" >> "$WORK/idle.dat" || not_ok "idle window at $n processes: the watcher wrote no status"
    fi
  done
  for ((i = ${#measured[@]} - 1; i >= 0; i--)); do
    shrink_to "${measured[i]}"
    measure "${measured[i]}" down
  done
  combine > "$WORK/scan.dat"
  mkdir -p "$OUT"
  cp "$WORK/scan.dat" "$OUT/scan.dat"
}

combine() {
  echo "# procs seen rescan_us_per_proc floor_us_per_proc rescan_ms floor_ms watcher_idle_pct floor_idle_pct watcher_ms_per_tick floor_ms_per_scan loop_idle_pct loop_ms_per_tick changed_us_per_proc changed_ms changed_pids"
  awk '
    FILENAME == ARGV[1] { idle[$1] = substr($0, length($1) + 1); next }
    {
      if (!($1 in k)) order[++m] = $1
      k[$1]++; seen[$1] += $3; r[$1] += $4 / $3; f[$1] += $5 / $3; rt[$1] += $4; ft[$1] += $5
      ch[$1] += $6 / $3; ct[$1] += $6; cp[$1] += $7
    }
    END {
      for (i = 1; i <= m; i++) {
        n = order[i]; c = k[n]
        printf "%d %d %.4f %.4f %.3f %.3f%s %.5f %.4f %.1f\n", n, seen[n] / c, r[n] / c / 1e3, f[n] / c / 1e3,
          rt[n] / c / 1e6, ft[n] / c / 1e6, (n in idle) ? idle[n] : " - - - - - -",
          ch[n] / c / 1e3, ct[n] / c / 1e6, cp[n] / c
      }
    }' "$WORK/idle.dat" "$WORK/passes.txt"
}

stop_all() {
  kill "$FLOOR_PID" 2> /dev/null || true
  kill "${HOLDERS[@]}" 2> /dev/null || true
  wait
  helper down
  expect_eq "$status" 0 "down"
}

summary() {
  echo "## scan cost: CPU time of one scan, median of $REPS, each pass"
  awk '{ printf "%8d %-5s rescan %6.2f µs/pr  floor %6.2f µs/pr  ratio %.2f  changed %7.4f µs/pr (%d PIDs read)  vs floor %.4f\n", $3, $2, $4 / $3 / 1e3, $5 / $3 / 1e3, $4 / $5, $6 / $3 / 1e3, $7, $6 / $5 }' "$WORK/passes.txt"
  echo
  echo "## scan cost, mean of the two passes"
  awk '
    /^#/ { next }
    { n[++k] = $2; r[k] = $3; f[k] = $4; rt[k] = $5; ft[k] = $6; ip[k] = $7; fp[k] = $8; wt[k] = $9; fs[k] = $10; lp[k] = $11; lt[k] = $12; cu[k] = $13; cm[k] = $14; cn[k] = $15 }
    END {
      printf "%8s %14s %14s %7s %11s %11s %10s %10s %14s %9s %11s %9s\n", "procs", "rescan µs/pr", "floor µs/pr", "ratio", "rescan ms", "floor ms", "rescan vs", "floor vs", "changed µs/pr", "vs floor", "changed ms", "PIDs read"
      for (i = 1; i <= k; i++)
        printf "%8d %14.2f %14.2f %7.2f %11.1f %11.1f %10.2f %10.2f %14.4f %9.4f %11.3f %9.1f\n", n[i], r[i], f[i], r[i] / f[i], rt[i], ft[i], r[i] / r[1], f[i] / f[1], cu[i], cu[i] / f[i], cm[i], cn[i]
      printf "(vs: per process, against the first count; changed: the scan of what changed in 500 ms)\n"
      printf "\n## idle CPU, schedstat, per scan over the 3-s period\n"
      printf "%8s %14s %12s %12s %7s %7s %16s %14s %15s\n", "procs", "watcher %core", "loop %core", "floor %core", "ratio", "loop", "watcher ms/tick", "loop ms/tick", "floor ms/scan"
      for (i = 1; i <= k; i++) if (ip[i] != "-")
        printf "%8d %14.3f %12.3f %12.3f %7.2f %7.2f %16.1f %14.1f %15.1f\n", n[i], ip[i], lp[i], fp[i], ip[i] / fp[i], lp[i] / fp[i], wt[i], lt[i], fs[i]
    }' "$WORK/scan.dat"
  echo
  echo "## idle CPU, both measures"
  cat "$WORK/idle.txt" 2> /dev/null || true
}

sandbox_main start_tunnel start_listed start_floor sweep stop_all summary
