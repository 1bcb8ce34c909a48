# The peer: runs inside its own network and mount namespaces until killed.
#   peer.sh WORK CLIENT_PUBLIC_KEY TOOLS
set -euo pipefail
work=$1 client_pub=$2 tools=$3
mount -t tmpfs tmpfs /run
mkdir -p /run/wireguard
WG_PROCESS_FOREGROUND=1 wireguard-go wg0 &
for _ in $(seq 50); do [[ -S /run/wireguard/wg0.sock ]] && break; sleep 0.1; done
wg set wg0 private-key "$work/peer.key" listen-port 51820 peer "$client_pub" allowed-ips 10.66.0.2/32,2001:db8:66::2/128
ip address add 10.66.0.1/24 dev wg0
ip address add 2001:db8:66::1/64 dev wg0 nodad
ip link set wg0 up
"$tools/korvelin-echo-source" 203.0.113.10:7000 203.0.113.20:7000 203.0.113.30:7000 \
  203.0.113.40:7000 198.51.100.2:7000 "[2001:db8:203::10]:7000" "[2001:db8:203::20]:7000" \
  "[2001:db8:203::30]:7000" "[2001:db8:203::40]:7000" "[2001:db8:100::2]:7000" &
for conf in "$work"/dnsmasq*.conf; do
  [[ -f $conf ]] || continue
  dnsmasq --keep-in-foreground --conf-file="$conf" --pid-file="$conf.pid" &
done
sleep 0.2
touch "$work/peer.ready"
wait
