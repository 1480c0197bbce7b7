/*
 * Carries WireGuard messages between the device and one fixed LAN peer. create() vets the address
 * and interface, open() dials a LocalConnection and hands the device a receiver tied to it, send()
 * writes to the same connection, and close() takes it away and shuts it down. mutex_ guards the
 * three flags and connection_, while reads, writes and the shutdown run without it so that they
 * cannot hold up the other calls. publicState() is worked out from the same flags.
 */
#include "host/cmd/halcyra-tunnel-engine/LocalBind.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "host/cmd/halcyra-tunnel-engine/Frame.h"
#include "host/internal/common/Error.h"
#include "host/internal/common/IPAddress.h"
#include "common/PhysicalInterface.h"

namespace engine {
namespace {

using wireguard::Error;

const std::string unavailable(common::errors::shopIntroductionUnavailable.word());

// Every peer of this transport has this one endpoint, whatever the settings name.
wireguard::Endpoint fixedEndpoint() { return wireguard::Endpoint::ipv4({198, 18, 0, 1}, 1); }

// Frees the list on every way out of interfaceServes(). Must not be copied, as both copies would
// free the same list.
struct InterfaceAddresses {
  ~InterfaceAddresses() {
    if (list) freeifaddrs(list);
  }
  ifaddrs* list = nullptr;
};

// getifaddrs names an IPv4 address that carries a label "en0:1" after the label.
bool belongsTo(const char* entryName, std::string_view interfaceName) {
  const std::string_view entry(entryName ? entryName : "");
  // For "en0" this accepts "en0" and "en0:1" but not "en01". Comparing the sizes first keeps the
  // index inside the entry's name.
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
  // An interface has one entry per address, so the whole list is walked. up is only ever cleared,
  // so one down or loopback entry refuses the interface, while a single matching network is enough
  // for onNetwork.
  bool seen = false;
  bool up = true;
  bool onNetwork = false;
  for (const ifaddrs* entry = addresses.list; entry; entry = entry->ifa_next) {
    if (!belongsTo(entry->ifa_name, name)) continue;
    seen = true;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) up = false;
    // Entries may lack an address or netmask, or belong to another family; their flags have
    // already counted above.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask) continue;
    const auto own = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    const auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
    if ((own & mask) == (address & mask)) onNetwork = true;
  }
  return seen && up && onNetwork;
}

}  // namespace

std::shared_ptr<LocalBind> LocalBind::create(std::string_view lanAddress, std::uint16_t port,
                                             std::uint32_t interfaceIndex) {
  const auto rules = common::IPAddress::parse(lanAddress);
  if (!rules || !rules->isV4() || !rules->isPrivate() || port == 0 || interfaceIndex == 0) return nullptr;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string text(lanAddress);
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return nullptr;
  // The comparison works in host order; parsed itself stays in network order for the socket
  // address below.
  if (!interfaceServes(interfaceIndex, ntohl(parsed.s_addr))) return nullptr;

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr = parsed;
  peer.sin_port = htons(port);
  // Must be owned by a shared_ptr, because open() calls shared_from_this().
  return std::make_shared<LocalBind>(peer, interfaceIndex);
}

wireguard::Result<wireguard::BindOpening> LocalBind::open(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  // Also refused while a close is under way, so a new connection cannot appear before the old one
  // is shut down.
  if (open_ || closing_) return Error::bindAlreadyOpen();
  if (port != 0) return Error::failed(unavailable);
  open_ = true;
  failed_ = false;
  connection_.reset();
  // A failed dial leaves the bind open and failed until it is closed.
  auto dialed = LocalConnection::dial(peer_, interfaceIndex_);
  if (dialed) {
    connection_ = *dialed;
  } else {
    failed_ = true;
  }

  wireguard::BindOpening opening;
  opening.port = 0;
  // The receiver keeps the bind and this opening's connection alive after close() has dropped
  // connection_, and never moves on to the connection of a later open. After a failed dial it
  // holds null and reports closed at once.
  opening.receivers.push_back([self = shared_from_this(), connection = connection_](
                                  std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes,
                                  std::span<wireguard::Endpoint> endpoints) {
    return self->receive(connection.get(), packets, sizes, endpoints);
  });
  return opening;
}

wireguard::Result<std::size_t> LocalBind::receive(LocalConnection* connection,
                                                  std::span<const std::span<std::uint8_t>> packets,
                                                  std::span<std::size_t> sizes,
                                                  std::span<wireguard::Endpoint> endpoints) {
  if (!connection || packets.empty() || sizes.empty() || endpoints.empty()) return Error::closedConnection();
  // One byte beyond the largest message shows a datagram that is too long.
  std::array<std::uint8_t, 2049> buffer;
  // Datagrams that are no WireGuard message, or do not fit the caller's buffer, are dropped and
  // the read repeated, so stray traffic does not end the receiver.
  for (;;) {
    auto received = connection->read(buffer);
    if (!received) {
      // A closed connection is the normal end and leaves the state alone; other errors mark the
      // path failed. The device sees closedConnection either way.
      if (received.error().code() != wireguard::ErrorCode::closedConnection) recordFailure();
      return Error::closedConnection();
    }
    const halcyra::ByteSpan message(buffer.data(), *received);
    if (!isFramableMessage(message) || message.size() > packets[0].size()) continue;
    std::copy(message.begin(), message.end(), packets[0].begin());
    sizes[0] = message.size();
    endpoints[0] = fixedEndpoint();
    return std::size_t{1};
  }
}

void LocalBind::recordFailure() {
  std::lock_guard lock(mutex_);
  // Errors that surface while close() is shutting the connection down do not count as a failed
  // path.
  if (!closing_) failed_ = true;
}

wireguard::Status LocalBind::send(std::span<const std::span<const std::uint8_t>> packets,
                                  const wireguard::Endpoint&) {
  std::shared_ptr<LocalConnection> connection;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return Error::closedConnection();
    // The copy keeps the connection alive through the writes, even if close() takes it out of the
    // bind meanwhile.
    connection = connection_;
  }
  // Nothing to send on yet: WireGuard repeats its handshakes.
  if (!connection) return wireguard::Status::success();
  for (const auto packet : packets) {
    // Checked packet by packet, so those ahead of a refused one have already been sent.
    if (!isFramableMessage(packet)) return Error::failed(unavailable);
    auto written = connection->write(packet);
    if (!written) {
      if (written.error().code() == wireguard::ErrorCode::closedConnection) return Error::closedConnection();
      recordFailure();
      return written;
    }
  }
  return wireguard::Status::success();
}

wireguard::Status LocalBind::close() {
  std::unique_lock lock(mutex_);
  // A second closer waits for the first, so neither returns before the shutdown is done.
  if (closing_) {
    closed_.wait(lock, [&] { return !closing_; });
    return wireguard::Status::success();
  }
  if (!open_) return wireguard::Status::success();
  // Both flags change before the lock is released: from here send() reports closed and open() is
  // refused.
  open_ = false;
  closing_ = true;
  auto connection = std::move(connection_);
  lock.unlock();
  if (connection) connection->shutdown();
  lock.lock();
  closing_ = false;
  closed_.notify_all();
  return wireguard::Status::success();
}

wireguard::Status LocalBind::setMark(std::uint32_t mark) {
  if (mark != 0) return Error::failed(unavailable);
  return wireguard::Status::success();
}

wireguard::Result<wireguard::Endpoint> LocalBind::parseEndpoint(std::string_view text) {
  if (!wireguard::Endpoint::parse(text)) return Error::invalidArgument(unavailable);
  return fixedEndpoint();
}

std::string LocalBind::publicState() const {
  std::lock_guard lock(mutex_);
  // The order matters: failed_ outlives a close, and connection_ stays set after a read or write
  // error, so "stopped" must be tested before failed and failed before ready.
  if (!open_ || closing_) return "stopped";
  if (failed_) return "local-udp-failed";
  if (connection_) return "local-udp-ready";
  return "establishing-local-path";
}

}  // namespace engine
