#!/usr/bin/env bash
# The split watcher on real kernel interfaces: applications captured on exec
# and by the scan, their children kept, strangers and protected names left
# alone, addresses learned from overheard DNS answers, reloads, and every
# process, forked children too, returned to its own group when the watcher
# ends or is killed.
source "$(dirname "$0")/lib.sh"

# Capture on exec: the process connector reports the PIDs of the initial PID
# namespace, so the watcher needs the host's.
SANDBOX_PIDS=host

USER_ID=1000
OTHER_ID=1001

sandbox_prepare() {
  printf 'nameserver %s\n' "$PEER_IP" > "$WORK/resolv.conf.host"
  printf 'no-resolv\nno-hosts\nbind-interfaces\nlisten-address=%s\naddress=/known.example/203.0.113.30\n' \
    "$PEER_IP" > "$WORK/dnsmasq.conf"
  # The profile's DNS server, through the tunnel. It knows only a name below
  # a listed one, which the watcher's own resolution never asks: the watcher
  # can learn its address only by overhearing the answer.
  sed -i "s/^DNS = .*/DNS = 203.0.113.99/" "$WORK/full.conf"
  ip -n "$PEERNS" address add 203.0.113.99/32 dev lo
  printf 'no-resolv\nno-hosts\nbind-interfaces\nlisten-address=203.0.113.99\naddress=/via.learn.example/203.0.113.40\n' \
    > "$WORK/dnsmasq-overheard.conf"
  mkdir -p "$WORK/apps"
  local name
  for name in kvapp sshd other bypath; do cp "$TOOLS/korvelin-test-app" "$WORK/apps/$name"; done
  chmod -R 755 "$WORK/apps"
}

list_with() {
  make_list "$WORK/list.json" "{\"apps\":[$1],\"domains\":[\"known.example\",\"learn.example\"]}"
}

all_apps() { echo "{\"name\":\"kvapp\"},{\"name\":\"sshd\"},{\"path\":\"$WORK/apps/bypath\"}"; }


start_early_processes() {
  FORMER="$SANDBOX_ID-former"
  mkdir "$CGROOT/$FORMER"
  echo "$BASHPID" > "$CGROOT/$FORMER/cgroup.procs"
  start_as $USER_ID "$WORK/apps/kvapp" - 600
  EARLY=$started
  start_as $OTHER_ID "$WORK/apps/kvapp" - 600
  STRANGER=$started
  start_as $USER_ID "$WORK/apps/sshd" - 600
  PROTECTED=$started
  echo "$BASHPID" > "$CGROOT/cgroup.procs"
  eventually "[[ \$(cgroup_of $EARLY) == /$FORMER ]]" && ok "an early process runs in its own group" || not_ok "setup"
}

up_captures_running_apps() {
  list_with "$(all_apps)"
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  WATCHER_OUT=$helper_out
  expect_eq "$status" 0 "up with applications"
  eventually "[[ \$(status_field pid) == \$(watcher_pid) && -n \$(watcher_pid) ]]" &&
    ok "the watcher writes its own PID into the status" || not_ok "status pid $(status_field pid) vs $(watcher_pid)"
  eventually "captured $EARLY" && ok "a program started before up is captured by the scan" || not_ok "early program not captured"
  expect_eq "$(cgroup_of "$STRANGER")" "/$FORMER" "another user's program is never captured"
  expect_eq "$(cgroup_of "$PROTECTED")" "/$FORMER" "a protected name is never captured"
  eventually "[[ \$(status_field procs) == 1 ]]" && ok "status counts the grouped process" || not_ok "procs $(status_field procs)"
}

# The programs wait 200 ms before connecting: time enough for the capture on
# exec, far too short to count on the 3-second scan. A program that connects
# at once races the capture; the capture benchmark measures that race.
exec_capture_first_connection() {
  local i seen
  for i in 1 2 3 4 5; do
    seen=$(as_user $USER_ID "$WORK/apps/kvapp" --after 200 203.0.113.10:$ECHO_PORT)
    expect_eq "$seen" "$HOST_IP" "run $i: the first connection of a program started after up bypasses"
  done
  expect_eq "$(as_user $USER_ID "$WORK/apps/bypath" --after 200 203.0.113.10:$ECHO_PORT)" "$HOST_IP" "a program listed by path bypasses"
  expect_eq "$(as_user $USER_ID "$WORK/apps/other" --after 200 203.0.113.10:$ECHO_PORT)" "$TUNNEL_IP" "an unlisted program uses the tunnel"
  expect_eq "$(as_user $OTHER_ID "$WORK/apps/kvapp" --after 200 203.0.113.10:$ECHO_PORT)" "$TUNNEL_IP" "another user's program uses the tunnel"
}

# Only inheritance brings a child into the group: a child forked before the
# capture on exec stays where it was born. So the app forks after 200 ms, as
# a program starts its helpers once it has loaded.
children_stay() {
  start_as $USER_ID "$WORK/apps/kvapp" --after 200 - 30 30
  local parent=$started child
  eventually "pgrep -P $parent > /dev/null" || true
  child=$(pgrep -P "$parent")
  eventually "captured $child" && ok "the child of a captured program is in the group" || not_ok "child not grouped"
  sleep 3.5  # one rescan
  captured "$child" && ok "and stays there after a rescan" || not_ok "child released by the scan"
  kill "$parent" "$child"
}

learned_from_dns() {
  expect_eq "$("$TOOLS/korvelin-dns-query" 203.0.113.99 via.learn.example)" "203.0.113.40" \
    "the profile's DNS server answers through the tunnel"
  eventually "nft list set inet korvelin_split addrs | grep -q 203.0.113.40" &&
    ok "the overheard address enters addrs" || not_ok "address not learned"
  expect_eq "$(source_seen 203.0.113.40)" "$HOST_IP" "traffic to the learned address bypasses"
  eventually "[[ \$(status_field addrs) -ge 1 ]]" && ok "status counts learned addresses" || not_ok "addrs $(status_field addrs)"
}

reload_refused_list_keeps_rules() {
  chmod 664 "$WORK/list.json"
  helper split-reload
  expect_eq "$status" 0 "split-reload signals the watcher"
  eventually "grep -qa 'KORVELIN split: список исключений доступен на запись чужим' '$WATCHER_OUT'" &&
    ok "the watcher reports the refused list" || not_ok "no message from the watcher"
  sleep 0.5
  captured "$EARLY" && ok "the rules in force stay" || not_ok "early process released"
  chmod 644 "$WORK/list.json"
}

reload_releases_dropped_app() {
  list_with "{\"path\":\"$WORK/apps/bypath\"}"
  helper split-reload
  eventually "[[ \$(cgroup_of $EARLY) == /$FORMER ]]" &&
    ok "a reload that drops the app returns it to its own former group" || not_ok "not released: $(cgroup_of "$EARLY")"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvapp" --after 200 203.0.113.10:$ECHO_PORT)" "$TUNNEL_IP" "the dropped app uses the tunnel again"
}

killed_watcher_then_down() {
  list_with "$(all_apps)"
  helper split-reload
  eventually "captured $EARLY" && ok "a reload that adds the app captures it" || not_ok "not recaptured"
  eventually "grep -q '^$EARLY ' /run/korvelin-split.origins" && ok "the origins file records it" || not_ok "no origins line"
  kill -KILL "$(watcher_pid)"
  eventually "[[ -z \$(watcher_pid) ]]"
  helper down
  expect_eq "$(cgroup_of "$EARLY")" "/$FORMER" "after a killed watcher, down restores from the origins file"
  expect_eq "$(ls /run | grep -c korvelin-split || true)" 0 "no split files remain"
}

sigterm_restores() {
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  eventually "captured $EARLY" || true
  local watcher
  watcher=$(watcher_pid)
  kill -TERM "$watcher"
  eventually "! kill -0 $watcher 2>/dev/null" && ok "SIGTERM ends the watcher" || not_ok "watcher still runs"
  expect_eq "$(cgroup_of "$EARLY")" "/$FORMER" "SIGTERM returns every process"
  expect_eq "$(ls /run | grep -c 'korvelin-split.pid' || true)" 0 "and removes the PID file"
  # A watcher of our own, to see its exit status; the group it works with
  # went with the first watcher, so it is made again as up makes it.
  mkdir "$CGROOT/korvelin-split"
  "$HELPER" split-watch "$WORK/list.json" > "$WORK/own-watcher.out" 2>&1 &
  local own=$!
  eventually "captured $EARLY" && ok "a watcher started by hand captures" || not_ok "own watcher did not capture"
  kill -INT "$own"
  local code=0
  wait "$own" || code=$?
  expect_eq "$code" 0 "SIGINT ends the watcher with exit status 0"
  expect_eq "$(cgroup_of "$EARLY")" "/$FORMER" "SIGINT returns every process"
  helper down
}

# A program that forks its helpers after its capture, started from a group of
# its own: the children carry no record of their own and go back with it,
# whether the watcher restores them when down stops it or down restores them
# from the origins file after the watcher was killed.
children_go_back_with_their_parents() {
  local how parent child
  list_with "$(all_apps)"
  for how in stopped killed; do
    helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
    (
      echo "$BASHPID" > "$CGROOT/$FORMER/cgroup.procs"
      exec setpriv --reuid=$USER_ID --regid=$USER_ID --clear-groups "$WORK/apps/kvapp" --after 200 - 600 600
    ) &
    parent=$!
    eventually "pgrep -P $parent > /dev/null" || true
    child=$(pgrep -P "$parent")
    eventually "captured $child" && ok "$how: the child forked after the capture is in the group" ||
      not_ok "$how: child not grouped"
    expect_eq "$(grep -c "^$child " /run/korvelin-split.origins || true)" 0 "$how: with no record of its own"
    if [[ $how == killed ]]; then
      kill -KILL "$(watcher_pid)"
      eventually "[[ -z \$(watcher_pid) ]]"
    fi
    helper down
    expect_eq "$(cgroup_of "$parent")" "/$FORMER" "$how watcher: the program goes back to its own group"
    expect_eq "$(cgroup_of "$child")" "/$FORMER" "$how watcher: its child goes with it, not to the root group"
    kill "$parent" "$child"
  done
}

finish() {
  kill "$EARLY" "$STRANGER" "$PROTECTED" 2>/dev/null || true
  sleep 0.2
  rmdir "$CGROOT/$FORMER" 2>/dev/null || true
}

sandbox_main start_early_processes up_captures_running_apps exec_capture_first_connection children_stay \
  learned_from_dns reload_refused_list_keeps_rules reload_releases_dropped_app killed_watcher_then_down \
  sigterm_restores children_go_back_with_their_parents finish
