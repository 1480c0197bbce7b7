/*
 * Verifies a bootstrap configuration, builds a transport and a probe on it, and sends onboarding
 * requests through the probe's HTTPS client until closed. The pin and the timeout are set before
 * the client object exists, so no request can run without them. Requests and Close meet through
 * two things: closed_, under mu_, turns new requests away, and ctx_ cancels those already under
 * way.
 */
#include "host/internal/connector/BootstrapClient.h"

#include <chrono>

#include "common/UnixTime.h"
#include "host/internal/connector/BootstrapConfiguration.h"
#include "host/internal/connector/LeafPin.h"

namespace engine::connector {
namespace {

// The probe's peer endpoint: the introduction bind gives every peer the fixed
// endpoint of its one connection, so this address is never dialled.
constexpr std::string_view introductionPeerEndpoint = "198.18.0.1:1";
constexpr std::chrono::seconds requestLimit{20};

}  // namespace

BootstrapClient::BootstrapClient(std::unique_ptr<Probe> probe, std::shared_ptr<traversal::PathStateSource> pathState,
                                 std::string httpsOrigin)
    : probe_(std::move(probe)), pathState_(std::move(pathState)), httpsOrigin_(std::move(httpsOrigin)) {}

BootstrapClient::~BootstrapClient() { Close(); }

common::Result<std::shared_ptr<BootstrapClient>> BootstrapClient::NewBootstrapClient(halcyra::ByteSpan configuration,
                                                                                    halcyra::ByteSpan key,
                                                                                    wireguard::DeviceOptions device) {
  auto verified = readBootstrapConfiguration(configuration, key, halcyra::unixNow());
  if (!verified) return verified.error();
  const auto& setup = verified->setup;

  auto transport = newManagedTransportBind(setup.coordinationOrigin, verified->configuration.root, key,
                                           verified->identity);
  if (!transport) return transport.error();
  // Until a client exists nobody else closes the transport, so a failed probe has to be followed
  // by closing it here.
  auto probe = newProbeWithBind(verified->site, verified->admission.clientAddress, key, transport.value(),
                                introductionPeerEndpoint, std::move(device));
  if (!probe) {
    transport.value()->close();
    return probe.error();
  }

  const auto& config = verified->site.config;
  // The probe checked the destination already.
  probe.value()->dialAlwaysTo(*common::IPAddress::parse(config.destination), config.ServicePort());
  // Shared by every TLS context the client makes, so it outlives them all.
  auto pin = std::make_shared<const LeafPin>(setup.leafSHA256);
  probe.value()->client().setConnectionCheck([pin](X509* leaf) { return pin->check(leaf).ok(); });
  probe.value()->client().setTimeout(requestLimit);

  // The constructor is private, which rules out make_shared. The transport is handed over a second
  // time as the source of the path state.
  return std::shared_ptr<BootstrapClient>(
      new BootstrapClient(std::move(probe.value()), transport.value(), setup.httpsOrigin));
}

common::Result<OnboardingReply> BootstrapClient::Request(const common::Context& context, std::string_view path,
                                                         halcyra::ByteSpan body) {
  // Ends with the caller's context or with the client.
  const auto request = context.withCancel();
  // Registered before closed_ is read, so a Close that starts after that check still cancels this
  // request.
  const auto closing = ctx_.onDone([request] { request.cancel(); });
  if (auto refused = checkOnboardingRequest(path, body); !refused) return refused.error();
  {
    // The lock covers the flag alone and is not held while sending, so requests run in parallel
    // and Close need not wait for one to finish.
    std::lock_guard lock(mu_);
    if (closed_) return common::errors::employeeServiceUnavailable;
  }
  auto reply = sendOnboardingRequest(request, probe_->client(), httpsOrigin_, path, body);
  if (!reply) return reply.error();
  std::lock_guard lock(mu_);
  // Set by the first reply that passes the checks, whatever its status; a later failure does not
  // clear it.
  tlsVerified_ = true;
  return reply;
}

BootstrapPublicStats BootstrapClient::PublicStats() const {
  BootstrapPublicStats out;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    out.tlsVerified = tlsVerified_;
  }
  // Closing wins over whatever the transport would still report.
  out.transportState = closed ? "stopped" : pathState_ ? pathState_->publicState() : "unavailable";
  out.handshakeVerified = probe_->HandshakeVerified();
  return out;
}

void BootstrapClient::Close() {
  // A second caller waits here until the first has finished, so the probe is closed when either
  // returns.
  std::call_once(once_, [this] {
    ctx_.cancel();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    // Called without mu_, which a request that is just ending may need to record its reply.
    probe_->Close();
  });
}

}  // namespace engine::connector
