#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"
#include "common/OpenSSLHandles.h"
#include "host/internal/common/Context.h"
#include "host/internal/common/Error.h"
#include "host/internal/httpclient/HttpClient.h"
#include "host/internal/httpsrelay/Policy.h"
#include "host/internal/httpsrelay/RelayMessages.h"
#include "host/internal/traversal/IntroductionDocument.h"
#include "host/internal/traversal/IntroductionIdentity.h"

namespace engine::httpsrelay {

class Conn;

// The times of the relay. Only tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds requestLimit{8000};
  std::chrono::milliseconds closeLimit{2000};
  // How long the approval waits for the policy to admit this identity, and between fetches.
  std::chrono::milliseconds admissionWait{3000};
  std::chrono::milliseconds admissionRetry{100};
  std::chrono::milliseconds pollInterval{200};
  // How long one exchange of frames may retry, and the pause before each retry.
  std::chrono::milliseconds exchangeWindow{4000};
  std::chrono::milliseconds retryPause{50};
};

// The client of the coordination service's HTTPS relay ("/v4/relay/"): the signed policy,
// the approval that ends in a grant, and the packet connection that carries frames.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // The origin must pass the relay origin rule; the roots, when given, replace the
  // platform's.
  static common::Result<std::shared_ptr<Client>> NewClient(std::string_view origin,
                                                           const std::vector<halcyra::X509Handle>* roots = nullptr,
                                                           RelayTimings timings = {});
  // Closes its idle connections; later calls fail as unsent.
  void Close();

  const std::string& origin() const { return origin_; }
  const RelayTimings& timings() const { return timings_; }

  // A data call: https_relay_network_unavailable when it could not be sent or answered,
  // https_relay_backpressure for status 429, https_relay_unavailable for any other refusal.
  common::Result<RelayReply> post(const common::Context& context, std::string_view path,
                                  const RelayRequest& request);
  // A control call; the reply is decoded strictly when one is wanted.
  common::Result<halcyra::Bytes> metadataPost(const common::Context& context, std::string_view path,
                                              const std::optional<std::string>& body);
  // The signed policy for the identity, verified and checked; it must be enabled, name the
  // identity's site and host key and this client's origin.
  common::Result<Policy> fetchPolicy(const common::Context& context, std::string_view rootKey,
                                     const traversal::IntroductionIdentity& identity);
  // The approval flow: the policy's admission, a ticket, the challenge proved, the grant
  // offered, and the packet connection on it.
  common::Result<std::shared_ptr<Conn>> JoinApproved(const common::Context& context, std::string_view rootKey,
                                                     halcyra::ByteSpan privateKey,
                                                     const traversal::IntroductionIdentity& identity);
  // The packet connection on a signed grant, as the side ("client" or "host") whose token
  // it is.
  common::Result<std::shared_ptr<Conn>> Dial(const common::Context& context,
                                             const traversal::IntroductionDocument& grant, std::string_view rootKey,
                                             std::string_view side, std::string_view token,
                                             const traversal::IntroductionIdentity& identity);

  Client(std::string origin, httpclient::HttpClientSettings settings, RelayTimings timings);

 private:
  // One POST with a JSON body; a closed client answers as unreachable.
  common::Result<httpclient::HttpResponse> send(const common::Context& context, std::string_view path,
                                               const std::string& body, std::size_t replyCap);
  template <typename Reply>
  common::Result<Reply> control(const common::Context& context, std::string_view path,
                                const std::optional<std::string>& body);
  void closeTicket(const RelayTicket& ticket);

  const std::string origin_;
  const RelayTimings timings_;
  mutable std::mutex mutex_;
  std::shared_ptr<httpclient::HttpClient> http_;
};

}  // namespace engine::httpsrelay
