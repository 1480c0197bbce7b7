/*
 * Negotiates a direct UDP path to a peer: it gathers this side's candidates into a signal, takes
 * in the other side's signal, and hands back a connection once the selected pair passes the path
 * check. Gather chooses the plain or the host route, and both build the Session in gather. The
 * host route then notes the public mapping each STUN server reports and starts a thread that
 * closes the agent when one of them changes. Connect works once per session, after the signals
 * have been exchanged, and Close ends and joins that thread.
 */
#include "host/internal/traversal/Session.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "common/UnixTime.h"
#include "host/internal/traversal/PublicIPv4.h"

namespace engine::traversal {
namespace {

// Texts that do not parse are left out silently, so an empty result means no usable candidate of
// this type rather than an error.
std::vector<Candidate> candidatesOf(const Signal& signal, CandidateType type) {
  std::vector<Candidate> out;
  for (const auto& text : signal.candidates) {
    if (auto parsed = Candidate::parse(text); parsed && parsed->type == type) out.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace

common::Status checkPath(const std::optional<SelectedPath>& path, bool publicOnly) {
  if (!path) return common::errors::directPathNotSelected;
  for (const auto* end : {&path->local, &path->remote}) {
    if (!end->endpoint() || end->type == CandidateType::relayed) return common::errors::relayOrNonIPv4PathRefused;
  }
  if (publicOnly && !PublicIPv4(path->remote.address)) return common::errors::nonPublicRemotePathRefused;
  return {};
}

common::Result<std::shared_ptr<Session>> Session::Gather(const common::Context& context, Signal skeleton,
                                                         const IceSettings& settings) {
  if (skeleton.side == "host") return gatherReserved(context, std::move(skeleton), settings);
  std::vector<IceEndpoint> servers;
  for (const auto& server : settings.stunServers) {
    const auto addresses = resolveIPv4(server);
    // A name contributes its first address only, and one that resolves to nothing is dropped. An
    // empty list is no error here, unlike on the host route.
    if (!addresses.empty()) servers.push_back(addresses.front());
  }
  return gather(context, true, settings.agent, std::move(skeleton), servers, nullptr, settings);
}

common::Result<std::shared_ptr<Session>> Session::gather(const common::Context& context, bool publicOnly,
                                                         IceAgentSettings agentSettings, Signal skeleton,
                                                         const std::vector<IceEndpoint>& stunServers,
                                                         std::shared_ptr<SharedUdpSocket> socket,
                                                         const IceSettings& settings) {
  agentSettings.publicOnly = publicOnly;
  // A socket passed in stays the caller's to close when gathering fails, as gatherReserved does;
  // the flag tells the transport which case applies.
  const bool ownsSocket = !socket;
  if (ownsSocket) {
    auto opened = SharedUdpSocket::open(milliseconds(0));
    if (!opened) return common::errors::directAgentUnavailable;
    socket = std::move(opened.value());
  }
  const auto role = skeleton.side == "host" ? IceRole::controlled : IceRole::controlling;
  auto agent = IceTransport::create(socket, agentSettings, role, ownsSocket);
  const auto addresses = settings.hostAddresses ? *settings.hostAddresses : localIPv4Addresses();
  if (const auto gathered = agent->gather(context, addresses, stunServers); !gathered) {
    agent->close();
    return gathered.error();
  }

  std::vector<std::string> texts;
  for (const auto& local : agent->localCandidates()) {
    auto text = local.candidate().text();
    // Repeats must go, because validate below refuses a signal that holds the same text twice.
    if (candidate(text, publicOnly) && std::find(texts.begin(), texts.end(), text) == texts.end()) {
      texts.push_back(std::move(text));
    }
  }
  // The order is that of the text, not of priority, so "10 ..." sorts before "2 ...". Of ten texts
  // the last two in this order are dropped to stay within the limit of eight.
  std::sort(texts.begin(), texts.end());
  if (texts.size() > Signal::mostCandidates) texts.resize(Signal::mostCandidates);
  if (texts.empty()) {
    agent->close();
    return common::errors::noPublicIPv4CandidateUdpOrStunUnavailable;
  }
  const auto credentials = agent->localCredentials();
  skeleton.username = credentials.ufrag;
  skeleton.password = credentials.password;
  skeleton.candidates = std::move(texts);
  // Has to follow the three assignments, since it checks the credentials and candidates too. A
  // skeleton that has expired or has a malformed field also stops here, before a Session exists.
  if (const auto valid = skeleton.validate(halcyra::unixNow(), publicOnly); !valid) {
    agent->close();
    return valid.error();
  }
  return std::shared_ptr<Session>(new Session(std::move(agent), std::move(skeleton), publicOnly));
}

common::Result<std::shared_ptr<Session>> Session::gatherReserved(const common::Context& context, Signal skeleton,
                                                                 const IceSettings& settings) {
  constexpr bool publicOnly = true;
  std::vector<IceEndpoint> servers;
  for (const auto& server : settings.stunServers) {
    for (const auto& address : resolveIPv4(server)) {
      if (publicOnly && !isPublicIPv4(address.address)) continue;
      if (std::find(servers.begin(), servers.end(), address) == servers.end()) servers.push_back(address);
      // One public address per name is enough, even if it was already listed: two names for the
      // same address give one server.
      break;
    }
  }
  if (servers.empty()) return common::errors::directStunServersUnavailable;

  // Half the refresh interval, so that every refresh asks the servers afresh.
  auto mux = SharedUdpSocket::open(settings.mappingRefreshInterval / 2);
  if (!mux) return mux.error();
  auto gathered = gather(context, publicOnly, hostAgentSettings(settings.agent), std::move(skeleton), servers,
                         mux.value(), settings);
  // No session holds the socket yet on this branch, so it is closed here.
  if (!gathered) {
    mux.value()->close();
    return gathered.error();
  }
  auto session = std::move(gathered.value());
  session->mux_ = std::move(mux.value());

  const auto reflexive = candidatesOf(session->signal_, CandidateType::serverReflexive);
  for (const auto& server : servers) {
    const auto mapping = session->mux_->mappedAddress(server, settings.mappingQueryTimeout);
    if (!mapping) continue;
    // Only a mapping that was offered to the peer as a reflexive candidate is watched. A server
    // that gives no answer is skipped and goes unwatched.
    const bool known = std::any_of(reflexive.begin(), reflexive.end(),
                                   [&](const Candidate& c) { return c.endpoint() == mapping.value(); });
    if (known) session->expected_.emplace_back(server, mapping.value());
  }
  // A public host candidate works without any mapping, so gathering fails only when both kinds are
  // absent.
  if (session->expected_.empty() && candidatesOf(session->signal_, CandidateType::host).empty()) {
    session->Close();
    return common::errors::directPublicMappingUnavailable;
  }
  // The thread takes a raw pointer because a shared one would keep the session alive until it
  // expires. The pointer stays valid since the destructor joins the thread through Close;
  // expected_ and mux_ are filled before the thread starts and not changed afterwards.
  session->refreshTask_ = std::thread([raw = session.get(), interval = settings.mappingRefreshInterval,
                                       timeout = settings.mappingQueryTimeout] { raw->refresh(interval, timeout); });
  return session;
}

void Session::refresh(milliseconds interval, milliseconds queryTimeout) {
  // The remaining lifetime is measured once and moved to IceClock, so the loop works with a single
  // clock. An already expired signal gives zero and the loop returns at once.
  const auto lifetime = std::chrono::seconds(std::max<std::int64_t>(0, signal_.expires - halcyra::unixNow()));
  const auto end = IceClock::now() + lifetime;
  while (true) {
    const auto now = IceClock::now();
    if (now >= end) return;
    // The last wait is cut to the time left: with an interval of 20 s and 50 s to live, the waits
    // are about 20, 20 and 10 s.
    if (refreshEnd_.waitFor(std::min<IceClock::duration>(interval, end - now))) return;
    if (IceClock::now() >= end) return;
    for (const auto& [server, expected] : expected_) {
      const auto mapping = mux_->mappedAddress(server, queryTimeout);
      if (refreshEnd_.raised()) return;
      if (!mapping) continue;
      ++checks_;
      if (mapping.value() != expected) {
        // Raised before the agent closes, so that a Connect failing because of the close already
        // sees the flag and reports the changed mapping. Calling Close here instead would make the
        // thread join itself.
        changed_.raise();
        agent_->close();
        return;
      }
    }
  }
}

common::Result<std::shared_ptr<IceConnection>> Session::Connect(const common::Context& context, const Signal& other) {
  constexpr auto invalid = common::errors::invalidOrExpiredConnectionCode;
  // The flag is never cleared, so a second call fails even if the first one was refused for a bad
  // signal; a retry needs a new session.
  if (connecting_.exchange(true)) return common::errors::directIPv4PathNotEstablished;
  if (const auto valid = other.validate(halcyra::unixNow(), publicOnly_); !valid) return valid.error();
  const Signal& own = signal_;
  // Both signals must describe the same introduction, field by field, and come from opposite
  // sides.
  if (other.sessionID != own.sessionID || other.siteID != own.siteID || other.siteHash != own.siteHash ||
      other.hostKey != own.hostKey || other.peerKey != own.peerKey || other.peerAddress != own.peerAddress ||
      other.expires != own.expires || other.side == own.side) {
    return invalid;
  }
  for (const auto& text : other.candidates) {
    const auto parsed = candidate(text, publicOnly_);
    if (!parsed) return invalid;
    agent_->addRemoteCandidate(*parsed);
  }
  if (const auto connected = agent_->connect(context, {other.username, other.password}); !connected) {
    return mappingChanged() ? common::errors::directPublicMappingChanged : common::errors::directIPv4PathNotEstablished;
  }
  // Checks can settle on a peer-reflexive address that was not in the signal, so the pair actually
  // selected is tested as well as the candidates.
  if (const auto path = Path(); !path) {
    agent_->close();
    return path.error();
  }
  return std::make_shared<IceConnection>(agent_);
}

common::Status Session::Path() const {
  const auto pair = agent_->selectedPair();
  if (!pair) return checkPath(std::nullopt, publicOnly_);
  return checkPath(SelectedPath{pair->local.candidate(), pair->remote.candidate()}, publicOnly_);
}

void Session::Close() {
  // The order matters: the signal ends the interval wait, closing the socket ends a pending
  // mapping query, and only then can the join return promptly. On the plain route mux_ is null and
  // there is no thread to join.
  std::call_once(once_, [&] {
    refreshEnd_.raise();
    if (mux_) mux_->close();
    agent_->close();
    if (refreshTask_.joinable()) refreshTask_.join();
  });
}

Session::~Session() { Close(); }

}  // namespace engine::traversal
