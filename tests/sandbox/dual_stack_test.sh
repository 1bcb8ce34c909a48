#!/usr/bin/env bash
# A full tunnel on a dual-stack host: with "::/0" among the allowed IPs, IPv6
# goes where IPv4 goes, with and without an IPv6 address in the profile, and
# no clear-text packet of a tunnelled flow crosses the underlay. A partial
# tunnel routes its IPv6 prefixes, and with "::/0" takes all IPv6 past the
# host's own IPv6 default; a full tunnel without "::/0" refuses IPv6 beside
# the tunnel; a host without IPv6 still comes up; down gives the host back
# exactly.
source "$(dirname "$0")/lib.sh"
SANDBOX_LOCK=shared  # no split: it runs beside others of its kind

V4=${INTERNET[0]}
V6=${INTERNET6[0]}

sandbox_prepare() {
  make_profile dual > "$WORK/dual.conf"
  make_profile full | sed 's|^AllowedIPs = .*|AllowedIPs = 0.0.0.0/0|' > "$WORK/v4only.conf"
  sed "s|^AllowedIPs = .*|AllowedIPs = 203.0.113.20/32, ${INTERNET6[1]}/128, ${INTERNET6[2]}/128|" \
    "$WORK/dual.conf" > "$WORK/partial6.conf"
  sed 's|^AllowedIPs = .*|AllowedIPs = 203.0.113.20/32, ::/0|' "$WORK/dual.conf" > "$WORK/partial-all6.conf"
  make_profile full | sed 's|^AllowedIPs = .*|AllowedIPs = 203.0.113.20/32, ::/0|' > "$WORK/partial-all6-noaddr.conf"
}

before_up() {
  snapshot > "$WORK/before"
  expect_eq "$(source_seen "$V6")" "$HOST_IP6" "without a tunnel IPv6 goes direct"
}

# expect_restored WHAT: down, then the host as before up.
expect_restored() {
  helper down
  expect_eq "$status" 0 "down after $1"
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "down after $1 leaves the host as it was"; else not_ok "host differs after $1"; fi
}

full_with_ipv6_address() {
  leak_counters_start "$V4" "$V6"
  helper up "$WORK/dual.conf" "$CORE"
  expect_eq "$status" 0 "up with an IPv6 address: $out"
  expect_eq "$(source_seen "$V4")" "$TUNNEL_IP" "IPv4 arrives from the tunnel address"
  expect_eq "$(source_seen "$V6")" "$TUNNEL_IP6" "IPv6 arrives from the tunnel's IPv6 address"
  expect_eq "$(clear_packets ip)/$(clear_packets ip6)" "0/0" "no clear-text packet of either family on the underlay"
  expect_eq "$(ip -6 -o address show dev korvelin scope global | awk '{print $4}')" "$TUNNEL_IP6/128" "the IPv6 address is on the link"
  expect_eq "$(ip -6 route show table 51820)" "default dev korvelin metric 1024 pref medium" \
    "IPv6 default route in table 51820; the guard, not a route, refuses once the link is gone"
  expect_eq "$(ip -6 rule show | grep -c 'not from all fwmark 0xca6c lookup 51820')" 1 "IPv6 fwmark rule"
  expect_eq "$(ip -6 rule show | grep -c 'lookup main suppress_prefixlength 0')" 1 "IPv6 suppress rule"
  helper up "$WORK/dual.conf" "$CORE"
  expect_eq "$(ip -6 rule show | grep -c 51820)" 1 "a second up leaves one copy of the IPv6 rule"
  expect_eq "$(source_seen "$V6")" "$TUNNEL_IP6" "IPv6 still through the tunnel after a second up"
  leak_counters_stop
  expect_restored "a dual-stack tunnel"
}

full_without_ipv6_address() {
  leak_counters_start "$V4" "$V6"
  helper up "$WORK/full.conf" "$CORE"
  expect_eq "$status" 0 "up without an IPv6 address: $out"
  expect_eq "$(source_seen "$V4")" "$TUNNEL_IP" "IPv4 arrives from the tunnel address"
  local start=$SECONDS
  expect_eq "$(source_seen "$V6")" "unreachable" "IPv6 does not go out"
  expect_eq "$((SECONDS - start < 2))" 1 "an IPv6 connection fails at once"
  expect_eq "$(clear_packets ip)/$(clear_packets ip6)" "0/0" "no clear-text packet of either family on the underlay"
  expect_eq "$(ip -6 route show table 51820)" "unreachable default dev lo metric 4096 pref medium" "only an unreachable IPv6 default in table 51820"
  expect_eq "$(ip -6 rule show | grep -c 51820)" 1 "IPv6 fwmark rule"
  leak_counters_stop
  expect_restored "a tunnel without an IPv6 address"
}

# A profile without "::/0" still asks for all traffic in the tunnel: the
# host's own IPv6 is refused at once, so applications fall back to IPv4.
full_without_ipv6_default() {
  leak_counters_start "$V4" "$V6"
  helper up "$WORK/v4only.conf" "$CORE"
  expect_eq "$status" 0 "up without ::/0: $out"
  expect_eq "$(source_seen "$V4")" "$TUNNEL_IP" "IPv4 through the tunnel"
  local start=$SECONDS
  expect_eq "$(source_seen "$V6")" "unreachable" "IPv6 does not go direct"
  expect_eq "$((SECONDS - start < 2))" 1 "an IPv6 connection fails at once"
  expect_eq "$(clear_packets ip)/$(clear_packets ip6)" "0/0" "no clear-text packet of either family on the underlay"
  leak_counters_stop
  expect_eq "$(ip -6 rule show | grep -c 51820 || true)" 0 "no IPv6 rules"
  expect_restored "a tunnel without ::/0"
}

# The host already routes the third prefix: that item is refused, and the
# host's route survives the tunnel.
partial_ipv6_prefixes() {
  ip -6 route add "${INTERNET6[2]}/128" via "$PEER_IP6"
  snapshot > "$WORK/before"
  helper up "$WORK/partial6.conf" "$CORE"
  expect_eq "$status" 0 "a partial tunnel with IPv6 prefixes comes up: $out"
  expect_contains "$out" "File exists" "ip's complaint about the refused IPv6 prefix is shown"
  expect_eq "$(ip -6 route show dev korvelin | grep -c "^${INTERNET6[1]} ")" 1 "a route for the IPv6 prefix"
  expect_eq "$(source_seen "${INTERNET6[1]}")" "$TUNNEL_IP6" "a routed IPv6 prefix goes through the tunnel"
  expect_eq "$(source_seen "${INTERNET6[2]}")" "$HOST_IP6" "the refused prefix keeps the host's own route"
  expect_eq "$(source_seen "$V6")" "$HOST_IP6" "other IPv6 goes direct"
  expect_eq "$(source_seen 203.0.113.20)" "$TUNNEL_IP" "the IPv4 prefix goes through the tunnel"
  expect_eq "$(ip -6 rule show | grep -c 51820 || true)" 0 "no IPv6 policy rules"
  expect_restored "a partial tunnel with IPv6 prefixes"
  ip -6 route del "${INTERNET6[2]}/128"
  snapshot > "$WORK/before"
}

# A partial tunnel with "::/0": all IPv6 goes through the tunnel with the
# tunnel's IPv6 address, whatever the host's own IPv6 default says, while IPv4
# outside the allowed prefixes goes direct.
partial_takes_all_ipv6() {
  leak_counters_start "$V4" "$V6"
  helper up "$WORK/partial-all6.conf" "$CORE"
  expect_eq "$status" 0 "a partial tunnel with ::/0 comes up: $out"
  expect_eq "$(source_seen "$V6")" "$TUNNEL_IP6" "IPv6 arrives from the tunnel's IPv6 address"
  expect_eq "$(source_seen "${INTERNET6[3]}")" "$TUNNEL_IP6" "any IPv6 destination goes through the tunnel"
  expect_eq "$(source_seen 203.0.113.20)" "$TUNNEL_IP" "the IPv4 prefix goes through the tunnel"
  expect_eq "$(source_seen "$V4")" "$HOST_IP" "other IPv4 goes direct"
  expect_eq "$(clear_packets ip6)/$(($(clear_packets ip) > 0))" "0/1" "no clear-text IPv6 on the underlay, direct IPv4 counted"
  expect_eq "$(ip -6 route show table 51820)" $'default dev korvelin metric 1024 pref medium\nunreachable default dev lo metric 4096 pref medium' \
    "IPv6 default route in table 51820, an unreachable one behind it"
  expect_eq "$(ip -6 rule show | grep -c 'not from all fwmark 0xca6c lookup 51820')/$(ip -6 rule show | grep -c 'lookup main suppress_prefixlength 0')" \
    1/1 "the two IPv6 rules"
  expect_eq "$(ip -6 route show dev korvelin | grep -c '^default' || true)" 0 "no ::/0 route in the main table"
  expect_eq "$(ip rule show | grep -c 51820 || true)" 0 "no IPv4 policy rules"
  leak_counters_stop
  expect_restored "a partial tunnel with ::/0"
}

# Without an IPv6 address the partial tunnel's IPv6 fails at once, as a full
# tunnel's does, rather than going direct.
partial_takes_all_ipv6_without_address() {
  leak_counters_start "$V4" "$V6"
  helper up "$WORK/partial-all6-noaddr.conf" "$CORE"
  expect_eq "$status" 0 "a partial tunnel with ::/0 and no IPv6 address comes up: $out"
  expect_eq "$(source_seen "$V6")" "unreachable" "IPv6 does not go out"
  expect_eq "$(clear_packets ip6)" 0 "no clear-text IPv6 on the underlay"
  expect_eq "$(source_seen 203.0.113.20)" "$TUNNEL_IP" "the IPv4 prefix goes through the tunnel"
  leak_counters_stop
  expect_restored "a partial tunnel with ::/0 and no IPv6 address"
}

# Copies of the IPv6 rules left by earlier runs all go.
teardown_removes_rule_copies() {
  local i
  for i in 1 2 3; do
    ip -6 rule add not fwmark 51820 table 51820
    ip -6 rule add table main suppress_prefixlength 0
  done
  ip -6 route add default dev lo table 51820
  expect_restored "three copies of each IPv6 rule"
}

# Last: switching IPv6 off takes the underlay's IPv6 addresses with it.
ipv6_disabled_host() {
  sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  snapshot > "$WORK/before"
  helper up "$WORK/dual.conf" "$CORE"
  expect_eq "$status" 0 "a host without IPv6 still comes up: $out"
  expect_contains "$out" "IPv6 is disabled" "the IPv6 step complains"
  expect_eq "$(source_seen "$V4")" "$TUNNEL_IP" "IPv4 through the tunnel"
  expect_restored "a tunnel on a host without IPv6"
}

sandbox_main before_up full_with_ipv6_address full_without_ipv6_address full_without_ipv6_default \
  partial_ipv6_prefixes partial_takes_all_ipv6 partial_takes_all_ipv6_without_address \
  teardown_removes_rule_copies ipv6_disabled_host
