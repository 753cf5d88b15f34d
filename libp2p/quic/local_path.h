#pragma once
// Datagram size on paths that never leave this host. A datagram to one of our own addresses
// goes through the loopback device, whose MTU the kernel knows exactly, so such a path needs no
// probing: a QUIC connection over it may send datagrams of that size at once. Every other path
// is left to QUIC's path MTU discovery.

#include <cstddef>
#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "libp2p/io/task.h"

namespace korvel::libp2p::quic {

// The standard QUIC packet size on paths of unknown MTU (Ethernet less IPv6 and UDP headers).
inline constexpr size_t kStandardUdpPayload = 1452;

// The largest UDP payload a datagram to `to` carries when `to` is an address of this host and
// the route's MTU allows more than the standard size; nullopt otherwise.
std::optional<size_t> localPathUdpPayload(const asio::ip::udp::endpoint& to);

}  // namespace korvel::libp2p::quic
