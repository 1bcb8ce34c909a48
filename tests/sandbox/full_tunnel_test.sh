#!/usr/bin/env bash
# A full tunnel against a real wireguard-go peer: traffic, state, a second up,
# and down giving the host back exactly as it was.
source "$(dirname "$0")/lib.sh"

before_up() {
  snapshot > "$WORK/before"
  helper state
  expect_eq "$status/$out" "1/" "state is 1 and silent while down"
}

first_up() {
  helper up "$WORK/full.conf" "$CORE"
  expect_eq "$status" 0 "up succeeds: $out"
  expect_eq "$(source_seen 203.0.113.10)" "$TUNNEL_IP" "traffic to the internet arrives from the tunnel address"
  helper state
  expect_eq "$status/$out" "0/" "state is 0 and silent while up"
  expect_eq "$(ip -o link show dev korvelin | grep -o 'mtu [0-9]*')" "mtu 1280" "MTU defaults to 1280"
  expect_eq "$(cat /etc/resolv.conf)" $'nameserver 203.0.113.53\nnameserver 203.0.113.54' \
    "resolv.conf names the profile's servers"
  expect_eq "$(cat /run/korvelin-resolv.conf)" "$(cat "$WORK/resolv.conf.host")" "the backup is the host's own file"
  expect_eq "$(stat -c %a /run/korvelin-resolv.conf /run/korvelin-core.pid | sort -u)" 600 "backup and PID file are 0600"
  expect_eq "$(cat /run/korvelin-core.pid)" "$(pgrep -f 'korvelin-core korvelin')" "the PID file names the core"
}

second_up() {
  helper up "$WORK/full.conf" "$CORE"
  expect_eq "$status" 0 "a second up succeeds"
  expect_eq "$(core_count)" 1 "one core process after the second up"
  expect_eq "$(ip rule show | grep -c 'not from all fwmark 0xca6c lookup 51820')" 1 "one copy of the fwmark rule"
  expect_eq "$(ip rule show | grep -c 'suppress_prefixlength 0')" 1 "one copy of the suppress rule"
  expect_eq "$(cat /run/korvelin-resolv.conf)" "$(cat "$WORK/resolv.conf.host")" "the backup is still the host's own file"
  expect_eq "$(source_seen 203.0.113.20)" "$TUNNEL_IP" "traffic still goes through the tunnel"
}

down_restores() {
  helper down
  expect_eq "$status" 0 "down succeeds"
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "down leaves the host as it was"; else not_ok "host differs after down"; fi
  expect_eq "$(source_seen 203.0.113.10)" "$HOST_IP" "traffic goes direct again"
  helper down
  expect_eq "$status" 0 "a second down succeeds"
  snapshot > "$WORK/after2"
  if diff -q "$WORK/before" "$WORK/after2" > /dev/null; then ok "down twice leaves the same state"; else not_ok "second down changed the host"; fi
  helper state
  expect_eq "$status/$out" "1/" "state is 1 and silent after down"
}

secrets_stay_hidden() {
  expect_not_contains "$(all_output)" "$CLIENT_KEY" "the private key is in no output"
  expect_not_contains "$(all_output)" "$CLIENT_KEY_HEX" "the hex private key is in no output"
}

secrets_not_on_command_lines() {
  helper up "$WORK/full.conf" "$CORE"
  local lines
  lines=$(cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' ' ' || true)
  expect_not_contains "$lines" "$CLIENT_KEY" "the private key is on no command line"
  expect_not_contains "$lines" "$CLIENT_KEY_HEX" "the hex private key is on no command line"
  helper down
}

sandbox_main before_up first_up second_up down_restores secrets_not_on_command_lines secrets_stay_hidden
