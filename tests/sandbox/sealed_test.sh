#!/usr/bin/env bash
# The sandbox is sealed from the host: a tunnel core and a split watcher of
# the host, stand-ins under exactly the command lines the helper recognises,
# outlive a whole up with an exclusion list, traffic and down in the sandbox.
source "$(dirname "$0")/lib.sh"

# A stand-in is cat reading a FIFO: it shows the command line "<dir>/PROGRAM
# ARGUMENT", keeps the default action of every signal (SIGTERM ends it,
# SIGSTOP stops it) and copies what is written into the FIFO, so that the
# sandbox, which cannot see it, can still tell that it runs.
sandbox_prepare() {
  stand_in core korvelin-core korvelin
  stand_in watcher korvelin-helper split-watch
  # With them, the host has a tunnel up for any other run: it would refuse.
  local code=0
  (refuse_beside_a_host_tunnel) 2> "$WORK/refusal" || code=$?
  echo "$code" >> "$WORK/refusal"
}

# stand_in NAME PROGRAM ARGUMENT: started on the host, outside every namespace
# of the sandbox.
stand_in() {
  local dir="$WORK/host-$1"
  mkdir "$dir"
  mkfifo "$dir/$3"
  echo "$dir/$2 $3 " > "$dir/cmdline"
  (cd "$dir" && exec -a "$dir/$2" cat "$3" > "$dir/copied") &
  disown
  echo $! > "$dir/pid"
  eventually "[[ \$(tr '\\0' ' ' < /proc/$!/cmdline) == '$dir/$2 $3 ' ]]" ||
    { echo "the stand-in $1 did not start" >&2; return 1; }
}

# Whatever the scenario's end, no stand-in stays on the host.
sandbox_release() {
  local dir pid
  for dir in "$WORK"/host-*; do
    pid=$(cat "$dir/pid" 2> /dev/null) || continue
    if [[ $(tr '\0' ' ' 2> /dev/null < "/proc/$pid/cmdline") == "$(cat "$dir/cmdline")" ]]; then
      kill -KILL "$pid"
    fi
  done
  return 0
}

# still_runs NAME ARGUMENT: the stand-in copies a line written into its FIFO.
# A stand-in that is gone has no reader on the FIFO (the write waits until the
# time limit); one that is stopped copies nothing.
still_runs() {
  local dir="$WORK/host-$1"
  timeout 2 bash -c "echo alive > '$dir/$2'" && eventually "grep -qx alive '$dir/copied'" 2
}

refusal() {
  local want
  want="refused: the host has a tunnel up (tunnel core (PID $(cat "$WORK/host-core/pid")), split watcher (PID"
  want+=" $(cat "$WORK/host-watcher/pid"))); a sandbox could stop it or take its exclusion group"
  expect_eq "$(cat "$WORK/refusal")" "$want"$'\n'1 "beside them a run refuses, with one line and status 1"
}

up_traffic_down() {
  expect_eq "$(pgrep -fc "$CORE_CMDLINE|$WATCHER_CMDLINE" || true)" 0 "the host's core and watcher are out of the sandbox's sight"
  helper down
  snapshot > "$WORK/clean"
  make_list "$WORK/list.json" '{"apps":[{"name":"kvapp"}],"domains":["203.0.113.20"]}'
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up with a list"
  eventually "[[ -n \$(watcher_pid) ]]" && ok "the sandbox's watcher runs" || not_ok "no watcher"
  expect_eq "$(source_seen 203.0.113.10)" "$TUNNEL_IP" "traffic goes through the tunnel"
  expect_eq "$(source_seen 203.0.113.20)" "$HOST_IP" "a listed address bypasses it"
  helper down
  expect_eq "$status" 0 "down"
  expect_clean "down"
  echo "# the sandbox's watcher said: $(all_output | grep -a 'KORVELIN split' || echo nothing)"
  still_runs core korvelin && ok "the host's tunnel core was not signalled" || not_ok "the host's core is gone or stopped"
  still_runs watcher split-watch && ok "the host's watcher was not signalled" || not_ok "the host's watcher is gone or stopped"
}

sandbox_main refusal up_traffic_down
