#!/usr/bin/env bash
# Hostile files given to the real helper: exclusion lists that change their
# type while they are read, devices, a sparse giant, deep nesting, bytes that
# are no UTF-8, lists over the 1 MiB limit and lists of 20,000 entries,
# through up and through a reload;
# profiles with endless lines, NUL bytes, garbage, a FIFO, a pipe and
# devices, which are refused before they are opened. Every run ends in time
# with its message and the host as it should be.
# split_setup_test covers the plainer refusals (missing, group-writable,
# symbolic link, FIFO, /dev/null, malformed, wrong type) for up, and
# failures_test the hostile cores.
source "$(dirname "$0")/lib.sh"

# The watcher must say nothing but its refusals: in a PID namespace of its
# own it would also say that exec events are lost to it.
SANDBOX_PIDS=host

USER_ID=1000
# Every run of the helper ends within this, or it counts as hung (status 124).
HELPER_LIMIT=60

sandbox_prepare() {
  printf 'nameserver %s\n' "$PEER_IP" > "$WORK/resolv.conf.host"
  printf 'no-resolv\nno-hosts\nbind-interfaces\nlisten-address=%s\nlog-queries\nlog-facility=%s\naddress=/ok.example/203.0.113.30\n' \
    "$PEER_IP" "$WORK/dnsmasq.log" > "$WORK/dnsmasq.conf"
  mkdir -p "$WORK/apps"
  local name
  for name in kvapp bypath; do cp "$TOOLS/korvelin-test-app" "$WORK/apps/$name"; done
  chmod -R 755 "$WORK/apps"
}

# nft as the helper and its watcher feed it, with every script they send kept
# in nft.log: what a list made them exclude, also for a moment.
record_nft() {
  cat > /usr/local/sbin/nft <<TOOL
#!/bin/sh
if [ "\$1" = -f ]; then tee -a $WORK/nft.log | /usr/sbin/nft "\$@"; exit \$?; fi
exec /usr/sbin/nft "\$@"
TOOL
  chmod 755 /usr/local/sbin/nft
  : > "$WORK/nft.log"
}

split_lines() { grep -a 'KORVELIN' "$1" || true; }

clean_state() {
  record_nft
  helper down
  snapshot > "$WORK/clean"
}

# --- exclusion lists --------------------------------------------------------------

GOOD='{"domains":["203.0.113.20"]}'

# over_limit FILE: a list one byte over 1 MiB that would load but for its
# size: a valid list padded with blanks.
over_limit() {
  make_list "$1" "$GOOD$(printf '%*s' $((1048577 - ${#GOOD})) '')"
}

# Hostile list contents, made once: a sparse file of zeros that costs no disk,
# a list just over the size limit, and arrays nested 100,000 deep where the
# list has objects and where it has nothing to read.
make_lists() {
  truncate -s 1G "$WORK/huge.json"
  over_limit "$WORK/over.json"
  local deep
  deep=$(printf '%*s' 100000 '' | tr ' ' '[')$(printf '%*s' 100000 '' | tr ' ' ']')
  make_list "$WORK/deep-apps.json" "{\"apps\":$deep}"
  make_list "$WORK/deep-unknown.json" "{\"comment\":$deep,\"domains\":[\"203.0.113.20\"]}"
  chown $USER_ID "$WORK/huge.json"
  chmod 644 "$WORK/huge.json"
}

TOO_LARGE="список исключений больше 1 МиБ"
DEEP_MESSAGE="список исключений не читается: cannot read array as object at .apps[0]"
NOT_REGULAR="список исключений — не обычный файл"

lists_refused_by_up() {
  make_lists
  local -a cases=(
    "a character device|/dev/zero|$NOT_REGULAR"
    "a sparse file of 1 GiB|$WORK/huge.json|$TOO_LARGE"
    "a valid list of 1 MiB and one byte|$WORK/over.json|$TOO_LARGE"
    "arrays nested 100,000 deep as apps|$WORK/deep-apps.json|$DEEP_MESSAGE"
  )
  local c name path want t0
  for c in "${cases[@]}"; do
    IFS='|' read -r name path want <<< "$c"
    t0=$(date +%s%N)
    helper up "$WORK/full.conf" "$CORE" "$path"
    echo "# up with $name: $(( ($(date +%s%N) - t0) / 1000000 )) ms"
    expect_eq "$status|$(split_lines "$helper_out")" "0|KORVELIN split: $want" "$name: the tunnel comes up after one split line"
    expect_not_contains "$(nft list tables)" "korvelin_split" "$name: no split"
  done
  helper down
  expect_clean "lists refused by up"
}

# Nesting where the list has nothing to read is passed over.
deep_nesting_passed_over() {
  helper up "$WORK/full.conf" "$CORE" "$WORK/deep-unknown.json"
  expect_eq "$status|$(split_lines "$helper_out")" "0|" "arrays nested 100,000 deep in an unknown member: the list loads"
  in_nets 203.0.113.20 && ok "and its address is excluded" || not_ok "203.0.113.20 not in nets"
  helper down
}

# An entry of bytes that are no UTF-8 spoils only itself.
invalid_utf8_list() {
  printf '{"apps":[{"name":"kv\xffapp"},{"path":"/opt/\xc3\x28/kvapp"},{"name":"kvapp"}],"domains":["ex\xe2\x82ample.com","\xf0\x9f\x98","k\xffvapp.example","203.0.113.20","ok.example"]}' \
    > "$WORK/utf8.json"
  chmod 644 "$WORK/utf8.json"
  chown $USER_ID "$WORK/utf8.json"
  : > "$WORK/dnsmasq.log"
  helper up "$WORK/full.conf" "$CORE" "$WORK/utf8.json"
  expect_eq "$status|$(split_lines "$helper_out")" "0|" "bytes that are no UTF-8: the list loads"
  in_nets 203.0.113.20 && ok "its address is excluded" || not_ok "203.0.113.20 not in nets"
  eventually "nft list set inet korvelin_split addrs | grep -q 203.0.113.30" 5 &&
    ok "its valid domain is resolved and excluded" || not_ok "ok.example not excluded"
  expect_eq "$(grep -a 'query\[' "$WORK/dnsmasq.log" | grep -avc 'ok\.example' || true)" 0 \
    "no other name is ever looked up"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvapp" --after 200 203.0.113.10:$ECHO_PORT)" "$HOST_IP" \
    "the application named beside the spoilt names is excluded"
  helper down
}

# 20,000 destinations and 20,000 applications, as many as a list under the
# 1 MiB limit holds: the first 256 distinct destinations and the first 64
# names count, every path does.
list_of_20000_entries() {
  {
    printf '{"domains":['
    awk 'BEGIN { for (i = 0; i < 20000; i++) printf "%s\"198.%d.%d.%d\"", (i ? "," : ""), 18 + int(i / 65536), int(i / 256) % 256, i % 256 }'
    printf '],"apps":['
    awk 'BEGIN { for (i = 1; i <= 64; i++) printf "{\"name\":\"filler%d\"},", i }'
    printf '{"name":"kvapp"}'
    awk 'BEGIN { for (i = 66; i < 20000; i++) printf ",{\"path\":\"/opt/filler/%d\"}", i }'
    printf ',{"path":"%s"}]}' "$WORK/apps/bypath"
  } > "$WORK/many.json"
  chmod 644 "$WORK/many.json"
  chown $USER_ID "$WORK/many.json"
  echo "# the list of 20,000 entries takes $(stat -c %s "$WORK/many.json") bytes"
  helper up "$WORK/full.conf" "$CORE" "$WORK/many.json"
  expect_eq "$status|$(split_lines "$helper_out")" "0|" "20,000 entries: the list loads"
  # The watcher still reads the long list: a reload must wait for its loop.
  helper split-reload
  expect_eq "$status" 0 "a reload at once after up reaches the watcher"
  eventually "[[ \$(status_field pid) == \$(watcher_pid) ]]" 10 && kill -0 "$(watcher_pid)" 2>/dev/null &&
    ok "and the watcher lives through it" || not_ok "the watcher ended"
  # The reload's load flushes the sets and fills them again: the checks wait
  # for its second filling of nets to be in force.
  eventually "[[ \$(grep -ac 'korvelin_split nets {' \"\$WORK/nft.log\") -ge 2 ]]" 30 ||
    not_ok "the reload never filled nets"
  expect_eq "$(grep -a 'korvelin_split nets {' "$WORK/nft.log" | tail -n1 | tr ',' '\n' | wc -l)" 256 \
    "256 destinations are added"
  eventually "in_nets 198.18.0.255" 10 && ok "the 256th is in nets" || not_ok "the 256th is missing"
  ! in_nets 198.18.1.0 && ok "the 257th is not" || not_ok "the 257th is in nets"
  expect_eq "$(as_user $USER_ID "$WORK/apps/kvapp" --after 200 203.0.113.10:$ECHO_PORT)" "$TUNNEL_IP" \
    "the 65th name is not excluded"
  expect_eq "$(as_user $USER_ID "$WORK/apps/bypath" --after 200 203.0.113.10:$ECHO_PORT)" "$HOST_IP" \
    "the path at the end of 20,000 applications is excluded"
  helper down
}

# list_at KIND: puts a hostile list at the path the watcher reads on a reload.
list_at() {
  rm -f "$WORK/list.json"
  case $1 in
    device) mknod -m 644 "$WORK/list.json" c 1 5 ;;  # /dev/zero
    fifo) mkfifo -m 644 "$WORK/list.json" ;;
    link) ln -s "$WORK/marker.json" "$WORK/list.json" ;;
    huge) truncate -s 1G "$WORK/list.json" && chmod 644 "$WORK/list.json" ;;
    over) over_limit "$WORK/list.json" ;;
    deep) cp "$WORK/deep-apps.json" "$WORK/list.json" ;;
  esac
}

lists_refused_by_a_reload() {
  make_list "$WORK/list.json" "$GOOD"
  make_list "$WORK/marker.json" '{"domains":["203.0.113.66"]}'
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  local watcher_out=$helper_out watcher
  eventually "[[ -n \$(watcher_pid) ]]" 5 || true
  watcher=$(watcher_pid)
  local -a cases=(
    "a character device|device|$NOT_REGULAR"
    "a FIFO without writer|fifo|$NOT_REGULAR"
    "a symbolic link to a valid list|link|$NOT_REGULAR"
    "a sparse file of 1 GiB|huge|$TOO_LARGE"
    "a valid list of 1 MiB and one byte|over|$TOO_LARGE"
    "arrays nested 100,000 deep as apps|deep|$DEEP_MESSAGE"
  )
  local c name kind want before
  for c in "${cases[@]}"; do
    IFS='|' read -r name kind want <<< "$c"
    list_at "$kind"
    before=$(grep -acF "KORVELIN split: $want" "$watcher_out" || true)
    helper split-reload
    expect_eq "$status" 0 "$name: split-reload signals the watcher"
    eventually "(( \$(grep -acF 'KORVELIN split: $want' '$watcher_out') > $before ))" 30 &&
      ok "$name: the watcher reports it" || not_ok "$name: no report: $(split_lines "$watcher_out")"
    expect_eq "$(watcher_pid)" "$watcher" "$name: the same watcher runs on"
    kill -0 "$watcher" 2>/dev/null && ok "$name: and lives" || not_ok "$name: the watcher died"
    in_nets 203.0.113.20 && ok "$name: the rules in force stay" || not_ok "$name: rules lost"
  done
  make_list "$WORK/list.json" '{"domains":["203.0.113.21"]}'
  helper split-reload
  eventually "in_nets 203.0.113.21" 5 && ok "after them a good list is still loaded" || not_ok "the good list not loaded"
  expect_eq "$(grep -ac 203.0.113.66 "$WORK/nft.log" || true)" 0 "the symbolic link was never followed"
  expect_eq "$(split_lines "$watcher_out" | grep -avcF -e "$NOT_REGULAR" -e "$TOO_LARGE" -e "$DEEP_MESSAGE" || true)" 0 \
    "the watcher says nothing else"
  helper down
  expect_clean "after the reloads"
}

# A list path that a background loop keeps turning into a symbolic link to
# another valid list, a FIFO and the good list again: each load takes the good
# list or refuses the path with its message, none waits on the FIFO, and none
# follows the link.
start_swapping() {
  nice -n 19 "$TOOLS/korvelin-hostile" swap "$WORK/race.json" "$WORK/good.json" "$WORK/marker.json" \
    > "$WORK/swap.out" &
  swapper=$!
}

stop_swapping() {
  kill -TERM "$swapper"
  wait "$swapper" || true
  local renames
  renames=$(sed -n 's/^renames //p' "$WORK/swap.out")
  ((renames > 0)) && ok "$1: the path changed $renames times meanwhile" || not_ok "$1: the path never changed"
}

# only_lines ALLOWED... < OUTPUT: nothing but the allowed lines among the helper's.
only_lines() {
  local -a allowed=()
  local line
  for line in "$@"; do allowed+=(-e "$line"); done
  grep -a KORVELIN | grep -avxF "${allowed[@]}" || true
}

list_changes_type_under_up() {
  make_list "$WORK/good.json" "$GOOD"
  make_list "$WORK/marker.json" '{"domains":["203.0.113.66"]}'
  make_list "$WORK/race.json" "$GOOD"
  start_swapping
  local run watcher refused=0
  for run in 1 2 3 4 5 6; do
    helper up "$WORK/full.conf" "$CORE" "$WORK/race.json"
    expect_eq "$status" 0 "race $run: up ends in time and succeeds"
    grep -aqF "KORVELIN split: $NOT_REGULAR" "$helper_out" && refused=$((refused + 1))
    # A watcher ends early only when its own first load lost the race; the
    # PID file still names it then.
    sleep 0.3
    watcher=$(cat /run/korvelin-split.pid 2>/dev/null || true)
    if [[ -n $watcher ]] && ! kill -0 "$watcher" 2>/dev/null; then
      grep -aqxF "KORVELIN: $NOT_REGULAR" "$helper_out" && ok "race $run: the watcher refused the path at its start" ||
        not_ok "race $run: the watcher ended without a word"
    fi
    expect_eq "$(only_lines "KORVELIN split: $NOT_REGULAR" "KORVELIN: $NOT_REGULAR" < "$helper_out")" "" \
      "race $run: the list loaded or the path was refused with its message"
    helper down
    expect_eq "$status" 0 "race $run: down ends in time"
    expect_clean "race $run"
  done
  stop_swapping "up"
  echo "# up refused the path $refused times of 6"
  expect_eq "$(grep -ac 203.0.113.66 "$WORK/nft.log" || true)" 0 "up never followed the symbolic link"
}

list_changes_type_under_reloads() {
  make_list "$WORK/race.json" "$GOOD"
  helper up "$WORK/full.conf" "$CORE" "$WORK/race.json"
  local watcher_out=$helper_out watcher i
  eventually "[[ -n \$(watcher_pid) && \$(status_field pid) == \$(watcher_pid) ]]" 5 || not_ok "no watcher"
  watcher=$(watcher_pid)
  start_swapping
  for i in $(seq 20); do
    helper split-reload
    [[ $status == 0 ]] || not_ok "reload $i: $status $out"
    sleep 0.05
  done
  stop_swapping "reloads"
  make_list "$WORK/race.json" '{"domains":["203.0.113.21"]}'
  helper split-reload
  eventually "in_nets 203.0.113.21" 5 && ok "after the race the watcher still loads a good list" ||
    not_ok "the good list not loaded"
  expect_eq "$(watcher_pid)" "$watcher" "the same watcher runs on"
  expect_eq "$(only_lines "KORVELIN split: $NOT_REGULAR" < "$watcher_out")" "" \
    "each reload took the list or refused the path with its message"
  echo "# reloads refused: $(grep -acF "KORVELIN split: $NOT_REGULAR" "$watcher_out" || true) of 20"
  expect_eq "$(grep -ac 203.0.113.66 "$WORK/nft.log" || true)" 0 "a reload never followed the symbolic link"
  helper down
  expect_clean "after the reloads"
}

# --- profiles -----------------------------------------------------------------------

make_profiles() {
  {
    echo '[Interface]'
    head -c 1572864 /dev/zero | tr '\0' x
    echo
    cat "$WORK/full.conf"
  } > "$WORK/long.conf"
  sed 's/^PrivateKey/Private\x00Key/; s/^PublicKey/Public\x00Key/' "$WORK/full.conf" > "$WORK/nul-keys.conf"
  "$TOOLS/korvelin-hostile" garbage 1 65536 > "$WORK/garbage.conf"
  mkfifo "$WORK/fifo.conf"
  mkdir "$WORK/dir.conf"
}

# A profile that fails its parse changes nothing: the tunnel that is up stays.
profiles_refused() {
  make_profiles
  helper up "$WORK/full.conf" "$CORE"
  snapshot > "$WORK/tunnel-up"
  local -a cases=(
    "a line of 1.5 MiB|$WORK/long.conf|read $WORK/long.conf: line too long"
    "NUL bytes inside the keys|$WORK/nul-keys.conf|профиль неполный"
    "64 KiB of garbage|$WORK/garbage.conf|профиль неполный"
    "a FIFO without writer|$WORK/fifo.conf|open $WORK/fifo.conf: Invalid argument"
    "an endless device|/dev/zero|open /dev/zero: Invalid argument"
    "an empty device|/dev/null|open /dev/null: Invalid argument"
    "a directory|$WORK/dir.conf|open $WORK/dir.conf: Is a directory"
  )
  local c name path want
  for c in "${cases[@]}"; do
    IFS='|' read -r name path want <<< "$c"
    helper up "$path" "$CORE"
    expect_eq "$status|$out" "1|KORVELIN: $want" "$name"
    snapshot > "$WORK/now"
    diff -q "$WORK/tunnel-up" "$WORK/now" > /dev/null && ok "$name: host unchanged" || not_ok "$name: host changed"
  done
  expect_eq "$(source_seen 203.0.113.10)" "$TUNNEL_IP" "the tunnel that was up still carries traffic"
  helper down
}

# A NUL byte inside a value passes the parse; what uses the value refuses it
# whole instead of acting on the part before it, and the teardown follows.
nul_bytes_in_values() {
  local -a cases=(
    "in the address|s#^Address = .*#&\x00junk#|KORVELIN: exec ip: Invalid argument"
    "in the endpoint's host|s#^Endpoint = $PEER_IP#&\x00junk#|KORVELIN: узел $PEER_IP@junk не найден"
    "in the private key|s#^PrivateKey = .*#&\x00junk#|KORVELIN: неверный ключ"
  )
  local c name edit want
  for c in "${cases[@]}"; do
    IFS='|' read -r name edit want <<< "$c"
    sed "$edit" "$WORK/full.conf" > "$WORK/nul-value.conf"
    helper up "$WORK/nul-value.conf" "$CORE"
    expect_eq "$status|$(tail -n1 "$helper_out" | tr '\0' @)" "1|$want" "a NUL byte $name"
    expect_clean "a NUL byte $name"
  done
}

# A profile is a regular file: one fed through a pipe is refused before
# anything is read or changed, even with its writer there.
profile_through_a_pipe() {
  local pipe
  exec {pipe}< <(cat "$WORK/full.conf")
  helper up "/dev/fd/$pipe" "$CORE"
  expect_eq "$status|$out" "1|KORVELIN: open /dev/fd/$pipe: Invalid argument" "a profile read from a pipe is refused"
  exec {pipe}<&-
  expect_clean "after the piped profile"
}

sandbox_main clean_state lists_refused_by_up deep_nesting_passed_over invalid_utf8_list \
  list_of_20000_entries lists_refused_by_a_reload list_changes_type_under_up \
  list_changes_type_under_reloads profiles_refused nul_bytes_in_values profile_through_a_pipe
