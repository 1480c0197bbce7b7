#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "common/UnixTime.h"
#include "host/internal/common/Context.h"
#include "host/internal/common/Error.h"
#include "host/internal/httpclient/HttpClient.h"
#include "host/internal/traversal/IceConnection.h"
#include "host/internal/traversal/IntroductionIdentity.h"
#include "host/internal/traversal/IntroductionMessages.h"
#include "host/internal/traversal/Session.h"

namespace engine::traversal {

// The times of one introduction. Only tests shorten them.
struct IntroductionTimings {
  std::chrono::milliseconds requestLimit{8000};
  // The close call's own limit, apart from the caller's context.
  std::chrono::milliseconds closeLimit{2000};
  std::chrono::milliseconds pollInterval{250};
};

// Unix seconds now.
using UnixClock = std::function<std::int64_t()>;

// This side's gathering for a signal skeleton (Session::Gather in the product).
using GatherFunction = std::function<common::Result<std::shared_ptr<Session>>(const common::Context&, Signal)>;

// What an introduction yields: the session, now the caller's, and the open direct path.
struct IntroducedPath {
  std::shared_ptr<Session> session;
  std::shared_ptr<IceConnection> connection;
};

// The client of the coordination service's introduction interface ("/v1/device/start",
// "poll", "proof" and "close"): platform roots, proxies from the environment, no redirect.
// Every failure of the protocol is shop_introduction_unavailable.
class IntroductionClient {
 public:
  // The origin must be an https origin that writes back to exactly its text.
  static common::Result<std::shared_ptr<IntroductionClient>> newIntroductionClient(
      std::string_view origin, IntroductionTimings timings = {}, UnixClock now = halcyra::unixNow);

  common::Result<IntroductionTicket> Start(const common::Context& context, const IntroductionIdentity& identity);
  common::Result<IntroductionState> Poll(const common::Context& context, const IntroductionTicket& ticket);
  // Ends the ticket at the service, under a limit of its own; the outcome is ignored.
  void Close(const IntroductionTicket& ticket);

  // The whole introduction: start, the signed challenge answered with this side's signal
  // and its proof, the signed offer checked, then the direct path. The ticket is closed
  // on every way out. The connection lives on after every context that bounded it.
  common::Result<IntroducedPath> Introduce(const common::Context& context, std::string_view rootKey,
                                           halcyra::ByteSpan privateKey, const GatherFunction& gather,
                                           const IntroductionIdentity& identity);

  IntroductionClient(std::string origin, IntroductionTimings timings, UnixClock now);

 private:
  // The body of a 200 reply to the request body.
  common::Result<halcyra::Bytes> post(const common::Context& context, std::string_view path,
                                      const std::optional<std::string>& body);
  template <typename Reply>
  common::Result<Reply> postFor(const common::Context& context, std::string_view path,
                                const std::optional<std::string>& body);
  // Polls until the state holds the wanted document, the phase is "denied" or the
  // context ends.
  common::Result<IntroductionDocument> pollFor(const common::Context& context, const IntroductionTicket& ticket,
                                               std::optional<IntroductionDocument> IntroductionState::*wanted);

  std::string origin_;
  IntroductionTimings timings_;
  UnixClock now_;
  httpclient::HttpClient http_;
};

}  // namespace engine::traversal
