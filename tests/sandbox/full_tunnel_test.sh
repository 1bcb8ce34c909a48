#!/usr/bin/env bash
# A full tunnel against a real wireguard-go peer: traffic, state, a second up,
# and down giving the host back exactly as it was.
source "$(dirname "$0")/lib.sh"
SANDBOX_LOCK=shared  # no split: it runs beside others of its kind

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
  expect_eq "$(cat /run/korvelin-core.pid)" "$(sandbox_pgrep -f 'korvelin-core korvelin')" "the PID file names the core"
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

# keys: the four forms to look for, as "name=value" lines.
keys() {
  printf '%s\n' "private key=$CLIENT_KEY" "private key in hex=$CLIENT_KEY_HEX" \
    "pre-shared key=$PSK" "pre-shared key in hex=$PSK_HEX"
}

secrets_stay_hidden() {
  local name key
  while IFS== read -r name key; do
    expect_not_contains "$(all_output)" "$key" "no output holds the $name"
  done < <(keys)
}

# While a tunnel with a pre-shared key is up, neither key is on a command
# line or in any file outside the profile: /run, resolv.conf, the scenario's
# files and the helper's outputs.
secrets_nowhere_else() {
  PSK=$(wg genpsk)
  PSK_HEX=$(base64 -d <<< "$PSK" | od -An -tx1 | tr -d ' \n')
  make_profile full | sed "s|^\[Peer\]|&\nPresharedKey = $PSK|" > "$WORK/psk.conf"
  helper up "$WORK/psk.conf" "$CORE"
  expect_eq "$status" 0 "up with a pre-shared key"
  local lines name key files
  lines=$(cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' ' ' || true)
  while IFS== read -r name key; do
    expect_not_contains "$lines" "$key" "no command line holds the $name"
    files=$(grep -rlF -- "$key" /run /etc/resolv.conf "$WORK" 2>/dev/null |
      grep -vxF -e "$WORK/psk.conf" -e "$WORK/full.conf" -e "$WORK/partial.conf" -e "$WORK/client.key" || true)
    expect_eq "$files" "" "no file but the profile holds the $name"
  done < <(keys)
  helper down
}

sandbox_main before_up first_up second_up down_restores secrets_nowhere_else secrets_stay_hidden
