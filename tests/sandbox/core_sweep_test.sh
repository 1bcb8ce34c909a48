#!/usr/bin/env bash
# The core sweep of up and down signals only what runs as root from the
# file that up started: a user's program with a core's command line that
# ignores SIGTERM neither gets a signal nor holds down up, whether the PID
# file names it or not, and neither does root's program of another file
# while the record names the core. A core without a record (an up killed
# before it, an older helper) is still swept by its owner alone.
source "$(dirname "$0")/lib.sh"
SANDBOX_LOCK=shared  # no split: it runs beside others of its kind

USER_ID=1000

sandbox_prepare() {
  mkdir -p "$WORK/lookalike"
  chmod 755 "$WORK/lookalike"
  # A copy of bash named like a core; its script, named korvelin, notes every
  # SIGTERM and goes on. It says when its trap is set: a SIGTERM before that
  # would end it.
  cp /bin/bash "$WORK/lookalike/korvelin-core"
  printf 'trap "echo TERM >> %s/lookalike/signals.$$" TERM\n: > %s/lookalike/ready.$$\nwhile :; do sleep 0.1; done\nexit\n' \
    "$WORK" "$WORK" > "$WORK/lookalike/korvelin"
  chmod 755 "$WORK/lookalike/korvelin-core"
  chmod 644 "$WORK/lookalike/korvelin"
  chmod 777 "$WORK/lookalike"
}

# start_lookalike UID: starts a look-alike as that user; its PID goes to $lookalike.
start_lookalike() {
  start_as "$1" bash -c "cd '$WORK/lookalike' && exec -a '$WORK/lookalike/korvelin-core' '$WORK/lookalike/korvelin-core' korvelin"
  lookalike=$started
  eventually "[[ -e '$WORK/lookalike/ready.$lookalike' ]]" &&
    [[ $(tr '\0' ' ' < "/proc/$lookalike/cmdline") == "$WORK/lookalike/korvelin-core korvelin " ]] ||
    not_ok "the look-alike did not start"
}

# spared PID WHAT: the look-alike is alive and noted no SIGTERM.
spared() {
  sleep 0.3  # a trap runs once the shell's sleep has ended
  ! ended "$1" && ok "$2: alive" || not_ok "$2: ended"
  expect_eq "$(cat "$WORK/lookalike/signals.$1" 2>/dev/null || true)" "" "$2: got no SIGTERM"
}

# ended PID: the process is gone or a zombie (the sandbox's first process
# reaps what the helper left behind in its own time).
ended() { [[ ! -e /proc/$1 ]] || [[ $(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) == Z ]]; }

# timed_down: down, its duration in ms to $down_ms.
timed_down() {
  local t0
  t0=$(date +%s%N)
  helper down
  down_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
}

clean_state() {
  helper down
  snapshot > "$WORK/clean"
}

# The look-alike notes a SIGTERM and lives on: the checks below can see one.
lookalike_notes_term() {
  start_lookalike $USER_ID
  kill -TERM "$lookalike"
  eventually "[[ -s '$WORK/lookalike/signals.$lookalike' ]]" && ok "a SIGTERM to the look-alike is noted" ||
    not_ok "the look-alike noted no SIGTERM"
  ! ended "$lookalike" && ok "and it lives on" || not_ok "the look-alike ended"
  kill -KILL "$lookalike"
  wait "$lookalike" 2>/dev/null || true
}

# up records the core's file beside its PID file; down removes it.
program_record() {
  helper up "$WORK/full.conf" "$CORE"
  expect_eq "$status" 0 "up with the real core"
  local core
  core=$(cat /run/korvelin-core.pid)
  expect_eq "$(stat -c '%a %u' /run/korvelin-core.program)" "600 0" "the program record is root's, mode 0600"
  expect_eq "$(cat /run/korvelin-core.program)" "$(stat -L -c '%d %i' "/proc/$core/exe")" \
    "it names the device and inode of the file the core runs"
  helper down
  [[ ! -e /run/korvelin-core.program ]] && ok "down removes the record" || not_ok "the record stays"
  expect_clean "after down"
}

# A user's look-alike, listed in the PID file and not: no signal, no wait.
users_lookalike() {
  start_lookalike $USER_ID
  local user=$lookalike t0
  t0=$(date +%s%N)
  helper up "$WORK/full.conf" "$CORE"
  echo "# up beside a user's look-alike: $(( ($(date +%s%N) - t0) / 1000000 )) ms"
  expect_eq "$status" 0 "up beside a user's look-alike"
  spared "$user" "the user's look-alike after the sweep of up"
  local core
  core=$(cat /run/korvelin-core.pid)
  echo "$user" > /run/korvelin-core.pid
  timed_down
  echo "# down with a user's look-alike named by the PID file: $down_ms ms"
  spared "$user" "the user's look-alike named by the PID file, after down"
  eventually "ended $core" 3 && ok "down stopped the real core" || not_ok "the real core runs on"
  timed_down
  echo "# down with a user's look-alike and no tunnel: $down_ms ms"
  spared "$user" "the user's look-alike after a down without record"
  kill -KILL "$user"
  wait "$user" 2>/dev/null || true
  expect_clean "after the user's look-alike"
}

# Root's look-alike from another file is no core while the record names the
# real one.
roots_lookalike_beside_a_record() {
  helper up "$WORK/full.conf" "$CORE"
  start_lookalike 0
  local root=$lookalike core
  core=$(cat /run/korvelin-core.pid)
  timed_down
  echo "# down with root's look-alike of another file: $down_ms ms"
  spared "$root" "root's look-alike of another file than the recorded one"
  eventually "ended $core" 3 && ok "down stopped the real core" || not_ok "the real core runs on"
  kill -KILL "$root"
  wait "$root" 2>/dev/null || true
  expect_clean "after root's look-alike"
}

# A core with neither PID file nor record, as an up killed right after the
# core's start leaves it (or an older helper that kept no record): root's,
# it is swept by its owner alone; the user's look-alike beside it is not.
unrecorded_core() {
  start_lookalike $USER_ID
  local user=$lookalike core
  helper up "$WORK/full.conf" "$CORE"
  core=$(cat /run/korvelin-core.pid)
  rm /run/korvelin-core.pid /run/korvelin-core.program
  timed_down
  echo "# down sweeping an unrecorded core beside a user's look-alike: $down_ms ms"
  eventually "ended $core" 3 && ok "down stopped the unrecorded core" || not_ok "the core runs on"
  spared "$user" "the user's look-alike beside it"
  kill -KILL "$user"
  wait "$user" 2>/dev/null || true
  expect_clean "after the unrecorded core"
}

sandbox_main clean_state lookalike_notes_term program_record users_lookalike roots_lookalike_beside_a_record unrecorded_core
