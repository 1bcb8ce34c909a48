#!/usr/bin/env bash
# The exec gate beside the watcher: once a listed program has been seen, each
# later start of its file waits in the exec until the process is in the
# group, so even a program that connects at once bypasses; a listed path is
# held from its very first start, and so is a file of a listed name in a
# standard program directory; the program interpreter is never marked,
# and a file that another user runs loses its mark at once and for good; a
# gate started by anything but the watcher ends at once; a stopped watcher holds a start only
# for the hold's limit, a stopped gate only for its bound, and the gate is
# started again; a held exec that fails sends the process
# back; under a flood of held starts the watcher still learns DNS answers,
# applies a reload, writes its status and sends a failed exec back; a reload
# that drops the program lets its starts go unheld; down leaves no gate
# behind.
source "$(dirname "$0")/lib.sh"

SANDBOX_PIDS=host  # the gate is seeded by captures on exec, which need the host's PIDs
USER_ID=1000
OTHER_ID=1001
LOADER=$(readlink -f /lib64/ld-linux-x86-64.so.2)  # the program interpreter

sandbox_prepare() {
  mkdir -p "$WORK/apps"
  local name
  for name in kvapp kvfail kvshared kvpath kvpath2; do cp "$TOOLS/korvelin-test-app" "$WORK/apps/$name"; done
  chmod -R 755 "$WORK/apps"
  # The profile's DNS servers: the watcher's lookups at start ask the first,
  # the flood's query asks the second, whose answer is learned only then.
  ip -n "$PEERNS" address add 203.0.113.53/32 dev lo
  ip -n "$PEERNS" address add 203.0.113.54/32 dev lo
  dns_server first listen-address=203.0.113.53 203.0.113.41
  dns_server second listen-address=203.0.113.54 203.0.113.42
}

list_with() { make_list "$WORK/list.json" "{\"apps\":[$1],\"domains\":[\"flood.example\"${2:-}]}"; }

gate_pid() { sandbox_pgrep -f 'korvelin-helper split-gate' | head -n1 || true; }

# gate_marks: the inodes the gate's fanotify group marks, as its fdinfo lists
# them ("ino:" in hex), one a line.
gate_marks() {
  local gate fd
  gate=$(gate_pid)
  [[ -n $gate ]] || return 0
  for fd in /proc/"$gate"/fd/*; do
    [[ $(readlink "$fd") == 'anon_inode:[fanotify]' ]] || continue
    grep -o 'ino:[0-9a-f]*' "/proc/$gate/fdinfo/${fd##*/}" || true
  done
}

# marked FILE: whether the gate marks FILE.
marked() { gate_marks | grep -qx "ino:$(printf %x "$(stat -L -c %i "$1")")"; }

# A socket from a stand-in that is not the watcher: the gate must end at
# once with its message, before it makes a fanotify group.
gate_refuses_a_stranger() {
  local uid got
  # A copy the user may run wherever the checkout lies (a clone in a 0700
  # directory, say); the gate refuses a stranger whatever file it runs from.
  install -m 755 "$HELPER" "$WORK/split-gate-helper"
  for uid in 0 $USER_ID; do
    got=$(as_user "$uid" /usr/bin/python3 -c '
import socket, subprocess, sys
ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
run = subprocess.run([sys.argv[1], "split-gate"], stdin=theirs, stdout=subprocess.DEVNULL,
                     stderr=subprocess.PIPE, timeout=5)
print(run.returncode, run.stderr.decode().strip())' "$WORK/split-gate-helper" 2>&1 || true)
    expect_eq "$got" "1 KORVELIN: split-gate запускает только split-watch" \
      "split-gate on a socket from a stand-in (UID $uid) ends at once with its message"
  done
}

# connects_at_once UID: the source address the echo service saw for a start
# of kvapp that connects as the very first thing it does.
connects_at_once() { as_user "$1" "$WORK/apps/kvapp" 203.0.113.10:$ECHO_PORT; }

# starts_bypassing COUNT: how many of COUNT such starts bypassed.
starts_bypassing() {
  local i n=0
  for i in $(seq "$1"); do [[ $(connects_at_once $USER_ID) == "$HOST_IP" ]] && n=$((n + 1)); done
  echo "$n"
}

# A standard program directory of the sandbox's own: the programs listed by
# name there, one a symbolic link to a copy elsewhere.
GAMES=/usr/local/games
program_dir() {
  mkdir -p "$WORK/games"
  local name
  for name in kvnamed kvnamed2; do cp "$TOOLS/korvelin-test-app" "$WORK/games/$name"; done
  cp "$TOOLS/korvelin-test-app" "$WORK/apps/kvlinked"
  ln -s "$WORK/apps/kvlinked" "$WORK/games/kvlinked"
  chmod 755 "$WORK/games" "$WORK/games/"kvnamed* "$WORK/apps/kvlinked"
  mount --bind "$WORK/games" "$GAMES"
}

up_with_gate() {
  FORMER="$SANDBOX_ID-former"
  mkdir "$CGROOT/$FORMER"
  program_dir
  APPS="{\"name\":\"kvnamed\"},{\"name\":\"kvlinked\"},{\"name\":\"kvapp\"},{\"name\":\"kvfail\"},{\"name\":\"kvshared\"},{\"name\":\"ld-linux-x86-64.so.2\"},{\"path\":\"$WORK/apps/kvpath\"},{\"path\":\"$LOADER\"}"
  list_with "$APPS"
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  # up returns once the watcher has scanned and the gate holds its marks:
  # nothing here waits, and the quickest looks come first.
  local pid first
  pid=$(status_field pid)
  first=$(as_user $USER_ID "$WORK/apps/kvpath" 203.0.113.10:$ECHO_PORT)
  expect_eq "$status" 0 "up with applications"
  expect_eq "$out" "" "up says nothing: the watcher was ready in time"
  [[ $pid =~ ^[1-9][0-9]*$ ]] && ok "the watcher's first status is written when up returns" ||
    not_ok "status pid '$pid' when up returns"
  expect_eq "$first" "$HOST_IP" \
    "the very first start of a listed path, right as up returns, bypasses from its first connection"
  marked "$WORK/apps/kvpath" && ok "the listed path is marked" ||
    not_ok "listed path not marked: $(gate_marks | paste -sd' ')"
  marked "$GAMES/kvnamed" && ok "a listed name's file in a program directory is marked when up returns" ||
    not_ok "$GAMES/kvnamed not marked: $(gate_marks | paste -sd' ')"
  expect_eq "$(as_user $USER_ID "$GAMES/kvnamed" 203.0.113.10:$ECHO_PORT)" "$HOST_IP" \
    "the very first start of a listed name in a program directory bypasses from its first connection"
  ! marked "$WORK/apps/kvlinked" && ok "a symbolic link there marks nothing, as a listed path would not" ||
    not_ok "the file behind $GAMES/kvlinked is marked"
  [[ -n $(gate_pid) ]] && ok "the watcher starts its gate" || not_ok "no gate"
  expect_eq "$(ps -o ppid= -p "$(gate_pid)" | tr -d ' ')" "$(watcher_pid)" "the gate is the watcher's child"
  # The first start is seen after its exec, as without a gate; from then on
  # its file is marked.
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvapp" --after 200 203.0.113.10:$ECHO_PORT)" "$HOST_IP" \
    "the first start of a listed program bypasses once captured"
}

# A listed path is marked as the list loads (up_with_gate starts it first,
# right as up returns): its later starts are held as well.
first_start_of_listed_path() {
  marked "$WORK/apps/kvpath" && ok "the listed path stays marked" ||
    not_ok "listed path not marked: $(gate_marks | paste -sd' ')"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvpath" 203.0.113.10:$ECHO_PORT)" "$HOST_IP" \
    "a later start of a listed path bypasses from its first connection"
}

held_starts_bypass() {
  expect_eq "$(starts_bypassing 30)" 30 "every later start bypasses from its first connection on"
  marked "$WORK/apps/kvapp" && ok "the seen program's file is marked" || not_ok "kvapp not marked"
}

# The interpreter opens for every dynamically linked exec on the host: listed
# by name and by path, and run by the owner, it is still never marked.
interpreter_never_marked() {
  expect_eq "$(as_user $USER_ID "$LOADER" "$WORK/apps/kvapp" --after 200 203.0.113.10:$ECHO_PORT)" "$HOST_IP" \
    "a program started through the listed interpreter is captured after its exec"
  sleep 3.5  # a scan tick: its marks are made
  ! marked "$LOADER" && ok "the interpreter is never marked" || not_ok "the interpreter is marked"
}

# A listed file that another user runs loses its mark at that exec, and the
# watcher never marks it again; the owner's starts are still captured after
# their exec.
shared_file_loses_its_mark() {
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvshared" --after 200 203.0.113.10:$ECHO_PORT)" "$HOST_IP" \
    "kvshared is captured once"
  eventually "marked '$WORK/apps/kvshared'" && ok "and marked" || not_ok "kvshared not marked"
  expect_eq "$(as_user $OTHER_ID "$WORK/apps/kvshared" 203.0.113.10:$ECHO_PORT)" "$TUNNEL_IP" \
    "another user's start of the marked file uses the tunnel"
  ! marked "$WORK/apps/kvshared" && ok "and ends its mark at once" || not_ok "kvshared still marked"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvshared" --after 200 203.0.113.10:$ECHO_PORT)" "$HOST_IP" \
    "the owner's later start is still captured after its exec"
  sleep 3.5
  ! marked "$WORK/apps/kvshared" && ok "and the file is not marked again" || not_ok "kvshared marked again"
  marked "$WORK/apps/kvapp" && ok "the owner's private program stays marked" || not_ok "kvapp lost its mark"
}

# Starts held at the same time each wait for their own answer, and none is
# left behind.
many_held_at_once() {
  local gate t0 ms i pids=()
  gate=$(gate_pid)
  t0=$(date +%s%N)
  for i in $(seq 100); do
    as_user $USER_ID "$WORK/apps/kvapp" - 0 &
    pids+=($!)
  done
  wait "${pids[@]}"
  ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  [[ $ms -lt 20000 ]] && ok "100 starts held at once all run ($ms ms)" || not_ok "100 starts took $ms ms"
  expect_eq "$(gate_pid)" "$gate" "the gate lives on"
}

# stopped_start PID LIMIT_MS WHAT: one start of the held file while PID is
# stopped: it must run, and within LIMIT_MS.
stopped_start() {
  local t0 ms seen
  kill -STOP "$1"
  t0=$(date +%s%N)
  seen=$(connects_at_once $USER_ID)
  ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  expect_not_contains "$seen" "unreachable" "a start beside a stopped $3 runs"
  [[ $ms -lt $2 ]] && ok "and waits at most the $3's limit ($ms ms)" || not_ok "held for $ms ms"
}

# A stopped watcher: the gate lets each held start go on after the hold's
# limit.
stopped_watcher() {
  local watcher
  watcher=$(watcher_pid)
  stopped_start "$watcher" 1000 watcher
  kill -CONT "$watcher"
}

# A stopped gate holds one start for at most its bound, then its own timer
# ends it and the watcher starts a new one, which gets the marks again.
stopped_gate() {
  local gate
  gate=$(gate_pid)
  stopped_start "$gate" 1500 gate
  eventually "! kill -0 $gate 2>/dev/null" && ok "the stopped gate ends by its own timer" || not_ok "stopped gate still there"
  eventually "[[ -n \$(gate_pid) && \$(gate_pid) != $gate ]]" 8 && ok "the watcher starts a new gate" ||
    not_ok "no new gate"
  sleep 0.5
  expect_eq "$(starts_bypassing 10)" 10 "the new gate holds the marked file"
  marked "$WORK/apps/kvpath" && ok "and the listed path" || not_ok "kvpath not marked by the new gate"
  ! marked "$WORK/apps/kvshared" && ok "but not the file found shared" || not_ok "kvshared marked by the new gate"
}

# fail_held_exec: starts a process of the user in the former group that
# execs the marked kvfail, which fails; its PID goes to $failing.
fail_held_exec() {
  : > "$WORK/failed.out"
  (
    echo "$BASHPID" > "$CGROOT/$FORMER/cgroup.procs"
    exec setpriv --reuid=$USER_ID --regid=$USER_ID --clear-groups /usr/bin/python3 -c '
import os, sys, time
try:
    os.execv(sys.argv[1], [sys.argv[1]])
except OSError as e:
    print("exec failed", e.errno, flush=True)
time.sleep(60)' "$WORK/apps/kvfail" > "$WORK/failed.out"
  ) &
  failing=$!
  eventually "grep -q 'exec failed' '$WORK/failed.out'" || true
}

# A held exec that fails: the process was moved before its exec, the exec
# gives no event, and the scan ticks send it back.
failed_exec_goes_back() {
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvfail" --after 200 203.0.113.10:$ECHO_PORT)" "$HOST_IP" \
    "kvfail is captured once"
  sleep 0.5
  printf 'not a program\n' > "$WORK/apps/kvfail"  # the same file, now no executable
  fail_held_exec
  expect_eq "$(cat "$WORK/failed.out")" "exec failed 8" "the exec of the spoilt file fails (ENOEXEC)"
  captured "$failing" && ok "the process was moved while its exec was held" || not_ok "not moved: $(cgroup_of "$failing")"
  eventually "[[ \$(cgroup_of $failing) == /$FORMER ]]" 10 && ok "and goes back to its own group" ||
    not_ok "still in $(cgroup_of "$failing")"
  kill "$failing"
}

# flood_start: four users' loops that start the held kvapp as fast as they
# can until flood_stop; each start is held and answered.
flood_start() {
  local i
  FLOOD=()
  for i in $(seq "${FLOOD_LOOPS:-4}"); do
    setpriv --reuid=$USER_ID --regid=$USER_ID --clear-groups bash -c \
      'while :; do "$1" - 0; echo; done' flood "$WORK/apps/kvapp" > "$WORK/flood.$i" 2> /dev/null &
    FLOOD+=($!)
  done
  FLOOD_NS=$(date +%s%N)
}
flood_stop() {
  kill "${FLOOD[@]}" 2> /dev/null
  wait "${FLOOD[@]}" 2> /dev/null || true
  local starts
  starts=$(cat "$WORK"/flood.* | wc -l)
  ok "the flood: $starts held starts in $(ms_since "$FLOOD_NS") ms"
}

# ms_since NS: milliseconds from NS (date +%s%N) to now.
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# A flood of held starts takes a bounded part of each turn of the watcher's
# loop: beside it a DNS answer is learned, a reload applies, the status is
# written and a failed exec goes back within two scan ticks. The figures go
# to the log; the bounds asserted are the documented ones.
flood_starves_nothing() {
  local t0 at
  flood_start
  sleep 2
  t0=$(date +%s%N)
  expect_eq "$("$TOOLS/korvelin-dns-query" 203.0.113.54 flood.example)" 203.0.113.42 \
    "the profile's second server answers during the flood"
  eventually "set_holds addrs 203.0.113.42" 10 && ok "the answer is learned ($(ms_since "$t0") ms)" ||
    not_ok "no address learned during the flood"
  t0=$(date +%s%N)
  fail_held_exec
  captured "$failing" && ok "a held exec that fails during the flood is moved" ||
    not_ok "not moved: $(cgroup_of "$failing")"
  eventually "[[ \$(cgroup_of $failing) == /$FORMER ]]" 10 &&
    ok "and goes back within two ticks ($(ms_since "$t0") ms)" ||
    not_ok "failed exec still in $(cgroup_of "$failing")"
  kill "$failing"
  t0=$(date +%s%N)
  list_with "$APPS" ',"203.0.113.77"'
  helper split-reload
  eventually "in_nets 203.0.113.77" 10 && ok "a reload applies ($(ms_since "$t0") ms)" ||
    not_ok "the reload did not apply during the flood"
  at=$(status_field at)
  eventually "[[ \$(status_field at) != $at ]]" 10 && ok "the status is written again" ||
    not_ok "no status written during the flood"
  flood_stop
  sleep 0.5
  expect_eq "$(connects_at_once $USER_ID)" "$HOST_IP" "after the flood a start is held as before"
}

# A list that does not load leaves the rules in force, and their marks.
failed_reload_keeps_marks() {
  make_list "$WORK/list.json" '{"apps":['
  helper split-reload
  sleep 0.5
  marked "$WORK/apps/kvapp" && ok "a failed reload keeps the marks" || not_ok "kvapp unmarked by a failed reload"
  expect_eq "$(starts_bypassing 10)" 10 "and the starts stay held"
}

reload_drops_marks() {
  list_with "{\"name\":\"kvfail\"},{\"name\":\"kvshared\"},{\"path\":\"$WORK/apps/kvpath2\"},{\"name\":\"kvnamed2\"}"
  helper split-reload
  sleep 0.5
  expect_eq "$(connects_at_once $USER_ID)" "$TUNNEL_IP" "a program dropped by a reload is held no more"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvpath2" 203.0.113.10:$ECHO_PORT)" "$HOST_IP" \
    "the very first start of a path listed by the reload bypasses"
  expect_eq "$(as_user $USER_ID "$GAMES/kvnamed2" 203.0.113.10:$ECHO_PORT)" "$HOST_IP" \
    "the very first start of a name listed by the reload, in a program directory, bypasses"
  ! marked "$GAMES/kvnamed" && ok "a name dropped by the reload leaves its file unmarked" ||
    not_ok "$GAMES/kvnamed still marked"
  ! marked "$WORK/apps/kvshared" && ok "a reload leaves the file found shared unmarked" || not_ok "kvshared marked again by the reload"
}

down_leaves_no_gate() {
  local gate
  gate=$(gate_pid)
  helper down
  expect_eq "$status" 0 "down"
  eventually "[[ -z \$(gate_pid) ]]" && ok "down leaves no gate" || not_ok "gate $(gate_pid) remains"
  rmdir "$CGROOT/$FORMER"
}

sandbox_main gate_refuses_a_stranger up_with_gate first_start_of_listed_path held_starts_bypass interpreter_never_marked \
  shared_file_loses_its_mark many_held_at_once stopped_watcher stopped_gate failed_exec_goes_back flood_starves_nothing \
  failed_reload_keeps_marks reload_drops_marks down_leaves_no_gate
