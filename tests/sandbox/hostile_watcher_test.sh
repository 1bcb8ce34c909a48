#!/usr/bin/env bash
# The running watcher under attack: DNS answers malformed on every layer it
# reads, answers forged to look like those of the host's queries, a flood of
# answers from port 53, and forged exec events sent to its process-connector
# socket. It lives on, learns nothing from what is malformed or forged, keeps
# serving (answers, reloads, the status file, captures on exec) and down
# leaves the host as before.
source "$(dirname "$0")/lib.sh"

# Exec events, forged and real: the watcher needs the host's PID namespace.
SANDBOX_PIDS=host

USER_ID=1000
HELPER_LIMIT=60
EXCLUDED=hostile.example
MALFORMED_FIRST=203.0.113.101  # one address per malformed case, counting up
FLOOD_OTHERS=203.0.113.0       # the flood's answers for other names: .0 to .27
SILENT=198.51.100.77           # a DNS server of the profile on the link that never answers: only forgers do
REAL=203.0.113.20              # the echo service's address that a real answer teaches

sandbox_prepare() {
  printf 'nameserver %s\n' "$PEER_IP" > "$WORK/resolv.conf.host"
  # The tunnel's DNS servers are on the local network: the full tunnel's
  # guard refuses queries to any other beside the tunnel, and the watcher
  # believes only answers of the servers that the host asks, on the
  # interface the query left on: the forgers' answers arrive there.
  sed -i "s/^DNS = .*/DNS = $PEER_IP, $SILENT/" "$WORK/full.conf"
  ip -n "$PEERNS" address add "$SILENT/24" dev "$SANDBOX_ID-p"
  # The watcher resolves the listed name itself; a name below it has an
  # address of its own, which only an overheard answer can teach.
  printf 'no-resolv\nno-hosts\nbind-interfaces\nlisten-address=%s\naddress=/%s/203.0.113.30\naddress=/late.%s/203.0.113.197\naddress=/real.%s/%s\n' \
    "$PEER_IP" "$EXCLUDED" "$EXCLUDED" "$EXCLUDED" "$REAL" > "$WORK/dnsmasq.conf"
  mkdir -p "$WORK/apps"
  cp "$TOOLS/korvelin-test-app" "$WORK/apps/kvapp"
  cp "$TOOLS/korvelin-hostile" "$WORK/apps/impostor"
  chmod -R 755 "$WORK/apps"
}

learned() { set_holds addrs "$1"; }

# hostile_dns COMMAND ARGS...: frames from the peer's side of the veth to the
# host, from the address FROM (default the peer's).
hostile_dns() {
  in_peer "$TOOLS/korvelin-hostile" "$1" "$SANDBOX_ID-p" "$HOST_MAC" "${FROM:-$PEER_IP}" "$HOST_IP" "${@:2}"
}

# ask NAME [PORT ID [SERVER]]: the host sends a query and waits for nothing;
# by default from the port and with the ID that the tool's answers carry, to
# the server that never answers.
ask() { "$TOOLS/korvelin-hostile" dns-ask "${4:-$SILENT}" "${2:-33333}" "${3:-0x4b56}" "$1"; }

# expires ADDRESS: the whole seconds the element of addrs has left.
expires() {
  nft list set inet korvelin_split addrs | tr ',' '\n' | grep -F "$1 " | grep -o 'expires [0-9hms]*' |
    awk '{
      t = $2; s = 0
      while (match(t, /^[0-9]+(h|ms|m|s)/)) {
        part = substr(t, 1, RLENGTH); t = substr(t, RLENGTH + 1); unit = part; sub(/^[0-9]+/, "", unit)
        if (unit == "h") s += part * 3600; else if (unit == "m") s += part * 60; else if (unit == "s") s += part
      }
      print s
    }'
}

watcher_alive() {
  expect_eq "$(watcher_pid)" "$WATCHER" "$1: the same watcher runs"
  kill -0 "$WATCHER" 2>/dev/null && ok "$1: and lives" || not_ok "$1: the watcher is gone"
}

start_watcher() {
  HOST_MAC=$(ip -o link show "$SANDBOX_ID-h" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  helper down
  snapshot > "$WORK/clean"
  make_list "$WORK/list.json" "{\"apps\":[{\"name\":\"kvapp\"}],\"domains\":[\"$EXCLUDED\"]}"
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  WATCHER_OUT=$helper_out
  expect_eq "$status" 0 "up with the list"
  eventually "[[ -n \$(watcher_pid) && \$(status_field pid) == \$(watcher_pid) ]]" 5 &&
    ok "the watcher has started" || not_ok "no watcher"
  WATCHER=$(watcher_pid)
}

# Each case answers a query the host has just sent and, had it been taken,
# would teach its own address for the excluded name; a well-formed answer
# sent after them all is learned, so they were all read by then.
malformed_answers() {
  local case=0 line
  : > "$WORK/cases"
  while ask "$EXCLUDED" && line=$(FROM=$SILENT hostile_dns dns-malformed-one "$EXCLUDED" "$MALFORMED_FIRST" $case); do
    echo "$line" >> "$WORK/cases"
    case=$((case + 1))
  done
  ((case > 20)) && ok "$case malformed answers sent" || not_ok "only $case malformed answers sent"
  ask "$EXCLUDED"
  FROM=$SILENT hostile_dns dns-answer "$EXCLUDED" 203.0.113.199
  eventually "learned 203.0.113.199" 10 && ok "a good answer after the malformed ones is learned" ||
    not_ok "the good answer was not learned"
  local address name
  while read -r address name; do
    ! learned "$address" && ok "$name: nothing learned" || not_ok "$name: $address learned"
  done < "$WORK/cases"
  watcher_alive "after the malformed answers"
}

# Answers from the peer's side for names below the excluded one, each with an
# address of its own, none of them an answer to a query the host sent; then
# a real query and its answer. That one is learned, and once it is, the
# forged ones before it have been read.
forged_answers() {
  FROM=$SILENT hostile_dns dns-reply 40001 0x0101 "unasked.$EXCLUDED" 203.0.113.151
  ask "id.$EXCLUDED" 40002 0x0102
  FROM=$SILENT hostile_dns dns-reply 40002 0x0103 "id.$EXCLUDED" 203.0.113.152
  ask "port.$EXCLUDED" 40003 0x0104
  FROM=$SILENT hostile_dns dns-reply 40004 0x0104 "port.$EXCLUDED" 203.0.113.153
  ask "server.$EXCLUDED" 40005 0x0105
  FROM=$PEER_IP hostile_dns dns-reply 40005 0x0105 "server.$EXCLUDED" 203.0.113.154
  expect_eq "$(source_seen $REAL)" "$TUNNEL_IP" "before its answer, $REAL is reached through the tunnel"
  expect_eq "$("$TOOLS/korvelin-dns-query" "$PEER_IP" "real.$EXCLUDED")" "$REAL" \
    "a real query to the profile's server is answered"
  eventually "learned $REAL" 10 && ok "the real answer is learned" || not_ok "the real answer was not learned"
  expect_eq "$(source_seen $REAL)" "$HOST_IP" "traffic to the learned address bypasses the tunnel"
  local address what
  while read -r address what; do
    ! learned "$address" && ok "$what: nothing learned" || not_ok "$what: $address learned"
  done <<CASES
203.0.113.151 an answer nobody asked for
203.0.113.152 an answer with the wrong ID
203.0.113.153 an answer to the wrong port
203.0.113.154 the right ID from another server
CASES
  watcher_alive "after the forged answers"
}

# An address that the set holds with ten minutes left, as after 50 minutes,
# is learned again from an answer: the element gets a whole hour afresh.
refreshed_timeout() {
  nft add element inet korvelin_split addrs "{ 203.0.113.160 timeout 1h expires 10m }"
  local before
  before=$(expires 203.0.113.160)
  ((before <= 600)) && ok "the element has $before s left" || not_ok "the element has $before s left"
  ask "again.$EXCLUDED" 40007 0x0107
  FROM=$SILENT hostile_dns dns-reply 40007 0x0107 "again.$EXCLUDED" 203.0.113.160
  eventually "(( \$(expires 203.0.113.160) > 3500 ))" 10 &&
    ok "learning it again gives it an hour: $(expires 203.0.113.160) s left" ||
    not_ok "the timeout was not refreshed: $(expires 203.0.113.160) s left"
}

# Answers for other names and the malformed cases, from port 53 as fast as
# the peer sends them, while the watcher must go on: its status file, a
# reload, and afterwards a real answer for a name below the excluded one.
answer_flood() {
  local at
  at=$(status_field at)
  in_peer nice -n 19 "$TOOLS/korvelin-hostile" dns-flood "$SANDBOX_ID-p" "$HOST_MAC" "$PEER_IP" "$HOST_IP" \
    "$EXCLUDED" "$MALFORMED_FIRST" 10 > "$WORK/flood.out" &
  local flood=$!
  sleep 1
  eventually "[[ \$(status_field at) != $at ]]" 6 && ok "during the flood the status file is written" ||
    not_ok "no status written during the flood"
  make_list "$WORK/list.json" "{\"apps\":[{\"name\":\"kvapp\"}],\"domains\":[\"$EXCLUDED\",\"203.0.113.21\"]}"
  helper split-reload
  eventually "in_nets 203.0.113.21" 6 && ok "during the flood a reload takes effect" || not_ok "the reload had no effect"
  kill -0 "$flood" 2>/dev/null && ok "the flood still ran meanwhile" || not_ok "the flood ended too soon"
  wait "$flood"
  echo "# flood: $(cat "$WORK/flood.out") datagrams"
  expect_eq "$("$TOOLS/korvelin-dns-query" "$PEER_IP" "late.$EXCLUDED")" 203.0.113.197 \
    "after the flood the DNS server answers"
  eventually "learned 203.0.113.197" 20 && ok "and the watcher learns the address from its answer" ||
    not_ok "the real answer after the flood was not learned"
  local i missed=0
  for i in $(seq 0 27); do learned "203.0.113.$i" && missed=$((missed + 1)); done
  for i in $(seq 101 128); do learned "203.0.113.$i" && missed=$((missed + 1)); done
  expect_eq "$missed" 0 "nothing learned from the flood"
  watcher_alive "after the flood"
}

# The watcher's connector socket, as the kernel lists it: port ID and a
# process of the network namespace it lives in (the initial one, where the
# kernel sends process events; kthreadd lives there and lets root in).
connector_port() {
  local inode ns
  for inode in $(find "/proc/$WATCHER/fd" -lname 'socket:*' -printf '%l\n' | tr -dc '0-9\n'); do
    for ns in 2 1; do
      awk -v inode="$inode" -v ns="$ns" '$2 == 11 && $NF == inode { print $3, ns }' "/proc/$ns/net/netlink"
    done
  done | head -n1
}

# forge USER_ID: exec events sent to the watcher's port for 3 seconds.
forge() {
  nsenter --net="/proc/$FORGE_NS/ns/net" setpriv --reuid="$1" --regid="$1" --clear-groups \
    nice -n 19 "$TOOLS/korvelin-hostile" forge-exec "$FORGE_PORT" 3
}

forged_exec_events() {
  read -r FORGE_PORT FORGE_NS <<< "$(connector_port)"
  [[ -n $FORGE_PORT ]] && ok "the watcher's connector socket has port $FORGE_PORT" || {
    not_ok "no connector socket of the watcher found"
    return
  }
  local sent
  # The kernel lets no unprivileged process send to another socket's port.
  echo "# unprivileged sender: $(forge $USER_ID)"
  watcher_alive "after an unprivileged sender"
  # Root may send; the watcher takes exec events from the kernel only.
  forge 0 > "$WORK/forged" &
  local forger=$!
  sleep 1
  start_as $USER_ID "$WORK/apps/kvapp" - 60
  local during=$started
  wait "$forger" || true
  sent=$(awk '{ print $2 }' "$WORK/forged")
  echo "# root sender: $(cat "$WORK/forged")"
  ((sent > 0)) && ok "forged events reached the watcher's socket" || not_ok "nothing reached the socket"
  watcher_alive "after the forged events"
  eventually "captured $during" 5 && ok "a program started during the forgery is captured" ||
    not_ok "the program started during the forgery is not captured"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvapp" --after 200 203.0.113.10:$ECHO_PORT)" "$HOST_IP" \
    "a program started afterwards is captured on its exec"
  kill "$during"
}

# ms_since START_NS: milliseconds from a `date +%s%N` reading until now.
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# A stream of reloads, one every 10 ms for 10 seconds, and a stop 1 second
# into it: the watcher ends after at most the reload step it is serving, not
# when the stream ends (as it did when pending reloads went first). One
# reload on its own, timed until its status write, shows what a step costs.
reload_stream_then_stop() {
  local at begin step elapsed stream
  at=$(status_field at)
  begin=$(date +%s%N)
  kill -HUP "$WATCHER"
  eventually "[[ \$(status_field at) != $at ]]" 10 || true
  step=$(ms_since "$begin")
  (
    end=$((SECONDS + 10))
    while ((SECONDS < end)) && kill -HUP "$WATCHER" 2>/dev/null; do sleep 0.01; done
  ) &
  stream=$!
  sleep 1
  begin=$(date +%s%N)
  kill -TERM "$WATCHER"
  eventually "! kill -0 $WATCHER 2>/dev/null" 15 || true
  elapsed=$(ms_since "$begin")
  wait "$stream" 2>/dev/null || true
  echo "# one reload step: $step ms; stop under a stream of reloads: $elapsed ms"
  ! kill -0 "$WATCHER" 2>/dev/null && ok "SIGTERM under a stream of reloads ends the watcher" ||
    not_ok "the watcher still runs"
  ((elapsed < 3000)) && ok "long before the stream ends ($elapsed ms of its 9 s left)" ||
    not_ok "the stop took $elapsed ms"
}

# Three processes of a user, each with the command line "korvelin-helper
# split-watch x" and deaf to SIGTERM, while up starts a real watcher and
# down stops it: neither signals nor waits for them.
impostors_and_down() {
  local i impostors=() begin up_ms down_ms real
  for i in 1 2 3; do
    start_as $USER_ID bash -c 'exec -a korvelin-helper "$0" split-watch x' "$WORK/apps/impostor" \
      > "$WORK/impostor.$i"
    impostors+=("$started")
  done
  eventually "[[ \$(pgrep -fc '^korvelin-helper split-watch x') == 3 ]]" &&
    ok "three impostors run" || not_ok "the impostors did not start"
  begin=$(date +%s%N)
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  up_ms=$(ms_since "$begin")
  expect_eq "$status" 0 "up beside the impostors"
  eventually "[[ -s /run/korvelin-split.pid ]]" || true
  real=$(cat /run/korvelin-split.pid 2>/dev/null || true)
  begin=$(date +%s%N)
  helper down
  down_ms=$(ms_since "$begin")
  echo "# with three impostors: up $up_ms ms, down $down_ms ms"
  ((down_ms < 2000)) && ok "down did not wait for the impostors ($down_ms ms)" ||
    not_ok "down took $down_ms ms"
  # Its parent, whoever adopted it, reaps it a moment after down has seen it end.
  [[ -n $real ]] && eventually "! kill -0 $real 2>/dev/null" && ok "the real watcher is stopped" ||
    not_ok "the real watcher [$real] was not stopped"
  for i in 1 2 3; do
    kill -0 "${impostors[i - 1]}" 2>/dev/null && ok "impostor $i survives" || not_ok "impostor $i is gone"
    expect_eq "$(cat "$WORK/impostor.$i")" "" "impostor $i got no SIGTERM"
  done
  kill -KILL "${impostors[@]}"
  wait "${impostors[@]}" 2>/dev/null || true
}

finish() {
  impostors_and_down
  snapshot > "$WORK/now"
  if diff -u "$WORK/clean" "$WORK/now"; then ok "down leaves the host as before up"; else not_ok "host differs"; fi
  expect_eq "$(all_output | grep -a KORVELIN || true)" "" "the watcher said nothing all along"
}

sandbox_main start_watcher malformed_answers forged_answers refreshed_timeout answer_flood forged_exec_events \
  reload_stream_then_stop finish
