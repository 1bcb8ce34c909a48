#!/usr/bin/env bash
# Split tunnelling on a dual-stack host: listed IPv6 addresses, AAAA addresses
# of listed domains (resolved at up and overheard from answers that travel
# over IPv6) and excluded applications bypass over IPv6 as over IPv4, while
# the rest of the host's IPv6 stays in the tunnel; down gives the host back.
source "$(dirname "$0")/lib.sh"

# Capture on exec: the process connector reports the PIDs of the initial PID
# namespace, so the watcher needs the host's.
SANDBOX_PIDS=host

USER_ID=1000

sandbox_prepare() {
  printf 'nameserver %s\n' "$PEER_IP6" > "$WORK/resolv.conf.host"
  cat > "$WORK/dnsmasq.conf" <<CONF
no-resolv
no-hosts
bind-interfaces
listen-address=$PEER_IP6
address=/dual.example/${INTERNET[1]}
address=/dual.example/${INTERNET6[1]}
address=/a.snoop.example/${INTERNET6[3]}
CONF
  # The host's own server is the profile's: the full tunnel's guard refuses
  # every other beside the tunnel, and the local network's public addresses.
  make_profile dual | sed "s/^DNS = .*/DNS = $PEER_IP6/" > "$WORK/dual.conf"
  mkdir -p "$WORK/apps"
  local name
  for name in kvapp other; do cp "$TOOLS/korvelin-test-app" "$WORK/apps/$name"; done
  chmod -R 755 "$WORK/apps"
}

up_with_ipv6_destinations() {
  snapshot > "$WORK/before"
  make_list "$WORK/list.json" "{\"apps\":[{\"name\":\"kvapp\"}],\"domains\":[\"dual.example\",\"snoop.example\",\"${INTERNET6[2]}\",\"2001::/15\",\"::/0\"]}"
  helper up "$WORK/dual.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up with IPv6 destinations in the list: $out"
  set_holds nets6 "${INTERNET6[2]}" && ok "a listed IPv6 address is in nets6" || not_ok "nets6 lacks ${INTERNET6[2]}"
  expect_eq "$(nft list set inet korvelin_split nets6 | grep -c '/15\|::/0' || true)" 0 "networks wider than /16 are dropped"
  set_holds addrs6 "${INTERNET6[1]}" && ok "the AAAA address resolved at up is in addrs6" || not_ok "addrs6 lacks ${INTERNET6[1]}"
  set_holds addrs "${INTERNET[1]}" && ok "the A address resolved at up is in addrs" || not_ok "addrs lacks ${INTERNET[1]}"
  eventually "[[ \$(status_field addrs) == 2 ]]" 10 && ok "the status counts the addresses of both families" ||
    not_ok "status addrs $(status_field addrs)"
}

destinations_bypass_per_family() {
  expect_eq "$(source_seen "${INTERNET6[2]}")" "$HOST_IP6" "a listed IPv6 address bypasses"
  expect_eq "$(source_seen "${INTERNET6[1]}")" "$HOST_IP6" "a listed domain bypasses over IPv6"
  expect_eq "$(source_seen "${INTERNET[1]}")" "$HOST_IP" "the same domain bypasses over IPv4"
  expect_eq "$(source_seen "${INTERNET6[0]}")" "$TUNNEL_IP6" "other IPv6 stays in the tunnel"
  expect_eq "$(source_seen "${INTERNET[0]}")" "$TUNNEL_IP" "other IPv4 stays in the tunnel"
}

# The name is below a listed domain but never resolved by the watcher itself:
# only the overheard AAAA answer, which crosses the tunnel over IPv6, can
# teach its address.
learns_from_ipv6_answers() {
  eventually "[[ -n \$(watcher_pid) ]]" || not_ok "no watcher"
  sleep 1  # the watcher's packet socket opens after its start
  expect_eq "$("$TOOLS/korvelin-dns-query" "$PEER_IP6" a.snoop.example AAAA)" "${INTERNET6[3]}" "the AAAA query is answered over IPv6"
  eventually "set_holds addrs6 ${INTERNET6[3]}" && ok "the overheard AAAA address is learned" ||
    not_ok "addrs6 lacks ${INTERNET6[3]}"
  expect_eq "$(source_seen "${INTERNET6[3]}")" "$HOST_IP6" "the learned IPv6 address bypasses"
  eventually "[[ \$(status_field addrs) == 3 ]]" 10 && ok "the watcher's status counts both families" ||
    not_ok "status addrs $(status_field addrs)"
}

apps_bypass_per_family() {
  local target6="[${INTERNET6[0]}]:$ECHO_PORT" target4="${INTERNET[0]}:$ECHO_PORT"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvapp" --after 200 "$target6")" "$HOST_IP6" "an excluded application bypasses over IPv6"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvapp" --after 200 "$target4")" "$HOST_IP" "and over IPv4"
  expect_eq "$(as_user $USER_ID "$WORK/apps/other" --after 200 "$target6")" "$TUNNEL_IP6" "another application's IPv6 stays in the tunnel"
}

down_restores() {
  helper down
  expect_eq "$status" 0 "down"
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "down leaves the host as it was"; else not_ok "host differs after down"; fi
}

sandbox_main up_with_ipv6_destinations destinations_bypass_per_family learns_from_ipv6_answers \
  apps_bypass_per_family down_restores
