#!/usr/bin/env bash
# Root runs as the core only a file named korvelin-core that root alone can
# have placed: a user's program, root's program in a directory a user may
# change, a link of that name in a user's directory to root's program, root's
# program of another name and a core under /tmp are all refused before
# anything changes, and none of them runs. A trusted core runs in "/", with
# /dev/null as its input, and brings the tunnel up.
source "$(dirname "$0")/lib.sh"
SANDBOX_LOCK=shared  # no split: it runs beside others of its kind

USER_ID=1000

# Each candidate is a copy of bash: run as `<path> korvelin`, it reads
# $BASH_ENV first, which notes who ran it where into $WORK/ran, whatever the
# working directory; the script "korvelin" it would then run is nowhere.
sandbox_prepare() {
  printf '%s\n' \
    'printf "%s|%s|%s|%s\n" "$(tr "\0" " " < /proc/$$/cmdline)" "$(id -u)" "$PWD" "$(readlink /proc/$$/fd/0)" >> '"$WORK/ran" \
    > "$WORK/note-run.sh"
  chmod 644 "$WORK/note-run.sh"
  mkdir -p "$WORK/core"
  ln -s /usr/bin/wireguard-go "$WORK/core/korvelin-core"
}

# candidates: the places a core may be put, trusted or not, in the sandbox's
# own /run.
candidates() {
  install -d -m 0755 "$CORE_DIR/bash" "$CORE_DIR/users"
  install -m 0755 /bin/bash "$CORE_DIR/bash/korvelin-core"
  install -m 0755 /bin/bash "$CORE_DIR/bash/other-name"
  install -m 0755 -o "$USER_ID" -g "$USER_ID" /bin/bash "$CORE_DIR/users/korvelin-core"
  install -d -m 0755 /run/user
  install -d -m 0700 -o "$USER_ID" -g "$USER_ID" "/run/user/$USER_ID" "/run/user/$USER_ID/bin"
  install -m 0755 /bin/bash "/run/user/$USER_ID/korvelin-core"
  ln -s "$CORE_DIR/bash/korvelin-core" "/run/user/$USER_ID/bin/korvelin-core"
}

clean_state() {
  candidates
  helper down
  snapshot > "$WORK/clean"
}

# noting_up PROFILE CORE: up with the candidates' note in the environment.
noting_up() { BASH_ENV="$WORK/note-run.sh" helper up "$@"; }

# None of them runs; each refusal names the path and why, and leaves the
# tunnel that is up as it was.
untrusted_cores_refused() {
  helper up "$WORK/full.conf" "$CORE"
  expect_eq "$status" 0 "up with the trusted core: $out"
  snapshot > "$WORK/tunnel-up"
  local -a cases=(
    "a user's program|$CORE_DIR/users/korvelin-core|$CORE_DIR/users/korvelin-core принадлежит не root"
    "root's program in a user's directory|/run/user/$USER_ID/korvelin-core|/run/user/$USER_ID принадлежит не root"
    "a link in a user's directory to root's program|/run/user/$USER_ID/bin/korvelin-core|/run/user/$USER_ID принадлежит не root"
    "root's program of another name|$CORE_DIR/bash/other-name|имя не korvelin-core"
    "a core under /tmp|$WORK/core/korvelin-core|/tmp доступен на запись не только root"
  )
  local c name path want
  for c in "${cases[@]}"; do
    IFS='|' read -r name path want <<< "$c"
    noting_up "$WORK/full.conf" "$path"
    expect_eq "$status|$out" "1|KORVELIN: недоверенное ядро $path: $want" "$name"
    expect_eq "$(cat "$WORK/ran" 2>/dev/null || true)" "" "$name: does not run"
    snapshot > "$WORK/now"
    diff -q "$WORK/tunnel-up" "$WORK/now" > /dev/null && ok "$name: host unchanged" || not_ok "$name: host changed"
  done
  expect_eq "$(source_seen 203.0.113.10)" "$TUNNEL_IP" "the tunnel that was up still carries traffic"
  helper down
  expect_clean "after the refusals"
}

# The note is a real proof: the trusted copy of bash runs, as root, in "/"
# and with /dev/null as input. It opens no socket, so up fails and tears down.
trusted_core_runs_from_a_clean_place() {
  noting_up "$WORK/full.conf" "$CORE_DIR/bash/korvelin-core"
  expect_eq "$status" 1 "the trusted bash is no tunnel core"
  expect_eq "$(cat "$WORK/ran" 2>/dev/null || true)" "$CORE_DIR/bash/korvelin-core korvelin |0|/|/dev/null" \
    "it ran with the core's command line, as root, in / with /dev/null as input"
  expect_clean "after the trusted bash"
  rm -f "$WORK/ran"
}

sandbox_main clean_state untrusted_cores_refused trusted_core_runs_from_a_clean_place
