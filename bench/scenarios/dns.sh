#!/usr/bin/env bash
# DNS snooping under a flood: answers from UDP port 53 sent from the peer's
# namespace to the host's veth address at a fixed rate, and what each reader
# on the host takes off its packet socket. Readers, in every repetition:
#
#   bare      the baseline: a packet socket with the snooper's filter and
#             the snooper's kernel queue size that only receives
#             (korvelin-dns-flood read)
#   kdefault  the same with the kernel's default queue size (rmem_default)
#   snoop     the watcher's own dnsSnoop feeding a queue of the watcher's
#             capacity, drained by a stand-in of the loop that matches each
#             name (korvelin-dns-flood snoop); counts answers popped
#
# Before each flood the host sends the queries of its listed answers (every
# 1000th), so that these answer queries that left the host and teach, while
# all others are answers nobody asked for, which the snooper reads and drops.
#   none      no reader at all, at the sender's full speed only: the
#             sender's own rate
#   watcher   the real watcher of a running split; every 1000th answer is for
#             a listed domain with an address of its own, the others for an
#             unlisted name, so the learned addresses count what the loop took
#
# Where an answer is lost is told apart: before the socket (the veth or the
# backlog; sent minus what reached the socket), at the socket (no room in its
# kernel buffer: the packet socket's drop counter, read for the watcher
# through sock_diag with ss), at the queue (listed answers, the only ones
# the snooper offers, sent but not popped: full queue, or lost at the
# socket).
#
#   KORVELIN_HELPER=... KORVELIN_TOOLS=... bench/scenarios/dns.sh
#   KORVELIN_BENCH_DNS_RATES  answers per second, 0 for as fast as the sender
#                             can (default "50000 100000 200000 0")
#   KORVELIN_BENCH_DNS_S      seconds of flood per run (default 2)
#   KORVELIN_BENCH_DNS_REPS   repetitions (default 3)
source "$(dirname "$0")/../../tests/sandbox/lib.sh"

# The watcher as it runs for real, with its exec events: the host's PIDs.
SANDBOX_PIDS=host

RATES=${KORVELIN_BENCH_DNS_RATES:-50000 100000 200000 0}
FLOOD_S=${KORVELIN_BENCH_DNS_S:-2}
REPS=${KORVELIN_BENCH_DNS_REPS:-3}
FLOOD=$TOOLS/bench/korvelin-dns-flood
PORT=5300
EVERY=1000
MAX_COUNT=400000  # answers of a run at rate 0
SNOOP_QUEUE=2097152  # what the snooper asks of the kernel for its socket queue

# The flood's datagrams are dropped before conntrack and the UDP layer (no
# socket, no port-unreachable replies); packet sockets see them before that.
setup() {
  [[ -x $FLOOD ]] || { not_ok "no $FLOOD: build with scripts/bench"; return 1; }
  nft -f - <<'NFT'
table ip kvflood {
  chain pre {
    type filter hook prerouting priority -300; policy accept;
    udp dport 5300 drop
  }
}
NFT
  make_list "$WORK/list.json" '{"domains":["flood.test"]}'
  : > "$WORK/runs"
  # The snooper learns only from the servers the host uses: the queries go
  # to the peer's veth address, and the answers come back on the veth.
  printf 'nameserver %s\n' "$PEER_IP" > /etc/resolv.conf
}

count_for() { echo $(($1 > 0 ? $1 * FLOOD_S : MAX_COUNT)); }

# send RATE: the host's queries, then the flood from the peer; prints "sent N ns T".
send() {
  "$FLOOD" ask "$PEER_IP" "$PORT" "$(count_for "$1")" flood.test "$EVERY"
  in_peer "$FLOOD" send "$PEER_IP" "$HOST_IP" "$PORT" "$(count_for "$1")" "$1" flood.test "$EVERY"
}

# rx_packets: packets the host's veth has taken in so far.
rx_packets() { ip -s link show dev "$SANDBOX_ID-h" | awk '/RX:/ { getline; print $2; exit }'; }

# reader KIND RATE: one run of a reader tool against one flood.
reader() {
  local out="$WORK/reader.out" pid sent
  case $1 in
    snoop) "$FLOOD" snoop 300 flood.test > "$out" & ;;
    bare) "$FLOOD" read 300 "$SNOOP_QUEUE" > "$out" & ;;
    kdefault) "$FLOOD" read 300 > "$out" & ;;
  esac
  pid=$!
  eventually "grep -q ready '$out'" || { not_ok "$1 not ready"; return 1; }
  sent=$(send "$2")
  wait "$pid"
  record "$1" "$2" "$sent" "$(tail -n1 "$out")"
}

# record KIND RATE "sent N ns T" "reader line": one line of $WORK/runs:
# kind rate sent per_second at_socket socket_drops read popped queue_drops
# before_socket matched_sent learned
record() {
  local n t
  read -r _ n _ t <<< "$3"
  awk -v k="$1" -v r="$2" -v n="$n" -v t="$t" -v e="$EVERY" -v line="$4" 'BEGIN {
    nf = split(line, f, " ")
    for (i = 1; i < nf; i += 2) v[f[i]] = f[i + 1]
    at = "-"; drops = "-"; rd = "-"; popped = "-"; q = "-"; before = "-"; ms = "-"; learned = "-"
    if (k == "bare" || k == "kdefault") { at = v["received"] + v["drops"]; drops = v["drops"]; rd = v["received"] }
    if (k == "snoop") { at = v["socket"]; drops = v["drops"]; rd = at - drops; popped = v["popped"]; ms = int((n + e - 1) / e); q = ms - popped }
    if (k == "watcher") { at = v["at"]; drops = v["drops"]; rd = at - drops; ms = int((n + e - 1) / e); learned = v["learned"] }
    if (at != "-") before = n - at
    printf "%s %d %d %.0f %s %s %s %s %s %s %s %s\n", k, r, n, n / (t / 1e9), at, drops, rd, popped, q, before, ms, learned
  }' | tee -a "$WORK/runs"
}

# The watcher's packet socket drops so far, from sock_diag.
watcher_drops() {
  ss -0 -a -m -p | awk -v pid="pid=$(watcher_pid)," '
    index($0, pid) { if (match($0, /,d[0-9]+\)/)) print substr($0, RSTART + 2, RLENGTH - 3); found = 1; exit }
    END { if (!found) print "none" }'
}

learned() { nft list set inet korvelin_split addrs | grep -o '198\.1[89]\.[0-9]*\.[0-9]*' | sort -u | wc -l; }

# settled COMMAND: waits until COMMAND gives the same output twice, 1 s apart.
settled() {
  local before now
  now=$("$@")
  for _ in $(seq 30); do
    before=$now
    sleep 1
    now=$("$@")
    [[ $now == "$before" ]] && break
  done
  echo "$now"
}

watcher_run() {
  local rate=$1 drops0 rx0 sent drops rx n
  # A reload empties addrs and the watcher's memory of it, so every flood
  # teaches the same addresses afresh.
  helper split-reload
  eventually "[[ \$(learned) == 0 ]]" || { not_ok "addrs not emptied by the reload"; return 1; }
  sleep 0.5
  drops0=$(watcher_drops)
  rx0=$(rx_packets)
  sent=$(send "$rate")
  n=$(settled learned)
  drops=$(watcher_drops)
  rx=$(rx_packets)
  record watcher "$rate" "$sent" "at $((rx - rx0)) drops $((drops - drops0)) learned $n"
}

watcher_up() {
  # The queries go to the peer's veth address: as the profile's DNS server
  # it is the one the full tunnel's guard lets them reach beside the tunnel.
  sed -i "s/^DNS = .*/DNS = $PEER_IP/" "$WORK/full.conf"
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up with the list: $out"
  eventually "[[ -n \$(watcher_pid) && \$(watcher_drops) != none ]]" || { not_ok "no watcher with a packet socket"; return 1; }
  echo "watcher's packet socket: $(ss -0 -a -m -p | grep -o "pid=$(watcher_pid),.*" | grep -o 'rb[0-9]*')"
}

repetitions() {
  local rep rate
  for rep in $(seq "$REPS"); do
    echo "## repetition $rep"
    for rate in $RATES; do
      if ((rate == 0)); then record none 0 "$(send 0)" ""; fi
      reader kdefault "$rate"
      reader bare "$rate"
      reader snoop "$rate"
    done
    watcher_up || return 1
    for rate in $RATES; do watcher_run "$rate"; done
    helper down
    expect_eq "$status" 0 "down"
  done
}

# Medians over the repetitions, per reader and rate.
summary() {
  echo "## summary: medians over $REPS repetitions of $FLOOD_S s (rate 0: $MAX_COUNT answers as fast as the sender can)"
  printf '%-8s %8s %9s %9s %8s %8s %8s %8s %8s %9s\n' reader rate sent/s "off sock" "%sent" "sockdrop" "queuedrop" "before" "matched" "learned"
  awk '
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j > 0 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function add(key, field, value) { if (value != "-") m[key, field] = m[key, field] " " value }
    {
      key = $1 " " $2
      if (!(key in seen)) { seen[key] = 1; order[++keys] = key }
      add(key, "rate", $4); add(key, "read", $7); if ($7 != "-") add(key, "share", 100 * $7 / $3)
      add(key, "sock", $6); add(key, "queue", $9); add(key, "before", $10); add(key, "ms", $11); add(key, "learned", $12)
    }
    function show(key, field) { return (key SUBSEP field) in m ? median(m[key, field]) : "-" }
    END {
      for (i = 1; i <= keys; i++) {
        k = order[i]; split(k, p, " ")
        share = show(k, "share")
        if (share != "-") share = sprintf("%.2f%%", share)
        printf "%-8s %8s %9.0f %9s %8s %8s %8s %8s %8s %9s\n", p[1], p[2] ? p[2] : "max", show(k, "rate"), show(k, "read"),
          share, show(k, "sock"), show(k, "queue"), show(k, "before"), show(k, "ms"), show(k, "learned")
      }
    }' "$WORK/runs"
  echo "## ratios: answers taken off the socket, reader / bare baseline (medians)"
  awk '
    { key = $2; v[$1, key] = v[$1, key] " " $7; rates[key] = 1 }
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j > 0 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {
      for (r in rates) {
        b = median(v["bare", r])
        printf "rate %-7s snoop/bare %.3f   watcher/bare %.3f   kdefault/bare %.3f\n", r ? r : "max",
          median(v["snoop", r]) / b, median(v["watcher", r]) / b, median(v["kdefault", r]) / b
      }
    }' "$WORK/runs" | sort -k2n
}

sandbox_main setup repetitions summary
