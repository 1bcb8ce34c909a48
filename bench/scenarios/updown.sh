#!/usr/bin/env bash
# Bring-up and teardown of a full tunnel by the helper against wg-quick, with
# the same wireguard-go core, the same peer and the same keys, address and
# routes, alternating so that both see the same machine load.
#
#   KORVELIN_HELPER=... KORVELIN_TOOLS=... bench/scenarios/updown.sh
#   KORVELIN_BENCH_CYCLES  up+down cycles of each (default 10)
#
# The helper also runs with a split list (a program by name and an address):
# "split" cycles, against the same wg-quick cycles, and their `down` against
# the helper's own `down` without the list.
# Both profiles leave DNS out: wg-quick hands DNS lines to resolvconf, which
# is not part of this comparison. Prints one "cycle" line per run and a
# summary; then one traced cycle of each with every tool run timestamped.
source "$(dirname "$0")/../../tests/sandbox/lib.sh"

CYCLES=${KORVELIN_BENCH_CYCLES:-10}

sandbox_prepare() {
  local peer="[Peer]
PublicKey = $PEER_PUB
Endpoint = $PEER_IP:51820
AllowedIPs = 0.0.0.0/0"
  printf '[Interface]\nPrivateKey = %s\nAddress = %s/32\n\n%s\n' "$CLIENT_KEY" "$TUNNEL_IP" "$peer" > "$WORK/nodns.conf"
  # wg-quick names the interface after the file: the same name as ours.
  mkdir -p "$WORK/wgq"
  cp "$WORK/nodns.conf" "$WORK/wgq/korvelin.conf"
  chmod 600 "$WORK/wgq/korvelin.conf"
  make_list "$WORK/list.json" '{"apps":[{"name":"korvelin-test-app"}],"domains":["203.0.113.30"]}'
}

now_ns() { date +%s%N; }

# ours / theirs: one up, the tunnel in use, one down; prints "up_ns down_ns".
ours_up() { "$HELPER" up "$WORK/nodns.conf" "$CORE" > "$WORK/ours.out" 2>&1; }
ours_down() { "$HELPER" down >> "$WORK/ours.out" 2>&1; }
split_up() { "$HELPER" up "$WORK/nodns.conf" "$CORE" "$WORK/list.json" > "$WORK/split.out" 2>&1; }
split_down() { "$HELPER" down >> "$WORK/split.out" 2>&1; }
# wg-quick runs wireguard-go itself and lets it go to the background.
# Its trace of commands goes to standard error: to the file, or to THEIRS_ERR.
theirs_up() {
  env -u WG_PROCESS_FOREGROUND WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
    wg-quick up "$WORK/wgq/korvelin.conf" > "$WORK/theirs.out" 2>> "${THEIRS_ERR:-$WORK/theirs.out}"
}
theirs_down() { wg-quick down "$WORK/wgq/korvelin.conf" >> "$WORK/theirs.out" 2>> "${THEIRS_ERR:-$WORK/theirs.out}"; }

# gone: the interface and its core have both gone, so a next up can start.
# wg-quick down returns once it removed the UAPI socket, while wireguard-go
# is still ending and holding the interface.
gone() {
  ! ip link show dev korvelin > /dev/null 2>&1 &&
    ! sandbox_pgrep -f 'wireguard-go korvelin|korvelin-core korvelin|korvelin-helper split-watch' > /dev/null
}
settle() {
  local _
  for _ in $(seq 5000); do gone && return 0; sleep 0.001; done
  echo "the interface did not go away"
  return 1
}

# cycle NAME: times one up and one down of NAME (ours|split|theirs). Columns (µs):
# up, down as returned, up+down as returned, down until the interface is gone,
# up+down until gone.
cycle() {
  local t0 t1 t2 t3
  t0=$(now_ns)
  "$1_up" || { echo "$1 up failed:"; cat "$WORK/$1.out"; return 1; }
  t1=$(now_ns)
  "$1_down" || { echo "$1 down failed:"; cat "$WORK/$1.out"; return 1; }
  t2=$(now_ns)
  settle
  t3=$(now_ns)
  echo "cycle $1 $(((t1 - t0) / 1000)) $(((t2 - t1) / 1000)) $(((t2 - t0) / 1000))" \
    "$(((t3 - t1) / 1000)) $(((t3 - t0) / 1000))" | tee -a "$WORK/cycles"
}

# Both bring the tunnel up for real: the peer sees the tunnel address.
works() {
  local who
  for who in ours split theirs; do
    "${who}_up"
    expect_eq "$(source_seen 203.0.113.10)" "$TUNNEL_IP" "$who: traffic goes through the tunnel"
    [[ $who != split ]] || expect_eq "$(source_seen 203.0.113.30)" "$HOST_IP" "split: the listed address bypasses"
    "${who}_down"
    settle
    expect_eq "$(source_seen 203.0.113.10)" "$HOST_IP" "$who: traffic goes direct after down"
  done
}

alternate() {
  local i
  : > "$WORK/cycles"
  for i in $(seq "$CYCLES"); do
    if ((i % 2)); then cycle ours; cycle split; cycle theirs; else cycle theirs; cycle split; cycle ours; fi
  done
}

# median_of NAME FIELD: the median of one column (see cycle), in µs.
median_of() {
  awk -v n="$1" -v f="$2" '$2 == n { print $f }' "$WORK/cycles" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.0f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# spread_of NAME FIELD: "min..max" of one column, in µs.
spread_of() {
  awk -v n="$1" -v f="$2" '$2 == n { print $f }' "$WORK/cycles" | sort -n | sed -n '1p;$p' | paste -sd' ' | awk '{ print $1 ".." $2 }'
}

# ratio_of NAME FIELD: min, median and max of NAME's column over the
# wg-quick cycle run beside it (the cycle just before or after in the same
# round), "min median max".
ratio_of() {
  awk -v n="$1" -v f="$2" '
    $2 == n { mine[++a] = $f } $2 == "theirs" { theirs[++b] = $f }
    END { for (i = 1; i <= a && i <= b; i++) print mine[i] / theirs[i] }' "$WORK/cycles" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.2f %.2f %.2f\n", v[1], (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR] }'
}

summary() {
  local field name who
  printf '%-16s %10s %11s %7s  %-16s %s\n' "phase" "helper µs" "wg-quick µs" "ratio" "ratio min/med/max" "spread helper | wg-quick (µs, min..max)"
  for who in ours split; do
    for field in 3 4 5 6 7; do
      case $field in 3) name=up ;; 4) name=down ;; 5) name=cycle ;; 6) name=down-gone ;; 7) name=cycle-gone ;; esac
      [[ $who == ours ]] || name="split $name"
      local a b
      a=$(median_of $who $field)
      b=$(median_of theirs $field)
      printf '%-16s %10.0f %11.0f %7.2f  %-16s %s | %s\n' "$name" "$a" "$b" "$(echo "$a / $b" | bc -l)" \
        "$(ratio_of $who $field)" "$(spread_of $who $field)" "$(spread_of theirs $field)"
    done
  done
  local plain split
  plain=$(median_of ours 4)
  split=$(median_of split 4)
  printf 'down with the split list over down without: %.2f (%s / %s µs)\n' "$(echo "$split / $plain" | bc -l)" "$split" "$plain"
}

# --- where the time goes --------------------------------------------------------

# Stand-ins that log each tool run with its start and end and run the real tool.
install_tracers() {
  local tool real
  for tool in ip nft sysctl wg wireguard-go resolvconf; do
    real=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$tool") || continue
    cat > "$WORK/sbin/$tool" <<TRACER
#!/bin/bash
s=\$(date +%s.%N)
"$real" "\$@"
rc=\$?
echo "\$s \$(date +%s.%N) $tool \$* rc=\$rc" >> "$WORK/tools.log"
exit \$rc
TRACER
    chmod 755 "$WORK/sbin/$tool"
  done
}

remove_tracers() { rm -f "$WORK/sbin"/*; }

stamp() {
  local line
  while IFS= read -r line; do
    [[ $line == "[#] "* ]] && echo "$(date +%s.%N) - wg-quick: ${line#\[#\] }" >> "$WORK/tools.log"
  done
}

# traced NAME: one cycle with the tools logged, relative to the cycle's start.
# The core itself is the real binary (passed by path for ours), so its start
# shows up as the gap before the first UAPI-related tool run.
traced() {
  : > "$WORK/tools.log"
  local t0
  t0=$(date +%s.%N)
  echo "$t0 $t0 start" >> "$WORK/tools.log"
  # wg-quick puts its own directory first on PATH, so ip and wg bypass the
  # stand-ins; its "[#] command" lines on standard error are stamped instead
  # (each stamp is when the command starts).
  THEIRS_ERR=/dev/stderr "$1_up" 2> >(stamp)
  echo "$(date +%s.%N) - up-returned" >> "$WORK/tools.log"
  THEIRS_ERR=/dev/stderr "$1_down" 2> >(stamp)
  echo "$(date +%s.%N) - down-returned" >> "$WORK/tools.log"
  settle
  echo "$(date +%s.%N) - interface-gone" >> "$WORK/tools.log"
  echo "## $1: ms since start (begin..end) tool"
  awk -v t0="$t0" '{ e = ($2 == "-") ? $1 : $2; $1 = sprintf("%8.2f", ($1 - t0) * 1000); $2 = sprintf("%8.2f", (e - t0) * 1000); print }' "$WORK/tools.log"
}

# strace of the helper alone (not its children): when it starts the core, how
# long it waits for the UAPI socket, and the UAPI exchange itself.
straced_up() {
  echo "## helper up, helper's own system calls (strace -ttt, no children)"
  strace -ttt -o "$WORK/up.strace" -e trace=execve,clone,clone3,vfork,connect,sendto,sendmsg,write,read,recvfrom,recvmsg,waitid,wait4,nanosleep,clock_nanosleep,exit_group \
    "$HELPER" up "$WORK/nodns.conf" "$CORE" > "$WORK/ours.out" 2>&1 || true
  ours_down
  settle
  awk 'NR == 1 { t0 = $1 } { t = $1; $1 = ""; printf "%8.2f ms %s\n", (t - t0) * 1000, substr($0, 1, 150) }' "$WORK/up.strace" |
    grep -vE 'read\(4|ELF|"\[Interface' | head -60
}

profile() {
  install_tracers
  traced ours
  traced split
  traced theirs
  remove_tracers
  straced_up
}

sandbox_main works alternate summary profile
