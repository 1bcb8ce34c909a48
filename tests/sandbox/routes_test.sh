#!/usr/bin/env bash
# Routes that others add to the main table while a full tunnel is up (a DHCP
# server's classless static routes, another VPN, a script) are more specific
# than the tunnel's default and would win. The guard refuses what they would
# send beside the tunnel: the peer never sees the host's own address for a
# tunnelled destination and no clear-text packet of one crosses the underlay,
# while hosts of the local network at private addresses, excluded
# destinations and excluded applications keep their way.
source "$(dirname "$0")/lib.sh"

TUNNELLED=203.0.113.10
TUNNELLED6=2001:db8:203::10
EXCLUDED=203.0.113.30
EXCLUDED6=2001:db8:203::30
ON_LINK=203.0.113.40

sandbox_prepare() {
  add_private_lan
  make_profile dual > "$WORK/dual.conf"
}

# The echo service at the local network's private addresses.
private_echo() {
  in_peer "$TOOLS/korvelin-echo-source" "$PRIVATE_PEER:$ECHO_PORT" "[$PRIVATE_PEER6]:$ECHO_PORT" \
    > /dev/null 2>&1 &
  eventually "[[ \$(source_seen $PRIVATE_PEER) == $PRIVATE_HOST ]]"
}

add_routes() {
  ip route add 0.0.0.0/1 via "$PEER_IP"
  ip route add 128.0.0.0/1 via "$PEER_IP"
  ip -6 route add ::/1 via "$PEER_IP6"
  ip -6 route add 8000::/1 via "$PEER_IP6"
}

del_routes() {
  ip route del 0.0.0.0/1 via "$PEER_IP"
  ip route del 128.0.0.0/1 via "$PEER_IP"
  ip -6 route del ::/1 via "$PEER_IP6"
  ip -6 route del 8000::/1 via "$PEER_IP6"
}

# in_group COMMAND...: runs it from a subshell moved into the exclusion group.
in_group() (
  echo "$BASHPID" > "$CGROOT/korvelin-split/cgroup.procs"
  "$@"
)

routes_pull_nothing_out() {
  private_echo
  snapshot > "$WORK/clean"
  make_list "$WORK/list.json" "{\"domains\":[\"$EXCLUDED\",\"$EXCLUDED6\"]}"
  helper up "$WORK/dual.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up succeeds"
  leak_counters_start "$TUNNELLED" "$ON_LINK" "$TUNNELLED6"
  ip route add "$ON_LINK/32" dev "$SANDBOX_ID-h"
  expect_eq "$(source_seen "$ON_LINK")" "unreachable" "an on-link route for a public address is refused"
  expect_eq "$(source_seen "$TUNNELLED")" "$TUNNEL_IP" "a destination that the added route misses keeps the tunnel"
  add_routes
  expect_eq "$(source_seen "$TUNNELLED")" "unreachable" "0.0.0.0/1 and 128.0.0.0/1 via the local gateway pull nothing out"
  expect_eq "$(source_seen "$TUNNELLED6")" "unreachable" "nor do ::/1 and 8000::/1"
  expect_eq "$(clear_packets)" 0 "no clear-text packet of a tunnelled destination on the underlay"
  expect_eq "$(source_seen "$PRIVATE_PEER")/$(source_seen "$PRIVATE_PEER6")" "$PRIVATE_HOST/$PRIVATE_HOST6" \
    "the local network's private addresses stay reachable"
  expect_eq "$(source_seen "$EXCLUDED")/$(source_seen "$EXCLUDED6")" "$HOST_IP/$HOST_IP6" \
    "excluded destinations still bypass"
  expect_eq "$(in_group source_seen "$TUNNELLED")/$(in_group source_seen "$TUNNELLED6")" "$HOST_IP/$HOST_IP6" \
    "an excluded application still bypasses"
  del_routes
  ip route del "$ON_LINK/32" dev "$SANDBOX_ID-h"
  expect_eq "$(source_seen "$TUNNELLED")/$(source_seen "$TUNNELLED6")" "$TUNNEL_IP/$TUNNEL_IP6" \
    "without the routes the tunnel carries both families again"
  leak_counters_stop
  helper down
  expect_clean "after down"
  expect_eq "$(source_seen "$TUNNELLED")" "$HOST_IP" "after down traffic goes direct"
}

# A partial tunnel gets no guard.
partial_tunnel_unguarded() {
  make_profile partial > "$WORK/partial.conf"
  helper up "$WORK/partial.conf" "$CORE"
  expect_not_contains "$(nft list tables)" "korvelin_guard" "a partial tunnel has no guard"
  expect_eq "$(source_seen "$TUNNELLED")" "$HOST_IP" "and what it does not take goes direct"
  helper down
}

sandbox_main routes_pull_nothing_out partial_tunnel_unguarded
