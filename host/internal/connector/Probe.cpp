/*
 * Builds a user-space WireGuard tunnel to one shop and an HTTP client whose connections are
 * dialled inside it. Construction checks the site and addresses first, then creates the stack,
 * puts the device on it, applies the settings, brings the device up and sets up the client last.
 * An error after the device exists closes the half-built probe before it is returned. Device,
 * probe and dialer share the stack, so closing the probe cuts off the client's traffic without
 * touching the client.
 */
#include "host/internal/connector/Probe.h"

#include <chrono>
#include <sstream>
#include <string>

#include "common/Hex.h"
#include "common/SecretBytes.h"
#include "host/internal/connector/TrustPool.h"
#include "host/internal/netstack/StackTun.h"
#include "host/internal/wireguard/Logger.h"

namespace engine::connector {

namespace {

using common::errors::invalidConfiguration;
constexpr std::chrono::seconds requestLimit{30};

// The shop's address has no name inside the tunnel: a URL must name it as a literal.
httpclient::Dialer dialLiteralHost(std::shared_ptr<netstack::Stack> network) {
  // The closure holds its own reference to the stack, so the dialer stays valid for as long as the
  // client keeps it. A host that is not an address literal ends here as unreachable; no name
  // lookup is tried.
  return [network](const common::Context& context, std::string_view host,
                   std::uint16_t port) -> common::Result<std::unique_ptr<netstack::TcpConnection>> {
    auto address = common::IPAddress::parse(host);
    if (!address) return netstack::errors::networkUnreachable;
    return network->dial(context, *address, port);
  };
}

}  // namespace

Probe::Probe(PublicSite site, common::IPAddress clientIP, std::shared_ptr<netstack::Stack> network)
    : site_(std::move(site)), clientIP_(clientIP), network_(std::move(network)) {}

Probe::~Probe() { Close(); }

// Runs a second time from the destructor after an explicit call. The device is null until
// newProbeWithBind has made it, and then only the stack is closed.
void Probe::Close() {
  // Closing the device closes the stack under it, which resets every connection.
  if (device_) device_->close();
  network_->close();
}

// Searches the device's status text for a handshake time made of digits that are not all zero.
// "last_handshake_time_sec=1700000000" gives true; "=0", an empty value or "=12x" is passed over.
// A status that cannot be read counts as no handshake.
bool Probe::HandshakeVerified() const {
  auto state = device_->ipcGet();
  if (!state) return false;
  std::istringstream lines(*state);
  constexpr std::string_view key = "last_handshake_time_sec=";
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key)) continue;
    const std::string value = line.substr(key.size());
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
        value.find_first_not_of('0') != std::string::npos) {
      return true;
    }
  }
  return false;
}

void Probe::dialAlwaysTo(const common::IPAddress& address, std::uint16_t port) {
  // Stack, address and port are captured by value, so the dialer never refers back to the probe.
  client_->setDialer([network = network_, address, port](const common::Context& context, std::string_view,
                                                           std::uint16_t) { return network->dial(context, address, port); });
}

common::Result<std::unique_ptr<Probe>> newProbeWithBind(const PublicSite& site, std::string_view clientIP,
                                                        halcyra::ByteSpan privateKey,
                                                        std::shared_ptr<wireguard::Bind> bind,
                                                        std::string_view endpoint, wireguard::DeviceOptions device) {
  if (!site.config.Validate(site.ca) || bind == nullptr || privateKey.size() != 32) return invalidConfiguration;
  auto hostKey = KeyBytes(site.publicKey);
  if (!hostKey) return hostKey.error();
  const auto destination = common::IPAddress::parse(site.config.destination);
  const auto client = common::IPAddress::parse(clientIP);
  if (!destination || !client || !common::privateIP(clientIP) || *client == *destination ||
      client->family() != destination->family()) {
    return invalidConfiguration;
  }

  auto network = netstack::Stack::create(*client);
  if (network == nullptr) return invalidConfiguration;
  // The constructor is private and only newProbeWithBind is a friend, so make_unique could not
  // call it.
  std::unique_ptr<Probe> probe(new Probe(site, *client, network));
  probe->device_ = std::make_unique<wireguard::Device>(std::make_shared<netstack::StackTun>(network), std::move(bind),
                                                       wireguard::Logger::discard(), std::move(device));

  // The settings text holds the private key; it is wiped once applied.
  std::string settings = "private_key=" + halcyra::lowerHex(privateKey) + "\n" +
                         "public_key=" + halcyra::lowerHex(*hostKey) + "\n" +
                         "endpoint=" + std::string(endpoint) + "\n" +
                         "allowed_ip=" + site.config.destination + (destination->isV4() ? "/32" : "/128") + "\n" +
                         "persistent_keepalive_interval=15\n";
  const bool applied = probe->device_->ipcSet(settings).ok();
  halcyra::wipe(settings);
  if (!applied) {
    probe->Close();
    return common::errors::probeConfigurationFailed;
  }
  // Comes after the settings, so the device already has its key and its peer when it starts.
  if (!probe->device_->up()) {
    probe->Close();
    return errors::probeDeviceUnavailable;
  }
  auto pool = trustPool(site.ca);
  if (!pool) {
    probe->Close();
    return pool.error();
  }

  httpclient::HttpClientSettings http;
  http.roots = pool->usesPlatformRoots() ? httpclient::TrustRoots::platform()
                                         : httpclient::TrustRoots::privateStore(pool->store());
  // With a proxy the client would dial the proxy's address instead of the shop's.
  http.proxy = httpclient::ProxyPolicy::none;
  http.version = httpclient::HttpVersion::http1_1;
  http.reuseConnections = false;
  http.refuseRedirects = false;
  // No onboarding reply may set a cookie; refused as soon as its header arrives.
  http.refuseCookies = true;
  http.timeout = requestLimit;
  // Sends the client's connections through the tunnel's stack instead of the system's sockets.
  http.dialer = dialLiteralHost(network);
  probe->client_ = std::make_unique<httpclient::HttpClient>(std::move(http));
  return probe;
}

}  // namespace engine::connector
