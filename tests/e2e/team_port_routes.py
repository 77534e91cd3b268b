#!/usr/bin/python3
"""A teammate's requests reach no address that a policy rule routes to this
computer for one protocol and port only: the kernel routes a connection by
its protocol and ports as well as its address, so the host asks with all of
them. Against agent_server_host armed as in team_host_ends.

The script runs in a network and mount namespace of its own, the host's
computer, joined by a veth pair to a second one, another computer, where the
stand-in model service and an HTTPS server that redirects listen (as in
team_local_routes). The main table sends 10.231.93.0/24 and fd93::/64 to the
other computer; table 103 delivers both here (`local ... dev lo`), and each
row adds one rule that picks table 103 for some connections:

- `ip -6 rule add ipproto tcp dport <port> lookup 103`: a member's
  agent.hostStart with baseURL http://[fd93::9]:<port>/v1 is refused with
  the "is this computer" reason, and so is a fetch_url redirected there.
- The same rule for IPv4: the baseURL on 10.231.93.9 and its ::ffff: form.
- `ip rule add ipproto tcp sport <ephemeral range> lookup 103`, IPv4 and
  IPv6: a fetch_url redirected there answers the refusal (a base URL names
  no source port, so only the connection's own check can see this one).

A plain connection of the same kind reaches a listener on every address
here under each rule; the listener hears nothing of the host's requests.

Usage: team_port_routes.py <build folder>"""

import itertools
import os
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, HERE)
from checks import skip  # noqa: E402
from team_cloud import agent_host_main  # noqa: E402
from team_host_ends import error_text, job, pending_connection  # noqa: E402
from team_local_routes import (OTHER_SIDE, THIS_SIDE, TwoComputers, check_fetch_redirect, enter_namespace,  # noqa: E402
                               ip)

IPV4_HERE = "10.231.93.9"
IPV6_HERE = "fd93::9"
THIS_SIDE_6 = "fd90::1"
OTHER_SIDE_6 = "fd90::2"
# A new namespace's kernel picks source ports from this range.
EPHEMERAL = "32768-60999"
IPV6_TRANSPARENT = 75
JOB_NUMBERS = itertools.count(1)


def refusal(address):
    return f"Refused: {address} is this computer; a request made for a teammate goes to other computers only"


def route_ranges(other):
    """The main table sends both ranges to the other computer; table 103
    delivers them here. IPv4 connections there come from this side's own
    address, where the listener's replies find their way back."""
    pid = other.holder.pid
    return (ip("-6", "addr", "add", THIS_SIDE_6 + "/64", "dev", "this0", "nodad")
            or ip("-6", "addr", "add", OTHER_SIDE_6 + "/64", "dev", "other0", "nodad", inside=pid)
            or ip("route", "add", "10.231.93.0/24", "via", OTHER_SIDE)
            or ip("-6", "route", "add", "fd93::/64", "via", OTHER_SIDE_6)
            or ip("route", "add", "local", "10.231.93.0/24", "dev", "lo", "table", "103", "src", THIS_SIDE)
            or ip("-6", "route", "add", "local", "fd93::/64", "dev", "lo", "table", "103"))


def transparent_listener():
    """A listener on every IPv4 and IPv6 address, transparent as a proxy's
    is: it answers for addresses no interface holds, which IPv4 otherwise
    refuses to send from."""
    listener = socket.socket(socket.AF_INET6)
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    listener.setsockopt(socket.IPPROTO_IPV6, IPV6_TRANSPARENT, 1)
    listener.bind(("::", 0))
    listener.listen(16)
    return listener, listener.getsockname()[1]


def plain_connection_reaches(listener, address, port):
    """A connection from a socket bound to a source port first, as the host
    binds its own, reaches the listener (taken and closed here)."""
    target = address if ":" in address else "::ffff:" + address
    client = socket.socket(socket.AF_INET6)
    client.settimeout(60)
    try:
        client.bind(("::", 0))
        client.connect((target, port))
        accepted, _ = listener.accept()
        accepted.close()
        return True
    except OSError as error:
        return error
    finally:
        client.close()


class Rule:
    """One policy rule to table 103, there while the row runs."""

    def __init__(self, words):
        self.words = words

    def __enter__(self):
        failed = ip(*self.words.replace(" rule ", " rule add ", 1).split(), "lookup", "103")
        if failed:
            raise RuntimeError(f"cannot add the rule {self.words}: {failed}")
        return self

    def __exit__(self, *_):
        ip(*self.words.replace(" rule ", " rule del ", 1).split(), "lookup", "103")


def check_row(rule, listener, port, checks, base_urls=(), fetches=(), member=None, model=None, web=None):
    with Rule(rule):
        for address in {*base_urls, *fetches}:
            reached = plain_connection_reaches(listener, address, port)
            checks.expect(reached is True, f"{rule}: a plain connection to {address} reaches the listener", reached)
        for address in base_urls:
            host = f"[{address}]" if ":" in address else address
            reply = member.ask("agent.hostStart", job(f"http://{host}:{port}/v1", f"base-{next(JOB_NUMBERS)}"))
            checks.expect(error_text(reply) == refusal(address),
                          f"{rule}: a member's agent.hostStart with baseURL on {host} is refused", reply)
        for address in fetches:
            host = f"[{address}]" if ":" in address else address
            check_fetch_redirect(member, model, web, f"https://{host}:{port}/", refusal(address), checks,
                                 job_id=f"fetch-{next(JOB_NUMBERS)}")
        checks.expect(not pending_connection(listener), f"{rule}: the listener heard nothing of the host")


def run(build_dir, scratch, checks):
    failed = ip("link", "set", "lo", "up")
    if failed:
        skip(f"cannot bring lo up in the namespace: {failed}")
    computers = TwoComputers(scratch)
    failed = route_ranges(computers.other)
    if failed:
        computers.close()
        skip(f"cannot route the ranges in the namespaces: {failed}")
    listener, port = transparent_listener()
    try:
        computers.start_host(build_dir)
        ends = dict(member=computers.member, model=computers.model, web=computers.web)
        check_row(f"-6 rule ipproto tcp dport {port}", listener, port, checks, base_urls=[IPV6_HERE],
                  fetches=[IPV6_HERE], **ends)
        check_row(f"-4 rule ipproto tcp dport {port}", listener, port, checks,
                  base_urls=[IPV4_HERE, "::ffff:" + IPV4_HERE], **ends)
        check_row(f"-4 rule ipproto tcp sport {EPHEMERAL}", listener, port, checks, fetches=[IPV4_HERE], **ends)
        check_row(f"-6 rule ipproto tcp sport {EPHEMERAL}", listener, port, checks, fetches=[IPV6_HERE], **ends)
    finally:
        listener.close()
        computers.close()


def main():
    enter_namespace()
    agent_host_main("team-port-routes-", run, tools=("openssl", "ip", "nsenter", "mount"))


if __name__ == "__main__":
    main()
