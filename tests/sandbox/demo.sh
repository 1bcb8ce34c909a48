#!/usr/bin/env bash
# The demo: a full tunnel to a real wireguard-go peer, inside throwaway namespaces.
source "$(dirname "$0")/lib.sh"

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
  say "before up"
  paths "${INTERNET[@]:0:2}"
  say "korvelin-helper up full.conf korvelin-core"
  helper up "$WORK/full.conf" "$CORE"
  echo "  exit status $status"
  say "after up: the policy rules and the host's DNS"
  ip rule show | sed 's/^/  /'
  sed 's/^/  resolv.conf: /' /etc/resolv.conf
  say "where traffic goes"
  paths "${INTERNET[@]:0:2}"
  say "korvelin-helper state"
  helper state
  echo "  exit status $status (0: the tunnel interface exists)"
  say "korvelin-helper down"
  helper down
  echo "  exit status $status"
  paths "${INTERNET[@]:0:2}"
  snapshot > "$WORK/after"
  if diff -q "$WORK/before" "$WORK/after" > /dev/null; then
    say "host state after down: identical to before up (links, rules, routes, nft, /run, resolv.conf)"
  else
    say "host state after down differs:"
    diff -u "$WORK/before" "$WORK/after" || true
    failures=1
  fi
}

sandbox_main demo
