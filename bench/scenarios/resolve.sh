#!/usr/bin/env bash
# resolveAll of 256 domains, that is 512 names with the "www." twins, each
# asked for A and AAAA side by side: at 8 names in flight, 64 rounds. Two
# servers in the peer's namespace:
#
#   local    dnsmasq, answering within a fraction of a millisecond: the call's
#            own cost per lookup decides
#   distant  a server that answers every query 5 ms after it came in
#            (korvelin-resolve-timing serve; this kernel has no netem to
#            delay dnsmasq's packets): the round trips decide
#
# Measured against, in the same run and alternating with it:
#
#   plain    lookups one at a time by a bare client (one UDP query, wait for
#            its answer, next): against dnsmasq all 512, the work without
#            any parallelism and without the resolver library; against the
#            distant server 64 of them, whose mean is one round trip, and
#            64 round trips are what 8 names in flight can at best come to
#   rounds   the same 256 domains in 64 calls of 4 domains, one after
#            another: each call is one round of 8 names in flight, with a
#            fresh resolver each
#
# Then against a black-holed server (its packets dropped in the peer without
# an answer or an error): the call must return within 50 ms of its deadline,
# with as many threads and descriptors in the process as before it.
#
# The ratios are taken per repetition (resolveAll against the baseline timed
# beside it) and given as min, median and max.
#
#   KORVELIN_HELPER=... KORVELIN_TOOLS=... bench/scenarios/resolve.sh
#   KORVELIN_BENCH_RESOLVE_REPS  repetitions of each timing (default 10)
#   KORVELIN_BENCH_HOLE_MS       the deadline against the black hole (default
#                                3000, the bring-up's limit)
#   KORVELIN_BENCH_DELAY_MS      the distant server's delay (default 5)
source "$(dirname "$0")/../../tests/sandbox/lib.sh"

REPS=${KORVELIN_BENCH_RESOLVE_REPS:-10}
HOLE_MS=${KORVELIN_BENCH_HOLE_MS:-3000}
DOMAINS=256
SUFFIX=bench.test
LIMIT_MS=20000  # the watcher's limit; the 256 domains never come near it
HOLE=192.0.2.98
DISTANT=198.51.100.3
DELAY_MS=${KORVELIN_BENCH_DELAY_MS:-5}
TIMING=$TOOLS/bench/korvelin-resolve-timing

# dnsmasq answers d<i>.bench.test and www.d<i>.bench.test with an address of
# the benchmarking range of their own, and so does the distant server; the
# peer drops everything for the black hole, which the host routes to it like
# any other address.
sandbox_prepare() {
  printf 'nameserver %s\n' "$PEER_IP" > "$WORK/resolv.conf.host"
  {
    printf 'no-resolv\nno-hosts\nbind-interfaces\nlisten-address=%s\n' "$PEER_IP"
    for ((i = 0; i < DOMAINS; i++)); do
      printf 'address=/d%d.%s/198.18.%d.%d\n' "$i" "$SUFFIX" $((1 + i / 256)) $((i % 256))
    done
  } > "$WORK/dnsmasq.conf"
  ip netns exec "$PEERNS" nft -f - <<NFT
table ip kvhole {
  chain pre {
    type filter hook prerouting priority -300; policy accept;
    ip daddr $HOLE drop
  }
}
NFT
  ip -n "$PEERNS" address add "$DISTANT/24" dev "$SANDBOX_ID-p"
  ip netns exec "$PEERNS" "$TIMING" serve "$DISTANT" "$DELAY_MS" &
  disown
}

# field NAME LINE: the value after NAME in a tool's output line.
field() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit } }' <<< "$2"; }

setup() {
  [[ -x $TIMING ]] || { not_ok "no $TIMING: build with scripts/bench"; return 1; }
  local line
  line=$("$TIMING" all "$DOMAINS" "$SUFFIX" "$LIMIT_MS")
  expect_eq "$(field found "$line")" "$DOMAINS" "every domain resolves to its own address (warm-up)"
  line=$("$TIMING" plain "$PEER_IP" "$DOMAINS" "$SUFFIX")
  expect_eq "$(field answered "$line")" $((2 * DOMAINS)) "the bare client gets every answer"
  line=$("$TIMING" plain "$DISTANT" 4 "$SUFFIX")
  expect_eq "$(field answered "$line")" 8 "the distant server answers"
  : > "$WORK/times"
}

# One repetition of each, in turn, so that all see the same load.
alternate() {
  local rep kind line server=$PEER_IP plain=$DOMAINS
  if [[ $1 == distant ]]; then
    server=$DISTANT
    plain=32  # 64 lookups: one round trip each
  fi
  printf 'nameserver %s\n' "$server" > /etc/resolv.conf
  for rep in $(seq "$REPS"); do
    for kind in all plain rounds; do
      case $kind in
        all) line=$("$TIMING" all "$DOMAINS" "$SUFFIX" "$LIMIT_MS") ;;
        plain) line=$("$TIMING" plain "$server" "$plain" "$SUFFIX") ;;
        rounds) line=$("$TIMING" rounds "$DOMAINS" "$SUFFIX" "$LIMIT_MS") ;;
      esac
      echo "$1-$kind $line" | tee -a "$WORK/times"
    done
  done
  printf 'nameserver %s\n' "$PEER_IP" > /etc/resolv.conf
}

local_server() { alternate local; }
distant_server() { alternate distant; }

black_hole() {
  printf 'nameserver %s\n' "$HOLE" > /etc/resolv.conf
  local rep line late worst=-999999 threads_ok=1 fds_ok=1
  for rep in $(seq 5); do
    line=$("$TIMING" all "$DOMAINS" "$SUFFIX" "$HOLE_MS")
    echo "black-hole $line"
    late=$(field late "$line")
    ((late > worst)) && worst=$late
    read -r _ tb ta <<< "$(grep -o 'threads [0-9]* [0-9]*' <<< "$line")"
    read -r _ fb fa <<< "$(grep -o 'fds [0-9]* [0-9]*' <<< "$line")"
    [[ $tb == "$ta" ]] || threads_ok=0
    [[ $fb == "$fa" ]] || fds_ok=0
    expect_eq "$(field found "$line")" 0 "nothing found behind the black hole"
  done
  printf 'nameserver %s\n' "$PEER_IP" > /etc/resolv.conf
  echo "black hole, $HOLE_MS ms deadline: latest return $(awk -v l="$worst" 'BEGIN { printf "%.2f", l / 1e6 }') ms after it (target 50)" |
    tee "$WORK/hole"
  ((worst <= 50000000)) && ok "returns within 50 ms of the deadline" || not_ok "returned $worst ns after the deadline"
  ((threads_ok)) && ok "no thread left behind" || not_ok "threads before and after differ"
  ((fds_ok)) && ok "no descriptor left behind" || not_ok "descriptors before and after differ"
}

summary() {
  echo "## summary: medians over $REPS repetitions, ms ($DOMAINS domains, $((2 * DOMAINS)) names, A and AAAA each, 8 names in flight)"
  awk -v delay="$DELAY_MS" '
    function sort(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j > 0 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
    }
    function median(list,   n, a) {
      n = split(list, a, " "); sort(a, n)
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
      ms = $3 / 1e6; v[$1] = v[$1] " " ms; k[$1 "," ++count[$1]] = ms
      if (!($1 in lo) || ms < lo[$1]) lo[$1] = ms
      if (!($1 in hi) || ms > hi[$1]) hi[$1] = ms
    }
    function row(what, key) { printf "%-52s %9.1f  (%.1f..%.1f)\n", what, median(v[key]), lo[key], hi[key] }
    # ratio(WHAT, A, B, SCALE): A / (B * SCALE) of each repetition, as
    # min / median / max; a repetition times A and B one after the other.
    function ratio(what, a, b, scale,   i, n, r, list) {
      n = count[a] < count[b] ? count[a] : count[b]; list = ""
      for (i = 1; i <= n; i++) { r[i] = k[a "," i] / (k[b "," i] * scale); list = list " " r[i] }
      sort(r, n)
      printf "  ratio %-40s %.3f / %.3f / %.3f (min / median / max)", what, r[1], median(list), r[n]
    }
    END {
      row("local dnsmasq: resolveAll", "local-all")
      row("local dnsmasq: plain, 512 lookups one at a time", "local-plain")
      row("local dnsmasq: rounds, 64 calls of one round", "local-rounds")
      a = median(v["local-all"]); p = median(v["local-plain"])
      ratio("resolveAll / plain", "local-all", "local-plain", 1); print "   (8 in flight at no cost per lookup: 0.125)"
      ratio("resolveAll / rounds", "local-all", "local-rounds", 1); print ""
      printf "  per name: resolveAll %.1f us (A and AAAA), plain %.1f us (A)\n", a * 1000 / 512, p * 1000 / 512
      row("distant (" delay " ms): resolveAll", "distant-all")
      row("distant (" delay " ms): plain, 64 lookups one at a time", "distant-plain")
      row("distant (" delay " ms): rounds, 64 calls of one round", "distant-rounds")
      p = median(v["distant-plain"])
      printf "  one round trip (plain / 64) %.2f ms\n", p / 64
      ratio("resolveAll / 64 round trips", "distant-all", "distant-plain", 1); print "   (1: every round a single round trip)"
      ratio("resolveAll / 512 round trips", "distant-all", "distant-plain", 8); print "   (one at a time; 0.125 at best)"
      ratio("resolveAll / rounds", "distant-all", "distant-rounds", 1); print ""
    }' "$WORK/times"
  cat "$WORK/hole"
}

sandbox_main setup local_server distant_server black_hole summary
