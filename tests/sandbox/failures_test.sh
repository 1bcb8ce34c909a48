#!/usr/bin/env bash
# Every failure of the bring-up: the message, and the host left as down leaves
# it. An incomplete profile runs no teardown at all.
source "$(dirname "$0")/lib.sh"
SANDBOX_LOCK=shared  # no split: it runs beside others of its kind

clean_state() {
  helper down
  snapshot > "$WORK/clean"
}

incomplete_profile_keeps_the_tunnel() {
  helper up "$WORK/full.conf" "$CORE"
  printf '[Interface]\nAddress = 10.66.0.2/32\n' > "$WORK/incomplete.conf"
  helper up "$WORK/incomplete.conf" "$CORE"
  expect_eq "$status|$out" "1|KORVELIN: профиль неполный" "incomplete profile"
  expect_eq "$(source_seen 203.0.113.10)" "$TUNNEL_IP" "the tunnel that was up stays up"
  helper down
}

profile_faults() {
  local -a cases=(
    "bad key|s#^PrivateKey = .*#PrivateKey = c2hvcnQ=#|KORVELIN: неверный ключ"
    "endpoint without port|s#^Endpoint = .*#Endpoint = $PEER_IP#|KORVELIN: address $PEER_IP: missing port in address"
    "unknown host|s#^Endpoint = .*#Endpoint = no-such-peer.invalid:51820#|KORVELIN: узел no-such-peer.invalid не найден"
    "invalid address|s#^Address = .*#Address = not-an-address#|KORVELIN: exit status 1"
  )
  local c name edit want
  for c in "${cases[@]}"; do
    IFS='|' read -r name edit want <<< "$c"
    sed "$edit" "$WORK/full.conf" > "$WORK/faulty.conf"
    helper up "$WORK/faulty.conf" "$CORE"
    expect_eq "$status|$(tail -n1 <<< "$out")" "1|$want" "$name"
    expect_clean "$name"
  done
  expect_contains "$out" "not-an-address" "ip's own complaint comes first"
}

core_faults() {
  helper up "$WORK/full.conf" "$CORE_DIR/no/such/korvelin-core"
  expect_eq "$status" 1 "a missing core fails"
  expect_contains "$out" "$CORE_DIR/no/such/korvelin-core: No such file or directory" "with the start error"
  expect_clean "missing core"

  KORVELIN_FAKE_CORE=never helper up "$WORK/full.conf" "$FAKE_CORE"
  expect_eq "$status|$(tail -n1 <<< "$out")" "1|KORVELIN: ядро не создало интерфейс: connect /var/run/amneziawg/korvelin.sock: No such file or directory" \
    "a core that never opens its socket"
  expect_clean "core without socket"

  KORVELIN_FAKE_CORE=reject helper up "$WORK/full.conf" "$FAKE_CORE"
  expect_eq "$status|$(tail -n1 <<< "$out")" "1|KORVELIN: ядро отклонило профиль: errno=-22" "a core that rejects the profile"
  expect_clean "rejecting core"

  KORVELIN_FAKE_CORE=mute helper up "$WORK/full.conf" "$FAKE_CORE"
  expect_eq "$status|$(tail -n1 <<< "$out")" "1|KORVELIN: read /var/run/amneziawg/korvelin.sock: i/o timeout" "a core that never answers"
  expect_clean "mute core"

  KORVELIN_FAKE_CORE=endless helper up "$WORK/full.conf" "$FAKE_CORE"
  expect_eq "$status|$(tail -n1 <<< "$out")" "1|KORVELIN: read /var/run/amneziawg/korvelin.sock: line too long" "a core that answers one endless line"
  expect_clean "endless core"
}

real_core_rejects_amnezia_keys() {
  make_profile full "Jc = 4
S1 = 15
H1 = 1234" > "$WORK/awg.conf"
  helper up "$WORK/awg.conf" "$CORE"
  expect_eq "$status" 1 "wireguard-go refuses AmneziaWG keys"
  expect_contains "$out" "KORVELIN: ядро отклонило профиль: errno=" "with its errno line"
  expect_clean "rejected AmneziaWG profile"
}

fake_core_accepts_amnezia_keys() {
  make_profile full "H1 = 1234
Jc = 4
S1 = 15" > "$WORK/awg.conf"
  KORVELIN_FAKE_CORE=accept KORVELIN_FAKE_CORE_LOG="$WORK/request" helper up "$WORK/awg.conf" "$FAKE_CORE"
  expect_eq "$status" 0 "an AmneziaWG profile is accepted by a core that takes it"
  expect_eq "$(sed -n '5,7p' "$WORK/request")" $'jc=4\ns1=15\nh1=1234' "AmneziaWG keys in their fixed order"
  expect_eq "$(grep -c private_key= "$WORK/request")" 1 "one private key line"
  helper down
  expect_clean "after the fake core"
}

stranger_in_pid_file() {
  sleep 300 &
  local stranger=$!
  echo "$stranger" > /run/korvelin-core.pid
  helper down
  if kill -0 "$stranger" 2>/dev/null; then ok "an unrelated process named by the PID file is not signalled"; else not_ok "the stranger was signalled"; fi
  expect_eq "$(ls /run | grep -c korvelin-core.pid || true)" 0 "the stale PID file is removed"
  kill "$stranger"
}

sandbox_main clean_state incomplete_profile_keeps_the_tunnel profile_faults core_faults \
  real_core_rejects_amnezia_keys fake_core_accepts_amnezia_keys stranger_in_pid_file
