#!/usr/bin/env bash
# The front end: messages and exit statuses of every action that ends early,
# and the root checks, run as an ordinary user.
source "$(dirname "$0")/lib.sh"
SANDBOX_LOCK=shared  # no split: it runs beside others of its kind

as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

messages() {
  local -a cases=(
    "|1|KORVELIN: нужно действие up/down"
    "UP|1|KORVELIN: неизвестное действие"
    "Down|1|KORVELIN: неизвестное действие"
    "status|1|KORVELIN: неизвестное действие"
    "up only-one|1|KORVELIN: up требует профиль и ядро"
    "split-watch|1|KORVELIN: split-watch запускает только up"
    "split-reload extra|1|KORVELIN: наблюдатель исключений не запущен"
  )
  local c args want_status want_out
  for c in "${cases[@]}"; do
    IFS='|' read -r args want_status want_out <<< "$c"
    # shellcheck disable=SC2086
    helper $args
    expect_eq "$status|$out" "$want_status|$want_out" "'$args'"
  done
}

root_checks() {
  local c want
  for c in "up $WORK/full.conf $CORE" "down" "split-reload" "split-watch /tmp/list.json"; do
    want="KORVELIN: нужны права администратора"
    [[ $c == split-watch* ]] && want="KORVELIN: split-watch запускает только up"
    set +e
    # shellcheck disable=SC2086
    out=$(as_nobody "$HELPER" $c 2>&1)
    status=$?
    set -e
    expect_eq "$status|$out" "1|$want" "'$c' as an ordinary user"
  done
  set +e
  out=$(as_nobody "$HELPER" up only-one 2>&1)
  set -e
  expect_eq "$out" "KORVELIN: up требует профиль и ядро" "the operand check comes before the root check"
  set +e
  out=$(as_nobody "$HELPER" state 2>&1)
  status=$?
  set -e
  expect_eq "$status|$out" "1|" "state needs no root and prints nothing"
}

relative_paths() {
  mkdir -p "$WORK/cwd"
  cp "$WORK/full.conf" "$WORK/p.conf"
  printf '[Interface]\n' > "$WORK/incomplete.conf"
  (cd "$WORK/cwd" && "$HELPER" up ../incomplete.conf ./core > "$WORK/rel.out" 2>&1) || true
  expect_eq "$(cat "$WORK/rel.out")" "KORVELIN: профиль неполный" "a relative profile path is read from the working directory"
  (cd "$WORK/cwd" && "$HELPER" up ./missing.conf ./core > "$WORK/rel.out" 2>&1) || true
  expect_eq "$(cat "$WORK/rel.out")" "KORVELIN: open $WORK/cwd/missing.conf: No such file or directory" \
    "the open error names the absolute path"
  (cd "$WORK/cwd" && "$HELPER" up "/a/../$WORK/cwd/missing.conf" ./core > "$WORK/rel.out" 2>&1) || true
  expect_eq "$(cat "$WORK/rel.out")" "KORVELIN: open $WORK/cwd/missing.conf: No such file or directory" \
    "the path is cleaned of .. elements"
}

sandbox_main messages root_checks relative_paths
