#!/usr/bin/env bash
# Memory of the helper's processes.
#
# 1. Peak resident memory of `up` (with an exclusion list, so that it loads
#    the list, resolves its domain and starts the split) and of `down`, each
#    measured by korvelin-peak-rss: the process's own high-water mark at its
#    exit, and the largest of it and the tools it waited for (getrusage's
#    view). Baselines in the same run, measured the same way: `ip -4 address
#    show` (a small C tool that the helper itself runs; the floor of a
#    program here) and `wg-quick up` (a bash script that brings up the same
#    tunnel with the same core).
# 2. The watcher's resident memory (VmRSS, VmHWM, and how much of it is
#    anonymous memory rather than mapped files) right after its start, the
#    baseline, and again with its tables full: 8,192 learned addresses (the
#    limit), taught by snooped answers of 64 addresses each, and 1,000
#    captured processes (1,000 copies of sleep under a listed name, as UID
#    1000), so 1,000 origins.
#
#   KORVELIN_HELPER=... KORVELIN_TOOLS=... bench/scenarios/memory.sh
#   KORVELIN_BENCH_MEMORY_REPS  runs of each peak measurement (default 3)
#   KORVELIN_BENCH_ORIGINS      captured processes (default 1000)
source "$(dirname "$0")/../../tests/sandbox/lib.sh"

# The watcher as it runs for real, with its exec events: the host's PIDs.
SANDBOX_PIDS=host

REPS=${KORVELIN_BENCH_MEMORY_REPS:-3}
ORIGINS=${KORVELIN_BENCH_ORIGINS:-1000}
LEARNED=8192
PEAK=$TOOLS/bench/korvelin-peak-rss
FLOOD=$TOOLS/bench/korvelin-dns-flood
FLOOD_SERVER=198.51.100.20
USER_ID=1000

# dnsmasq answers the listed domain before the tunnel (on the veth) and
# through it (on the profile's DNS address, which up writes into
# resolv.conf). wg-quick gets the same tunnel without DNS, as in the updown
# scenario.
sandbox_prepare() {
  printf 'nameserver %s\n' "$PEER_IP" > "$WORK/resolv.conf.host"
  ip -n "$PEERNS" address add 203.0.113.53/32 dev lo
  # The flood's server: one of the profile's, on the veth, where its answers
  # arrive; the watcher learns only from the servers the host uses, on the
  # interface the query left on.
  ip -n "$PEERNS" address add "$FLOOD_SERVER/24" dev "$SANDBOX_ID-p"
  sed -i "s/^DNS = .*/DNS = 203.0.113.53, $FLOOD_SERVER/" "$WORK/full.conf"
  printf 'no-resolv\nno-hosts\nbind-interfaces\nlisten-address=%s\nlisten-address=203.0.113.53\naddress=/mem.test/198.19.0.1\n' \
    "$PEER_IP" > "$WORK/dnsmasq.conf"
  mkdir -p "$WORK/apps" "$WORK/wgq"
  cp /bin/sleep "$WORK/apps/kvsleep"
  chmod -R 755 "$WORK/apps"
  printf '[Interface]\nPrivateKey = %s\nAddress = %s/32\n\n[Peer]\nPublicKey = %s\nEndpoint = %s:51820\nAllowedIPs = 0.0.0.0/0\n' \
    "$CLIENT_KEY" "$TUNNEL_IP" "$PEER_PUB" "$PEER_IP" > "$WORK/wgq/korvelin.conf"
  chmod 600 "$WORK/wgq/korvelin.conf"
}

setup() {
  [[ -x $PEAK && -x $FLOOD ]] || { not_ok "no $PEAK or $FLOOD: build with scripts/bench"; return 1; }
  make_list "$WORK/list.json" '{"apps":[{"name":"kvsleep"}],"domains":["mem.test"]}'
  : > "$WORK/peaks"
}

# peak NAME COMMAND...: one measured run; its line goes to $WORK/peaks.
peak() {
  local name=$1
  shift
  "$PEAK" "$WORK/peak.out" "$@" > "$WORK/peak.cmd.out" 2>&1 || { not_ok "$name failed: $(cat "$WORK/peak.cmd.out")"; return 1; }
  echo "$name $(cat "$WORK/peak.out")" | tee -a "$WORK/peaks"
}

gone() { ! ip link show dev korvelin > /dev/null 2>&1 && ! sandbox_pgrep -f 'wireguard-go korvelin|korvelin-core korvelin' > /dev/null; }

# wg-quick runs wireguard-go itself and lets it go to the background.
WG_QUICK=(env -u WG_PROCESS_FOREGROUND WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go wg-quick)

peaks() {
  local rep
  for rep in $(seq "$REPS"); do
    peak ip ip -4 address show
    peak up "$HELPER" up "$WORK/full.conf" "$CORE" "$WORK/list.json"
    eventually "[[ -n \$(status_field pid 2> /dev/null) ]]" || not_ok "no watcher after up"
    peak down "$HELPER" down
    eventually gone || not_ok "the helper's tunnel did not go"
    peak wg-quick-up "${WG_QUICK[@]}" up "$WORK/wgq/korvelin.conf"
    "${WG_QUICK[@]}" down "$WORK/wgq/korvelin.conf" > /dev/null 2>&1
    eventually gone || not_ok "wg-quick's tunnel did not go"
  done
}

# memory WHAT [PID]: the watcher's memory now (or that of PID), one line to
# $WORK/watcher: resident (VmRSS, and the high-water mark), its anonymous and
# file-backed parts, and what of it is the process's alone (private pages)
# or its share of pages it has in common with other processes (Pss).
memory() {
  local pid=${2:-$(watcher_pid)}
  cat "/proc/$pid/status" "/proc/$pid/smaps_rollup" | awk -v what="$1" '
    /^(VmRSS|VmHWM|RssAnon|RssFile|Threads|Pss|Private_Clean|Private_Dirty):/ { v[$1] = $2 }
    END { printf "%-9s VmRSS %5d  VmHWM %5d  anon %5d  file %5d  private %5d  Pss %5d  threads %d\n",
      what, v["VmRSS:"], v["VmHWM:"], v["RssAnon:"], v["RssFile:"], v["Private_Clean:"] + v["Private_Dirty:"],
      v["Pss:"], v["Threads:"] }' | tee -a "$WORK/watcher"
}

# mappings: where the watcher's resident memory lies, by file (or kind of
# anonymous memory), largest first.
mappings() {
  echo "## the watcher's resident memory by mapping, kB (Rss, of which Anonymous)"
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anonymous]"; sub(".*/", "", name) }
    /^Rss:/ { rss[name] += $2 }
    /^Anonymous:/ { anon[name] += $2 }
    END { for (n in rss) if (rss[n] > 0) printf "%8d %8d  %s\n", rss[n], anon[n], n }' "/proc/$(watcher_pid)/smaps" |
    sort -rn | head -12
}

watcher_tables() {
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up: $out"
  eventually "[[ \$(status_field pid 2> /dev/null) == \$(watcher_pid) ]]" 10 || { not_ok "no watcher"; return 1; }
  sleep 3.5  # its first resolution and first rescan are done
  memory started
  mappings
  # The watcher takes only answers to queries it saw leave, so the host asks
  # first, every question at once; the answers follow within the 5 s that a
  # query is held. 64 addresses an answer, 50 answers a second: the loop runs
  # nft once per answer, and its queue holds them all meanwhile.
  local answers=$((LEARNED / 64 + 2))
  "$FLOOD" ask "$FLOOD_SERVER" 5300 "$answers" mem.test 1
  in_peer "$FLOOD" send "$FLOOD_SERVER" "$HOST_IP" 5300 "$answers" 50 mem.test 1 64 > /dev/null
  eventually "[[ \$(status_field addrs) == $LEARNED ]]" 30 && ok "the watcher holds $LEARNED learned addresses" ||
    not_ok "learned $(status_field addrs) addresses"
  memory learned
  local i sleepers=()
  for ((i = 0; i < ORIGINS; i++)); do
    setpriv --reuid=$USER_ID --regid=$USER_ID --clear-groups "$WORK/apps/kvsleep" 600 &
    sleepers+=($!)
  done
  eventually "[[ \$(status_field procs) == $ORIGINS ]]" 60 && ok "the watcher holds $ORIGINS captured processes" ||
    not_ok "captured $(status_field procs) processes"
  expect_eq "$(wc -l < /run/korvelin-split.origins)" "$ORIGINS" "the origins file has one line each"
  memory full
  # The exec gate, a process of its own beside the watcher: it runs the same
  # file, so most of its resident pages are the watcher's too.
  memory gate "$(sandbox_pgrep -f 'korvelin-helper split-gate' | head -n1)"
  mappings
  helper down
  expect_eq "$status" 0 "down"
  kill "${sleepers[@]}" 2> /dev/null || true
  wait 2> /dev/null || true
}

summary() {
  echo "## peak resident memory, kB: medians of $REPS runs (own: the process alone; with waited: and the tools it waited for)"
  awk '
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j > 0 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { own[$1] = own[$1] " " $3; kids[$1] = kids[$1] " " $5 }
    END {
      printf "%-12s %10s %14s\n", "run", "own", "with waited"
      n = split("up down ip wg-quick-up", names, " ")
      for (i = 1; i <= n; i++) printf "%-12s %10d %14d\n", names[i], median(own[names[i]]), median(kids[names[i]])
      u = median(own["up"]); printf "ratio up / ip (own) %.2f   up / wg-quick up (own) %.2f\n", u / median(own["ip"]), u / median(own["wg-quick-up"])
      u = median(kids["up"]); printf "ratio up / wg-quick up (with waited) %.2f\n", u / median(kids["wg-quick-up"])
    }' "$WORK/peaks"
  echo "## the watcher, kB ($LEARNED learned addresses, $ORIGINS origins when full; target VmRSS <= 4096)"
  cat "$WORK/watcher"
  awk '{ rss[$1] = $3; anon[$1] = $7; own[$1] = $11 } END {
    printf "ratio full / started: VmRSS %.2f, anonymous %.2f, private %.2f; VmRSS grew by %d kB\n",
      rss["full"] / rss["started"], anon["full"] / anon["started"], own["full"] / own["started"], rss["full"] - rss["started"] }' "$WORK/watcher"
}

sandbox_main setup peaks watcher_tables summary
