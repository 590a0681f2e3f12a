"""The client's address: the peer's, or X-Forwarded-For's when the peer is a trusted proxy.

X-Forwarded-For is written by the client as much as by proxies, so it is
read only when the immediate peer is one of `trusted_proxies`, and then from
the right: each trusted proxy appends the address it saw, so the right-most
entry that is not itself a trusted proxy is the first address no trusted
party vouches beyond. Entries to its left may be forged and are never used.

An IPv4 address in IPv4-mapped IPv6 form (::ffff:10.0.0.5, as a dual-stack
server reports it) is the IPv4 address, in the peer, in the header and in
`trusted_proxies` alike (a network within ::ffff:0:0/96 is its IPv4 network).
"""

from __future__ import annotations

import ipaddress
from collections.abc import Iterable
from typing import TypeAlias

__all__ = ["UNKNOWN_CLIENT", "ProxyLike", "TrustedProxies"]

_Network: TypeAlias = ipaddress.IPv4Network | ipaddress.IPv6Network
_Address: TypeAlias = ipaddress.IPv4Address | ipaddress.IPv6Address
ProxyLike: TypeAlias = str | _Address | _Network
"""An address ("10.0.0.1", "::1") or a network in CIDR form ("10.0.0.0/8")."""

# The identity of requests whose peer address the server does not give (e.g. a Unix socket).
UNKNOWN_CLIENT = "unknown"


# IPv4 addresses as an IPv6 socket shows them (::ffff:a.b.c.d).
_IPV4_MAPPED = ipaddress.IPv6Network("::ffff:0:0/96")


def _network(proxy: object) -> _Network:
    """The network of a trusted proxy, an IPv4-mapped one as its IPv4 network: peers are
    compared in IPv4 form (see _address)."""
    if isinstance(proxy, (ipaddress.IPv4Network, ipaddress.IPv6Network)):
        network = proxy
    elif isinstance(proxy, (ipaddress.IPv4Address, ipaddress.IPv6Address)):
        network = ipaddress.ip_network(proxy)
    elif not isinstance(proxy, str):
        raise TypeError(f"trusted proxies must be addresses or networks, not {type(proxy).__name__}")
    else:
        try:
            network = ipaddress.ip_network(proxy.strip(), strict=False)
        except ValueError:
            raise ValueError(f"trusted proxy {proxy!r} is not an IP address or a CIDR network") from None
    if isinstance(network, ipaddress.IPv6Network) and network.subnet_of(_IPV4_MAPPED):
        mapped = network.network_address.ipv4_mapped
        assert mapped is not None
        return ipaddress.IPv4Network((mapped, network.prefixlen - 96))
    return network


def _address(text: str) -> _Address | None:
    """The address in an entry: "1.2.3.4", "::1", "[::1]:8080" or "1.2.3.4:8080"; None if none."""
    text = text.strip()
    if text.startswith("["):
        text = text[1 : text.find("]")] if "]" in text else text
    elif text.count(":") == 1:
        text = text.partition(":")[0]
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        return None
    # An IPv4 peer seen through an IPv6 socket is the IPv4 address.
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        return address.ipv4_mapped
    return address


class TrustedProxies:
    """The proxies whose X-Forwarded-For is believed. Immutable; safe to share between threads."""

    def __init__(self, proxies: Iterable[ProxyLike] = ()) -> None:
        if isinstance(proxies, (str, bytes)):
            raise TypeError("trusted_proxies must be a collection of addresses or networks, not a single str")
        self._networks = tuple(_network(proxy) for proxy in proxies)

    def trusts(self, address: _Address | None) -> bool:
        return address is not None and any(address in network for network in self._networks)

    def client(self, peer: str | None, forwarded_for: Iterable[str]) -> str:
        """The client's address, from the peer's address (None when the server gives none) and
        the X-Forwarded-For field values in the order received."""
        peer_address = _address(peer) if peer is not None else None
        if not self.trusts(peer_address):
            return _text(peer, peer_address)
        entries = [entry.strip() for value in forwarded_for for entry in value.split(",")]
        entries = [entry for entry in entries if entry]
        for entry in reversed(entries):
            address = _address(entry)
            if not self.trusts(address):
                return _text(entry, address)
        # Every hop is a trusted proxy: the first of them is the client.
        return _text(entries[0], _address(entries[0])) if entries else _text(peer, peer_address)


def _text(raw: str | None, address: _Address | None) -> str:
    if address is not None:
        return str(address)
    return raw if raw else UNKNOWN_CLIENT
