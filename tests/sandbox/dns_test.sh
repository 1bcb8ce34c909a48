#!/usr/bin/env bash
# DNS takeover through resolvectl (a fake that records its calls), and the
# fallback to rewriting resolv.conf when resolvectl fails.
source "$(dirname "$0")/lib.sh"

fake_resolvectl() {
  cat > /usr/local/sbin/resolvectl <<TOOL
#!/bin/sh
echo "\$*" >> $WORK/resolvectl.log
case "\$1" in revert) exit 0 ;; esac
exit $1
TOOL
  chmod 755 /usr/local/sbin/resolvectl
  : > "$WORK/resolvectl.log"
}

resolvectl_works() {
  fake_resolvectl 0
  helper up "$WORK/full.conf" "$CORE"
  expect_eq "$status" 0 "up succeeds"
  expect_eq "$(cat "$WORK/resolvectl.log")" $'revert korvelin\ndns korvelin 203.0.113.53 203.0.113.54\ndomain korvelin ~.' \
    "teardown revert, then the link gets the servers and the routing domain"
  expect_eq "$(cat /etc/resolv.conf)" "$(cat "$WORK/resolv.conf.host")" "resolv.conf untouched"
  expect_eq "$(ls /run | grep -c korvelin-resolv || true)" 0 "no backup"
  : > "$WORK/resolvectl.log"
  helper down
  expect_eq "$(cat "$WORK/resolvectl.log")" "revert korvelin" "down reverts the link"
}

resolvectl_fails() {
  fake_resolvectl 1
  helper up "$WORK/full.conf" "$CORE"
  expect_eq "$status" 0 "up succeeds although resolvectl fails"
  expect_eq "$(cat "$WORK/resolvectl.log")" $'revert korvelin\ndns korvelin 203.0.113.53 203.0.113.54\nrevert korvelin' \
    "a failing dns call is reverted and domain is not run"
  expect_eq "$(cat /etc/resolv.conf)" $'nameserver 203.0.113.53\nnameserver 203.0.113.54' "then resolv.conf is rewritten"
  helper down
  expect_eq "$(cat /etc/resolv.conf)" "$(cat "$WORK/resolv.conf.host")" "down restores resolv.conf"
  rm /usr/local/sbin/resolvectl
}

resolv_conf_modes() {
  chmod 640 /etc/resolv.conf
  helper up "$WORK/full.conf" "$CORE"
  expect_eq "$(stat -c %a /etc/resolv.conf)" 640 "the rewritten resolv.conf keeps its mode"
  helper down
  expect_eq "$(stat -c %a /etc/resolv.conf)" 640 "and so does the restored one"
  chmod 755 /etc/resolv.conf
  (umask 077 && "$HELPER" up "$WORK/full.conf" "$CORE" > "$WORK/umask.out" 2>&1)
  expect_eq "$(stat -c %a /run/korvelin-resolv.conf /run/korvelin-core.pid | sort -u)" 600 "files are 0600 under any umask"
  helper down
}

sandbox_main resolvectl_works resolvectl_fails resolv_conf_modes
