#!/usr/bin/env bash
# Part of the package scenario: the package $DEB installed in the sandbox's
# throwaway root, a tunnel brought up by the installed helper, then an
# upgrade to $DEB_NEXT (the same package with a later version), which must
# keep the tunnel, and a removal, which must take it down.
# KORVELIN_HELPER is the installed helper's path.
source "$(dirname "$0")/lib.sh"

SANDBOX_PIDS=host  # up is to be quiet (see logout_test.sh)

# overlay DIR: writes below DIR go to a scratch layer from here on.
overlay() {
  mkdir -p "$WORK/lower$1" "$WORK/upper$1" "$WORK/work$1"
  mount --bind "$1" "$WORK/lower$1"
  mount -t overlay overlay -o "lowerdir=$WORK/lower$1,upperdir=$WORK/upper$1,workdir=$WORK/work$1" "$1"
}

# Host state without what dpkg changes in /etc and /var/lib.
tunnel_state() { snapshot | sed '/^-- etc$/,/^-- cores$/{/^-- cores$/!d}'; }

daemons() { sandbox_pgrep -f 'korvelin-(core korvelin|helper split-watch)' | sort | paste -sd' '; }

install_and_bring_up() {
  overlay /usr
  overlay /var
  tunnel_state > "$WORK/before"
  if dpkg -i "$DEB" > "$WORK/dpkg.log" 2>&1; then ok "dpkg installs the package"; else
    cat "$WORK/dpkg.log"
    not_ok "dpkg installs the package"
  fi
  make_list "$WORK/list.json" '{"domains":["203.0.113.20"]}'
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status/$out" "0/" "the installed helper brings the tunnel up"
  expect_eq "$(source_seen 203.0.113.10)/$(source_seen 203.0.113.20)" "$TUNNEL_IP/$HOST_IP" \
    "traffic goes through the tunnel, the listed address beside it"
}

upgrade_keeps_the_tunnel() {
  local before
  before=$(daemons)
  if dpkg -i "$DEB_NEXT" > "$WORK/dpkg.log" 2>&1; then ok "dpkg upgrades the package"; else
    cat "$WORK/dpkg.log"
    not_ok "dpkg upgrades the package"
  fi
  expect_eq "$(dpkg-query -W -f '${Version}' korvelin-helper)" "$(dpkg-deb -f "$DEB_NEXT" Version)" "the later version is installed"
  expect_eq "$(daemons)" "$before" "the core and the watcher still run"
  expect_eq "$(source_seen 203.0.113.10)/$(source_seen 203.0.113.20)" "$TUNNEL_IP/$HOST_IP" \
    "after the upgrade traffic still goes through the tunnel, the listed address beside it"
}

remove_takes_the_tunnel_down() {
  if dpkg -r korvelin-helper > "$WORK/dpkg.log" 2>&1; then ok "dpkg removes the package"; else
    cat "$WORK/dpkg.log"
    not_ok "dpkg removes the package"
  fi
  sleep 0.3  # a SIGTERMed core or watcher may still be on its way out
  tunnel_state > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then
    ok "the removal took the tunnel down: host as before up"
  else
    not_ok "a tunnel is left after the removal"
  fi
  expect_eq "$(source_seen 203.0.113.10)" "$HOST_IP" "traffic goes out beside the tunnel again"
}

sandbox_main install_and_bring_up upgrade_keeps_the_tunnel remove_takes_the_tunnel_down
