"""Clients on another computer, as far as the host can tell: a network
namespace of the test's own, joined to this one by a veth pair on a /24 of
10.213.x that nothing else here routes. The host listens on this side's
address; a client's socket is made inside the namespace, from one of the
namespace's addresses, and handed back, so the host sees a remote address
and no local process behind it. Nothing is routed beyond the pair.

Two runs at once on one computer (two clones, or a test run twice) each
take a /24 of their own: the choice and the address that marks it taken
are made under one lock, and the namespace and veth names are random."""

import ctypes
import fcntl
import os
import re
import socket
import subprocess
import uuid

from agent_client import connected_in_child


class Unavailable(Exception):
    """Why no namespace could be made here."""

CLONE_NEWNET = 0x40000000
# The /24s a run may take: 10.213.<n>.0/24 for n in this range. The lock
# lives in /run, which every run as root on this computer shares.
SUBNET_PREFIX = "10.213"
SUBNET_NUMBERS = range(1, 255)
SUBNET_LOCK = "/run/velto-e2e-netns-subnets.lock"


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


class RemotePeers:
    """The namespace and its addresses: `host_address` on this side,
    `address(n)` inside (n from 2 to 254). Raises Unavailable where it
    cannot be made; a test that needs nothing else exits 77 with the
    reason."""

    def __init__(self):
        if os.geteuid() != 0:
            raise Unavailable("only root can make a network namespace for remote clients")
        self.name = "velto-" + uuid.uuid4().hex[:8]
        self.outside = "vo" + self.name[-8:]
        self.inside = "vi" + self.name[-8:]
        self.added = set()
        if _ip("netns", "add", self.name, check=False).returncode != 0:
            raise Unavailable("cannot create a network namespace with ip netns")
        try:
            if _ip("link", "add", self.outside, "type", "veth", "peer", "name", self.inside,
                   "netns", self.name, check=False).returncode != 0:
                raise Unavailable("cannot create a veth pair")
            self.subnet = self._take_subnet()
            self.host_address = f"{self.subnet}.1"
            _ip("link", "set", self.outside, "up")
            self._inside("link", "set", "lo", "up")
            self._inside("link", "set", self.inside, "up")
        except BaseException:
            self.close()
            raise

    def _take_subnet(self):
        """A /24 nothing here uses yet, taken by putting this side's
        address on it before the lock is let go; another run's choice sees
        that address. One a run left behind stays taken until its veth
        pair goes."""
        with open(SUBNET_LOCK, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            used = _ip("route", "show", check=False).stdout + _ip("-4", "addr", check=False).stdout
            for n in SUBNET_NUMBERS:
                subnet = f"{SUBNET_PREFIX}.{n}"
                if not re.search(rf"(?<![0-9.]){re.escape(subnet)}\.", used):
                    _ip("addr", "add", f"{subnet}.1/24", "dev", self.outside)
                    return subnet
        raise Unavailable(f"every {SUBNET_PREFIX}.x.0/24 is already in use here")

    def _inside(self, *args):
        return _ip("netns", "exec", self.name, "ip", *args)

    def address(self, n):
        """The namespace's address n, added on first use."""
        address = f"{self.subnet}.{n}"
        if address not in self.added:
            self._inside("addr", "add", f"{address}/24", "dev", self.inside, "nodad")
            self.added.add(address)
        return address

    def connect(self, port, n):
        """A TCP connection from the namespace's address n to the host's
        side of the pair, made inside the namespace and handed back."""
        source = self.address(n)

        def enter_namespace():
            fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
            if ctypes.CDLL(None, use_errno=True).setns(fd, CLONE_NEWNET) != 0:
                os._exit(1)

        sock = connected_in_child(enter_namespace, (self.host_address, port), source)
        if sock is None:
            raise ConnectionError(f"{source} could not connect to {self.host_address}:{port}")
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock

    def close(self):
        _ip("link", "del", self.outside, check=False)
        _ip("netns", "del", self.name, check=False)
