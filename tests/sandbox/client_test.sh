#!/usr/bin/env bash
# The calling contract for client authors: `up` called as README shows, from
# a shell and from a small Python program, returns its exit status and its
# messages while the tunnel stays up; a caller that reads up's output through
# a pipe until end of file waits for as long as the core runs. A client's
# session (up, state, a reload, down) and the usual mistakes of users, each
# with the exact lines the client reads, its exit status and the host after
# it: as before, or a working tunnel; where an action succeeds, the helper's
# own lines are all there is.
source "$(dirname "$0")/lib.sh"

CLIENT=$SANDBOX_LIB/../tools/client_up.py
# The host's PIDs: in a PID namespace of its own the kernel refuses the
# watcher's exec events, and the watcher says so on a line of its own.
SANDBOX_PIDS=host

# A resolver that refuses at once: an endpoint's name then fails without
# waiting out the resolver's timeouts.
sandbox_prepare() { printf 'nameserver 127.0.0.1\n' > "$WORK/resolv.conf.host"; }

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
  client up "$WORK/full.conf" "$CORE" "$WORK/open-list.json"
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
  client up "$WORK/incomplete.conf" "$CORE"
  expect_eq "$client_status" 1 "the Python client gets exit status 1 for an incomplete profile"
  expect_eq "$client_out" $'helper: KORVELIN: профиль неполный\nexit status 1' "and the one line of the helper"
}

# The Python of README, as it is printed there: it runs, and it reads up's
# status and lines (a rewrap of the document once broke its indentation).
readme_python_runs() {
  sed -n '/^```python$/,/^```$/{/^```/d;p}' "$SANDBOX_LIB/../../README.md" > "$WORK/readme_client.py"
  cat >> "$WORK/readme_client.py" << 'EOF'
import sys
print(helper_run(sys.argv[1], "up", sys.argv[2], sys.argv[3]))
EOF
  grep -v '^PrivateKey' "$WORK/full.conf" > "$WORK/incomplete.conf"
  local got
  got=$(timeout 30 python3 "$WORK/readme_client.py" "$HELPER" "$WORK/incomplete.conf" "$CORE" 2>&1) || true
  expect_eq "$got" "(1, [], ['KORVELIN: профиль неполный'])" "README's Python gives up's status and its lines"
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

# calls WHAT STATUS LINES HOST ACTION OPERAND...: the client runs the action
# and reads exactly LINES (the helper's own lines on standard error, one a
# line; nothing on standard output, no tool's line) and STATUS. HOST is
# "clean" (as after down), "tunnel" (traffic goes through it; down then
# leaves the host clean) or "left" (not looked at).
calls() {
  local what=$1 want_status=$2 lines=$3 host=$4 want="" line
  shift 4
  while IFS= read -r line; do [[ -n $line ]] && want+="helper: $line"$'\n'; done <<< "$lines"
  client "$@"
  expect_eq "$client_out" "${want}exit status $want_status" "$what: exit status $want_status and exactly the helper's lines"
  case $host in
    clean) expect_clean "$what" ;;
    tunnel)
      expect_eq "$(source_seen 203.0.113.10)" "$TUNNEL_IP" "$what: traffic goes through the tunnel"
      helper down
      expect_clean "$what, then down"
      ;;
  esac
}

# with_profile NAME SED: a copy of the full profile edited by SED.
with_profile() { sed "$2" "$WORK/full.conf" > "$WORK/$1.conf"; }

client_session() {
  helper down
  # Root's file where a core may be, without the right to run it: made
  # before the host is recorded, as the trusted cores are.
  install -d -m 0755 "$CORE_DIR/stopped"
  install -m 0644 /usr/bin/wireguard-go "$CORE_DIR/stopped/korvelin-core"
  snapshot > "$WORK/clean"
  make_list "$WORK/list.json" '{"apps":[{"name":"game"}],"domains":["203.0.113.20"]}'
  client up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$client_out" "exit status 0" "up with a list prints nothing but its status"
  expect_eq "$(source_seen 203.0.113.10)/$(source_seen 203.0.113.20)" "$TUNNEL_IP/$HOST_IP" \
    "traffic goes through the tunnel, the listed destination beside it"
  client state
  expect_eq "$client_out" "exit status 0" "state: 0 and silent while the tunnel is up"
  local watcher_log
  watcher_log=/proc/$(watcher_pid)/fd/2  # up's file, which the client has unlinked
  make_list "$WORK/list.json" '{"apps":[{"path":"bin/game"}],"domains":["203.0.113.30"]}'
  client split-reload
  expect_eq "$client_out" "exit status 0" "split-reload: 0 and silent"
  if eventually "in_nets 203.0.113.30"; then ok "the reload's list is in force"; else not_ok "the reload's list is not in force"; fi
  expect_eq "$(grep -c '' "$watcher_log")" 1 "the watcher wrote one line for the reload"
  expect_eq "$(cat "$watcher_log")" 'KORVELIN split: запись не совпадёт ни с одной программой: {"path":"bin/game"}' \
    "the reload names the entry that can never match, on the file that up's caller reads"
  client down
  expect_eq "$client_out" "exit status 0" "down after a session prints nothing but its status"
  expect_clean "down after the session"
  client state
  expect_eq "$client_out" "exit status 1" "state: 1 and silent once the tunnel is down"
}

# The mistakes users make, each one call of the client.
user_mistakes() {
  local incomplete="KORVELIN: профиль неполный"
  with_profile allowedip 's/^AllowedIPs =/AllowedIP =/'
  with_profile privatekey 's/^PrivateKey =/Private Key =/'
  with_profile address 's/^Address =/Adress =/'
  with_profile publickey 's/^PublicKey =/PubKey =/'
  with_profile nopeer '/^\[Peer\]$/d'
  with_profile badkey 's/^PublicKey = .*/PublicKey = not-a-key/'
  with_profile noport "s/^Endpoint = .*/Endpoint = $PEER_IP/"
  with_profile unknown 's/^Endpoint = .*/Endpoint = vpn.invalid:51820/'
  make_list "$WORK/broken.json" '{"domains":["203.0.113.20"'
  make_list "$WORK/open.json" '{"domains":["203.0.113.20"]}' 0666
  make_list "$WORK/never.json" '{"apps":[{"path":"bin/game"},{"name":"/usr/bin/curl"}],"domains":["203.0.113.20"]}'

  calls "AllowedIPs misspelt as AllowedIP" 1 "$incomplete" clean up "$WORK/allowedip.conf" "$CORE"
  calls "PrivateKey misspelt" 1 "$incomplete" clean up "$WORK/privatekey.conf" "$CORE"
  calls "Address misspelt" 1 "$incomplete" clean up "$WORK/address.conf" "$CORE"
  calls "PublicKey misspelt" 1 "$incomplete" clean up "$WORK/publickey.conf" "$CORE"
  calls "no [Peer] header" 1 "$incomplete" clean up "$WORK/nopeer.conf" "$CORE"
  calls "a public key that is not one" 1 "KORVELIN: неверный ключ" clean up "$WORK/badkey.conf" "$CORE"
  calls "an endpoint without port" 1 "KORVELIN: address $PEER_IP: missing port in address" clean \
    up "$WORK/noport.conf" "$CORE"
  calls "an endpoint that does not resolve" 1 "KORVELIN: узел vpn.invalid не найден" clean \
    up "$WORK/unknown.conf" "$CORE"
  calls "a core that is not executable" 1 "KORVELIN: exec $CORE_DIR/stopped/korvelin-core: Permission denied" clean \
    up "$WORK/full.conf" "$CORE_DIR/stopped/korvelin-core"
  calls "a list that is not JSON" 0 "KORVELIN split: список исключений не читается: parse error at line 1, column 27: syntax error while parsing array - unexpected end of input; expected ']'" tunnel \
    up "$WORK/full.conf" "$CORE" "$WORK/broken.json"
  calls "a list that others may write" 0 "KORVELIN split: список исключений доступен на запись чужим" tunnel \
    up "$WORK/full.conf" "$CORE" "$WORK/open.json"
  helper up "$WORK/full.conf" "$CORE" "$WORK/never.json"
  expect_eq "$(source_seen 203.0.113.20)" "$HOST_IP" "the rest of a list with entries that can never match is in force"
  helper down
  calls "entries that can never match" 0 'KORVELIN split: запись не совпадёт ни с одной программой: {"path":"bin/game"}
KORVELIN split: запись не совпадёт ни с одной программой: {"name":"/usr/bin/curl"}' tunnel \
    up "$WORK/full.conf" "$CORE" "$WORK/never.json"
  helper up "$WORK/full.conf" "$CORE"
  calls "up over a running tunnel" 0 "" tunnel up "$WORK/full.conf" "$CORE"
  calls "down with nothing up" 0 "" clean down
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  kill -9 "$(sandbox_pgrep -f 'korvelin-core korvelin')" "$(watcher_pid)"
  eventually "! ip link show dev korvelin > /dev/null 2>&1" || not_ok "the link outlived its core"
  calls "state once the core has died" 1 "" left state
  calls "down after the core and the watcher were killed" 0 "" clean down
  calls "state with nothing up" 1 "" clean state
}

# version and --version, without root: the project's version on standard output.
version_without_root() {
  local want line action
  want=$(sed -n 's/^project(korvelin-helper VERSION \([^ ]*\) .*/\1/p' "$SANDBOX_LIB/../../CMakeLists.txt")
  for action in version --version; do
    line=$(as_user 1000 "$HELPER" "$action" 2> "$WORK/version.err") && ok "$action ends with 0 without root" ||
      not_ok "$action without root failed"
    expect_eq "${line%% (git *}" "korvelin-helper $want" "$action prints the project's version"
    expect_eq "$(cat "$WORK/version.err")" "" "$action writes nothing on standard error"
  done
}

sandbox_main client_session user_mistakes version_without_root python_up_reads_messages python_up_reads_failure readme_python_runs shell_up_reads_messages pipe_waits_for_the_core
