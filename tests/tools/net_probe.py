#!/usr/bin/env python3
"""Probes of what a program can send past a tunnel, for the leak scenarios.

  net_probe.py tcp ADDRESS PORT [DEVICE]   one connection: ok, refused, timeout or the error
  net_probe.py udp ADDRESS PORT [DEVICE]   one datagram: sent or the error
  net_probe.py mcast GROUP PORT DEVICE     one datagram to a group, sent on that link
  net_probe.py loop tcp|dns ADDRESS STOP   connections (port 7000) or DNS queries
                                           until the file STOP exists; prints the
                                           count of answered and of failed ones

DEVICE binds the socket to that link (SO_BINDTODEVICE), as a program that
picks the physical interface does.
"""
import os
import socket
import struct
import sys

BIND_TO_DEVICE = 25  # SO_BINDTODEVICE


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def bound(kind, address, device):
    s = socket.socket(family(address), kind)
    if device:
        s.setsockopt(socket.SOL_SOCKET, BIND_TO_DEVICE, device.encode())
    return s


def tcp(address, port, device=None, limit=2.0):
    s = bound(socket.SOCK_STREAM, address, device)
    s.settimeout(limit)
    try:
        s.connect((address, int(port)))
        return "ok"
    except ConnectionRefusedError:
        return "refused"
    except socket.timeout:
        return "timeout"
    except OSError as e:
        return e.strerror.lower()
    finally:
        s.close()


def query(name):
    header = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return header + labels + b"\0" + struct.pack(">HH", 1, 1)


def dns(address, device=None, limit=0.2):
    s = bound(socket.SOCK_DGRAM, address, device)
    s.settimeout(limit)
    try:
        s.sendto(query("probe.example"), (address, 53))
        s.recv(512)
        return "ok"
    except (socket.timeout, OSError):
        return "failed"
    finally:
        s.close()


def udp(address, port, device=None):
    s = bound(socket.SOCK_DGRAM, address, device)
    try:
        s.sendto(b"probe", (address, int(port)))
        return "sent"
    except OSError as e:
        return e.strerror.lower()
    finally:
        s.close()


def mcast(group, port, device):
    s = socket.socket(family(group), socket.SOCK_DGRAM)
    index = socket.if_nametoindex(device)
    if family(group) == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
    else:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, struct.pack("=4s4si", b"\0" * 4, b"\0" * 4, index))
    try:
        s.sendto(b"probe", (group, int(port)))
        return "sent"
    except OSError as e:
        return e.strerror.lower()


def loop(kind, address, stop):
    answered = failed = 0
    while not os.path.exists(stop):
        ok = tcp(address, 7000, limit=0.5) == "ok" if kind == "tcp" else dns(address) == "ok"
        answered, failed = answered + ok, failed + (not ok)
    return f"{answered} {failed}"


def main(argv):
    what, args = argv[1], argv[2:]
    if what == "loop":
        print(loop(*args))
    else:
        print({"tcp": tcp, "udp": udp, "mcast": mcast}[what](*args))


if __name__ == "__main__":
    main(sys.argv)
