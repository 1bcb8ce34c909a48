#!/usr/bin/env bash
# up, down and split-reload run against each other for a bounded time: no
# crash, and one final down leaves the host as it was. Then a flood of SIGHUPs
# to the watcher, which must survive it and keep serving.
source "$(dirname "$0")/lib.sh"

ROUNDS_SECONDS=20

sandbox_prepare() {
  printf 'nameserver %s\n' "$PEER_IP" > "$WORK/resolv.conf.host"
  printf 'no-resolv\nno-hosts\nbind-interfaces\nlisten-address=%s\naddress=/bypass.example/203.0.113.30\n' \
    "$PEER_IP" > "$WORK/dnsmasq.conf"
}

# loop NAME ACTION...: runs the helper action again and again until the time is up;
# exit statuses above 1 (a crash) are counted in NAME.crashes.
loop() {
  local name=$1 until=$((SECONDS + ROUNDS_SECONDS)) code
  shift
  : > "$WORK/$name.crashes"
  while ((SECONDS < until)); do
    code=0
    "$HELPER" "$@" >> "$WORK/$name.log" 2>&1 || code=$?
    if ((code > 1)); then echo "$code" >> "$WORK/$name.crashes"; fi
  done
}

actions_against_each_other() {
  make_list "$WORK/list.json" '{"apps":[{"name":"kvapp"}],"domains":["203.0.113.20","bypass.example"]}'
  snapshot > "$WORK/before"
  loop up up "$WORK/full.conf" "$CORE" "$WORK/list.json" &
  local a=$!
  loop down down &
  local b=$!
  loop reload split-reload &
  local c=$!
  wait "$a" "$b" "$c"
  expect_eq "$(cat "$WORK/up.crashes" "$WORK/down.crashes" "$WORK/reload.crashes")" "" "no action crashed"
  expect_not_contains "$(cat "$WORK"/*.log)" "Segmentation" "no crash message"
  helper down
  sleep 0.5
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "a final down leaves the host as it was"; else not_ok "host differs after the race"; fi
}

sighup_flood() {
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  local watcher i
  watcher=$(watcher_pid)
  for i in $(seq 2000); do kill -HUP "$watcher" 2>/dev/null || break; done
  sleep 1
  kill -0 "$watcher" && ok "the watcher survives 2000 SIGHUPs" || not_ok "the watcher died"
  local before
  before=$(status_field at)
  eventually "[[ \$(status_field at) != '$before' ]]" 8 && ok "and keeps writing its status" || not_ok "status stalled"
  expect_eq "$(source_seen 203.0.113.20)" "$HOST_IP" "and the split still works"
  helper down
}

sandbox_main actions_against_each_other sighup_flood
