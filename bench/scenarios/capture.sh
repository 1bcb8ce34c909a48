#!/usr/bin/env bash
# The first-connection race: an application on the exclusion list is started
# over and over, and each start's very first connection is checked at the
# peer. It must arrive from the veth address (captured before it connected),
# not from the tunnel address. Measured idle, then under a storm of execs that
# the watcher must look at and drop. An unlisted copy of the same program is
# the baseline: every one of its connections goes through the tunnel.
#
# up returns once the watcher is ready, so the starts of a file listed by
# path go out as soon as it returns: the first phase.
#
# Once the watcher has seen the listed file run, its gate holds each start of
# that file until the process is in the group. Starts of fresh copies, files
# it has never seen, are not held: they measure the watcher alone, capturing
# after the exec, in the same run. Fresh copies listed by their paths are
# marked as the list loads (here by a reload, in batches), so even their
# first start is held, and so are fresh copies in a standard program
# directory listed by their names: the last phases.
#
#   KORVELIN_HELPER=... KORVELIN_TOOLS=... bench/scenarios/capture.sh
#   KORVELIN_BENCH_LAUNCHES  starts of the listed application per phase
#                            (default 200; 1000 is the goal of a full run)
#   KORVELIN_BENCH_STORM_S   upper bound of the storm, in seconds (default 300)
source "$(dirname "$0")/../../tests/sandbox/lib.sh"

# Capture on exec is measured: the watcher needs the host's PID namespace.
SANDBOX_PIDS=host

LAUNCHES=${KORVELIN_BENCH_LAUNCHES:-200}
STORM_LIMIT=${KORVELIN_BENCH_STORM_S:-300}
USER_ID=1000

sandbox_prepare() {
  mkdir -p "$WORK/apps"
  local name
  for name in kvbench kvother kvfirst; do cp "$TOOLS/korvelin-test-app" "$WORK/apps/$name"; done
  LATENCY_TOOL=$TOOLS/bench/korvelin-exec-latency
  if [[ -x $LATENCY_TOOL ]]; then
    cp "$LATENCY_TOOL" "$WORK/apps/kvlat"
    cp "$LATENCY_TOOL" "$WORK/apps/kvfree"  # unlisted: exec to main unheld
  fi
  chmod -R 755 "$WORK/apps"
}

as_user() { setpriv --reuid="$USER_ID" --regid="$USER_ID" --clear-groups "$@"; }

# up returns once the watcher is ready: the first starts of a listed path
# go out at once, each its first connection as soon as it runs.
start_tunnel() {
  make_list "$WORK/list.json" "{\"apps\":[{\"name\":\"kvbench\"},{\"name\":\"kvlat\"},{\"path\":\"$WORK/apps/kvfirst\"}],\"domains\":[]}"
  local t0 first
  t0=$(date +%s%N)
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  UP_NS=$(date +%s%N)
  [[ $status == 0 ]] && first=$(launches kvfirst "$LAUNCHES")
  expect_eq "$status" 0 "up with the application listed: $out"
  # Without a tunnel and a watcher the counts below would mean nothing.
  [[ $status == 0 ]] || return 1
  echo "up with the list: $(( (UP_NS - t0) / 1000000 )) ms, the watcher's readiness included" | tee -a "$WORK/capture.txt"
  report "listed path, from up's return" "$first"
  [[ -n $(status_field pid 2> /dev/null) ]] && ok "the watcher has written its status" || { not_ok "no watcher status"; return 1; }
}

# miss PROGRAM INDEX SEEN: notes a start that went the wrong way, with the
# time since up returned (the watcher rescans every 3 s: misses in step with that
# point at the scan).
miss() {
  [[ $1 == kvbench || $1 == kvpathed || $1 == kvfirst || $1 == kvnamed || $3 == bypass ]] || return 0
  echo "$1 start $2: $3 at $(( ($(date +%s%N) - UP_NS) / 1000000 )) ms after up" >> "$WORK/misses"
}

# launches PROGRAM COUNT [DIR]: starts it COUNT times one after another and
# prints "bypass tunnel other seconds"; start i runs DIR/i/PROGRAM when DIR is
# given (see fresh_copies).
launches() {
  local i seen bypass=0 tunnel=0 other=0 t0 file
  t0=$(date +%s%N)
  for ((i = 0; i < $2; i++)); do
    file=$WORK/apps/$1
    [[ -n ${3:-} ]] && file=$3/$i/$1
    seen=$(as_user "$file" 203.0.113.10:$ECHO_PORT)
    case $seen in
      "$HOST_IP") bypass=$((bypass + 1)); [[ $1 == kvbench || $1 == kvpathed || $1 == kvfirst ]] || miss "$1" "$i" bypass ;;
      "$TUNNEL_IP") tunnel=$((tunnel + 1)); miss "$1" "$i" tunnel ;;
      *) other=$((other + 1)); miss "$1" "$i" "$seen" ;;
    esac
  done
  echo "$bypass $tunnel $other $(( ($(date +%s%N) - t0) / 1000000 ))"
}

# report PHASE "bypass tunnel other ms"
report() {
  local b t o ms
  read -r b t o ms <<< "$2"
  awk -v p="$1" -v b="$b" -v t="$t" -v o="$o" -v ms="$ms" 'BEGIN {
    n = b + t + o
    printf "%-28s bypass %5d / %5d = %7.3f %%   tunnel %d   other %d   %.1f ms per start\n", p, b, n, 100 * b / n, t, o, ms / n
  }' | tee -a "$WORK/capture.txt"
}

baseline_unlisted() {
  report "unlisted copy (baseline)" "$(launches kvother 20)"
}

idle() {
  report "listed, idle, held" "$(launches kvbench "$LAUNCHES")"
}

# fresh_copies: one copy of the listed program per start, each a file of its
# own that no earlier start ran.
fresh_copies() {
  local i
  for ((i = 0; i < LAUNCHES; i++)); do
    mkdir -p "$WORK/fresh/$i"
    cp "$WORK/apps/kvbench" "$WORK/fresh/$i/"
  done
  chmod -R 755 "$WORK/fresh"
}

# idle_unseen: the watcher alone, on files its gate does not hold.
idle_unseen() {
  fresh_copies
  report "listed, idle, unseen files" "$(launches kvbench "$LAUNCHES" "$WORK/fresh")"
}

# listed_paths_unseen: fresh copies under a name the list does not hold, each
# listed by its path, each started once. A reload takes them in batches: the
# list keeps 256 entries and the gate 256 marks.
PATH_BATCH=200
listed_paths_unseen() {
  local started=0 batch=0 n i apps sum="0 0 0 0" got
  while ((started < LAUNCHES)); do
    n=$((LAUNCHES - started < PATH_BATCH ? LAUNCHES - started : PATH_BATCH))
    apps='{"name":"kvbench"},{"name":"kvlat"}'
    for ((i = 0; i < n; i++)); do
      mkdir -p "$WORK/paths/$batch/$i"
      cp "$WORK/apps/kvbench" "$WORK/paths/$batch/$i/kvpathed"
      apps+=",{\"path\":\"$WORK/paths/$batch/$i/kvpathed\"}"
    done
    chmod -R 755 "$WORK/paths"
    make_list "$WORK/list.json" "{\"apps\":[$apps],\"domains\":[]}"
    helper split-reload
    sleep 0.5
    got=$(launches kvpathed "$n" "$WORK/paths/$batch")
    sum=$(awk -v a="$sum" -v b="$got" 'BEGIN { split(a, x); split(b, y); print x[1] + y[1], x[2] + y[2], x[3] + y[3], x[4] + y[4] }')
    started=$((started + n))
    batch=$((batch + 1))
  done
  report "listed paths, unseen files" "$sum"
}

# listed_names_unseen: fresh copies in a standard program directory (the
# sandbox's own /usr/local/games), each under a name of its own that the
# list holds, each started once. The list takes them in batches by reloads,
# as the paths above, but smaller: a list keeps 64 names.
NAME_BATCH=60
listed_names_unseen() {
  local started=0 batch=0 n i apps sum="0 0 0 0" got games=/usr/local/games
  mkdir -p "$WORK/games"
  chmod 755 "$WORK/games"
  mount --bind "$WORK/games" "$games"
  while ((started < LAUNCHES)); do
    n=$((LAUNCHES - started < NAME_BATCH ? LAUNCHES - started : NAME_BATCH))
    apps='{"name":"kvbench"},{"name":"kvlat"}'
    for ((i = 0; i < n; i++)); do
      install -m 755 "$WORK/apps/kvbench" "$games/kvnamed$batch.$i"
      apps+=",{\"name\":\"kvnamed$batch.$i\"}"
    done
    make_list "$WORK/list.json" "{\"apps\":[$apps],\"domains\":[]}"
    helper split-reload
    sleep 0.5
    got=$(named_launches "$games" "$batch" "$n")
    sum=$(awk -v a="$sum" -v b="$got" 'BEGIN { split(a, x); split(b, y); print x[1] + y[1], x[2] + y[2], x[3] + y[3], x[4] + y[4] }')
    started=$((started + n))
    batch=$((batch + 1))
  done
  # The mount stays: the gate holds its marked files open, and the
  # sandbox's mount namespace ends with it.
  report "listed names, unseen files" "$sum"
}

# named_launches DIR BATCH COUNT: starts DIR/kvnamedBATCH.i once each, as launches does.
named_launches() {
  local i seen bypass=0 tunnel=0 other=0 t0
  t0=$(date +%s%N)
  for ((i = 0; i < $3; i++)); do
    seen=$(as_user "$1/kvnamed$2.$i" 203.0.113.10:$ECHO_PORT)
    case $seen in
      "$HOST_IP") bypass=$((bypass + 1)) ;;
      "$TUNNEL_IP") tunnel=$((tunnel + 1)); miss kvnamed "$2.$i" tunnel ;;
      *) other=$((other + 1)); miss kvnamed "$2.$i" "$seen" ;;
    esac
  done
  echo "$bypass $tunnel $other $(( ($(date +%s%N) - t0) / 1000000 ))"
}

# storm_rate: the storm for two seconds before up, as the baseline rate.
storm_rate() {
  storm_start 2
  sleep 2
  storm_stop "storm without the watcher (baseline)" 2000
}

# storm_start SECONDS: one loop per CPU exec'ing /bin/true as fast as it can,
# until told to stop or the bound passes; each loop writes how many execs it made.
storm_start() {
  local cpus i
  cpus=$(nproc)
  rm -f "$WORK/storm.stop" "$WORK"/storm.*.count
  STORM_PIDS=()
  for ((i = 0; i < cpus; i++)); do
    (
      n=0
      end=$((SECONDS + $1))
      while [[ ! -e $WORK/storm.stop ]] && ((SECONDS < end)); do /bin/true; n=$((n + 1)); done
      echo "$n" > "$WORK/storm.$i.count"
    ) &
    STORM_PIDS+=($!)
  done
}

# storm_stop WHAT MS: stops the loops and reports their rate over MS.
storm_stop() {
  touch "$WORK/storm.stop"
  wait "${STORM_PIDS[@]}"
  awk -v what="$1" -v ms="$2" '{ n += $1 } END {
    printf "%s: %d execs of /bin/true in %.1f s, %.0f per second\n", what, n, ms / 1000, n / (ms / 1000) }' \
    "$WORK"/storm.*.count | tee -a "$WORK/capture.txt"
}

# latency: exec-to-capture as the started program sees it (it polls its own
# cgroup), against its stamp-to-main time (the exec itself) as the baseline;
# then the same stamp-to-main of an unlisted copy, which nothing holds: what
# the gate's hold adds to a start. Needs the benchmark build's
# korvelin-exec-latency.
latency() {
  if [[ ! -x $WORK/apps/kvlat ]]; then
    echo "latency: skipped, no korvelin-exec-latency in $TOOLS/bench"
    return 0
  fi
  local i
  : > "$WORK/latency"
  : > "$WORK/latency.free"
  # The unlisted copy launches: root's exec of the listed file would end its mark.
  "$WORK/apps/kvfree" launch "$USER_ID" "$WORK/apps/kvlat" > /dev/null  # seen once, then held
  for ((i = 0; i < LAUNCHES; i++)); do
    "$WORK/apps/kvfree" launch "$USER_ID" "$WORK/apps/kvlat" >> "$WORK/latency"
    "$WORK/apps/kvfree" launch "$USER_ID" "$WORK/apps/kvfree" main >> "$WORK/latency.free"
  done
  awk '{ print $1 }' "$WORK/latency.free" | sort -n | awk '{ a[NR] = $1 } END {
    printf "exec to main, unlisted      µs: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f\n", a[int((NR - 1) * .5) + 1] / 1e3, a[int((NR - 1) * .9) + 1] / 1e3, a[int((NR - 1) * .99) + 1] / 1e3, a[NR] / 1e3
  }' | tee -a "$WORK/capture.txt"
  awk '
    { main[NR] = $1; first += $3; if ($2 < 0) lost++; else { cap[++n] = $2; after[n] = $2 - $1 } }
    function q(a, k, p) { return a[int((k - 1) * p) + 1] }
    function sortn(a, k,   i, j, t) { for (i = 2; i <= k; i++) { t = a[i]; for (j = i - 1; j > 0 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t } }
    END {
      sortn(main, NR); sortn(cap, n); sortn(after, n)
      printf "exec to main, listed        µs: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f\n", q(main, NR, .5) / 1e3, q(main, NR, .9) / 1e3, q(main, NR, .99) / 1e3, main[NR] / 1e3
      printf "exec to capture             µs: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f  (not within 1 s: %d of %d)\n", q(cap, n, .5) / 1e3, q(cap, n, .9) / 1e3, q(cap, n, .99) / 1e3, cap[n] / 1e3, lost, NR
      printf "main to capture (the window) µs: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f\n", q(after, n, .5) / 1e3, q(after, n, .9) / 1e3, q(after, n, .99) / 1e3, after[n] / 1e3
      printf "capture / main, medians: %.2f\n", q(cap, n, .5) / q(main, NR, .5)
      printf "in the group at its first look: %d of %d\n", first, NR
    }' "$WORK/latency" | tee -a "$WORK/capture.txt"
}

# storm_launches PHASE STORM: the listed starts during a storm, reported as
# PHASE; the storm's rate as STORM.
storm_launches() {
  local t0 t1
  storm_start "$STORM_LIMIT"
  sleep 1
  t0=$(date +%s%N)
  report "$1" "$(launches kvbench "$LAUNCHES")"
  t1=$(date +%s%N)
  storm_stop "$2" "$(( (t1 - t0) / 1000000 + 1000 ))"
}

storm() { storm_launches "listed, exec storm" "storm with the watcher"; }

stop_tunnel() {
  helper down
  expect_eq "$status" 0 "down"
  echo "## starts that went the wrong way"
  cat "$WORK/misses" 2>/dev/null || true
  echo "## summary"
  cat "$WORK/capture.txt"
}

# The unseen files go last: each is marked once seen, and the gate takes at
# most 256 files, so the listed files must be seen first. The listed paths'
# reloads drop those marks.
sandbox_main storm_rate start_tunnel baseline_unlisted idle latency storm idle_unseen listed_paths_unseen \
  listed_names_unseen stop_tunnel
