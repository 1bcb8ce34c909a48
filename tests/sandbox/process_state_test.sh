#!/usr/bin/env bash
# pkexec and sudo pass the caller's resource limits, umask, nice value, CPU
# affinity and OOM score on to the helper. It replaces them at start: down
# under a file-size limit of 0 still restores resolv.conf whole, up under low
# limits and a closed umask writes every file whole with its mode, and the
# core and the watcher it starts run with its own limits; under no pending
# signals, nice 10, one CPU and an OOM score of 500 the core, the watcher and
# the exec gate run with the helper's own, and the gate is up. A limit it
# cannot raise stops the action with one line before anything changes.
source "$(dirname "$0")/lib.sh"

# Soft limits: a caller can lower them as far as it likes.
CALLER_LIMITS="-S -f 0 -n 16 -t 5 -v 400000 -d 400000 -s 128"

sandbox_prepare() {
  printf 'search example.org\nnameserver 192.0.2.53\noptions edns0 timeout:1\n' > "$WORK/resolv.conf.host"
}

# limited_helper LIMITS [WRAPPER...]: a stand-in for the helper that a caller
# with `ulimit LIMITS` (soft and hard together) and umask 077 starts; its
# path goes to $limited. WRAPPER runs in front of the helper.
limited_helper() {
  limited="$WORK/limited.$((++limited_count))"
  cat > "$limited" <<SCRIPT
#!/bin/bash
ulimit $1 || exit 99
umask 077
exec ${*:2} "$HELPER" "\$@"
SCRIPT
  chmod 755 "$limited"
}
limited_count=0

# The fake core's TUN link is persistent, with no process attached: the
# kernel takes its carrier away a moment after the link comes up (it applies
# link state in the background, at most once a second), so an up waits for
# that before the host's state is taken as the tunnel's.
up_fast() {
  KORVELIN_FAKE_CORE=accept helper up "$WORK/full.conf" "$FAKE_CORE" "$@"
  [[ $status == 0 ]] || return 0
  local i
  for i in $(seq 150); do
    [[ $(ip -o link show korvelin 2> /dev/null) == *NO-CARRIER* ]] && break
    sleep 0.01
  done
}

# Every file under /run with its mode, and the tunnel's resolv.conf.
written_files() {
  (cd /run && find . -type f -printf '%p %m\n' | sort)
  stat -c '%n %a' /etc/resolv.conf
}

# limits_of PID: the limits and umask that matter, as the kernel shows them
# (fixed columns: name, soft value, hard value).
limits_of() {
  awk '{ name = substr($0, 5, 21); soft = substr($0, 27, 20); hard = substr($0, 48, 20)
         gsub(/ +$/, "", name); gsub(/ /, "", soft); gsub(/ /, "", hard) }
       name ~ /^(cpu time|file size|data size|address space)$/ { print name, soft, hard }
       name == "stack size" { print name, (soft == "unlimited" || soft + 0 >= 8388608 ? "enough" : soft) }
       name == "open files" { print name, (soft + 0 >= 1024 ? "enough" : soft) }' "/proc/$1/limits"
  grep '^Umask' "/proc/$1/status"
}

down_under_limits() {
  local variant
  for variant in bind-mounted replaceable; do
    [[ $variant == replaceable ]] && resolv_conf_replaceable
    snapshot > "$WORK/before"
    up_fast
    limited_helper "$CALLER_LIMITS"
    HELPER=$limited helper down
    expect_eq "$status" 0 "$variant resolv.conf: down run with ulimit $CALLER_LIMITS and umask 077 ends normally"
    cmp -s /etc/resolv.conf "$WORK/resolv.conf.host" &&
      ok "$variant resolv.conf: and restores it byte for byte" || not_ok "$variant: $(od -c /etc/resolv.conf)"
    snapshot > "$WORK/after"
    if diff -u "$WORK/before" "$WORK/after"; then ok "$variant: the host is as before up"; else not_ok "host differs"; fi
  done
}

up_under_limits() {
  make_list "$WORK/list.json" '{"apps":[{"name":"kvapp"}],"domains":["203.0.113.20"]}'
  up_fast "$WORK/list.json"
  eventually "[[ -s /run/korvelin-split.pid ]]" || true
  written_files > "$WORK/files.free"
  cp /etc/resolv.conf "$WORK/resolv.conf.free"
  helper down
  limited_helper "$CALLER_LIMITS"
  HELPER=$limited up_fast "$WORK/list.json"
  expect_eq "$status" 0 "up run with ulimit $CALLER_LIMITS and umask 077 succeeds"
  eventually "[[ -s /run/korvelin-split.pid ]]" || true
  expect_eq "$(written_files)" "$(cat "$WORK/files.free")" "it writes the same files with the same modes as without limits"
  cmp -s /etc/resolv.conf "$WORK/resolv.conf.free" && ok "resolv.conf whole" || not_ok "resolv.conf $(od -c /etc/resolv.conf)"
  cmp -s /run/korvelin-resolv.conf "$WORK/resolv.conf.host" && ok "the backup whole" || not_ok "backup"
  local core watcher
  core=$(pgrep --ns $$ --nslist net -f 'korvelin-core korvelin' | head -n1)
  expect_eq "$(cat /run/korvelin-core.pid)" "$core" "the core's PID file whole"
  watcher=$(cat /run/korvelin-split.pid)
  expect_contains "$(cat /run/korvelin-split.json)" "\"pid\":$watcher" "the status file whole"
  local want=$'cpu time unlimited unlimited\nfile size unlimited unlimited\ndata size unlimited unlimited\nstack size enough\nopen files enough\naddress space unlimited unlimited\nUmask:\t0022'
  expect_eq "$(limits_of "$core")" "$want" "the core runs with the helper's limits and umask"
  expect_eq "$(limits_of "$watcher")" "$want" "so does the watcher"
  helper down
}

# Raising a hard limit takes CAP_SYS_RESOURCE, which root in a container may lack.
can_raise_hard_limits() { (( (0x$(awk '/^CapEff/ { print $2 }' /proc/self/status) >> 24) & 1 )); }

# `ulimit -f 0` sets the hard limit too. With CAP_SYS_RESOURCE the helper
# raises it; without, it stops with one line and touches nothing. Either way
# resolv.conf stays whole.
down_under_a_hard_file_size_limit() {
  up_fast
  snapshot > "$WORK/up"
  limited_helper "-f 0"
  # Through a pipe: a file could not take the message under this limit.
  # (down starts nothing that would keep the pipe open.)
  status=0
  out=$("$limited" down 2>&1) || status=$?
  if can_raise_hard_limits; then
    expect_eq "$status" 0 "down run with ulimit -f 0 (hard) ends normally"
    cmp -s /etc/resolv.conf "$WORK/resolv.conf.host" && ok "and restores resolv.conf byte for byte" ||
      not_ok "resolv.conf $(od -c /etc/resolv.conf)"
  else
    expect_eq "$status:$out" "1:KORVELIN: не удалось поднять ограничение RLIMIT_FSIZE: Operation not permitted" \
      "down run with ulimit -f 0 (hard) and no CAP_SYS_RESOURCE says why it cannot run"
    snapshot > "$WORK/after"
    if diff -u "$WORK/up" "$WORK/after"; then ok "and changes nothing"; else not_ok "down changed the host"; fi
  fi
  helper down
}

# Without CAP_SYS_RESOURCE root cannot raise a hard limit: the action says so
# in one line and touches nothing.
limit_that_cannot_be_raised() {
  up_fast
  snapshot > "$WORK/before"
  limited_helper "-n 64" setpriv --inh-caps=-sys_resource --bounding-set=-sys_resource
  local action
  for action in down up; do
    HELPER=$limited helper "$action" "$WORK/full.conf" "$FAKE_CORE"
    expect_eq "$status" 1 "$action under a descriptor limit it cannot raise fails"
    expect_eq "$out" "KORVELIN: не удалось поднять ограничение RLIMIT_NOFILE: Operation not permitted" \
      "$action: with one line"
    snapshot > "$WORK/after"
    if diff -u "$WORK/before" "$WORK/after"; then ok "$action: and changes nothing"; else not_ok "$action changed the host"; fi
  done
  helper down
}

# A caller's scheduling: no pending signals (soft; the hard limit as the
# caller's shell has it), nice 10, CPU 0 alone, OOM score 500. $caller runs
# a command so; $caller_helper is the helper run so.
caller_scheduling() {
  caller="$WORK/caller"
  cat > "$caller" <<SCRIPT
#!/bin/bash
echo 500 > /proc/self/oom_score_adj || exit 98
exec prlimit --sigpending=${1:-0:} nice -n 10 taskset -c 0 "\$@"
SCRIPT
  caller_helper="$WORK/caller-helper"
  printf '#!/bin/bash\nexec %s %s "$@"\n' "$caller" "$HELPER" > "$caller_helper"
  chmod 755 "$caller" "$caller_helper"
}

# scheduling_of PID: its pending-signal limit (enough: 1024 or more), nice
# value, CPUs and OOM score adjustment.
scheduling_of() {
  local pending
  pending=$(awk '/^Max pending signals/ { print $4 }' "/proc/$1/limits")
  [[ $pending == unlimited || $pending -ge 1024 ]] && pending=enough
  echo "sigpending $pending nice $(ps -o ni= -p "$1" | tr -d ' ')" \
    "cpus $(awk '/^Cpus_allowed_list/ { print $2 }' "/proc/$1/status") oom $(cat "/proc/$1/oom_score_adj")"
}

gate_pid() { sandbox_pgrep -f 'korvelin-helper split-gate' | head -n1 || true; }

scheduling_of_a_caller() {
  caller_scheduling
  local own_cpus
  own_cpus=$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status)
  # The same settings reach a program the caller starts: the test can see them.
  "$caller" sleep 10 &
  local control=$!
  eventually "[[ \$(cat /proc/$control/comm) == sleep ]]" || true
  expect_eq "$(scheduling_of $control)" "sigpending 0 nice 10 cpus 0 oom 500" \
    "a program run under the caller's settings shows them"
  kill "$control"
  wait "$control" 2>/dev/null || true
  make_list "$WORK/list.json" '{"apps":[{"name":"kvapp"}]}'
  HELPER=$caller_helper up_fast "$WORK/list.json"
  expect_eq "$status" 0 "up under the caller's scheduling succeeds"
  eventually "[[ -n \$(gate_pid) ]]" 10 && ok "the exec gate is up" || not_ok "no exec gate: $(all_output)"
  local core watcher gate want="sigpending enough nice 0 cpus $own_cpus oom 0"
  core=$(cat /run/korvelin-core.pid)
  watcher=$(cat /run/korvelin-split.pid)
  gate=$(gate_pid)
  expect_eq "$(ps -o ppid= -p "$gate" | tr -d ' ')" "$watcher" "the gate is the watcher's child"
  expect_eq "$(scheduling_of "$core")" "$want" "the core runs with the helper's scheduling"
  expect_eq "$(scheduling_of "$watcher")" "$want" "so does the watcher"
  expect_eq "$(scheduling_of "$gate")" "$want" "and the exec gate"
  helper down
}

# A hard limit of 0 pending signals: raised with CAP_SYS_RESOURCE; without
# it the action stops with one line and touches nothing.
no_pending_signals_at_all() {
  caller_scheduling 0
  up_fast
  snapshot > "$WORK/before"
  HELPER=$caller_helper helper down
  if can_raise_hard_limits; then
    expect_eq "$status" 0 "down under a hard limit of 0 pending signals ends normally"
  else
    expect_eq "$status:$out" "1:KORVELIN: не удалось поднять ограничение RLIMIT_SIGPENDING: Operation not permitted" \
      "down under a hard limit of 0 pending signals, without CAP_SYS_RESOURCE, says why it cannot run"
    snapshot > "$WORK/after"
    if diff -u "$WORK/before" "$WORK/after"; then ok "and changes nothing"; else not_ok "down changed the host"; fi
  fi
  helper down
}

sandbox_main down_under_limits up_under_limits down_under_a_hard_file_size_limit limit_that_cannot_be_raised \
  scheduling_of_a_caller no_pending_signals_at_all
