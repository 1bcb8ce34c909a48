#!/usr/bin/env bash
# The watcher's scan that reads only the processes that changed, against its
# own full scan. Copies of korvelin-churn, one under the listed name and one
# under another, are started as root or as the list owner and run random
# orders of exec, UID change without exec, fork, sleep and exit, at random
# moments against the scans, while processes are moved out of the group
# behind the watcher's back. After each round, once the processes rest, a
# full scan with the watcher's own code finds nothing left to capture.
# Meanwhile the watcher lists /proc at no tick while the process events come
# whole, and at the tick after events were lost (it was stopped while a burst
# overflowed its socket).
#
#   KORVELIN_CHURN_ROUNDS   rounds (default 3)
#   KORVELIN_CHURN_PROCS    processes started per round (default 40)
#   KORVELIN_CHURN_SEED     seed of the random orders (default: chosen and printed)
source "$(dirname "$0")/lib.sh"
# The process events name the host's PIDs: the watcher must see those.
SANDBOX_PIDS=host

USER_ID=1000
ROUNDS=${KORVELIN_CHURN_ROUNDS:-3}
PER_ROUND=${KORVELIN_CHURN_PROCS:-40}
CHURNERS=()

sandbox_prepare() {
  local name
  mkdir -p "$WORK/apps"
  for name in kvlisted kvother; do cp "$TOOLS/korvelin-churn" "$WORK/apps/$name"; done
  chmod -R 755 "$WORK/apps"
}

start_watcher() {
  make_list "$WORK/list.json" '{"apps":[{"name":"kvlisted"}],"domains":[]}'
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up with one application listed: $out"
  [[ $status == 0 ]] || return 1
  eventually "[[ \$(status_field pid 2> /dev/null) == [1-9]* ]]" && ok "the watcher runs" || { not_ok "no watcher status"; return 1; }
  WATCHER=$(status_field pid)
  # Process events name the PIDs of the initial PID namespace: only there
  # can the watcher rely on them.
  INITIAL_NS=0
  [[ $(readlink "/proc/$WATCHER/ns/pid") == "pid:[4026531836]" ]] && INITIAL_NS=1
  SEED=${KORVELIN_CHURN_SEED:-$((RANDOM * 32768 + RANDOM))}
  echo "# seed $SEED"
  RANDOM=$SEED
}

# The status file's "at" changes at every status write, right after each scan.
watcher_at() { grep -o '"at":[^,}]*' /run/korvelin-split.json | cut -d: -f2-; }

# wait_ticks N: returns right after the watcher's Nth status write from now.
wait_ticks() {
  local n before
  for ((n = 0; n < $1; n++)); do
    before=$(watcher_at)
    eventually "[[ \$(watcher_at) != '$before' ]]" 8 || { echo "no status write within 8 s"; return 1; }
  done
}

# listings N: how often the watcher listed /proc over its next N scans (its
# getdents64 calls, traced).
listings() {
  local tracer
  strace -qq -e trace=getdents64 -o "$WORK/listings" -p "$WATCHER" 2> /dev/null &
  tracer=$!
  sleep 0.5
  wait_ticks "$1" || true
  kill "$tracer" 2> /dev/null || true
  wait "$tracer" 2> /dev/null || true
  grep -c '^getdents64' "$WORK/listings" || true
}

random_steps() {
  local i steps=()
  for ((i = RANDOM % 5 + 1; i > 0; i--)); do
    case $((RANDOM % 6)) in
      0) steps+=(exec:kvlisted) ;;
      1) steps+=(exec:kvother) ;;
      2) steps+=("uid:$USER_ID") ;;
      3) steps+=(fork) ;;
      4) steps+=("sleep:$((RANDOM % 400))") ;;
      5) steps+=(exit) ;;
    esac
  done
  echo "${steps[*]}"
}

# churn UID NAME STEP...: one process of the copy NAME, started as UID.
churn() {
  setpriv --reuid="$1" --regid="$1" --clear-groups "$WORK/apps/$2" run "${@:3}" &
  CHURNERS+=($!)
  # Ended by stop_all, without a line each. A churner whose steps end at
  # once may be gone and reaped before this, and then there is no job left
  # to disown.
  disown 2> /dev/null || true
}

# move_one_out: someone else moves a grouped process back to the root group.
move_one_out() {
  local pid
  pid=$(shuf -n 1 "$CGROOT/korvelin-split/cgroup.procs" 2> /dev/null) || return 0
  [[ -n $pid ]] && echo "$pid" > "$CGROOT/cgroup.procs" 2> /dev/null || true
}

missed() { "$WORK/apps/kvother" missed "$WORK/list.json" | tr '\n' ' '; }

# Rounds of random orders; each ends with the comparison.
random_rounds() {
  local round i uid name
  for ((round = 1; round <= ROUNDS; round++)); do
    for ((i = 0; i < PER_ROUND; i++)); do
      uid=$((RANDOM % 2 ? USER_ID : 0))
      name=kvother
      ((RANDOM % 2)) && name=kvlisted
      # shellcheck disable=SC2046
      churn "$uid" "$name" $(random_steps)
      sleep "0.0$((RANDOM % 10))"
      ((RANDOM % 4)) || move_one_out
    done
    # Every process rests after at most 5 steps of 0.4 s; the scan after
    # that has had every event.
    sleep 2.2
    wait_ticks 2
    expect_eq "$(missed)" "" "round $round: the watcher's full scan finds nothing left to capture"
  done
}

# The two changes that only a scan can catch, one at a time.
scan_only_changes() {
  churn 0 kvlisted sleep:200 "uid:$USER_ID"
  local late=${CHURNERS[-1]}
  eventually "captured $late" 8 && ok "a listed program that takes the owner's UID without an exec is captured" ||
    not_ok "UID change without exec not captured"
  echo "$late" > "$CGROOT/cgroup.procs"
  eventually "captured $late" 8 && ok "a matching process moved out of the group is moved back" ||
    not_ok "moved-out process left outside"
}

rests_without_listing() {
  local n
  # The first scans are full: the report of changes is whole only from the
  # second take after the feed subscribed.
  wait_ticks 2
  n=$(listings 2)
  if ((INITIAL_NS)); then
    expect_eq "$n" 0 "two scans at rest read no /proc listing"
  else
    ok "events carry other PIDs here: every scan lists /proc ($n listings in two scans)"
  fi
}

# Stopped, the watcher reads no events while a burst overflows its socket;
# the UID change of a listed program falls among them.
lost_events_make_a_full_scan() {
  local tracer late
  ((INITIAL_NS)) || { ok "skipped: every scan is full here"; return 0; }
  churn 0 kvlisted sleep:1500 "uid:$USER_ID"
  late=${CHURNERS[-1]}
  wait_ticks 1
  strace -qq -e trace=getdents64 -o "$WORK/listings" -p "$WATCHER" 2> /dev/null &
  tracer=$!
  sleep 0.5
  kill -STOP "$WATCHER"
  "$WORK/apps/kvother" burst 20000
  sleep 1.5
  kill -CONT "$WATCHER"
  wait_ticks 3 || true
  kill "$tracer" 2> /dev/null || true
  wait "$tracer" 2> /dev/null || true
  local n
  n=$(grep -c '^getdents64' "$WORK/listings" || true)
  ((n > 0)) && ok "events lost while stopped: the next scan lists /proc ($n getdents64 calls)" ||
    not_ok "no full scan after lost events"
  eventually "captured $late" 8 && ok "the UID change among the lost events is found" ||
    not_ok "UID change among lost events not captured"
  expect_eq "$(missed)" "" "after the loss the full scan finds nothing left to capture"
  expect_eq "$(listings 2)" 0 "then scans read no listing again"
}

stop_all() {
  # Forked children included: every churn process runs a copy in $WORK/apps.
  pkill -KILL -f "^$WORK/apps/" || true
  helper down
  expect_eq "$status" 0 "down"
}

sandbox_main start_watcher rests_without_listing scan_only_changes random_rounds lost_events_make_a_full_scan stop_all
