#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/Bytes.h"
#include "host/internal/common/Error.h"
#include "host/internal/common/IPAddress.h"
#include "host/internal/connector/Config.h"
#include "host/internal/httpclient/HttpClient.h"
#include "host/internal/netstack/Stack.h"
#include "host/internal/wireguard/Bind.h"
#include "host/internal/wireguard/Device.h"

namespace engine::connector {

namespace errors {
// The device would not come up on its transport.
inline constexpr common::Error probeDeviceUnavailable{"probe_device_unavailable"};
}  // namespace errors

// A WireGuard device that lives in user space, on a user-space TCP/IP stack with this
// device's one address, and an HTTPS client whose connections run through it to the
// shop. Thread-safe.
class Probe {
 public:
  ~Probe();  // closes
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // True once a handshake with the shop has completed.
  bool HandshakeVerified() const;
  // Ends every request in flight and closes the device with its transport. Idempotent.
  void Close();

  // Roots from the site's bundle, TLS 1.2 at least, server name from the URL, a new
  // connection per request, redirects returned as replies, 30 seconds per request.
  httpclient::HttpClient& client() { return *client_; }
  const PublicSite& site() const { return site_; }
  const common::IPAddress& clientIP() const { return clientIP_; }
  const std::shared_ptr<netstack::Stack>& network() const { return network_; }

  // From now on every connection goes to this address and port, whatever the URL says.
  void dialAlwaysTo(const common::IPAddress& address, std::uint16_t port);

 private:
  friend common::Result<std::unique_ptr<Probe>> newProbeWithBind(const PublicSite&, std::string_view,
                                                                 halcyra::ByteSpan,
                                                                 std::shared_ptr<wireguard::Bind>, std::string_view,
                                                                 wireguard::DeviceOptions);
  Probe(PublicSite site, common::IPAddress clientIP, std::shared_ptr<netstack::Stack> network);

  const PublicSite site_;
  const common::IPAddress clientIP_;
  std::shared_ptr<netstack::Stack> network_;
  std::unique_ptr<wireguard::Device> device_;
  std::unique_ptr<httpclient::HttpClient> client_;
};

// Builds a probe for the site: the device gets `privateKey` (32 bytes), the site's host
// key as its one peer at `endpoint`, the site's destination as that peer's only
// allowed address and a keepalive every 15 seconds, and comes up at once over `bind`
// with `device` as its options.
// Errors: invalid_configuration (site rules, client address, bundle, no bind),
// invalid_peer (host key), probe_configuration_failed (settings refused),
// probe_device_unavailable.
common::Result<std::unique_ptr<Probe>> newProbeWithBind(const PublicSite& site, std::string_view clientIP,
                                                        halcyra::ByteSpan privateKey,
                                                        std::shared_ptr<wireguard::Bind> bind,
                                                        std::string_view endpoint,
                                                        wireguard::DeviceOptions device = {});

}  // namespace engine::connector
