#!/usr/bin/env bash
# Crash injection: the helper is killed with SIGKILL at every point of a full
# up with an exclusion list: after each tool run, with and without an IPv6
# address in the profile, and of a partial tunnel that takes all IPv6, on a
# clean host and over a running tunnel; after each request it sends to the
# kernel over netlink itself, for the same three profiles on a clean host
# and the full one over a running tunnel; right after the core's start, and at moments after it has moved
# into the core's group. down must then leave the host exactly as it was
# before up, also when a killed watcher left its temporaries. The watcher is
# killed in the middle of capturing and of releasing a crowd of programs;
# down must then return every one to its own former group.
source "$(dirname "$0")/lib.sh"

sandbox_prepare() {
  printf 'nameserver %s\n' "$PEER_IP" > "$WORK/resolv.conf.host"
  printf 'no-resolv\nno-hosts\nbind-interfaces\nlisten-address=%s\naddress=/bypass.example/203.0.113.30\n' \
    "$PEER_IP" > "$WORK/dnsmasq.conf"
  make_profile dual > "$WORK/dual.conf"
  sed 's|^AllowedIPs = .*|AllowedIPs = 203.0.113.20/32, ::/0|' "$WORK/dual.conf" > "$WORK/partial-all6.conf"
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

# restored_by_down WHAT: down after a killed up, then the host against its
# state before that up; true when they match, a failure naming WHAT if not.
restored_by_down() {
  helper down
  sleep 0.3  # a SIGTERMed core or watcher may still be on its way out
  snapshot > "$WORK/after"
  diff -u "$WORK/before" "$WORK/after" > "$WORK/diff" && return 0
  not_ok "$1: host differs after down"
  cat "$WORK/diff"
  return 1
}

crash_at_every_tool_run() {
  make_list "$WORK/list.json" '{"apps":[{"name":"kvapp"}],"domains":["203.0.113.20","bypass.example"]}'
  install_killers
  snapshot > "$WORK/before"
  crash_points "$WORK/full.conf"
  crash_points "$WORK/dual.conf"
  crash_points "$WORK/partial-all6.conf"
  RECONNECT=1 crash_points "$WORK/full.conf"
  RECONNECT=1 crash_points "$WORK/partial-all6.conf"
  rm /usr/local/sbin/ip /usr/local/sbin/sysctl /usr/local/sbin/nft
  hash -r
}

# crash_points PROFILE: an up of that profile killed after each of its tool
# runs. With RECONNECT=1 each up runs over a full tunnel that is up, whose
# guard the killed up may have replaced or kept.
crash_points() {
  local name
  name=$(basename "$1")${RECONNECT:+ over a running tunnel}
  echo 0 > "$WORK/crash.at"
  [[ -z ${RECONNECT:-} ]] || helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  echo 0 > "$WORK/crash.count"
  traced_up "$1"
  local points requests
  points=$(cat "$WORK/crash.count")
  requests=$(grep -c '^send[a-z]*([0-9]*<NETLINK:' "$WORK/trace" || true)
  helper down
  # Each change an up makes is a tool run or a netlink request, and each of
  # those is a kill point, here or in crash_at_every_netlink_request. The
  # smallest up, a partial tunnel on a clean host, has 5 or more of them
  # (the teardown's looks are requests too, and it runs no tool where they
  # show nothing to remove).
  expect_eq "$((points + requests >= 5))" 1 "an up of $name with a list runs $points tools and sends $requests netlink requests"
  local n clean=0
  for n in $(seq 1 "$points"); do
    echo 0 > "$WORK/crash.at"
    [[ -z ${RECONNECT:-} ]] || helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
    echo "$n" > "$WORK/crash.at"
    echo 0 > "$WORK/crash.count"
    helper up "$1" "$CORE" "$WORK/list.json"
    [[ $status == 137 || $status == 0 ]] || not_ok "$name, point $n: up ended with $status"
    if restored_by_down "$name killed after tool run $n"; then clean=$((clean + 1)); fi
  done
  expect_eq "$clean" "$points" "down restored the host after every one of $points kill points of $name"
}

# An up killed right after each request it sends to the kernel over netlink
# (routes, rules, links, nftables), whether it makes the change itself or a
# tool run makes it: its own requests have no tool run to count. strace
# follows the helper's own process only (no -f: the tools, the core and the
# watcher that it starts are neither counted nor killed) and counts each
# system call by name apart, which is how its fault injection picks the call
# to kill at. The list names no domain to resolve, so that the helper makes
# the same calls in the same order each run, and each kill is checked to
# have come where it was meant to.
crash_at_every_netlink_request() {
  make_list "$WORK/list.json" '{"apps":[{"name":"kvapp"}],"domains":["203.0.113.20"]}'
  snapshot > "$WORK/before"
  netlink_points "$WORK/full.conf"
  netlink_points "$WORK/dual.conf"
  netlink_points "$WORK/partial-all6.conf"
  RECONNECT=1 netlink_points "$WORK/full.conf"
}

NETLINK_CALLS=sendto,sendmsg,sendmmsg,recvfrom,recvmsg,recvmmsg

# traced_up PROFILE [STRACE-OPTION...]: an up of that profile under strace,
# which writes the helper's netlink and other socket calls to $WORK/trace;
# the exit status goes to $status (strace ends with the helper's, and dies
# of the signal that killed it: 137 after a SIGKILL).
traced_up() {
  local profile=$1
  shift
  helper_runs=$((helper_runs + 1))
  helper_out="$WORK/helper.$helper_runs.out"
  set +e
  strace -qq -yy -o "$WORK/trace" -e trace="$NETLINK_CALLS" "$@" \
    "$HELPER" up "$profile" "$CORE" "$WORK/list.json" > "$helper_out" 2>&1
  status=$?
  set -e
  echo "$helper_out" >> "$WORK/outputs"
}

# after_each_request: from a trace, the call that follows each netlink
# request (the read of the kernel's answer, or the next request where none
# is read), as "name:n:requests": its name, how many calls of that name had
# been made by then, and how many requests had been sent before it.
after_each_request() {
  awk '
    /^[a-z]+\(/ {
      name = substr($0, 1, index($0, "(") - 1)
      seen[name]++
      if ($0 !~ /^[a-z]+\([0-9]+<NETLINK:/) next
      if (pending) print name ":" seen[name] ":" requests
      pending = name ~ /^send/
      if (pending) requests++
    }' "$WORK/trace"
}

# netlink_points PROFILE: an up of that profile killed after each of its
# netlink requests, then down and the host compared with its state before.
# With RECONNECT=1 each up runs over a full tunnel that is up.
netlink_points() {
  local name point call n requests clean=0
  name=$(basename "$1")${RECONNECT:+ over a running tunnel}
  [[ -z ${RECONNECT:-} ]] || helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  traced_up "$1"
  local points=()
  mapfile -t points < <(after_each_request)
  # A trace that names no netlink socket would leave nothing to kill at.
  expect_eq "$status/$((${#points[@]} > 0))" 0/1 "an up of $name under strace shows ${#points[@]} netlink requests to kill after"
  helper down
  echo "# $name: killed on entering ${points[*]} (call:count:requests sent)"
  for point in "${points[@]}"; do
    IFS=: read -r call n requests <<< "$point"
    [[ -z ${RECONNECT:-} ]] || helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
    traced_up "$1" -e inject="$call:signal=KILL:when=$n"
    # The killed call is the trace's last, on a netlink socket, with the
    # requests before it all sent.
    local killed
    killed=$(after_each_request | tail -n 1)
    [[ $status == 137 && $killed == "$point" ]] && grep -q 'killed by SIGKILL' "$WORK/trace" ||
      not_ok "$name, after netlink request $requests: up ended with $status, killed at [$killed], not at [$point]"
    if restored_by_down "$name killed after netlink request $requests"; then clean=$((clean + 1)); fi
  done
  expect_eq "$clean" "${#points[@]}" "down restored the host after each of the ${#points[@]} netlink requests of an up of $name"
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

# An up killed right after it has moved into the core's group, and a little
# later each round: before the core's start there, after it, in the middle
# of its configuration. down must remove the group as well.
crash_in_the_daemons_group() {
  make_list "$WORK/list.json" '{"domains":["203.0.113.20"]}'
  snapshot > "$WORK/before"
  mkfifo "$WORK/pause"
  local pause delay clean=0 delays=(0 0.001 0.002 0.005 0.01 0.02 0.05)
  exec {pause}<> "$WORK/pause"
  for delay in "${delays[@]}"; do
    "$HELPER" up "$WORK/full.conf" "$CORE" "$WORK/list.json" > "$WORK/up.out" 2>&1 &
    local up=$! procs=()
    # Builtins only, so that the kill is not late by a fork.
    while kill -0 "$up" 2> /dev/null; do
      [[ -e $CGROOT/korvelin-tunnel/cgroup.procs ]] && mapfile -t procs < "$CGROOT/korvelin-tunnel/cgroup.procs"
      if [[ " ${procs[*]} " == *" $up "* ]]; then
        [[ $delay == 0 ]] || read -r -t "$delay" -u "$pause" || true
        # A quick up may have ended by the later moments: down must then
        # give back a whole tunnel instead.
        kill -KILL "$up" 2> /dev/null || true
        break
      fi
    done
    wait "$up" || true
    helper down
    sleep 0.3
    snapshot > "$WORK/after"
    if diff -u "$WORK/before" "$WORK/after"; then clean=$((clean + 1)); else not_ok "up killed $delay s after its move: host differs after down"; fi
  done
  exec {pause}>&-
  expect_eq "$clean" "${#delays[@]}" "down restored the host after an up killed in the core's group, ${#delays[@]} times"
}

# An up killed between starting its watcher and writing the watcher's PID file
# leaves a watcher that no file names.
unrecorded_watcher() {
  make_list "$WORK/list.json" '{"domains":["203.0.113.20"]}'
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  rm /run/korvelin-split.pid
  helper down
  sleep 0.3
  expect_eq "$(sandbox_pgrep -fc 'korvelin-helper split-watch' || true)" 0 "down stops a watcher that no PID file names"
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "and the host is as before"; else not_ok "host differs"; fi
}

# A watcher killed between writing the status or origins file's temporary
# and renaming it leaves the temporary beside the file.
split_temporaries_of_a_killed_watcher() {
  make_list "$WORK/list.json" '{"domains":["203.0.113.20"]}'
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  eventually "[[ -n \$(watcher_pid) ]]" || not_ok "no watcher"
  kill -KILL "$(watcher_pid)"
  printf '{"pid":1' > /run/korvelin-split.json.new
  printf '1 2 /' > /run/korvelin-split.origins.new
  helper down
  sleep 0.3
  expect_eq "$(ls /run/korvelin-split.json.new /run/korvelin-split.origins.new 2>/dev/null || true)" "" \
    "down removes the split's temporaries"
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "and the host is as before"; else not_ok "host differs"; fi
}

CROWD=200

# A crowd of listed programs of the desktop user, in a group of their own;
# their PIDs go to $WORK/crowd (other programs of the same name elsewhere on
# the host are none of this scenario's business).
start_crowd() {
  FORMER="$SANDBOX_ID-former"
  mkdir -p "$WORK/apps" "$CGROOT/$FORMER"
  cp "$TOOLS/korvelin-test-app" "$WORK/apps/kvapp"
  chmod 755 "$WORK/apps" "$WORK/apps/kvapp"
  local i
  (
    echo "$BASHPID" > "$CGROOT/$FORMER/cgroup.procs"
    for ((i = 0; i < CROWD; i++)); do
      setpriv --reuid=1000 --regid=1000 --clear-groups "$WORK/apps/kvapp" - 600 &
      echo $! >> "$WORK/crowd"
    done
  )
  # A loaded machine may take a while to start them all.
  eventually "[[ \$(crowd_started) == $CROWD ]]" 60 || true
  expect_eq "$(crowd_started)" "$CROWD" "$CROWD programs run"
}

crowd_started() {
  local pid comm n=0
  while read -r pid; do
    comm=""
    read -r comm 2> /dev/null < "/proc/$pid/comm" || true
    [[ $comm == kvapp ]] && n=$((n + 1))
  done < "$WORK/crowd"
  echo "$n"
}

# count_grouped: the number of processes in the exclusion group, in $grouped
# (builtins only: the killer below must not lose time forking).
count_grouped() {
  local pids=()
  [[ -e $CGROOT/korvelin-split/cgroup.procs ]] && mapfile -t pids < "$CGROOT/korvelin-split/cgroup.procs"
  grouped=${#pids[@]}
}

# kill_watcher_when CONDITION: in the background, SIGKILLs the watcher the
# moment the arithmetic condition on $grouped holds, polling with builtins
# only; the count at the kill goes to $WORK/killed.
kill_watcher_when() {
  (
    local end=$((SECONDS + 20)) watcher=""
    while ((SECONDS < end)); do
      [[ -z $watcher && -s /run/korvelin-split.pid ]] && read -r watcher < /run/korvelin-split.pid
      [[ -n $watcher ]] || continue
      count_grouped
      if (($1)); then
        kill -KILL "$watcher"
        echo "$grouped" > "$WORK/killed"
        exit 0
      fi
    done
    echo timeout > "$WORK/killed"
  ) &
  killer=$!
}

# crowd_home: how many of the crowd are not in their own group; those are put
# back, so that each round counts only its own.
crowd_home() {
  local pid strays=0
  while read -r pid; do
    if [[ $(cgroup_of "$pid") != "/$FORMER" ]]; then
      strays=$((strays + 1))
      echo "$pid" > "$CGROOT/$FORMER/cgroup.procs" || true
    fi
  done < "$WORK/crowd"
  echo "$strays"
}

watcher_killed_while_capturing() {
  start_crowd
  make_list "$WORK/list.json" '{"apps":[{"name":"kvapp"}],"domains":[]}'
  local k
  for k in 1 2 5 10 20 50 100 150 199; do
    kill_watcher_when "grouped >= $k"
    helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
    wait "$killer"
    helper down
    expect_eq "$(crowd_home)" 0 "watcher killed with $(cat "$WORK/killed") of $CROWD captured: down returns each to its own group"
  done
}

watcher_killed_while_releasing() {
  local k
  for k in 1 2 5 10 20 50 100 150 199; do
    make_list "$WORK/list.json" '{"apps":[{"name":"kvapp"}],"domains":[]}'
    helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
    eventually "count_grouped; ((grouped >= CROWD))" 60 || not_ok "crowd not captured"
    make_list "$WORK/list.json" '{"domains":[]}'
    kill_watcher_when "grouped <= CROWD - $k"
    helper split-reload
    wait "$killer"
    helper down
    expect_eq "$(crowd_home)" 0 "watcher killed with $(cat "$WORK/killed") of $CROWD still grouped: down returns each to its own group"
  done
  xargs kill < "$WORK/crowd" || true
}

sandbox_main crash_at_every_tool_run crash_at_every_netlink_request crash_after_core_start crash_in_the_daemons_group unrecorded_watcher \
  split_temporaries_of_a_killed_watcher watcher_killed_while_capturing watcher_killed_while_releasing
