#!/usr/bin/env bash
# Crash injection: the helper is killed with SIGKILL at every point of a full
# up with an exclusion list (after each tool run, and right after the core's
# start); down must then leave the host exactly as it was before up.
source "$(dirname "$0")/lib.sh"

sandbox_prepare() {
  printf 'nameserver %s\n' "$PEER_IP" > "$WORK/resolv.conf.host"
  printf 'no-resolv\nno-hosts\nbind-interfaces\nlisten-address=%s\naddress=/bypass.example/203.0.113.30\n' \
    "$PEER_IP" > "$WORK/dnsmasq.conf"
}

# Wrappers in front of the real tools: each run by an `up` is counted, and the
# run whose number is in crash.at kills that up once the tool has done its work.
install_killers() {
  local tool real
  for tool in ip sysctl nft; do
    real=$(command -v "$tool")
    cat > "/usr/local/sbin/$tool" <<TOOL
#!/bin/bash
"$real" "\$@"
rc=\$?
if [[ \$(tr '\\0' ' ' < /proc/\$PPID/cmdline) == *" up "* ]]; then
  n=\$(( \$(cat $WORK/crash.count 2>/dev/null || echo 0) + 1 ))
  echo \$n > $WORK/crash.count
  [[ \$n == \$(cat $WORK/crash.at 2>/dev/null) ]] && kill -KILL \$PPID
fi
exit \$rc
TOOL
    chmod 755 "/usr/local/sbin/$tool"
  done
}

crash_at_every_tool_run() {
  make_list "$WORK/list.json" '{"apps":[{"name":"kvapp"}],"domains":["203.0.113.20","bypass.example"]}'
  install_killers
  snapshot > "$WORK/before"
  echo 0 > "$WORK/crash.at"
  echo 0 > "$WORK/crash.count"
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  local points
  points=$(cat "$WORK/crash.count")
  helper down
  expect_eq "$((points > 10))" 1 "a full up with a list runs $points tools"
  local n clean=0
  for n in $(seq 1 "$points"); do
    echo "$n" > "$WORK/crash.at"
    echo 0 > "$WORK/crash.count"
    helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
    [[ $status == 137 || $status == 0 ]] || not_ok "point $n: up ended with $status"
    helper down
    sleep 0.3  # a SIGTERMed core or watcher may still be on its way out
    snapshot > "$WORK/after"
    if diff -u "$WORK/before" "$WORK/after" > "$WORK/diff.$n"; then
      clean=$((clean + 1))
    else
      not_ok "killed after tool run $n: host differs after down"
      cat "$WORK/diff.$n"
    fi
  done
  expect_eq "$clean" "$points" "down restored the host after every one of $points kill points"
  rm /usr/local/sbin/ip /usr/local/sbin/sysctl /usr/local/sbin/nft
  hash -r
}

crash_after_core_start() {
  snapshot > "$WORK/before"
  KORVELIN_FAKE_CORE=crash helper up "$WORK/full.conf" "$FAKE_CORE"
  expect_eq "$status" 137 "the helper is killed right after the core's start"
  helper down
  sleep 0.3
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "down finds the unrecorded core and restores the host"; else not_ok "host differs"; fi
}

# An up killed between starting its watcher and writing the watcher's PID file
# leaves a watcher that no file names.
unrecorded_watcher() {
  make_list "$WORK/list.json" '{"domains":["203.0.113.20"]}'
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  rm /run/korvelin-split.pid
  helper down
  sleep 0.3
  expect_eq "$(pgrep -fc 'korvelin-helper split-watch' || true)" 0 "down stops a watcher that no PID file names"
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "and the host is as before"; else not_ok "host differs"; fi
}

sandbox_main crash_at_every_tool_run crash_after_core_start unrecorded_watcher
