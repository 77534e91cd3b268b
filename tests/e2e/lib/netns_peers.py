"""Clients on another computer, as far as the host can tell: a network
namespace of the test's own, joined to this one by a veth pair on a /24 of
10.x that nothing else here routes. The host listens on this side's
address; a client's socket is made inside the namespace, from one of the
namespace's addresses, and handed back, so the host sees a remote address
and no local process behind it. Nothing is routed beyond the pair."""

import ctypes
import os
import socket
import subprocess
import uuid

from agent_client import connected_in_child


class Unavailable(Exception):
    """Why no namespace could be made here."""

CLONE_NEWNET = 0x40000000


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


class RemotePeers:
    """The namespace and its addresses: `host_address` on this side,
    `address(n)` inside (n from 2 to 254). Raises Unavailable where it
    cannot be made; a test that needs nothing else exits 77 with the
    reason."""

    def __init__(self, subnet="10.213.47"):
        if os.geteuid() != 0:
            raise Unavailable("only root can make a network namespace for remote clients")
        if f"{subnet}." in _ip("route", "show", check=False).stdout + _ip("-4", "addr", check=False).stdout:
            raise Unavailable(f"{subnet}.0/24 is already in use here")
        self.subnet = subnet
        self.name = "velto-" + uuid.uuid4().hex[:8]
        self.outside = "vo" + self.name[-8:]
        self.inside = "vi" + self.name[-8:]
        self.host_address = f"{subnet}.1"
        if _ip("netns", "add", self.name, check=False).returncode != 0:
            raise Unavailable("cannot create a network namespace with ip netns")
        try:
            if _ip("link", "add", self.outside, "type", "veth", "peer", "name", self.inside,
                   "netns", self.name, check=False).returncode != 0:
                raise Unavailable("cannot create a veth pair")
            _ip("addr", "add", f"{self.host_address}/24", "dev", self.outside)
            _ip("link", "set", self.outside, "up")
            self._inside("link", "set", "lo", "up")
            self._inside("link", "set", self.inside, "up")
        except BaseException:
            self.close()
            raise
        self.added = set()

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
