#!/usr/bin/env bash
# The calling contract for client authors: `up` called as README shows, from
# a shell and from a small Python program, returns its exit status and its
# messages while the tunnel stays up; a caller that reads up's output through
# a pipe until end of file waits for as long as the core runs.
source "$(dirname "$0")/lib.sh"

CLIENT=$SANDBOX_LIB/../tools/client_up.py

# client ARGS...: the Python client, bounded in time; its output to $client_out
# and its exit status to $client_status.
client() {
  set +e
  client_out=$(timeout 30 python3 "$CLIENT" "$HELPER" "$@")
  client_status=$?
  set -e
  sed 's/^/  client: /' <<< "$client_out"
}

python_up_reads_messages() {
  make_list "$WORK/open-list.json" '{"domains":["203.0.113.20"]}' 0666
  client "$WORK/full.conf" "$CORE" "$WORK/open-list.json"
  expect_eq "$client_status" 0 "the Python client gets up's exit status 0 while the tunnel is up"
  expect_contains "$client_out" "helper: KORVELIN split: список исключений доступен на запись чужим" \
    "it read the helper's message"
  expect_contains "$client_out" "exit status 0" "it printed the status after the messages"
  helper state
  expect_eq "$status" 0 "the tunnel is still up"
  expect_eq "$(source_seen 203.0.113.10)" "$TUNNEL_IP" "traffic goes through the tunnel"
  helper down
}

python_up_reads_failure() {
  grep -v '^PrivateKey' "$WORK/full.conf" > "$WORK/incomplete.conf"
  client "$WORK/incomplete.conf" "$CORE"
  expect_eq "$client_status" 1 "the Python client gets exit status 1 for an incomplete profile"
  expect_eq "$client_out" $'helper: KORVELIN: профиль неполный\nexit status 1' "and the one line of the helper"
}

# As README shows it: the messages go to a file, the status is up's own.
shell_up_reads_messages() {
  local log up_status
  log=$(mktemp)
  "$HELPER" up "$WORK/full.conf" "$CORE" "$WORK/open-list.json" > "$log" 2>&1 && up_status=0 || up_status=$?
  expect_eq "$up_status" 0 "the shell gets up's exit status"
  expect_contains "$(cat "$log")" "KORVELIN split: список исключений доступен на запись чужим" "and reads its messages from the file"
  rm -f "$log"
  helper down
}

# The reason for the file: up ends, the core it started keeps the pipe's
# writing end, and the reader sees end of file only when the core is gone.
pipe_waits_for_the_core() {
  mkfifo "$WORK/pipe"
  (cat "$WORK/pipe" > "$WORK/piped.out" && touch "$WORK/piped.done") &
  local up_status=0
  "$HELPER" up "$WORK/full.conf" "$CORE" > "$WORK/pipe" 2>&1 || up_status=$?
  expect_eq "$up_status" 0 "up through a pipe ends with status 0"
  sleep 1
  if [[ ! -e $WORK/piped.done ]]; then ok "the pipe's reader still waits after up has ended"; else
    not_ok "the pipe reached its end while the core runs"
  fi
  helper down
  if eventually "[[ -e $WORK/piped.done ]]"; then ok "the reader sees end of file once down has stopped the core"; else
    not_ok "the pipe's reader still waits after down"
  fi
}

sandbox_main python_up_reads_messages python_up_reads_failure shell_up_reads_messages pipe_waits_for_the_core
