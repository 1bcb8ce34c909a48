#!/usr/bin/env bash
# DNS takeover through resolvectl (a fake that records its calls), and the
# fallback to rewriting resolv.conf when resolvectl fails: search domains,
# another program's rewrite while the tunnel is up, servers on the local
# network, and a power loss with the tunnel's servers in resolv.conf. Then
# the watcher's DNS snooping: it learns from the answers of the servers the
# host uses, through the tunnel and on the local network, and from nothing
# that a user's own server or a forger on the local network sends.
source "$(dirname "$0")/lib.sh"

LAN_ANSWER=192.0.2.66
RESOLVER=203.0.113.53   # the profile's server, through the tunnel
OWN_SERVER=203.0.113.99 # a user's own server, through the tunnel too
SILENT=192.168.77.3     # a profile's server on the local network that never answers

sandbox_prepare() {
  add_private_lan
  dns_server lan "listen-address=$PRIVATE_PEER" "$LAN_ANSWER"
  ip -n "$PEERNS" address add "$RESOLVER/32" dev lo
  ip -n "$PEERNS" address add "$OWN_SERVER/32" dev lo
  ip -n "$PEERNS" address add "$SILENT/24" dev "$SANDBOX_ID-p"
  # Each knows one name below the listed one, which the watcher's own
  # resolution never asks: only an overheard answer can teach its address.
  printf '%s\n' no-resolv no-hosts bind-interfaces user=root "listen-address=$RESOLVER" \
    "address=/real.listed.example/203.0.113.42" > "$WORK/dnsmasq-resolver.conf"
  printf '%s\n' no-resolv no-hosts bind-interfaces user=root "listen-address=$OWN_SERVER" \
    "address=/own.listed.example/203.0.113.43" > "$WORK/dnsmasq-own.conf"
}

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

# profile_with_dns FILE DNS-VALUE: the full tunnel's profile with that DNS line.
profile_with_dns() { sed "s/^DNS = .*/DNS = $2/" "$WORK/full.conf" > "$1"; }

# Items that are no address are search domains: the link's domains beside
# "~.", or a search line in the rewrite; without a server nothing is taken over.
search_domains() {
  local -a cases=(
    "10.0.0.1, corp.example|dns korvelin 10.0.0.1;domain korvelin ~. corp.example|nameserver 10.0.0.1;search corp.example"
    "corp.example, 10.0.0.1, fd00::53, lab.example|dns korvelin 10.0.0.1 fd00::53;domain korvelin ~. corp.example lab.example|nameserver 10.0.0.1;nameserver fd00::53;search corp.example lab.example"
    "corp.example|||"
  )
  local c dns calls text want_calls want_text
  for c in "${cases[@]}"; do
    IFS='|' read -r dns want_calls want_text <<< "$c"
    profile_with_dns "$WORK/domains.conf" "$dns"
    fake_resolvectl 0
    helper up "$WORK/domains.conf" "$CORE"
    calls=$(grep -v '^revert' "$WORK/resolvectl.log" | paste -sd ';' || true)
    expect_eq "$calls" "$want_calls" "DNS = $dns: resolvectl"
    helper down
    fake_resolvectl 1
    helper up "$WORK/domains.conf" "$CORE"
    text=$(paste -sd ';' /etc/resolv.conf)
    [[ -z $want_text ]] && want_text=$(paste -sd ';' "$WORK/resolv.conf.host")
    expect_eq "$text" "$want_text" "DNS = $dns: the rewrite"
    helper down
  done
  rm /usr/local/sbin/resolvectl
}

# A DHCP client rewrites resolv.conf while the tunnel is up: its server on the
# local network gets no query, and down keeps the newer file.
rewritten_by_another_program() {
  snapshot > "$WORK/clean"
  helper up "$WORK/full.conf" "$CORE"
  printf 'nameserver %s\n' "$PRIVATE_PEER" > /etc/resolv.conf
  expect_eq "$("$TOOLS/korvelin-dns-query" "$PRIVATE_PEER" dhcp.up.example || true)" "" \
    "a query to the new file's server is refused"
  helper down
  expect_eq "$(cat /etc/resolv.conf)" "nameserver $PRIVATE_PEER" "down keeps the file that another program wrote"
  expect_eq "$(ls /run/korvelin-resolv.conf* /var/lib/korvelin-helper 2>/dev/null || true)" "" \
    "and drops the backup"
  expect_eq "$("$TOOLS/korvelin-dns-query" "$PRIVATE_PEER" after.example)" "$LAN_ANSWER" "the server answers after down"
  flushed lan after.example
  expect_eq "$(logged .up.example lan)" 0 "the local server saw no query while the tunnel was up"
  cp "$WORK/resolv.conf.host" /etc/resolv.conf
}

# A profile may name a server on the local network on purpose.
server_on_the_local_network() {
  profile_with_dns "$WORK/lan-dns.conf" "$PRIVATE_PEER"
  helper up "$WORK/lan-dns.conf" "$CORE"
  expect_eq "$(cat /etc/resolv.conf)" "nameserver $PRIVATE_PEER" "resolv.conf names the local server"
  expect_eq "$("$TOOLS/korvelin-dns-query" "$PRIVATE_PEER" named.example)" "$LAN_ANSWER" "which answers"
  helper down
}

# power_off: what a reboot leaves of a tunnel: no core, an empty /run, and
# the tunnel's servers in resolv.conf.
power_off() {
  kill -9 "$(cat /run/korvelin-core.pid)"
  eventually '[[ $(core_count) == 0 ]]'
  rm -f /run/korvelin-*
}

power_loss() {
  snapshot > "$WORK/clean"
  local action host
  host=$(cat "$WORK/resolv.conf.host")
  for action in restore-dns down; do
    helper up "$WORK/full.conf" "$CORE"
    power_off
    expect_eq "$(ls /var/lib/korvelin-helper)" $'resolv.conf\nresolv.conf.tunnel' "the kept copy survives /run"
    helper "$action"
    expect_eq "$status" 0 "$action after a power loss"
    cmp -s /etc/resolv.conf "$WORK/resolv.conf.host" && ok "$action restores the host's file byte for byte" ||
      not_ok "$action: resolv.conf is [$(cat /etc/resolv.conf)], want [$host]"
    expect_eq "$(ls -d /var/lib/korvelin-helper 2>/dev/null || true)" "" "$action drops the kept copy"
    helper up "$WORK/full.conf" "$CORE"
    power_off
    printf 'nameserver 192.0.2.99\n' > /etc/resolv.conf
    helper "$action"
    expect_eq "$(cat /etc/resolv.conf)" "nameserver 192.0.2.99" "$action leaves a file changed since alone"
    expect_eq "$(ls -d /var/lib/korvelin-helper 2>/dev/null || true)" "" "and drops the kept copy"
    cp "$WORK/resolv.conf.host" /etc/resolv.conf
  done
  helper down
  expect_clean "after the power losses"
}

learned() { set_holds addrs "$1"; }

# forge PORT ID NAME ADDRESS KIND [SOURCE [TARGET]]: an answer from the peer's
# side of the local network, by default from the silent server to the host's
# address there.
forge() {
  in_peer "$TOOLS/korvelin-hostile" dns-forge "$SANDBOX_ID-p" "$HOST_MAC" "${6:-$SILENT}" \
    "${7:-$PRIVATE_HOST}" "$1" "$2" "$3" "$4" "$5"
}

# ask SERVER PORT ID NAME: the host asks and waits for nothing.
ask() { "$TOOLS/korvelin-hostile" dns-ask "$1" "$2" "$3" "$4"; }

# Each forged answer answers a query the host has just sent, by port, ID and
# name; the first, on the interface, from the server and to the address the
# query used, with its checksum right, is learned: the forger's answers are
# otherwise good. A real answer through the tunnel, learned last, shows that
# the snooper has read all that came before it.
snoop_trusts_the_hosts_resolvers() {
  HOST_MAC=$(ip -o link show "$SANDBOX_ID-h" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  profile_with_dns "$WORK/snoop.conf" "$RESOLVER, $SILENT, $PRIVATE_PEER"
  make_list "$WORK/list.json" '{"apps":[],"domains":["listed.example"]}'
  helper up "$WORK/snoop.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status" 0 "up with a listed domain"
  eventually "[[ -n \$(watcher_pid) ]]" && ok "the watcher runs" || not_ok "no watcher"
  sleep 1  # the snooper's socket is open once the watcher has settled
  expect_eq "$(as_user 1000 "$TOOLS/korvelin-dns-query" "$OWN_SERVER" own.listed.example)" 203.0.113.43 \
    "a user's own server answers through the tunnel"
  ask "$SILENT" 40010 0x0a10 good.listed.example
  forge 40010 0x0a10 good.listed.example 203.0.113.60 good
  eventually "learned 203.0.113.60" && ok "a good answer of the host's server on the local network is learned" ||
    not_ok "the forger's good answer was not learned: the cases below prove nothing"
  ask "$RESOLVER" 40011 0x0a11 spoofed.listed.example
  forge 40011 0x0a11 spoofed.listed.example 203.0.113.61 good "$RESOLVER" "$TUNNEL_IP"
  local kind port=40012 address=62
  for kind in bad-sum no-sum first-fragment mapped; do
    ask "$SILENT" $port 0x0a$((port - 40000)) "$kind.listed.example"
    forge $port 0x0a$((port - 40000)) "$kind.listed.example" "203.0.113.$address" "$kind"
    port=$((port + 1)) address=$((address + 1))
  done
  expect_eq "$("$TOOLS/korvelin-dns-query" "$RESOLVER" real.listed.example)" 203.0.113.42 \
    "the host's resolver answers through the tunnel"
  eventually "learned 203.0.113.42" 10 && ok "its answer is learned" || not_ok "the real answer was not learned"
  expect_eq "$("$TOOLS/korvelin-dns-query" "$PRIVATE_PEER" lan.listed.example)" "$LAN_ANSWER" \
    "the host's server on the local network answers"
  eventually "learned $LAN_ANSWER" 10 && ok "its answer is learned" || not_ok "the local answer was not learned"
  local address what
  while read -r address what; do
    ! learned "$address" && ok "$what: nothing learned" || not_ok "$what: $address learned"
  done <<CASES
203.0.113.43 an answer of a user's own server
203.0.113.61 the resolver's address forged on the local network for a query that left through the tunnel
203.0.113.62 an answer with a wrong checksum
203.0.113.63 an answer without a checksum
203.0.113.64 an answer flagged as a first fragment
203.0.113.65 an answer from an IPv4-mapped IPv6 address
CASES
  helper down
  expect_eq "$status" 0 "down"
}

sandbox_main resolvectl_works resolvectl_fails resolv_conf_modes search_domains rewritten_by_another_program \
  server_on_the_local_network power_loss snoop_trusts_the_hosts_resolvers
