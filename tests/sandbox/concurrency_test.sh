#!/usr/bin/env bash
# up, down and split-reload run against each other for a bounded time: no
# crash, and one final down leaves the host as it was. Then a flood of SIGHUPs
# to the watcher, which must survive it and keep serving.
source "$(dirname "$0")/lib.sh"

ROUNDS_SECONDS=${ROUNDS_SECONDS:-20}
# Written last of what up keeps before it rewrites /etc/resolv.conf.
KEPT_COPY=/var/lib/korvelin-helper/resolv.conf

sandbox_prepare() {
  printf 'nameserver %s\n' "$PEER_IP" > "$WORK/resolv.conf.host"
  printf 'no-resolv\nno-hosts\nbind-interfaces\nlisten-address=%s\naddress=/bypass.example/203.0.113.30\n' \
    "$PEER_IP" > "$WORK/dnsmasq.conf"
}

# dns_left: what the DNS takeover left behind, by name: the backups in /run,
# the folder of the copy kept across reboots with what it holds, and
# /etc/resolv.conf where it is not the host's own.
dns_left() {
  (cd /run && ls -d korvelin-resolv.conf* 2>/dev/null) || true
  (cd /var/lib && find korvelin-helper 2>/dev/null | sort) || true
  cmp -s /etc/resolv.conf "$WORK/resolv.conf.host" || echo "resolv.conf: $(tr '\n' '|' < /etc/resolv.conf)"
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
  expect_eq "$(dns_left)" "" "a final down leaves nothing of the DNS takeover"
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "a final down leaves the host as it was"; else not_ok "host differs after the race"; fi
}

# A down that comes while an up has kept the host's resolv.conf but not yet
# written the tunnel's in its place: /etc/resolv.conf is a mount point here,
# so the rename onto it fails and up writes it in place, and up's open for
# that write (its third open of the file) is held back two seconds. Were the
# down's restore to run in between, it would drop the backups and the
# tunnel's servers would stay. However the two interleave, the last down
# gives the host its own file back and keeps nothing.
down_during_takeover() {
  snapshot > "$WORK/before"
  KORVELIN_FAKE_CORE=accept strace -qq -o /dev/null -P /etc/resolv.conf \
    -e inject=openat:delay_enter=2000000:when=3 \
    "$HELPER" up "$WORK/full.conf" "$FAKE_CORE" > "$WORK/held-up.out" 2>&1 &
  local held=$!
  eventually "[[ -e $KEPT_COPY ]]" || not_ok "the held up kept no copy"
  helper down
  wait "$held" || true
  helper down
  expect_eq "$(dns_left)" "" "a down during the takeover, then one more: nothing of it is left"
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "and the host is as it was"; else not_ok "host differs after a down during the takeover"; fi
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

sandbox_main down_during_takeover actions_against_each_other sighup_flood
