#!/usr/bin/env bash
# The demo: a full tunnel to a real wireguard-go peer, inside throwaway namespaces.
source "$(dirname "$0")/lib.sh"

# The demo shows capture on exec, which needs the host's PID namespace.
SANDBOX_PIDS=host

# The host's resolver before up, on the peer's side of the link, and the
# profile's two DNS servers behind the peer, reached through the tunnel once
# up has pointed the host's DNS at them: the watcher learns bypass.example's
# address from their answer to a program's lookup.
TUNNEL_DNS=(203.0.113.53 203.0.113.54)
sandbox_prepare() {
  printf 'nameserver %s\n' "$PEER_IP" > "$WORK/resolv.conf.host"
  printf 'no-resolv\nno-hosts\nbind-interfaces\nlisten-address=%s\naddress=/bypass.example/203.0.113.30\n' \
    "$PEER_IP" > "$WORK/dnsmasq.conf"
  local server
  for server in "${TUNNEL_DNS[@]}"; do ip -n "$PEERNS" address add "$server/32" dev lo; done
  dns_server tunnel "listen-address=${TUNNEL_DNS[0]},${TUNNEL_DNS[1]}" 203.0.113.30
}

# app NAME: the stand-in application under NAME, run as the desktop user (UID
# 1000); like a real program it starts up before its first connection.
app() {
  mkdir -p "$WORK/apps"
  cp "$TOOLS/korvelin-test-app" "$WORK/apps/$1"
  chmod 755 "$WORK/apps" "$WORK/apps/$1"
  setpriv --reuid=1000 --regid=1000 --clear-groups "$WORK/apps/$1" --after 200 203.0.113.10:$ECHO_PORT
}

apps() {
  printf '  %-16s %-16s %s\n' application "peer saw" path
  local name seen how
  for name in excluded-app other-app; do
    seen=$(app "$name")
    how=$([[ $seen == "$TUNNEL_IP" ]] && echo tunnel || echo direct)
    printf '  %-16s %-16s %s (connecting to 203.0.113.10)\n' "$name" "$seen" "$how"
  done
}

say() { printf '\n== %s\n' "$*"; }

# path DESTINATION...: one row per destination, as the peer saw the connection.
paths() {
  printf '  %-16s %-16s %s\n' destination "peer saw" path
  local d seen how
  for d in "$@"; do
    seen=$(source_seen "$d")
    case $seen in
      "$TUNNEL_IP") how=tunnel ;;
      "$HOST_IP") how=direct ;;
      *) how=$seen ;;
    esac
    printf '  %-16s %-16s %s\n' "$d" "$seen" "$how"
  done
}

demo() {
  snapshot > "$WORK/before"
  say "profile (private key hidden)"
  sed 's/^PrivateKey = .*/PrivateKey = (hidden)/' "$WORK/full.conf" | grep -v '^$' | sed 's/^/  /'
  make_list "$WORK/list.json" '{"apps":[{"name":"excluded-app"}],"domains":["203.0.113.20","bypass.example"]}'
  say "exclusion list"
  sed 's/^/  /' "$WORK/list.json"; echo
  say "before up"
  paths "${INTERNET[@]:0:3}"
  say "korvelin-helper up full.conf korvelin-core list.json"
  helper up "$WORK/full.conf" "$CORE" "$WORK/list.json"
  echo "  exit status $status"
  say "split status file"
  sed 's/^/  /' /run/korvelin-split.json; echo
  say "after up: the policy rules, the nftables tables (the full tunnel's guard, the split) and the host's DNS"
  ip rule show | sed 's/^/  /'
  nft list tables | sed 's/^/  /'
  sed 's/^/  resolv.conf: /' /etc/resolv.conf
  say "where traffic goes (203.0.113.20 is listed, bypass.example resolves to 203.0.113.30)"
  paths "${INTERNET[@]:0:3}"
  say "applications started after up (excluded-app is listed; captured on exec by the watcher)"
  apps
  say "a program looks bypass.example up, through the tunnel's DNS as resolv.conf now says"
  echo "  answer: $("$TOOLS/korvelin-dns-query" "${TUNNEL_DNS[0]}" bypass.example || echo none)"
  say "split status file, once the watcher has learned bypass.example's address from that answer"
  echo "  waiting for the watcher (it writes the file every 3 seconds) ..."
  eventually '[[ $(status_field addrs) -gt 0 ]]' 15 || { echo "  the watcher learned no address"; failures=1; }
  sed 's/^/  /' /run/korvelin-split.json; echo
  say "korvelin-helper state"
  helper state
  echo "  exit status $status (0: the tunnel interface exists)"
  say "korvelin-helper down"
  helper down
  echo "  exit status $status"
  paths "${INTERNET[@]:0:3}"
  snapshot > "$WORK/after"
  if diff -q "$WORK/before" "$WORK/after" > /dev/null; then
    say "host state after down: identical to before up (links, rules, routes, nft, /run, resolv.conf)"
  else
    say "host state after down differs:"
    diff -u "$WORK/before" "$WORK/after" || true
    failures=1
  fi
  say "next"
  echo "  ./scripts/test                       # every test: unit tests, sandbox scenarios, sanitizers, fuzzing"
  echo '  apt install "$(./scripts/package)"   # build the Debian package and install it'
}

[[ ${KORVELIN_SANDBOX_INSIDE:-} == 1 ]] ||
  echo "setting up the namespaces and the peer (waits while other sandbox scenarios run) ..."
sandbox_main demo
