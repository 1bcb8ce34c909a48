#!/usr/bin/env bash
# The core's group on a host that systemd runs: a real systemd as PID 1 of a
# PID, mount and cgroup namespace of its own, whose cgroup root is a scratch
# group of the real hierarchy (in the layout the sandbox shows), with its own
# system bus and journal and only the units below, in the sandbox's network
# namespace. up, run from a
# group of that world, must put itself, the core and the watcher into the
# transient scope korvelin-tunnel.scope in system.slice; the caller's
# group is frozen and killed; down stops them and the scope goes. A crash
# right after the scope was asked for, and a systemd that refuses it (the
# helper's own group instead), must leave nothing behind either.
source "$(dirname "$0")/lib.sh"

SCOPE=korvelin-tunnel.scope
REAL_HELPER=$HELPER

# The world's units: a system bus that systemd connects to and a journal
# kept in the sandbox's /run only, nothing else.
write_units() {
  mkdir -p "$WORK/units" /run/systemd/journald.conf.d
  printf '[Journal]\nStorage=volatile\n' > /run/systemd/journald.conf.d/sandbox.conf
  cat > "$WORK/units/default.target" <<'UNIT'
[Unit]
Description=the sandbox's world
Wants=dbus.socket dbus.service systemd-journald.socket systemd-journald.service
UNIT
  cat > "$WORK/units/systemd-journald.socket" <<'UNIT'
[Unit]
DefaultDependencies=no
[Socket]
ListenStream=/run/systemd/journal/stdout
ListenDatagram=/run/systemd/journal/socket
SocketMode=0666
PassCredentials=yes
Service=systemd-journald.service
UNIT
  cat > "$WORK/units/systemd-journald.service" <<'UNIT'
[Unit]
DefaultDependencies=no
Requires=systemd-journald.socket
After=systemd-journald.socket
[Service]
Type=notify
ExecStart=/lib/systemd/systemd-journald
Sockets=systemd-journald.socket
RuntimeDirectory=systemd/journal
RuntimeDirectoryPreserve=yes
UNIT
  cat > "$WORK/units/dbus.socket" <<'UNIT'
[Socket]
ListenStream=/run/dbus/system_bus_socket
UNIT
  cat > "$WORK/units/dbus.service" <<'UNIT'
[Unit]
Requires=dbus.socket
[Service]
ExecStart=/usr/bin/dbus-daemon --system --address=systemd: --nofork --nopidfile --systemd-activation
UNIT
}

# systemd_world GROUP [V1GROUP]: in a mount namespace of its own, GROUP (a
# directory of the real cgroup v2 hierarchy) shown as the whole cgroup tree,
# unified, or with V1GROUP (one of the named v1 hierarchy of systemd) in the
# hybrid layout; /proc/sys read-only but for the network namespace's own
# settings; then systemd as PID 1.
systemd_world() {
  local tree=$WORK/world.cgroup
  if [[ -n ${2:-} ]]; then
    mkdir -p "$tree"
    mount -t tmpfs -o mode=0755 tmpfs "$tree"
    mkdir "$tree/unified" "$tree/systemd"
    mount --bind "$1" "$tree/unified"
    mount --bind "$2" "$tree/systemd"
  else
    mkdir -p "$tree"
    mount --bind "$1" "$tree"
  fi
  umount --lazy /sys/fs/cgroup
  mount --move "$tree" /sys/fs/cgroup
  mount --bind /proc/sys /proc/sys
  mount -o remount,bind,ro /proc/sys
  # The network's settings are the sandbox's own, and up sets one.
  mount --bind /proc/sys/net /proc/sys/net
  mount -o remount,bind,rw /proc/sys/net
  # The world's journal is volatile; should journald still write a
  # persistent one, it lands in a scratch file system.
  [[ ! -d /var/log/journal ]] || mount -t tmpfs -o mode=0755 tmpfs /var/log/journal
  export container=korvelin-sandbox SYSTEMD_UNIT_PATH=$WORK/units
  exec /lib/systemd/systemd --system
}

WORLD=""     # the world's cgroup root in the real hierarchy, as $CGROOT shows it
WORLD_V1=""  # in the hybrid layout, its group in systemd's named v1 hierarchy
V1_SYSTEMD=/sys/fs/cgroup/systemd

# The world has the layout that the sandbox shows; the hybrid one takes a
# named v1 hierarchy of systemd, which the host must have mounted.
start_systemd() {
  write_units
  WORLD=$CGROOT/$SANDBOX_ID-world
  mkdir "$WORLD"
  if [[ $(cgroup_layout) == hybrid ]] && grep -q " $V1_SYSTEMD cgroup .*name=systemd" /proc/mounts; then
    WORLD_V1=$V1_SYSTEMD/$SANDBOX_ID-world
    mkdir "$WORLD_V1"
  fi
  local layout=unified
  [[ -z $WORLD_V1 ]] || layout=hybrid
  echo "# systemd's world: $layout layout"
  (
    echo "$BASHPID" > "$WORLD/cgroup.procs"
    [[ -z $WORLD_V1 ]] || echo "$BASHPID" > "$WORLD_V1/cgroup.procs"
    exec unshare --pid --fork --mount --propagation private --uts --cgroup --mount-proc --kill-child \
      bash -c "WORK=$WORK; $(declare -f systemd_world); systemd_world $WORLD $WORLD_V1"
  ) > "$WORK/systemd.log" 2>&1 &
  if eventually "in_world busctl call org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager GetUnit s dbus.service > /dev/null 2>&1" 20; then
    ok "systemd runs the world and answers on its bus"
  else
    cat "$WORK/systemd.log"
    not_ok "systemd does not answer"
    return 1
  fi
  mkdir "$WORLD/session"
  # up, as a program of that world's session runs it.
  cat > "$WORK/up-in-world" <<SCRIPT
#!/bin/bash
echo \$\$ > "$WORLD/session/cgroup.procs"
exec nsenter -t \$(head -n1 "$WORLD/init.scope/cgroup.procs") --mount --pid --cgroup --uts -- "$REAL_HELPER" "\$@"
SCRIPT
  chmod 755 "$WORK/up-in-world"
  HELPER=$WORK/up-in-world
}

# in_world COMMAND...: runs it in systemd's namespaces.
in_world() {
  local init
  init=$(head -n1 "$WORLD/init.scope/cgroup.procs" 2> /dev/null) || return 1
  [[ -n $init ]] && nsenter -t "$init" --mount --pid --cgroup --uts -- "$@"
}

# The world's groups and units that a down must give back.
world_state() {
  (cd "$WORLD" && find . -type d | sort)
  echo "-- units"
  in_world systemctl list-units --all --no-legend --plain "*.scope" | awk '{print $1, $3}'
}

up_in_a_scope() {
  start_systemd || return 0
  world_state > "$WORK/world.before"
  make_list "$WORK/list.json" '{"apps":[{"name":"kvapp"}],"domains":["203.0.113.20"]}'
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up from the world's session succeeds: $out"
  expect_not_contains "$out" "sysctl" "the world lets up set the network's settings"
  expect_not_contains "$out" "cgroup" "up does not say that the daemons stay in the caller's group"
  eventually "[[ \$(daemons | wc -l) == 3 ]]" || not_ok "core, watcher and gate: $(daemons | paste -sd' ')"
  local world=${WORLD#"$CGROOT"}
  expect_eq "$(daemon_groups)" "$world/system.slice/$SCOPE" "the core, the watcher and its gate run in systemd's scope"
  expect_eq "$(in_world systemctl show -p ActiveState --value $SCOPE)/$(in_world systemctl show -p ControlGroup --value $SCOPE)" \
    "active//system.slice/$SCOPE" "systemctl shows the scope active, with its group"
  local listed
  listed=$(in_world systemctl status --no-pager $SCOPE 2>&1 || true)
  expect_contains "$listed" "korvelin-core korvelin" "systemctl status lists the core"
  expect_contains "$listed" "split-watch" "and the watcher"
  expect_contains "$(in_world journalctl --no-pager -o cat -u $SCOPE 2>&1)" \
    "Started $SCOPE - korvelin tunnel core and split watcher." "the journal names the scope"
  [[ -e $WORLD/korvelin-tunnel ]] && not_ok "the helper's own group was made beside the scope" ||
    ok "no group of the helper's own beside the scope"
  tunnel_works "after up"
  local before
  before=$(daemons | sort | paste -sd' ')
  echo 1 > "$WORLD/session/cgroup.freeze"
  eventually "grep -qx 'frozen 1' '$WORLD/session/cgroup.events'" || not_ok "the session did not freeze"
  tunnel_works "the caller's group frozen"
  echo 1 > "$WORLD/session/cgroup.kill"
  echo 0 > "$WORLD/session/cgroup.freeze"
  tunnel_works "the caller's group killed"
  expect_eq "$(daemons | sort | paste -sd' ')" "$before" "the same core, watcher and gate still run"
  helper down
  sleep 0.3
  world_state > "$WORK/world.after"
  if diff -u "$WORK/world.before" "$WORK/world.after"; then ok "down leaves the world's groups and units as before up"; else not_ok "the world differs after down"; fi
  expect_eq "$(daemons)" "" "no core, watcher or gate is left"
}

# A wrapper in front of busctl: with $WORK/busctl.mode "kill" it kills the up
# that ran it once the call is done, with "refuse" it fails without asking.
install_busctl() {
  cat > /usr/local/sbin/busctl <<TOOL
#!/bin/bash
mode=\$(cat $WORK/busctl.mode 2>/dev/null)
[[ \$mode == refuse ]] && { echo "Call failed: refused" >&2; exit 1; }
/usr/bin/busctl "\$@"
rc=\$?
[[ \$mode == kill ]] && kill -KILL \$PPID
exit \$rc
TOOL
  chmod 755 /usr/local/sbin/busctl
}

crash_after_the_scope_is_asked_for() {
  [[ -n $WORLD ]] || return 0
  install_busctl
  echo kill > "$WORK/busctl.mode"
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 137 "up is killed right after it asked for the scope"
  rm "$WORK/busctl.mode"
  helper down
  sleep 0.3
  world_state > "$WORK/world.after"
  if diff -u "$WORK/world.before" "$WORK/world.after"; then ok "down after the crash leaves the world as before up"; else not_ok "the world differs after down"; fi
  expect_eq "$(daemons)" "" "no core, watcher or gate is left"
}

refused_scope_gives_the_own_group() {
  [[ -n $WORLD ]] || return 0
  echo refuse > "$WORK/busctl.mode"
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up succeeds without the scope"
  expect_eq "$(daemon_groups)" "${WORLD#"$CGROOT"}/korvelin-tunnel" "the daemons run in the helper's own group instead"
  tunnel_works "in the helper's own group"
  helper down
  rm "$WORK/busctl.mode" /usr/local/sbin/busctl
  sleep 0.3
  world_state > "$WORK/world.after"
  if diff -u "$WORK/world.before" "$WORK/world.after"; then ok "down removes the helper's own group"; else not_ok "the world differs after down"; fi
}

stop_systemd() {
  [[ -n $WORLD ]] || return 0
  kill -KILL "$(head -n1 "$WORLD/init.scope/cgroup.procs")" 2> /dev/null || true
  eventually "[[ -z \$(find '$WORLD' -name cgroup.procs -exec cat {} +) ]]" || not_ok "the world's processes did not end"
  remove_world
  [[ -e $WORLD || -e ${WORLD_V1:-/nonexistent} ]] && not_ok "the world's groups are left" || ok "the world is gone"
}

# remove_world: the world's groups, in both hierarchies, lowest first.
remove_world() {
  local dir
  for dir in "$WORLD" $WORLD_V1; do
    [[ -d $dir ]] && find "$dir" -depth -type d -exec rmdir {} \; 2> /dev/null || true
  done
}

# After a failed run: lib.sh's cleanup leaves the v1 hierarchy alone.
sandbox_release() {
  local dir=$V1_SYSTEMD/$SANDBOX_ID-world
  [[ -d $dir ]] || return 0
  find "$dir" -depth -type d | while read -r dir; do
    while read -r pid; do echo "$pid" > "$V1_SYSTEMD/cgroup.procs" 2> /dev/null || true; done < "$dir/cgroup.procs"
    rmdir "$dir" 2> /dev/null || true
  done
}

sandbox_main up_in_a_scope crash_after_the_scope_is_asked_for refused_scope_gives_the_own_group stop_systemd
