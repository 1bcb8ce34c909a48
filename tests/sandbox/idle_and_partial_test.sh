#!/usr/bin/env bash
# down on a host that never had a tunnel, and a partial tunnel with routes per
# prefix and the host's DNS left alone.
source "$(dirname "$0")/lib.sh"
SANDBOX_LOCK=shared  # no split: it runs beside others of its kind

idle_down() {
  snapshot > "$WORK/before"
  helper down
  expect_eq "$status" 0 "down on an idle host succeeds"
  expect_eq "$out" "" "down on an idle host prints nothing: the steps that find nothing are quiet"
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "idle down changes nothing"; else not_ok "idle down changed the host"; fi
}

partial_tunnel() {
  make_profile partial "MTU = 1400" > "$WORK/partial.conf"
  helper up "$WORK/partial.conf" "$CORE"
  expect_eq "$status" 0 "a partial tunnel comes up despite an invalid prefix: $out"
  expect_contains "$out" "Invalid prefix" "ip's complaint about the invalid prefix is shown"
  expect_eq "$(ip route show dev korvelin | awk '{print $1}' | sort | xargs)" "203.0.113.20 203.0.113.30" \
    "one route per valid IPv4 prefix"
  expect_eq "$(ip -6 route show dev korvelin | grep -c '^2001:db8::/32 ' || true)" 1 "a route for the IPv6 prefix"
  expect_eq "$(ip rule show | grep -c 51820 || true)" 0 "no policy rules"
  expect_eq "$(ip -o link show dev korvelin | grep -o 'mtu [0-9]*')" "mtu 1400" "the profile's MTU"
  expect_eq "$(cat /etc/resolv.conf)" "$(cat "$WORK/resolv.conf.host")" "DNS untouched"
  expect_eq "$(ls /run/korvelin-resolv.conf 2>&1 | grep -c 'No such' || true)" 1 "no DNS backup"
  expect_eq "$(source_seen 203.0.113.20)" "$TUNNEL_IP" "a routed prefix goes through the tunnel"
  expect_eq "$(source_seen 203.0.113.10)" "$HOST_IP" "other traffic goes direct"
  helper down
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "down removes the partial tunnel"; else not_ok "partial tunnel left state"; fi
}

full_without_dns() {
  make_profile full | grep -v '^DNS' > "$WORK/nodns.conf"
  helper up "$WORK/nodns.conf" "$CORE"
  expect_eq "$status" 0 "a full tunnel without DNS lines comes up"
  expect_eq "$(cat /etc/resolv.conf)" "$(cat "$WORK/resolv.conf.host")" "without DNS lines resolv.conf is untouched"
  expect_eq "$(ls /run | grep -c korvelin-resolv || true)" 0 "and no backup appears"
  helper down
}

bypass_routes_file() {
  ip route add 192.0.2.0/24 via "$PEER_IP" dev "$SANDBOX_ID-h"
  printf '192.0.2.0/24 %s %s\n\n10.0.0.0/8 1.1.1.1\na b c d\n' "$PEER_IP" "$SANDBOX_ID-h" > /run/korvelin-bypass-routes
  helper down
  expect_eq "$(ip route show 192.0.2.0/24)" "" "the listed bypass route is deleted"
  expect_eq "$(ls /run | grep -c bypass || true)" 0 "the bypass-routes file is removed"
}

sandbox_main idle_down partial_tunnel full_without_dns bypass_routes_file
