/*
 * Carries WireGuard messages over a LAN socket while presenting them to the bind as framed data.
 * The builder checks the address, port and interface first, then hands the bind a dial step that
 * makes a new socket whenever it runs. Data read from a socket gains the frame magic, and data
 * written loses it. Socket errors are narrowed to two outcomes on the way up: closed, or
 * unavailable.
 */
#include "host/internal/traversal/LocalBind.h"

#include <algorithm>
#include <string>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "common/PhysicalInterface.h"
#include "host/internal/common/IPAddress.h"
#include "host/internal/traversal/Frame.h"
#include "host/internal/traversal/IceTransport.h"

namespace engine::traversal {
namespace {

using common::errors::shopIntroductionUnavailable;

// Owns the getifaddrs list, so that every return from the function using it frees the list.
struct InterfaceAddresses {
  ~InterfaceAddresses() {
    if (list) freeifaddrs(list);
  }
  ifaddrs* list = nullptr;
};

// getifaddrs names an IPv4 address that carries a label "en0:1" after the label.
bool belongsTo(const char* entryName, std::string_view interfaceName) {
  const std::string_view entry(entryName ? entryName : "");
  // For "en0" this accepts "en0" and "en0:1" but not "en01". The size comparison comes first, so
  // the index is never past the end.
  return entry.starts_with(interfaceName) &&
         (entry.size() == interfaceName.size() || entry[interfaceName.size()] == ':');
}

// The interface rule of the LAN transport, for an address in host order.
bool interfaceServes(std::uint32_t interfaceIndex, std::uint32_t address) {
  char nameBuffer[IF_NAMESIZE] = {};
  if (!if_indextoname(interfaceIndex, nameBuffer)) return false;
  const std::string_view name(nameBuffer);
  if (!halcyra::isPhysicalInterfaceName(name)) return false;

  InterfaceAddresses addresses;
  if (getifaddrs(&addresses.list) != 0) return false;
  bool seen = false;
  // Starts true and can only be cleared; `seen` guards against an interface that has no entries.
  bool up = true;
  bool onNetwork = false;
  for (const ifaddrs* entry = addresses.list; entry; entry = entry->ifa_next) {
    if (!belongsTo(entry->ifa_name, name)) continue;
    seen = true;
    // Flags are judged before the address family, so an entry without an IPv4 address still counts
    // towards seen and up.
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) up = false;
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask) continue;
    const auto own = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    const auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
    if ((own & mask) == (address & mask)) onNetwork = true;
  }
  return seen && up && onNetwork;
}

// Keeps a deliberate shutdown distinguishable from a failure; other socket errors lose their
// detail here.
common::Error fromSocket(const wireguard::Error& error) {
  return error.code() == wireguard::ErrorCode::closedConnection ? connectionClosed : shopIntroductionUnavailable;
}

}  // namespace

common::Result<std::size_t> LocalFramingConnection::read(std::span<std::uint8_t> buffer) {
  if (buffer.size() < frameMagic.size()) return shortBuffer;
  // The datagram lands directly behind the space kept for the magic, so nothing has to be moved
  // afterwards. One longer than the remaining space is cut.
  const auto received = socket_->read(buffer.subspan(frameMagic.size()));
  if (!received) return fromSocket(received.error());
  std::copy(frameMagic.begin(), frameMagic.end(), buffer.begin());
  return frameMagic.size() + received.value();
}

common::Status LocalFramingConnection::write(halcyra::ByteSpan data) {
  const auto message = unframe(data);
  if (!message) return shopIntroductionUnavailable;
  if (const auto sent = socket_->write(*message); !sent) return fromSocket(sent.error());
  return {};
}

common::Result<std::shared_ptr<IntroductionBind>> newLocalBind(std::string_view lanAddress, std::uint16_t port,
                                                               std::uint32_t interfaceIndex) {
  const auto rules = common::IPAddress::parse(lanAddress);
  if (!rules || !rules->isV4() || !rules->isPrivate() || port == 0 || interfaceIndex == 0) {
    return shopIntroductionUnavailable;
  }
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string text(lanAddress);
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return shopIntroductionUnavailable;
  if (!interfaceServes(interfaceIndex, ntohl(parsed.s_addr))) return shopIntroductionUnavailable;

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr = parsed;
  peer.sin_port = htons(port);
  // Captures the peer and index by value, because the bind runs this step after newLocalBind has
  // returned.
  DialStep dial = [peer, interfaceIndex](const common::Context&) -> common::Result<DialedConnection> {
    auto socket = LocalConnection::dial(peer, interfaceIndex);
    if (!socket) return shopIntroductionUnavailable;
    return DialedConnection{nullptr, std::make_shared<LocalFramingConnection>(std::move(socket.value()))};
  };
  return std::make_shared<IntroductionBind>(IntroductionBind::Kind::local, std::move(dial));
}

}  // namespace engine::traversal
