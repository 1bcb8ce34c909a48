# Sandbox for scenarios that run the real helper.
#
# Each scenario gets two fresh network namespaces joined by a veth pair: the
# "host", where the helper runs inside a private mount namespace (own /run,
# scratch /etc/resolv.conf, scratch /usr/local/sbin for fake tools), and the
# "peer", which runs a real wireguard-go peer, an echo service that answers
# with the source address it saw, and optionally dnsmasq. The host's /etc is
# seen through a scratch layer, so nothing the helper writes there stays.
# Nothing outside these namespaces is touched.
#
# The helper's down stops every tunnel core and watcher it sees, so the host
# sandbox also gets a PID namespace of its own, with its own /proc: there it
# sees only the scenario's processes. A scenario that relies on exec events
# sets SANDBOX_PIDS=host before sandbox_main: the process connector reports
# the PIDs of the initial PID namespace, which a sandbox's /proc does not
# know. The cgroup tree is the real one in any case (nft counts cgroup levels
# from the real root), so every scenario refuses to start while the host has
# a tunnel of its own, and scenarios take turns through one lock.
#
# A scenario that starts no split keeps its PID namespace of its own and a
# cgroup namespace of its own, rooted at a group of its own ($SANDBOX_ID-ns)
# and mounted where the hierarchy is: the core's group that its up makes is
# made there. It shares neither the exclusion group, nor the core's group,
# nor the host's exec events, and none of its namespaces, /run, /etc or
# /var/lib with another scenario. Such a scenario sets SANDBOX_LOCK=shared (on a line
# of its own, which the build reads too) and holds the lock shared: it runs
# beside others of its kind, never beside a scenario that holds it alone
# (every other, and every older one). Having no cgroup to show, it runs in
# the host's cgroup layout only.
#
# The cgroup v2 hierarchy is where the host mounts it: at /sys/fs/cgroup
# (unified layout) or at /sys/fs/cgroup/unified (hybrid layout). $CGROOT
# names it as the scenario sees it. KORVELIN_CGROUP_LAYOUT=unified or hybrid
# shows the same hierarchy in that layout in the host sandbox's mount
# namespace, "other" the layout that the host does not have; "host" (the
# default) leaves it as the host has it.
#
# A scenario script defines functions and ends with `sandbox_main fn...`.

set -euo pipefail

HELPER=${KORVELIN_HELPER:?KORVELIN_HELPER names the helper binary}
TOOLS=${KORVELIN_TOOLS:?KORVELIN_TOOLS names the build directory}
SANDBOX_LIB=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
SCRIPT=$(readlink -f "$0")

# Documentation ranges only: the veth, the peer's "internet" hosts, the tunnel.
HOST_IP=198.51.100.1
PEER_IP=198.51.100.2
TUNNEL_IP=10.66.0.2
ECHO_PORT=7000
INTERNET=(203.0.113.10 203.0.113.20 203.0.113.30 203.0.113.40)
# The same for IPv6, from 2001:db8::/32.
HOST_IP6=2001:db8:100::1
PEER_IP6=2001:db8:100::2
TUNNEL_IP6=2001:db8:66::2
INTERNET6=(2001:db8:203::10 2001:db8:203::20 2001:db8:203::30 2001:db8:203::40)

failures=0
SANDBOX_PIDS=own  # a scenario sets "host" after sourcing this file
SANDBOX_LOCK=exclusive  # or "shared", set the same way

ok() { echo "ok - $*"; }
not_ok() {
  echo "not ok - $*"
  failures=$((failures + 1))
}

# expect_eq ACTUAL EXPECTED WHAT
expect_eq() {
  if [[ "$1" == "$2" ]]; then ok "$3"; else not_ok "$3: got [$1], want [$2]"; fi
}

# expect_contains HAYSTACK NEEDLE WHAT
expect_contains() {
  if [[ "$1" == *"$2"* ]]; then ok "$3"; else not_ok "$3: [$2] not in [$1]"; fi
}

expect_not_contains() {
  if [[ "$1" != *"$2"* ]]; then ok "$3"; else not_ok "$3: [$2] found in [$1]"; fi
}

# A scenario that cannot run has tested nothing: that is a failure, never a pass.
need_root() {
  if [[ $(id -u) != 0 ]]; then
    echo "not run: the sandbox needs root" >&2
    exit 1
  fi
}

# cgroup_root: the root of the cgroup v2 hierarchy as this mount namespace
# shows it; empty when it shows none.
cgroup_root() {
  local root
  for root in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    [[ -e $root/cgroup.controllers ]] && echo "$root" && return 0
  done
  return 0
}
CGROOT=$(cgroup_root)

# cgroup_layout: unified or hybrid, as this mount namespace shows the hierarchy.
cgroup_layout() {
  case $(cgroup_root) in
    /sys/fs/cgroup) echo unified ;;
    /sys/fs/cgroup/unified) echo hybrid ;;
  esac
}

# show_cgroup_layout unified|hybrid: from here on this mount namespace shows
# the cgroup v2 hierarchy in that layout, and $CGROOT names its root. The
# hierarchy is bound from where it is mounted, not mounted afresh: a cgroup2
# mount in the initial cgroup namespace applies its options (nsdelegate,
# memory_recursiveprot) to the machine's one hierarchy, and would take away
# those the host mounted it with.
show_cgroup_layout() {
  local root
  root=$(cgroup_root)
  [[ -n $root ]] || { echo "no cgroup v2 hierarchy to show" >&2; return 1; }
  mkdir -p "$WORK/cgroup2"
  mount --bind "$root" "$WORK/cgroup2"
  if [[ $1 == unified ]]; then
    mount --move "$WORK/cgroup2" /sys/fs/cgroup
  else
    mount -t tmpfs -o mode=0755 tmpfs /sys/fs/cgroup
    mkdir /sys/fs/cgroup/unified
    mount --move "$WORK/cgroup2" /sys/fs/cgroup/unified
  fi
  CGROOT=$(cgroup_root)
}

# hide_cgroup_layout: takes away what show_cgroup_layout mounted last.
hide_cgroup_layout() {
  umount --lazy /sys/fs/cgroup
  CGROOT=$(cgroup_root)
}

# The layout that KORVELIN_CGROUP_LAYOUT asks for, empty for the host's own.
wanted_cgroup_layout() {
  case ${KORVELIN_CGROUP_LAYOUT:-host} in
    host) ;;
    unified | hybrid) echo "$KORVELIN_CGROUP_LAYOUT" ;;
    other) if [[ $(cgroup_layout) == unified ]]; then echo hybrid; else echo unified; fi ;;
    *)
      echo "KORVELIN_CGROUP_LAYOUT is host, unified, hybrid or other, not $KORVELIN_CGROUP_LAYOUT" >&2
      return 1
      ;;
  esac
}

# --- outside: namespaces and the peer -------------------------------------------

sandbox_setup() {
  export SANDBOX_ID="kv$$"
  export HOSTNS="$SANDBOX_ID-host" PEERNS="$SANDBOX_ID-peer"
  export WORK
  WORK=$(mktemp -d /tmp/korvelin-sandbox.XXXXXX)
  chmod 755 "$WORK"  # test applications run as other users from here
  trap sandbox_cleanup EXIT
  # bash runs no EXIT trap when a signal ends it; these make the signals
  # (timeout's, a Ctrl-C) end it through the trap above.
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  ip netns add "$HOSTNS"
  ip netns add "$PEERNS"
  # No duplicate address detection: link-local addresses are then complete
  # before the first snapshot instead of appearing in the middle of a scenario.
  ip netns exec "$HOSTNS" sysctl -qw net.ipv6.conf.default.accept_dad=0
  ip netns exec "$PEERNS" sysctl -qw net.ipv6.conf.default.accept_dad=0
  ip link add "$SANDBOX_ID-h" type veth peer name "$SANDBOX_ID-p"
  ip link set "$SANDBOX_ID-h" netns "$HOSTNS"
  ip link set "$SANDBOX_ID-p" netns "$PEERNS"
  ip -n "$HOSTNS" link set lo up
  ip -n "$HOSTNS" address add "$HOST_IP/24" dev "$SANDBOX_ID-h"
  ip -n "$HOSTNS" link set "$SANDBOX_ID-h" up
  ip -n "$HOSTNS" route add default via "$PEER_IP"
  ip -n "$HOSTNS" address add "$HOST_IP6/64" dev "$SANDBOX_ID-h" nodad
  ip -n "$HOSTNS" -6 route add default via "$PEER_IP6"
  for _ in $(seq 50); do
    ip -n "$HOSTNS" -6 route show table local | grep -q fe80 && break
    sleep 0.1
  done
  ip -n "$PEERNS" link set lo up
  ip -n "$PEERNS" address add "$PEER_IP/24" dev "$SANDBOX_ID-p"
  ip -n "$PEERNS" address add "$PEER_IP6/64" dev "$SANDBOX_ID-p" nodad
  ip -n "$PEERNS" link set "$SANDBOX_ID-p" up
  for a in "${INTERNET[@]}"; do ip -n "$PEERNS" address add "$a/32" dev lo; done
  for a in "${INTERNET6[@]}"; do ip -n "$PEERNS" address add "$a/128" dev lo nodad; done
  make_keys
  make_profile full > "$WORK/full.conf"
  printf 'nameserver 192.0.2.53\noptions edns0\n' > "$WORK/resolv.conf.host"
  if declare -F sandbox_prepare > /dev/null; then sandbox_prepare; fi
  peer_start
}

# A private network on the same link, as a home router's: the guard of a
# full tunnel lets traffic to it pass, but no DNS query unless the profile
# names the server.
PRIVATE_HOST=192.168.77.1
PRIVATE_PEER=192.168.77.2
PRIVATE_HOST6=fd00:77::1
PRIVATE_PEER6=fd00:77::2
add_private_lan() {
  ip -n "$HOSTNS" address add "$PRIVATE_HOST/24" dev "$SANDBOX_ID-h"
  ip -n "$HOSTNS" address add "$PRIVATE_HOST6/64" dev "$SANDBOX_ID-h" nodad
  ip -n "$PEERNS" address add "$PRIVATE_PEER/24" dev "$SANDBOX_ID-p"
  ip -n "$PEERNS" address add "$PRIVATE_PEER6/64" dev "$SANDBOX_ID-p" nodad
}

make_keys() {
  umask 077
  wg genkey > "$WORK/client.key"
  wg pubkey < "$WORK/client.key" > "$WORK/client.pub"
  wg genkey > "$WORK/peer.key"
  wg pubkey < "$WORK/peer.key" > "$WORK/peer.pub"
  export CLIENT_KEY CLIENT_KEY_HEX PEER_PUB
  CLIENT_KEY=$(cat "$WORK/client.key")
  CLIENT_KEY_HEX=$(base64 -d < "$WORK/client.key" | od -An -tx1 | tr -d ' \n')
  PEER_PUB=$(cat "$WORK/peer.pub")
}

# make_profile full|partial|dual [extra [Interface] lines]: dual is a full
# tunnel whose Address has an IPv6 item too.
make_profile() {
  local allowed="0.0.0.0/0, ::/0" address="$TUNNEL_IP/32"
  [[ $1 == partial ]] && allowed="203.0.113.20/32, 2001:db8::/32, 203.0.113.5/24, 203.0.113.30/32"
  [[ $1 == dual ]] && address="$TUNNEL_IP/32, $TUNNEL_IP6/128"
  cat <<PROFILE
[Interface]
PrivateKey = $CLIENT_KEY
Address = $address
DNS = 203.0.113.53, 203.0.113.54
${2:-}
[Peer]
PublicKey = $PEER_PUB
Endpoint = $PEER_IP:51820
AllowedIPs = $allowed
PROFILE
}

peer_start() {
  ip netns exec "$PEERNS" unshare --mount --propagation private \
    bash "$SANDBOX_LIB/peer.sh" "$WORK" "$(cat "$WORK/client.pub")" "$TOOLS" \
    > "$WORK/peer.log" 2>&1 &
  disown 2> /dev/null || true  # a peer that failed at once is reaped already
  for _ in $(seq 100); do
    [[ -e "$WORK/peer.ready" ]] && return 0
    sleep 0.1
  done
  cat "$WORK/peer.log"
  echo "the peer did not come up" >&2
  return 1
}

sandbox_cleanup() {
  local ns
  for ns in "$HOSTNS" "$PEERNS"; do
    # shellcheck disable=SC2046
    kill -9 $(ip netns pids "$ns" 2>/dev/null) 2>/dev/null || true
  done
  sleep 0.2
  for ns in "$HOSTNS" "$PEERNS"; do ip netns del "$ns" 2>/dev/null || true; done
  cgroup_cleanup
  if declare -F sandbox_release > /dev/null; then sandbox_release; fi
  rm -rf "$WORK"
}

# The exclusion group, the core's and the watcher's group and the scenario's
# own groups live in the real cgroup hierarchy: whatever a failed scenario
# left there goes back to the root. A scenario under the shared lock has a
# cgroup namespace of its own, below its own group: the exclusion group and
# the core's group at the top are not its own.
cgroup_cleanup() {
  local root dir pid
  root=$(cgroup_root)
  [[ -n $root ]] || return 0
  local top=("$root/korvelin-split" "$root/korvelin-tunnel")
  [[ $SANDBOX_LOCK != shared ]] || top=()
  for dir in "${top[@]}" "$root/$SANDBOX_ID"-*; do
    [[ -d $dir ]] || continue
    # Groups below first, thawed: a scenario may have left one frozen.
    find "$dir" -depth -type d | while read -r dir; do
      echo 0 > "$dir/cgroup.freeze" 2>/dev/null || true
      while read -r pid; do echo "$pid" > "$root/cgroup.procs" 2>/dev/null || true; done < "$dir/cgroup.procs"
      rmdir "$dir" 2>/dev/null || true
    done
  done
}

# dns_server NAME LISTEN ANSWER (in sandbox_prepare): a dnsmasq in the peer
# that answers every name with ANSWER and logs each query to $WORK/NAME.log.
dns_server() {
  : > "$WORK/$1.log"
  printf '%s\n' no-resolv no-hosts bind-interfaces user=root log-queries "log-facility=$WORK/$1.log" \
    "$2" "address=/#/$3" > "$WORK/dnsmasq-$1.conf"
}

# system_bus POLICY...: a system bus of its own on /run/dbus, with the
# default deny policy and the given services' policy files included, for
# daemons that a scenario runs (systemd-resolved, polkitd). /run must be a
# fresh tmpfs of the scenario's mount namespace.
system_bus() {
  local includes="" policy
  for policy in "$@"; do includes+="  <include>$policy</include>"$'\n'; done
  mkdir -p /run/dbus
  cat > "$WORK/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="*"/>
    <allow send_destination="org.freedesktop.DBus"/>
  </policy>
$includes</busconfig>
BUS
  dbus-daemon --config-file="$WORK/bus.conf" --nofork --nopidfile > "$WORK/bus.log" 2>&1 &
  eventually "[[ -S /run/dbus/system_bus_socket ]]" || { cat "$WORK/bus.log"; return 1; }
}

# --- inside: the host sandbox ---------------------------------------------------

sandbox_enter() {
  # The peer's namespace is named under /run/netns, which the fresh /run hides.
  touch "$WORK/peer.net"
  mount --bind "/run/netns/$PEERNS" "$WORK/peer.net"
  mount -t tmpfs -o mode=0755 tmpfs /run
  # A fresh mount in the scenario's own cgroup namespace shows that
  # namespace's root as the hierarchy's (in place of the host's mount: the
  # kernel refuses the same file system twice on one mount point).
  if [[ -n ${KORVELIN_SANDBOX_CGROUP:-} ]]; then
    umount --lazy "$CGROOT"
    mount -t cgroup2 cgroup2 "$CGROOT"
  fi
  local layout
  layout=$(wanted_cgroup_layout)
  [[ -z $layout ]] || show_cgroup_layout "$layout"
  echo "# cgroup v2 at $CGROOT ($(cgroup_layout) layout${layout:+, shown for this run})"
  mkdir -p /run/wireguard
  ln -s /run/wireguard /run/amneziawg
  # /etc is the host's seen through a scratch layer: whatever the helper
  # creates or replaces there (a temporary beside resolv.conf) lands in $WORK.
  mkdir -p "$WORK/etc.upper" "$WORK/etc.work"
  chmod --reference=/etc "$WORK/etc.upper"  # the layer's top gives /etc its mode
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$WORK/etc.upper,workdir=$WORK/etc.work" /etc
  # So is /var/lib, where up keeps a copy of the host's resolv.conf that a
  # reboot leaves.
  mkdir -p "$WORK/varlib.upper" "$WORK/varlib.work"
  chmod --reference=/var/lib "$WORK/varlib.upper"
  # The host's own folder of that copy (kept by a tunnel of the host, or left
  # by a reboot) is not the sandbox's: seen through the layer, a down there
  # would put the host's old file back, and removing the folder would leave a
  # whiteout in the layer. One in the layer from the start hides it.
  [[ ! -e /var/lib/korvelin-helper ]] || mknod -m 0 "$WORK/varlib.upper/korvelin-helper" c 0 0
  mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$WORK/varlib.upper,workdir=$WORK/varlib.work" /var/lib
  cp "$WORK/resolv.conf.host" "$WORK/resolv.conf"
  mount --bind "$WORK/resolv.conf" /etc/resolv.conf
  mkdir -p "$WORK/sbin"
  mount --bind "$WORK/sbin" /usr/local/sbin
  trusted_cores
  export WG_PROCESS_FOREGROUND=1
}

# trusted_cores: the cores as up runs them, from where only root can have
# put them: directories of the sandbox's own /run, root's and writable by no
# one else, like every directory above them. $CORE is a link to the real
# wireguard-go; $FAKE_CORE a copy of the scripted core, whose build
# directory may be a user's. $CORE_DIR holds both.
CORE_DIR=/run/cores
trusted_cores() {
  install -d -m 0755 -o root -g root "$CORE_DIR" "$CORE_DIR/wireguard-go" "$CORE_DIR/fake"
  ln -sf /usr/bin/wireguard-go "$CORE_DIR/wireguard-go/korvelin-core"
  install -m 0755 -o root -g root "$TOOLS/korvelin-fake-core" "$CORE_DIR/fake/korvelin-core"
  CORE="$CORE_DIR/wireguard-go/korvelin-core"
  FAKE_CORE="$CORE_DIR/fake/korvelin-core"
}

# resolv_conf_replaceable: from here on /etc/resolv.conf is a plain file of
# the scratch /etc, with the host's content, which a rename can replace; the
# bind-mounted one is a mount point, which only an in-place write can change.
resolv_conf_replaceable() {
  umount /etc/resolv.conf
  cp "$WORK/resolv.conf.host" /etc/resolv.conf
}

# helper ARGS...: runs the helper; its exit status goes to $status and its
# output (standard output and error together) to $out. The core keeps the
# helper's streams open, so the output goes through a file, not a pipe.
# Each run writes a file of its own: a watcher started by up keeps writing to
# up's file after up has ended ($helper_out names the last one).
# With HELPER_LIMIT set, each run is killed after that many seconds (status 124).
helper_runs=0
helper() {
  helper_runs=$((helper_runs + 1))
  helper_out="$WORK/helper.$helper_runs.out"
  local -a limit=()
  [[ -n ${HELPER_LIMIT:-} ]] && limit=(timeout -k 2 "$HELPER_LIMIT")
  set +e
  "${limit[@]}" "$HELPER" "$@" > "$helper_out" 2>&1
  status=$?
  set -e
  out=$(tr -d '\0' < "$helper_out")  # bash would drop NUL bytes with a warning
  echo "$helper_out" >> "$WORK/outputs"
}

# in_peer COMMAND...: runs a command in the peer's network namespace.
in_peer() { nsenter --net="$WORK/peer.net" "$@"; }

# sandbox_pgrep PGREP_ARGS...: pgrep among the processes of the sandbox's
# network namespace only (what the scenario started), also where the sandbox
# shares the host's PID namespace.
sandbox_pgrep() { pgrep --ns $$ --nslist net "$@"; }

# watcher_pid: the PID of this sandbox's running watcher, empty when none runs.
watcher_pid() { sandbox_pgrep -f 'korvelin-helper split-watch' | head -n1 || true; }

# set_holds SET ADDRESS: true when that set of the exclusion table holds the
# address. nft's get of an element fails with "Interrupted system call" when
# another transaction commits meanwhile (the watcher refreshing what it has
# learned): that says nothing of the set, so the question is asked again.
set_holds() {
  local err _
  for _ in $(seq 50); do
    err=$(nft get element inet korvelin_split "$1" "{ $2 }" 2>&1 > /dev/null) && return 0
    [[ $err == *"Interrupted system call"* ]] || return 1
  done
  echo "nft get element $1 { $2 }: interrupted 50 times" >&2
  return 1
}

# in_nets ADDRESS: true when the exclusion table's nets set holds the address.
in_nets() { set_holds nets "$1"; }

# captured PID: true when the process is in the exclusion group.
captured() { [[ $(cgroup_of "$1") == /korvelin-split ]]; }

# Everything the helper and its watchers printed so far.
all_output() { xargs -r cat < "$WORK/outputs"; }

# source_seen ADDRESS: the source address the peer's echo service saw (either
# family).
source_seen() {
  timeout 5 bash -c "exec 3<>/dev/tcp/$1/$ECHO_PORT && read -r line <&3 && echo \$line" 2>/dev/null ||
    echo "unreachable"
}

# logged NAME SERVER: how many queries for names ending in NAME the server
# SERVER has logged. dnsmasq writes its log when idle, so a count is taken
# only once a later query is in the log.
logged() { grep -c "query\[.*$1 from" "$WORK/$2.log" || true; }

# flushed SERVER NAME: waits until SERVER's log has the query for NAME.
flushed() { eventually "grep -q 'query\[A\] $2 ' '$WORK/$1.log'"; }

# leak_counters_start ADDRESS...: counters in the peer's namespace for
# packets to these addresses (either family) that arrive on the veth in
# clear: a tunnelled flow arrives on wg0 and adds nothing.
leak_counters_start() {
  local address matches=()
  for address in "$@"; do
    local family=ip
    [[ $address == *:* ]] && family=ip6
    matches+=("$family daddr $address")
  done
  leak_counters_on "${matches[@]}"
}

# leak_counters_on NFT-MATCH...: the same for packets that match one of the
# expressions ("udp dport 53", "ip daddr { a, b }").
leak_counters_on() {
  local match rules=""
  for match in "$@"; do rules+="    iifname \"$SANDBOX_ID-p\" $match counter"$'\n'; done
  in_peer nft -f - <<NFT
table inet leakcheck {
  chain in {
    type filter hook prerouting priority -300;
$rules  }
}
NFT
}

# clear_packets [FAMILY]: the packets seen in clear, of that family's
# addresses (ip or ip6) or of every counter.
clear_packets() {
  in_peer nft list chain inet leakcheck in | awk -v f="${1:-}" '
    f == "" || index($0, " " f " daddr ") { for (i = 1; i < NF; i++) if ($i == "packets") s += $(i + 1) }
    END { print s + 0 }'
}

leak_counters_stop() { in_peer nft delete table inet leakcheck; }

# Host state that a down must give back exactly.
snapshot() {
  ip link show | sed 's/^[0-9]*: //'
  echo "-- rules"; ip rule show
  echo "-- v6 rules"; ip -6 rule show
  echo "-- routes"; ip route show table all
  echo "-- v6 routes"; ip -6 route show table all
  echo "-- nft"; nft list ruleset 2>&1 || true  # a scenario may have taken nft away
  echo "-- run"; (cd /run && find . -printf '%p %m %s\n' | sort)
  echo "-- resolv.conf"; stat -c '%N %a %u:%g' /etc/resolv.conf; od -c /etc/resolv.conf
  echo "-- etc"; (cd "$WORK/etc.upper" && find . -printf '%p %m %s\n' | sort)
  echo "-- var/lib"; (cd "$WORK/varlib.upper" && find . -printf '%p %m %s\n' | sort)
  echo "-- cores"; sandbox_pgrep -af 'korvelin-core korvelin' || true
  echo "-- watchers"; sandbox_pgrep -af 'korvelin-helper split-watch' || true
  echo "-- gates"; sandbox_pgrep -af 'korvelin-helper split-gate' || true
  echo "-- cgroups"; ls -d /sys/fs/cgroup{,/unified}/korvelin-{split,tunnel} 2>/dev/null || true
}

# expect_clean WHAT: the host as $WORK/clean recorded it after a down.
expect_clean() {
  snapshot > "$WORK/now"
  if diff -u "$WORK/clean" "$WORK/now"; then ok "$1: host as after down"; else not_ok "$1: host differs"; fi
}

core_count() { sandbox_pgrep -fc "korvelin-core korvelin" || true; }

# make_list FILE JSON [MODE [OWNER]]: an exclusion list as the desktop user keeps it.
make_list() {
  printf '%s' "$2" > "$1"
  chmod "${3:-0644}" "$1"
  chown "${4:-1000}" "$1"
}

# status_field KEY: one value of the split's status file.
status_field() {
  grep -o "\"$1\":[^,}]*" /run/korvelin-split.json | cut -d: -f2 | tr -d '"'
}

# eventually CONDITION [SECONDS]: true once the shell condition holds, within
# SECONDS (default 5).
eventually() {
  local _
  for _ in $(seq $((${2:-5} * 10))); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

# cgroup_of PID: the process's cgroup v2 path.
cgroup_of() { sed -n 's/^0:://p' "/proc/$1/cgroup" 2>/dev/null; }

# daemons: the PIDs of the core, the watcher and the gate, one a line.
daemons() { sandbox_pgrep -f 'korvelin-core korvelin|korvelin-helper split-(watch|gate)' || true; }

# daemon_groups: the cgroup of each daemon, once each.
daemon_groups() {
  local pid
  for pid in $(daemons); do cgroup_of "$pid"; done | sort -u
}

# tunnel_works WHAT: traffic goes through the tunnel, the listed address
# 203.0.113.20 beside it.
tunnel_works() {
  expect_eq "$(source_seen 203.0.113.10)/$(source_seen 203.0.113.20)" "$TUNNEL_IP/$HOST_IP" \
    "$1: traffic goes through the tunnel, the listed address beside it"
}

# as_user UID COMMAND...: runs it with that real and effective UID and GID.
as_user() {
  local uid=$1
  shift
  setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
}

# start_as UID PROGRAM...: runs it in the background; its PID goes to $started.
start_as() {
  setpriv --reuid="$1" --regid="$1" --clear-groups "${@:2}" &
  started=$!
}

# --- the host ----------------------------------------------------------------

# Command lines as the helper recognises its processes: a program named
# korvelin-core with the argument korvelin, korvelin-helper with split-watch.
CORE_CMDLINE='^([^ ]*/)?korvelin-core korvelin( |$)'
WATCHER_CMDLINE='^([^ ]*/)?korvelin-helper split-watch( |$)'

# host_tunnel: what the host has of a tunnel, one item a line, none when it
# has none: the interface in the initial network namespace, a core or watcher
# among all processes (a sandbox's are gone once it has given up the lock), the
# exclusion group or the core's group in the real cgroup tree. Under the
# shared lock the cores of the scenarios running beside are not the host's:
# those in a sandbox's network namespace do not count.
host_tunnel() {
  local pid
  nsenter --net=/proc/1/ns/net ip link show dev korvelin > /dev/null 2>&1 && echo "interface korvelin"
  for pid in $(pgrep -f "$CORE_CMDLINE"); do
    beside_sandbox "$pid" "$CORE_CMDLINE" || echo "tunnel core (PID $pid)"
  done
  for pid in $(pgrep -f "$WATCHER_CMDLINE"); do
    beside_sandbox "$pid" "$WATCHER_CMDLINE" || echo "split watcher (PID $pid)"
  done
  local group
  for group in /sys/fs/cgroup{,/unified}/korvelin-{split,tunnel}; do
    [[ -d $group ]] && echo "cgroup $group"
  done
  return 0
}

# beside_sandbox PID CMDLINE: true under the shared lock for a process in
# the network namespace of a sandbox (named as sandbox_setup names them), and
# for one that no longer has that command line: the cores of the scenarios
# beside come and go, and one that ended after pgrep saw it has no namespace
# left to tell.
beside_sandbox() {
  [[ $SANDBOX_LOCK == shared ]] || return 1
  local names
  if names=$(ip netns identify "$1" 2> /dev/null); then
    grep -Eq '^kv[0-9]+-(host|peer)$' <<< "$names"
  else
    ! tr '\0' ' ' 2> /dev/null < "/proc/$1/cmdline" | grep -Eq "$2"
  fi
}

# refuse_beside_a_host_tunnel: ends the run with one line and status 1 when
# the host has a tunnel: its down would stop that core and watcher, and take
# the exclusion group and the core's group.
refuse_beside_a_host_tunnel() {
  local found
  found=$(host_tunnel | paste -sd, | sed 's/,/, /g')
  [[ -z $found ]] && return 0
  echo "refused: the host has a tunnel up ($found); a sandbox could stop it or take its exclusion group" >&2
  exit 1
}

# --- entry ------------------------------------------------------------------

# sandbox_main FUNCTION...: runs the functions in order, in one sandbox.
sandbox_main() {
  if [[ ${KORVELIN_SANDBOX_INSIDE:-} == 1 ]]; then
    sandbox_enter
    local fn
    for fn in "$@"; do
      echo "# $fn"
      "$fn"
    done
    [[ $failures == 0 ]]
    return
  fi
  need_root
  wanted_cgroup_layout > /dev/null
  # Sandboxes share the real cgroup hierarchy, its exclusion group and the
  # host's exec events, so two at once would capture each other's programs:
  # they take turns, whoever starts them. Only those that share none of it
  # run side by side.
  local mode=--exclusive
  case $SANDBOX_LOCK/${SANDBOX_PIDS:-own} in
    exclusive/*) ;;
    shared/own) mode=--shared ;;
    *)
      echo "SANDBOX_LOCK is exclusive, or shared with a PID namespace of the sandbox's own, not $SANDBOX_LOCK" >&2
      exit 1
      ;;
  esac
  exec {sandbox_lock}> /tmp/korvelin-sandbox.lock
  local asked=$EPOCHSECONDS
  flock "$mode" "$sandbox_lock"
  ((EPOCHSECONDS - asked < 2)) ||
    echo "# waited $((EPOCHSECONDS - asked)) s for the sandbox lock ($(date -d "@$asked" +%T) to $(date +%T))"
  refuse_beside_a_host_tunnel
  # The lock stays with this shell: nothing started for the sandbox (the
  # peer's daemons, the helper's) holds it, so none left behind keeps it.
  sandbox_setup {sandbox_lock}>&-
  local -a pids=(--pid --fork --mount-proc --kill-child) cgroups=()
  [[ ${SANDBOX_PIDS:-own} == host ]] && pids=()
  if [[ $mode == --shared ]]; then
    export KORVELIN_SANDBOX_CGROUP=$CGROOT/$SANDBOX_ID-ns
    mkdir "$KORVELIN_SANDBOX_CGROUP"
    cgroups=(--cgroup)
  fi
  # The namespace's root is the group the unsharing process is in.
  KORVELIN_SANDBOX_INSIDE=1 bash -c \
    '[[ -z ${KORVELIN_SANDBOX_CGROUP:-} ]] || echo $$ > "$KORVELIN_SANDBOX_CGROUP/cgroup.procs"; exec "$@"' _ \
    nsenter --net="/run/netns/$HOSTNS" \
    unshare "${cgroups[@]}" --mount --propagation private "${pids[@]}" bash "$SCRIPT" {sandbox_lock}>&-
}
