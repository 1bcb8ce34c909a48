#!/usr/bin/env bash
# A full dual-stack tunnel with a split whose core is killed: the link and its
# routes go, the rules, DNS takeover, guard and split stay. Until down or a
# new up, connections of both families must fail at once and never leave in
# clear, while listed destinations and excluded applications keep their way:
# their lookups fall through to the main table, the split marks them and the
# guard lets marked packets out. Down gives the host back, and a new up
# brings tunnel and bypass back.
source "$(dirname "$0")/lib.sh"

# Capture on exec: the process connector reports the PIDs of the initial PID
# namespace, so the watcher needs the host's.
SANDBOX_PIDS=host

USER_ID=1000
V4=${INTERNET[0]}
V6=${INTERNET6[0]}

sandbox_prepare() {
  make_profile dual > "$WORK/dual.conf"
  mkdir -p "$WORK/apps"
  local name
  for name in kvapp other; do cp "$TOOLS/korvelin-test-app" "$WORK/apps/$name"; done
  chmod -R 755 "$WORK/apps"
}

# connect_error ADDRESS: why a connection to the echo service fails, as the
# kernel says it at the connect, or "connected".
connect_error() {
  local said
  said=$(timeout 5 bash -c "exec 3<>/dev/tcp/$1/$ECHO_PORT" 2>&1) && { echo connected; return; }
  echo "${said##*: }"
}

up_with_split() {
  snapshot > "$WORK/before"
  make_list "$WORK/list.json" "{\"apps\":[{\"name\":\"kvapp\"}],\"domains\":[\"${INTERNET[1]}\",\"${INTERNET6[1]}\"]}"
  helper up "$WORK/dual.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up with a split: $out"
  expect_eq "$(source_seen "$V4")/$(source_seen "$V6")" "$TUNNEL_IP/$TUNNEL_IP6" "both families through the tunnel"
  expect_contains "$(nft list tables)" "korvelin_guard" "the guard stands"
  expect_eq "$(ip route show table 51820 | grep -c unreachable)/$(ip -6 route show table 51820 | grep -c unreachable)" \
    0/0 "table 51820 has no refusing route that would hold excluded traffic back"
  expect_eq "$(source_seen "${INTERNET[1]}")/$(source_seen "${INTERNET6[1]}")" "$HOST_IP/$HOST_IP6" \
    "listed destinations bypass"
  eventually "[[ -n \$(watcher_pid) ]]" || not_ok "no watcher"
}

kill_core() {
  leak_counters_start "$V4" "$V6"
  kill -9 "$(cat /run/korvelin-core.pid)"
  eventually "! ip link show dev korvelin > /dev/null 2>&1" && ok "the link goes with the core" ||
    not_ok "the link stays after the core's death"
  expect_eq "$(ip rule show | grep -c 'lookup 51820')/$(ip -6 rule show | grep -c 'lookup 51820')" 1/1 \
    "the policy rules stay"
}

# connect_refused ADDRESS WHAT: a connection fails at its connect, with the
# guard's answer rather than a timeout.
connect_refused() {
  expect_eq "$(connect_error "$1")" "Connection refused" "$2 is refused at the connect"
}

tunnelled_flows_refused() {
  connect_refused "$V4" "IPv4"
  connect_refused "$V6" "IPv6"
  expect_eq "$(source_seen "$V4")/$(source_seen "$V6")" "unreachable/unreachable" \
    "the peer sees nothing from the host's addresses"
  expect_eq "$(as_user $USER_ID "$WORK/apps/other" --after 200 "$V4:$ECHO_PORT")" "unreachable" \
    "another application's IPv4 is refused"
  expect_eq "$(as_user $USER_ID "$WORK/apps/other" --after 200 "[$V6]:$ECHO_PORT")" "unreachable" \
    "another application's IPv6 is refused"
}

excluded_keep_their_way() {
  expect_eq "$(source_seen "${INTERNET[1]}")/$(source_seen "${INTERNET6[1]}")" "$HOST_IP/$HOST_IP6" \
    "listed destinations still bypass"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvapp" --after 200 "${INTERNET[2]}:$ECHO_PORT")" "$HOST_IP" \
    "an excluded application's IPv4 still bypasses"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvapp" --after 200 "[${INTERNET6[2]}]:$ECHO_PORT")" "$HOST_IP6" \
    "an excluded application's IPv6 still bypasses"
  expect_eq "$(clear_packets ip)/$(clear_packets ip6)" "0/0" \
    "no clear-text packet of a tunnelled flow of either family on the underlay"
}

down_restores() {
  helper down
  expect_eq "$status" 0 "down"
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "down leaves the host as it was"; else not_ok "host differs after down"; fi
  expect_eq "$(source_seen "$V4")/$(source_seen "$V6")" "$HOST_IP/$HOST_IP6" "both families go direct again"
}

# The counters' own check: the direct flows after down were counted.
counters_see_clear_text() {
  expect_eq "$(($(clear_packets ip) > 0))/$(($(clear_packets ip6) > 0))" "1/1" \
    "the underlay counters see the direct flows"
  leak_counters_stop
}

# A new up after the core's death takes over as from any earlier run, with
# its split.
new_up_after_death() {
  helper up "$WORK/dual.conf" "$CORE" "$WORK/list.json"
  kill -9 "$(cat /run/korvelin-core.pid)"
  eventually "! ip link show dev korvelin > /dev/null 2>&1" || not_ok "the link stays"
  helper up "$WORK/dual.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up after the core's death: $out"
  eventually "[[ -n \$(watcher_pid) ]]" || not_ok "no watcher"
  expect_eq "$(source_seen "$V4")/$(source_seen "$V6")" "$TUNNEL_IP/$TUNNEL_IP6" "both families through the new tunnel"
  expect_eq "$(source_seen "${INTERNET[1]}")/$(source_seen "${INTERNET6[1]}")" "$HOST_IP/$HOST_IP6" \
    "listed destinations bypass again"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvapp" --after 200 "[$V6]:$ECHO_PORT")" "$HOST_IP6" \
    "an excluded application bypasses again"
  down_restores
}

sandbox_main up_with_split kill_core tunnelled_flows_refused excluded_keep_their_way down_restores \
  counters_see_clear_text new_up_after_death
