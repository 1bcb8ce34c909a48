#!/usr/bin/env bash
# Split tunnelling set up by up and removed by down: the nftables table and its
# sets, the exclusion cgroup, the list's domains resolved through a real
# dnsmasq, real traffic that bypasses the tunnel, and the failure modes.
source "$(dirname "$0")/lib.sh"

# The messages of up are counted: in a PID namespace of its own the watcher
# would add one, that exec events are lost to it.
SANDBOX_PIDS=host


sandbox_prepare() {
  # The host resolves through dnsmasq at the peer, reached over the veth
  # before the tunnel comes up.
  printf 'nameserver %s\n' "$PEER_IP" > "$WORK/resolv.conf.host"
  cat > "$WORK/dnsmasq.conf" <<CONF
no-resolv
no-hosts
bind-interfaces
listen-address=$PEER_IP
address=/bypass.example/203.0.113.30
address=/private.example/10.1.2.3
address=/shared.example/100.64.0.9
CONF
}

# group_path: the exclusion group's path as nft finds it below /sys/fs/cgroup.
group_path() {
  local path=${CGROOT#/sys/fs/cgroup}/korvelin-split
  echo "${path#/}"
}

LIST_JSON='{"Apps":[{"NAME":"korvelin-test-app"}],"domains":["bypass.example"," Private.EXAMPLE ","shared.example","203.0.113.20","203.0.113.40/30","0.0.0.0/0","nonsense_entry"]}'

full_tunnel_with_list() {
  snapshot > "$WORK/before"
  make_list "$WORK/list.json" "$LIST_JSON"
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up with a list succeeds: $out"
  expect_not_contains "$out" "KORVELIN split" "no split message"
  local table
  table=$(nft list table inet korvelin_split)
  expect_contains "$table" "socket cgroupv2 level 1 \"$(group_path)\"" "the cgroup rule names the group on the $(cgroup_layout) layout"
  expect_contains "$(nft list set inet korvelin_split nets)" "elements = { 203.0.113.20, 203.0.113.40/30 }" "nets holds the list's address and network"
  expect_contains "$(nft list set inet korvelin_split addrs)" "elements = { 203.0.113.30 timeout 1h" "addrs holds the domain's address once"
  expect_not_contains "$(nft list set inet korvelin_split addrs)" "10.1.2.3" "private answers are filtered"
  # The watcher takes the status over at once and counts only what it learns
  # itself, so the split start's own count is not asserted here.
  expect_eq "$(status_field apps)/$(status_field error)/$(status_field procs)" "true//0" "the status"
  expect_eq "$(stat -c %a /run/korvelin-split.json)" 644 "the status file is readable by all"
  [[ -d $CGROOT/korvelin-split ]] && ok "the exclusion group exists" || not_ok "no exclusion group"
  expect_eq "$(source_seen 203.0.113.20)" "$HOST_IP" "a listed address bypasses the tunnel"
  expect_eq "$(source_seen 203.0.113.40)" "$HOST_IP" "an address in a listed network bypasses the tunnel"
  expect_eq "$(source_seen 203.0.113.30)" "$HOST_IP" "a listed domain's address bypasses the tunnel"
  expect_eq "$(source_seen 203.0.113.10)" "$TUNNEL_IP" "other traffic still goes through the tunnel"
}

process_in_the_group() {
  # A process from a group of its own, recorded as the watcher records a capture.
  local former="$SANDBOX_ID-former"
  mkdir "$CGROOT/$former"
  sleep 300 &
  local sleeper=$!
  echo "$sleeper" > "$CGROOT/$former/cgroup.procs"
  echo "$sleeper" > "$CGROOT/korvelin-split/cgroup.procs"
  local start
  start=$(cut -d' ' -f22 < "/proc/$sleeper/stat")
  printf '%d %s /%s\n' "$sleeper" "$start" "$former" > /run/korvelin-split.origins
  expect_eq "$(
    echo "$BASHPID" > "$CGROOT/korvelin-split/cgroup.procs"
    source_seen 203.0.113.10
  )" "$HOST_IP" "a process in the exclusion group bypasses the tunnel"
  helper down
  expect_eq "$(grep '^0::' "/proc/$sleeper/cgroup")" "0::/$former" "down returns the process to its former group"
  kill "$sleeper"
  wait "$sleeper" 2>/dev/null || true
  rmdir "$CGROOT/$former"
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "down removes table, group and split files"; else not_ok "split state left after down"; fi
  helper split-reload
  expect_eq "$status|$out" "1|KORVELIN: наблюдатель исключений не запущен" "split-reload without a watcher"
}

# Both layouts, whichever the run shows: the group below the hierarchy's
# root, the rule's path to it, and a process in it bypassing.
both_layouts() {
  local layout want
  for layout in unified hybrid; do
    show_cgroup_layout "$layout"
    want=korvelin-split
    [[ $layout == hybrid ]] && want=unified/korvelin-split
    make_list "$WORK/list.json" "$LIST_JSON"
    helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
    expect_contains "$(nft list table inet korvelin_split)" "socket cgroupv2 level 1 \"$want\"" "$layout layout: the rule's group path"
    [[ -d $CGROOT/korvelin-split ]] && ok "$layout layout: the group is made below $CGROOT" || not_ok "$layout layout: no group"
    expect_eq "$(
      echo "$BASHPID" > "$CGROOT/korvelin-split/cgroup.procs"
      source_seen 203.0.113.10
    )" "$HOST_IP" "$layout layout: a process in the group bypasses the tunnel"
    helper down
    [[ ! -d $CGROOT/korvelin-split ]] && ok "$layout layout: down removes the group" || not_ok "$layout layout: group left"
    hide_cgroup_layout
  done
}

no_cgroup_v2() {
  mount -t tmpfs none /sys/fs/cgroup
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up succeeds without cgroup v2"
  expect_contains "$out" "KORVELIN: ядро и наблюдатель остаются в cgroup вызвавшего: нет иерархии cgroup v2" \
    "up says that the core and the watcher stay in the caller's group"
  expect_not_contains "$(nft list table inet korvelin_split)" "cgroupv2" "the table has no cgroup rule"
  expect_eq "$(status_field apps)/$(status_field error)" "false/apps-unsupported" "status: apps-unsupported"
  expect_eq "$(source_seen 203.0.113.20)" "$HOST_IP" "addresses are still excluded"
  helper down
  umount /sys/fs/cgroup
}

# Without nft a full tunnel cannot be guarded, so it does not come up.
nft_missing() {
  : > "$WORK/not-a-tool"
  mount --bind "$WORK/not-a-tool" /usr/sbin/nft
  snapshot > "$WORK/clean"
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 1 "up fails without nft"
  expect_eq "$(tail -n 1 <<< "$out")" "KORVELIN: защита от утечек не установлена: nft: " "the guard's message"
  expect_not_contains "$out" "KORVELIN split" "no split line"
  [[ ! -d $CGROOT/korvelin-split ]] && ok "no group without nft" || not_ok "group made without nft"
  expect_clean "the host after the failed up"
  umount /usr/sbin/nft
}

# An nft that refuses the split's tables but loads the tunnel's guard.
nft_refuses() {
  cat > /usr/local/sbin/nft <<'TOOL'
#!/bin/bash
script=$(cat)
if [[ $script == *korvelin_split* ]]; then echo "Error: refused by test" >&2; exit 1; fi
printf '%s\n' "$script" | /usr/sbin/nft "$@"
TOOL
  chmod 755 /usr/local/sbin/nft
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up succeeds when nft refuses"
  expect_contains "$out" "KORVELIN split: программы не исключить: nft: Error: refused by test" "the cgroup table's refusal"
  expect_contains "$out" $'\nKORVELIN split: nft: Error: refused by test' "the plain table's refusal"
  expect_eq "$(status_field apps)/$(status_field error)" "false/nft-failed" "status: nft-failed"
  [[ ! -d $CGROOT/korvelin-split ]] && ok "the group is removed again" || not_ok "group left behind"
  helper down
  rm /usr/local/sbin/nft
}

bad_lists() {
  make_list "$WORK/ok.json" '{"domains":["203.0.113.20"]}'
  ln -sf "$WORK/ok.json" "$WORK/link.json"
  rm -f "$WORK/fifo.json" && mkfifo "$WORK/fifo.json"
  make_list "$WORK/writable.json" '{}' 0664
  make_list "$WORK/malformed.json" '{"domains":[' 
  make_list "$WORK/wrongtype.json" '{"domains":[1]}'
  local -a cases=(
    "$WORK/missing.json|lstat $WORK/missing.json: No such file or directory"
    "$WORK/writable.json|список исключений доступен на запись чужим"
    "$WORK/link.json|список исключений — не обычный файл"
    "$WORK/fifo.json|список исключений — не обычный файл"
    "/dev/null|список исключений — не обычный файл"
    "$WORK/malformed.json|список исключений не читается: "
    "$WORK/wrongtype.json|список исключений не читается: "
  )
  local c path want
  for c in "${cases[@]}"; do
    IFS='|' read -r path want <<< "$c"
    helper up "$WORK/full.conf" "$CORE" "$path"
    expect_eq "$status/$(grep -c 'KORVELIN split' <<< "$out")" "0/1" "$path: the tunnel comes up with one split line"
    expect_contains "$out" "KORVELIN split: $want" "$path: the message"
    expect_not_contains "$(nft list tables)" "korvelin_split" "$path: no split table"
    expect_eq "$(source_seen 203.0.113.20)" "$TUNNEL_IP" "$path: nothing bypasses"
  done
  helper down
}

partial_tunnel_with_list() {
  make_profile partial > "$WORK/partial.conf"
  helper up "$WORK/partial.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "a partial tunnel with a list comes up"
  expect_not_contains "$out" "KORVELIN split" "no split message"
  expect_eq "$(nft list tables)/$(ls /run | grep -c korvelin-split || true)" "/0" "no table and no split files"
  helper down
}

sandbox_main full_tunnel_with_list process_in_the_group both_layouts no_cgroup_v2 nft_missing \
  nft_refuses bad_lists partial_tunnel_with_list
