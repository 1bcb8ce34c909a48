#!/usr/bin/env bash
# Profiles as users write them by hand: AllowedIPs and Address split over
# several lines, a byte order mark, CRLF line endings. Each shape must give
# the full dual-stack tunnel its one-line form gives (both families arrive at
# the peer from the tunnel addresses, no clear-text packet on the underlay),
# and down must give the host back exactly.
source "$(dirname "$0")/lib.sh"
SANDBOX_LOCK=shared  # no split: it runs beside others of its kind

V4=${INTERNET[0]}
V6=${INTERNET6[0]}

sandbox_prepare() {
  local dual="$WORK/dual.conf"
  make_profile dual > "$dual"
  sed 's|^AllowedIPs = .*|AllowedIPs = 0.0.0.0/0\nAllowedIPs = ::/0|' "$dual" > "$WORK/allowed_lines.conf"
  sed "s|^Address = .*|Address = $TUNNEL_IP/32\nAddress = $TUNNEL_IP6/128|" "$dual" > "$WORK/address_lines.conf"
  { printf '\xef\xbb\xbf'; cat "$dual"; } > "$WORK/byte_order_mark.conf"
  sed 's/$/\r/' "$dual" > "$WORK/crlf.conf"
  { printf '\xef\xbb\xbf'; sed 's/$/\r/' "$WORK/allowed_lines.conf"; } |
    sed "s|^Address = .*|Address = $TUNNEL_IP/32\r\nAddress = $TUNNEL_IP6/128\r|" > "$WORK/everything.conf"
}

before_up() {
  snapshot > "$WORK/clean"
  expect_eq "$(source_seen "$V4")/$(source_seen "$V6")" "$HOST_IP/$HOST_IP6" "without a tunnel both families go direct"
  expect_eq "$(grep -c $'\r' "$WORK/everything.conf")/$(head -c 3 "$WORK/everything.conf" | od -An -tx1 | tr -d ' ')" \
    "$(wc -l < "$WORK/everything.conf")/efbbbf" "the combined shape has the mark and a CR on every line"
}

# through_tunnel SHAPE: up with $WORK/SHAPE.conf, both families through the
# tunnel with the tunnel's own addresses on the link, then down.
through_tunnel() {
  leak_counters_start "$V4" "$V6"
  helper up "$WORK/$1.conf" "$CORE"
  expect_eq "$status" 0 "$1: up: $out"
  expect_eq "$(source_seen "$V4")" "$TUNNEL_IP" "$1: IPv4 arrives from the tunnel address"
  expect_eq "$(source_seen "$V6")" "$TUNNEL_IP6" "$1: IPv6 arrives from the tunnel's IPv6 address"
  expect_eq "$(clear_packets)" 0 "$1: no clear-text packet of either family on the underlay"
  expect_eq "$(ip -o address show dev korvelin scope global | awk '{print $4}' | sort | tr '\n' ' ')" \
    "$TUNNEL_IP/32 $TUNNEL_IP6/128 " "$1: both tunnel addresses on the link"
  leak_counters_stop
  helper down
  expect_eq "$status" 0 "$1: down"
  expect_clean "$1"
}

allowed_ips_on_two_lines() { through_tunnel allowed_lines; }
address_on_two_lines() { through_tunnel address_lines; }
byte_order_mark() { through_tunnel byte_order_mark; }
crlf_line_endings() { through_tunnel crlf; }
all_shapes_at_once() { through_tunnel everything; }

sandbox_main before_up allowed_ips_on_two_lines address_on_two_lines byte_order_mark crlf_line_endings \
  all_shapes_at_once
