#!/usr/bin/env bash
# DNS of a full tunnel with a real systemd-resolved, on a host whose local
# link is configured as NetworkManager configures the link of the default
# route: a DNS server of each family, a search domain and the routing domain
# "~.". resolved then asks every link that carries "~." at once and takes
# the first answer, so only the guard keeps names away from the local
# network: while the tunnel is up, the local server sees no query at all,
# whoever asks (the stub, resolvectl, a program of its own, a container whose
# query the host forwards), and the tunnel's server answers every name.
#
# resolved is the package of the installed systemd version, unpacked into the
# build directory and never installed, running in the sandbox's namespaces
# with a private system bus.
source "$(dirname "$0")/lib.sh"
SANDBOX_LOCK=shared  # no split: it runs beside others of its kind

LAN_ANSWER=192.0.2.66
TUNNEL_ANSWER=192.0.2.77
TUNNEL_DNS=203.0.113.53

sandbox_prepare() {
  add_private_lan
  ip -n "$PEERNS" address add "$TUNNEL_DNS/32" dev lo
  dns_server lan "listen-address=$PRIVATE_PEER,$PRIVATE_PEER6" "$LAN_ANSWER"
  dns_server tunnel "listen-address=$TUNNEL_DNS" "$TUNNEL_ANSWER"
  make_profile full "" | sed "s/^DNS = .*/DNS = $TUNNEL_DNS, corp.example/" > "$WORK/resolved.conf"
  resolved_package
}

# The package's files, unpacked once per build directory.
resolved_package() {
  local version dir download
  version=$(dpkg-query -W -f='${Version}' systemd)
  RESOLVED="$TOOLS/systemd-resolved-$version"
  [[ -x $RESOLVED/lib/systemd/systemd-resolved ]] && return 0
  download=$(mktemp -d)
  chmod 755 "$download"  # apt's download user writes there
  if ! (cd "$download" && { apt-get download -q "systemd-resolved=$version" > /dev/null 2>&1 ||
    { apt-get update -qq && apt-get download -q "systemd-resolved=$version" > /dev/null; }; }); then
    echo "systemd-resolved $version could not be downloaded" >&2
    return 1
  fi
  dir=$(mktemp -d "$TOOLS/resolved.XXXXXX")
  dpkg -x "$download"/systemd-resolved_*.deb "$dir"
  rm -rf "$download"
  mv -T "$dir" "$RESOLVED" 2> /dev/null || rm -rf "$dir"  # another run may have been first
}

LAN=""

# resolved and its bus, inside the host sandbox: a user of its own, a stub
# resolv.conf, no cache and no fallback servers.
resolved_start() {
  RESOLVED="$TOOLS/systemd-resolved-$(dpkg-query -W -f='${Version}' systemd)"
  LAN="$SANDBOX_ID-h"
  grep -q '^systemd-resolve:' /etc/passwd || echo 'systemd-resolve:x:64991:64991::/:/usr/sbin/nologin' >> /etc/passwd
  grep -q '^systemd-resolve:' /etc/group || echo 'systemd-resolve:x:64991:' >> /etc/group
  echo 'nameserver 127.0.0.53' > /etc/resolv.conf
  umask 022  # resolved reads its settings as its own user
  mkdir -p /run/systemd/resolved.conf.d
  printf '[Resolve]\nFallbackDNS=\nDNSSEC=no\nLLMNR=no\nMulticastDNS=no\nCache=no\n' \
    > /run/systemd/resolved.conf.d/sandbox.conf
  system_bus "$RESOLVED/usr/share/dbus-1/system.d/org.freedesktop.resolve1.conf"
  SYSTEMD_LOG_LEVEL=debug SYSTEMD_LOG_TARGET=console "$RESOLVED/lib/systemd/systemd-resolved" \
    > "$WORK/resolved.log" 2>&1 &
  ln -sf "$RESOLVED/usr/bin/resolvectl" /usr/local/sbin/resolvectl
  export PATH="/usr/local/sbin:$PATH"
  hash -r
  if eventually 'resolvectl status > /dev/null 2>&1' 10; then ok "resolved answers"; else
    not_ok "resolved did not start"
    tail -20 "$WORK/resolved.log"
    return 1
  fi
  resolvectl dns "$LAN" "$PRIVATE_PEER" "$PRIVATE_PEER6"
  resolvectl domain "$LAN" lan '~.'
  resolvectl default-route "$LAN" yes
  expect_eq "$(ask_stub before.example)" "$LAN_ANSWER" "without a tunnel the local server answers"
}

# ask_stub NAME: the addresses that the stub gives for NAME.
ask_stub() { "$TOOLS/korvelin-dns-query" 127.0.0.53 "$1" || true; }

# Each link's DNS settings as resolvectl shows them.
link_settings() {
  resolvectl dns
  resolvectl domain
  resolvectl default-route
}

tunnel_takes_every_name() {
  link_settings > "$WORK/links.before"
  snapshot > "$WORK/clean"
  helper up "$WORK/resolved.conf" "$CORE"
  expect_eq "$status" 0 "up succeeds"
  expect_contains "$(resolvectl domain korvelin)" "~. corp.example" \
    "the tunnel's link routes every name and searches the profile's domain"
  expect_contains "$(resolvectl domain "$LAN")" "($LAN): lan ~." "the local link's settings are left alone"
  local i answers="" stub=0 query=0
  for i in $(seq 10); do
    [[ $(ask_stub "stub$i.up.example") == "$TUNNEL_ANSWER" ]] && stub=$((stub + 1))
    answers=$(resolvectl query "query$i.up.example" 2>&1 || true)
    [[ $answers == *"$TUNNEL_ANSWER"*"link: korvelin"* ]] && query=$((query + 1))
  done
  expect_eq "$stub" 10 "the stub gives the tunnel server's answer for 10 of 10 names"
  expect_eq "$query" 10 "resolvectl query gives it through the tunnel's link for 10 of 10"
  expect_eq "$(ask_stub host.lan)" "" "a name under the local search domain fails"
  expect_eq "$("$TOOLS/korvelin-dns-query" "$PRIVATE_PEER" direct.up.example || true)" "" \
    "a program that asks the local server itself gets no answer"
  expect_eq "$("$TOOLS/korvelin-dns-query" "$PRIVATE_PEER6" direct6.up.example || true)" "" "nor over IPv6"
  helper down
  expect_eq "$(link_settings)" "$(cat "$WORK/links.before")" "down leaves every link's settings as before"
  expect_eq "$(ask_stub after.example)" "$LAN_ANSWER" "and the local server answers again"
  flushed lan after.example
  expect_eq "$(logged .up.example lan)" 0 "the local server saw no query while the tunnel was up"
  expect_eq "$(grep -c 'host\.lan' "$WORK/lan.log" || true)" 0 "not even for its own domain"
  expect_eq "$(($(logged .up.example tunnel) >= 20))" 1 "the tunnel's server saw every name"
  expect_clean "after down"
}

# A container behind the host: its own network namespace on a veth pair with
# private addresses, the host forwarding for it.
container_start() {
  unshare --net sleep 600 &
  CONTAINER=$!
  eventually "[[ \$(readlink /proc/$CONTAINER/ns/net) != \$(readlink /proc/self/ns/net) ]]"
  ip link add "$SANDBOX_ID-c" type veth peer name ctr0
  ip link set ctr0 netns "$CONTAINER"
  ip address add 10.99.0.1/24 dev "$SANDBOX_ID-c"
  ip link set "$SANDBOX_ID-c" up
  in_container ip address add 10.99.0.2/24 dev ctr0
  in_container ip link set ctr0 up
  in_container ip route add default via 10.99.0.1
  sysctl -qw net.ipv4.ip_forward=1
}

in_container() { nsenter --net="/proc/$CONTAINER/ns/net" "$@"; }

forwarded_query_refused() {
  container_start
  snapshot > "$WORK/clean"
  in_container "$TOOLS/korvelin-dns-query" "$PRIVATE_PEER" unguarded.example > /dev/null || true
  flushed lan unguarded.example && ok "without a tunnel the host forwards a container's query" ||
    not_ok "the container's query did not arrive"
  helper up "$WORK/resolved.conf" "$CORE"
  in_container "$TOOLS/korvelin-dns-query" "$PRIVATE_PEER" forwarded.example > /dev/null || true
  helper down
  in_container "$TOOLS/korvelin-dns-query" "$PRIVATE_PEER" later.example > /dev/null || true
  flushed lan later.example
  expect_eq "$(logged forwarded.example lan)" 0 "with the tunnel up the forwarded query never left"
  expect_clean "after down"
}

sandbox_main resolved_start tunnel_takes_every_name forwarded_query_refused
