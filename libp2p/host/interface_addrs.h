#pragma once
// Listen addresses as the host reports them: an unspecified address (0.0.0.0, ::) stands for
// every address of that family on the machine's interfaces, loopback included, in the order
// the system lists them.

#include <vector>

#include <boost/asio/ip/address.hpp>

#include "libp2p/io/task.h"
#include "libp2p/multiformats/multiaddr.h"

namespace korvel::libp2p {

std::vector<asio::ip::address> interfaceAddresses();
// Each address with its unspecified IP replaced by each interface address of its family;
// duplicates dropped, first kept.
std::vector<Multiaddr> expandUnspecified(const std::vector<Multiaddr>& listen,
                                         const std::vector<asio::ip::address>& interfaces);

}  // namespace korvel::libp2p
