#!/usr/bin/env bash
# A full dual-stack tunnel with a split whose core is killed: the link and its
# routes go, the rules, DNS takeover and split stay. Until down or a new up,
# connections of both families must fail at once and never leave in clear.
# That holds for listed destinations and excluded applications too: the split
# marks a connection only once its first lookup has routed it into the
# tunnel, and with the link gone that lookup finds the refusal. Down gives
# the host back, and a new up brings tunnel and bypass back.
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

# Counters in the peer's namespace for packets of the tunnelled flows that
# arrive on the veth in clear (a tunnelled flow arrives on wg0), and for every
# packet from the host's addresses to the echo service.
leak_counters_start() {
  in_peer nft -f - <<NFT
table inet leakcheck {
  chain in {
    type filter hook prerouting priority -300;
    iifname "$SANDBOX_ID-p" ip daddr $V4 tcp dport $ECHO_PORT counter
    iifname "$SANDBOX_ID-p" ip6 daddr $V6 tcp dport $ECHO_PORT counter
  }
}
NFT
}

# clear_packets FAMILY: packets of that family (ip or ip6) seen in clear.
clear_packets() {
  in_peer nft list chain inet leakcheck in |
    awk -v f="$1" '{ for (i = 1; i < NF; i++) { if ($i == "daddr" && $(i - 1) != f) break; if ($i == "packets") print $(i + 1) } }'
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
  expect_eq "$(ip route show table 51820 | grep -c '^unreachable default metric 4096')" 1 \
    "an IPv4 unreachable default waits behind the link's"
  expect_eq "$(ip -6 route show table 51820 | grep -c '^unreachable default dev lo metric 4096')" 1 \
    "an IPv6 unreachable default waits behind the link's"
  expect_eq "$(source_seen "${INTERNET[1]}")/$(source_seen "${INTERNET6[1]}")" "$HOST_IP/$HOST_IP6" \
    "listed destinations bypass"
  eventually "[[ -n \$(watcher_pid) ]]" || not_ok "no watcher"
}

kill_core() {
  leak_counters_start
  kill -9 "$(cat /run/korvelin-core.pid)"
  eventually "! ip link show dev korvelin > /dev/null 2>&1" && ok "the link goes with the core" ||
    not_ok "the link stays after the core's death"
  expect_eq "$(ip rule show | grep -c 'lookup 51820')/$(ip -6 rule show | grep -c 'lookup 51820')" 1/1 \
    "the policy rules stay"
}

# connect_refused ADDRESS WHAT: a connection fails at its connect, with the
# unreachable route's answer rather than a timeout.
connect_refused() {
  expect_eq "$(connect_error "$1")" "No route to host" "$2 is refused at the connect"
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

excluded_refused_too() {
  connect_refused "${INTERNET[1]}" "a listed IPv4 destination"
  connect_refused "${INTERNET6[1]}" "a listed IPv6 destination"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvapp" --after 200 "$V4:$ECHO_PORT")" "unreachable" \
    "an excluded application's IPv4 is refused"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvapp" --after 200 "[$V6]:$ECHO_PORT")" "unreachable" \
    "an excluded application's IPv6 is refused"
  expect_eq "$(clear_packets ip)/$(clear_packets ip6)" "0/0" "no clear-text packet of either family on the underlay"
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
  in_peer nft delete table inet leakcheck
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

sandbox_main up_with_split kill_core tunnelled_flows_refused excluded_refused_too down_restores \
  counters_see_clear_text new_up_after_death
