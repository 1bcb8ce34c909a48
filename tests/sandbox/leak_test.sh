#!/usr/bin/env bash
# Leak tests of a full tunnel, as a desktop VPN client runs them on itself:
# counters in the peer's namespace count what of a tunnelled flow arrives on
# the underlay in clear. The profile's DNS servers are an exception only for
# a server on a connected network, on its link and port 53: not through a
# route pushed for their address, not from a socket bound to the physical
# link, not once the core is gone, not during down. A second up over a
# running tunnel leaves no moment without a guard. Nothing answers for the
# tunnel's addresses on the local link, and multicast beside the tunnel is
# link-scope (and the desktop's discovery groups) only.
source "$(dirname "$0")/lib.sh"
SANDBOX_LOCK=shared  # no split: it runs beside others of its kind

PROBE=$(dirname "$SCRIPT")/../tools/net_probe.py
SERVER=203.0.113.53  # the profile's first server, behind the peer
SERVER2=203.0.113.54
LINK_H="" LINK_P=""  # the veth's two ends, set once the sandbox has them

sandbox_prepare() {
  add_private_lan
  local a
  for a in "$SERVER" "$SERVER2"; do ip -n "$PEERNS" address add "$a/32" dev lo; done
  # The host's own resolver is the peer's veth address; the tunnel's servers
  # answer too, so the endpoint's name resolves on either side.
  printf 'nameserver %s\n' "$PEER_IP" > "$WORK/resolv.conf.host"
  dns_server tunnel "listen-address=$SERVER,$SERVER2" "$PEER_IP"
  dns_server host "listen-address=$PEER_IP" "$PEER_IP"
  dns_server lan "listen-address=$PRIVATE_PEER" "$PEER_IP"
  make_profile dual | sed 's/^Endpoint = .*/Endpoint = peer.example:51820/' > "$WORK/named.conf"
  sed "s/^DNS = .*/DNS = $PRIVATE_PEER/" "$WORK/full.conf" > "$WORK/lan-dns.conf"
}

# The system's own interpreter: a user of the sandbox runs it too.
PY=/usr/bin/python3
probe() { "$PY" "$PROBE" "$@"; }

start_services() {
  LINK_H="$SANDBOX_ID-h" LINK_P="$SANDBOX_ID-p"
  in_peer "$TOOLS/korvelin-echo-source" "$SERVER:$ECHO_PORT" "$SERVER:853" "$PRIVATE_PEER:853" \
    > /dev/null 2>&1 &
  snapshot > "$WORK/before"
}

up_full() {
  helper up "$WORK/${1:-named}.conf" "$CORE"
  expect_eq "$status" 0 "up of ${1:-named}.conf: $out"
  expect_eq "$(source_seen "${INTERNET[0]}")" "$TUNNEL_IP" "traffic goes through the tunnel"
}

down_restores() {
  helper down
  expect_eq "$status" 0 "down after $1"
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "down after $1 leaves the host as it was"; else not_ok "host differs after $1"; fi
}

# A route for the server's address through the local gateway, as a DHCP
# server can push, and a program of the user that binds its socket to the
# physical link: neither reaches the server beside the tunnel, on port 53
# or any other.
server_is_no_hole() {
  up_full
  leak_counters_on "ip daddr { $SERVER, $SERVER2 }"
  ip route add "$SERVER/32" via "$PEER_IP"
  expect_eq "$(probe tcp "$SERVER" "$ECHO_PORT")" "refused" "pushed route: TCP to another port of the server is refused"
  expect_eq "$(probe tcp "$SERVER" 53)" "refused" "pushed route: TCP port 53 is refused"
  probe udp "$SERVER" 53 > /dev/null
  ip route del "$SERVER/32" via "$PEER_IP"
  local result
  for result in "tcp $SERVER $ECHO_PORT" "tcp $SERVER 53" "tcp $SERVER2 853"; do
    # shellcheck disable=SC2086
    expect_eq "$(as_user 1000 "$PY" "$PROBE" $result "$LINK_H")" "refused" "bound to the physical link: $result is refused"
  done
  as_user 1000 "$PY" "$PROBE" udp "$SERVER" 53 "$LINK_H" > /dev/null
  expect_eq "$(clear_packets)" 0 "no packet to the profile's servers in clear"
  expect_eq "$("$TOOLS/korvelin-dns-query" "$SERVER" through.example)" "$PEER_IP" "the server answers through the tunnel"
  leak_counters_stop
}

# kill -9 of the core takes the link: every query to the servers is refused.
dns_after_the_core_dies() {
  kill -9 "$(cat /run/korvelin-core.pid)"
  eventually "! ip link show dev korvelin > /dev/null 2>&1" || not_ok "the link stays"
  leak_counters_on "ip daddr { $SERVER, $SERVER2 }" "udp dport 53" "tcp dport 53"
  local i server answered=0
  for i in $(seq 10); do
    for server in "$SERVER" "$SERVER2"; do
      [[ -z $("$TOOLS/korvelin-dns-query" "$server" "dead$i.example" || true) ]] || answered=$((answered + 1))
    done
  done
  expect_eq "$answered/$(clear_packets)" "0/0" "20 queries after the core died: none answered, none in clear"
  leak_counters_stop
  down_restores "a dead core"
}

# Query loops run through down; a stand-in nft ends them just before the
# guard is lowered, so that every query they sent met the guard, and a
# stand-in ip takes 50 ms a run, as on a loaded machine, so that the
# teardown's steps leave the loops time to send.
dns_during_down() {
  up_full
  local real_nft real_ip
  real_nft=$(command -v nft)
  real_ip=$(command -v ip)
  cat > /usr/local/sbin/nft <<TOOL
#!/bin/bash
script=\$(cat)
if [[ \$* == *"delete table inet korvelin_guard"* ||
      ( \$script == *"delete table inet korvelin_guard"* && \$script != *"chain leaks"* ) ]]; then
  touch "$WORK/stop"
  for _ in \$(seq 100); do [[ \$(ls "$WORK"/stopped.* 2> /dev/null | wc -l) == 2 ]] && break; sleep 0.05; done
fi
"$real_nft" "\$@" <<< "\$script"
TOOL
  printf '#!/bin/sh\nsleep 0.05\nexec %s "$@"\n' "$real_ip" > /usr/local/sbin/ip
  chmod 755 /usr/local/sbin/nft /usr/local/sbin/ip
  leak_counters_on "ip daddr { $SERVER, $SERVER2 }" "udp dport 53" "tcp dport 53"
  rm -f "$WORK/stop" "$WORK"/stopped.*
  local server loops=()
  for server in "$SERVER" "$SERVER2"; do
    (probe loop dns "$server" "$WORK/stop" > "$WORK/loop.$server"; touch "$WORK/stopped.$server") &
    loops+=($!)
  done
  sleep 0.3
  helper down
  wait "${loops[@]}"
  rm /usr/local/sbin/nft /usr/local/sbin/ip
  expect_eq "$status" 0 "down"
  local sent
  sent=$(cat "$WORK/loop.$SERVER" "$WORK/loop.$SERVER2" | awk '{ s += $1 + $2 } END { print s }')
  expect_eq "$((sent > 0))/$(clear_packets)" "1/0" "$sent queries through down: none in clear"
  leak_counters_stop
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then ok "down leaves the host as it was"; else not_ok "host differs after down"; fi
}

# The client switches servers: a second up over a running tunnel, with a
# tight loop of connections and of queries, and an endpoint that only a DNS
# server resolves (the host's beside the tunnel, the tunnel's through it).
reconnect_keeps_the_guard() {
  up_full
  leak_counters_on "ip daddr ${INTERNET[0]}" "udp dport 53" "tcp dport 53"
  rm -f "$WORK/stop"
  probe loop tcp "${INTERNET[0]}" "$WORK/stop" > "$WORK/loop.tcp" &
  local connections=$!
  probe loop dns "$SERVER" "$WORK/stop" > "$WORK/loop.dns" &
  local queries=$!
  sleep 0.3
  helper up "$WORK/named.conf" "$CORE"
  expect_eq "$status" 0 "a second up over the running tunnel: $out"
  sleep 0.3
  touch "$WORK/stop"
  wait "$connections" "$queries"
  expect_eq "$(clear_packets)" 0 "$(cat "$WORK/loop.tcp") connections and $(cat "$WORK/loop.dns") queries (answered, failed) across the reconnect: none in clear"
  leak_counters_stop
  expect_eq "$(source_seen "${INTERNET[0]}")" "$TUNNEL_IP" "traffic goes through the new tunnel"
  # An earlier full tunnel's guard stays until a partial tunnel's routes stand.
  make_profile partial > "$WORK/partial.conf"
  helper up "$WORK/partial.conf" "$CORE"
  expect_eq "$status/$(nft list tables | grep -c korvelin_guard || true)" "0/0" "a partial tunnel over a full one lowers the guard"
  expect_eq "$(source_seen "$PEER_IP")" "$HOST_IP" "and its other traffic goes direct"
  down_restores "a reconnect"
}

# A host on the local link asks for the tunnel's addresses over the veth:
# no ARP or neighbour answer, and no reset for a SYN of either family (a
# counter on the host's output sees every reset it sends from them).
inbound_from_the_local_link() {
  up_full
  local mac
  mac=$(ip -o link show "$LINK_H" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  in_peer ip route add "$TUNNEL_IP/32" dev "$LINK_P"
  in_peer ip -6 route add "$TUNNEL_IP6/128" dev "$LINK_P"
  in_peer "$PY" "$PROBE" udp "$TUNNEL_IP" 9 > /dev/null
  in_peer "$PY" "$PROBE" udp "$TUNNEL_IP6" 9 > /dev/null
  sleep 1
  expect_eq "$(in_peer ip neigh show "$TUNNEL_IP" dev "$LINK_P" | grep -c lladdr || true)" 0 "no ARP answer for the tunnel's address"
  expect_eq "$(in_peer ip -6 neigh show "$TUNNEL_IP6" dev "$LINK_P" | grep -c lladdr || true)" 0 "no neighbour advertisement for the tunnel's IPv6 address"
  in_peer ip neigh replace "$TUNNEL_IP" lladdr "$mac" dev "$LINK_P" nud permanent
  in_peer ip -6 neigh replace "$TUNNEL_IP6" lladdr "$mac" dev "$LINK_P" nud permanent
  nft -f - <<NFT
table inet resetcheck {
  chain out {
    type filter hook output priority -300;
    ip saddr $TUNNEL_IP tcp flags & rst == rst counter
    ip6 saddr $TUNNEL_IP6 tcp flags & rst == rst counter
  }
}
NFT
  expect_eq "$(in_peer "$PY" "$PROBE" tcp "$TUNNEL_IP" 7001)" "timeout" "a SYN to the tunnel's address gets no answer"
  expect_eq "$(in_peer "$PY" "$PROBE" tcp "$TUNNEL_IP6" 7001)" "timeout" "nor one to its IPv6 address"
  expect_eq "$(nft list chain inet resetcheck out | grep -o 'packets [0-9]*' | paste -sd ' ')" "packets 0 packets 0" \
    "the host sent no reset from either tunnel address"
  nft delete table inet resetcheck
  in_peer ip neigh del "$TUNNEL_IP" dev "$LINK_P"
  in_peer ip -6 neigh del "$TUNNEL_IP6" dev "$LINK_P"
  in_peer ip route del "$TUNNEL_IP/32" dev "$LINK_P"
  in_peer ip -6 route del "$TUNNEL_IP6/128" dev "$LINK_P"
  expect_eq "$(source_seen "${INTERNET[0]}")" "$TUNNEL_IP" "the tunnel still carries traffic"
}

# A program picks the local link for multicast of each scope.
multicast_by_scope() {
  local -a cases=(
    "224.0.0.251 5353 pass mDNS" "224.0.0.252 5355 pass LLMNR" "239.255.255.250 1900 pass SSDP"
    "ff02::fb 5353 pass mDNS" "ff02::1:3 5355 pass LLMNR" "ff02::c 1900 pass SSDP"
    "ff05::c 1900 pass site-scope-SSDP" "ff12::1234 9 pass transient-link-scope"
    "224.0.1.1 123 refused global" "239.1.2.3 9 refused administrative-scope"
    "ff05::1:3 9 refused site-scope" "ff0e::101 123 refused global"
  )
  local c group port want what seen
  for c in "${cases[@]}"; do
    read -r group port want what <<< "$c"
    leak_counters_on "$( [[ $group == *:* ]] && echo ip6 || echo ip) daddr $group"
    probe mcast "$group" "$port" "$LINK_H" > /dev/null
    seen=$(clear_packets)
    leak_counters_stop
    [[ $want == pass ]] && want=1 || want=0
    expect_eq "$seen" "$want" "$what multicast to $group on the local link"
  done
  down_restores "leak tests"
}

# A server on the local network, named on purpose: port 53 on its link
# answers over UDP and TCP, its other ports are no exception.
local_server_port_53_only() {
  up_full lan-dns
  expect_eq "$("$TOOLS/korvelin-dns-query" "$PRIVATE_PEER" lan.example)" "$PEER_IP" "the local server answers on UDP port 53"
  expect_eq "$(probe tcp "$PRIVATE_PEER" 53)" "ok" "and on TCP port 53"
  leak_counters_on "ip daddr $PRIVATE_PEER tcp dport 853"
  expect_eq "$(probe tcp "$PRIVATE_PEER" 853)" "refused" "DNS over TLS to it is refused"
  expect_eq "$(clear_packets)" 0 "and never sent"
  leak_counters_stop
  down_restores "a local server"
}

sandbox_main start_services server_is_no_hole dns_after_the_core_dies dns_during_down \
  reconnect_keeps_the_guard inbound_from_the_local_link multicast_by_scope local_server_port_53_only
