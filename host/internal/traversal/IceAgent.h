#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "host/internal/traversal/Candidate.h"
#include "host/internal/traversal/IceClock.h"
#include "host/internal/traversal/StunTransaction.h"

namespace engine::traversal {

enum class IceRole { controlling, controlled };
enum class IceState { idle, checking, connected, disconnected, failed, closed };

struct IceCredentials {
  std::string ufrag;
  std::string password;

  // 16 and 32 letters and digits: inside the credential pattern of a signal.
  static IceCredentials random();
};

struct IceAgentSettings {
  // Remote candidates and inbound checks from addresses that are not public IPv4 are ignored.
  bool publicOnly = true;
  milliseconds stunGatherTimeout{4000};
  milliseconds stunInitialRto{500};
  // Without authenticated traffic on the selected pair for this long: disconnected, then failed.
  milliseconds disconnectedTimeout{10000};
  milliseconds failedTimeout{20000};
  milliseconds keepaliveInterval{3000};
  // Each pair is checked again after this interval while it has no answer.
  milliseconds checkInterval{200};
  // Binding requests to one pair without an answer before it counts as failed.
  std::uint32_t maxBindingRequests = 7;
  // At most one check leaves per pacing interval.
  milliseconds pacing{20};
  // How long the controlling side waits for better pairs after the first valid one.
  milliseconds nominationWait{200};
};

struct LocalCandidate {
  CandidateType type = CandidateType::host;
  IceEndpoint address;
  IceEndpoint base;
  std::uint32_t priority = 0;
  std::string foundation;

  Candidate candidate() const;
};

struct RemoteCandidate {
  CandidateType type = CandidateType::host;
  IceEndpoint address;
  std::uint32_t priority = 0;

  Candidate candidate() const;
};

struct SelectedPair {
  LocalCandidate local;
  RemoteCandidate remote;
};

// What a call produced: datagrams to send and application data that arrived on the
// selected pair.
struct IceOutput {
  std::vector<Transmit> transmits;
  std::vector<halcyra::Bytes> received;
};

// A full ICE agent for one UDP component over IPv4 (RFC 8445 and RFC 7675 consent),
// without I/O: it is given the local addresses, datagrams and the time, and answers
// with datagrams to send.
class IceAgent {
 public:
  IceAgent(IceAgentSettings settings, IceRole role, IceCredentials local, std::uint64_t tieBreaker);

  // Host candidates on each address with the socket's port, and a server-reflexive
  // one per answering STUN server.
  IceOutput gather(IceTime now, const std::vector<std::array<std::uint8_t, 4>>& hostAddresses, std::uint16_t port,
                   const std::vector<IceEndpoint>& stunServers);
  bool gatheringComplete() const;
  const std::vector<LocalCandidate>& localCandidates() const { return local_; }
  const IceCredentials& localCredentials() const { return localCredentials_; }

  // False when the candidate is ignored: not UDP over IPv4 on component 1, relayed,
  // or, with publicOnly, not on a public address.
  bool addRemoteCandidate(const Candidate& candidate);
  // Begins the connectivity checks with the other side's credentials.
  IceOutput start(IceTime now, const IceCredentials& remote);

  IceOutput receive(IceTime now, const IceEndpoint& local, const IceEndpoint& from, halcyra::ByteSpan datagram);
  IceOutput tick(IceTime now);
  std::optional<IceTime> nextDeadline() const;

  // Application data on the selected pair; nothing without one or once failed.
  std::optional<Transmit> send(halcyra::ByteSpan data) const;
  void close();

  IceState state() const { return state_; }
  IceRole role() const { return role_; }
  std::optional<SelectedPair> selectedPair() const;

 private:
  enum class PairState { waiting, inProgress, succeeded, failed };

  struct Pair {
    std::size_t local;
    std::size_t remote;
    PairState state = PairState::waiting;
    std::uint32_t requestsSent = 0;
    IceTime nextCheckAt{};
    bool remoteNominated = false;
  };

  struct PendingCheck {
    std::size_t pair;
    IceTime sentAt;
    bool useCandidate;
    bool asControlling;
  };

  std::uint64_t pairPriority(const Pair& pair) const;
  std::optional<std::size_t> findBase(const IceEndpoint& local) const;
  std::size_t findOrAddRemote(const IceEndpoint& address, CandidateType type, std::uint32_t priority);
  std::size_t findOrAddPair(std::size_t local, std::size_t remote);
  void formPairs();

  void handleRequest(IceTime now, std::size_t base, const IceEndpoint& from, const StunMessage& request);
  void handleCheckResponse(IceTime now, const IceEndpoint& local, const IceEndpoint& from,
                           const StunMessage& response);
  void handleGatherResponse(IceTime now, const IceEndpoint& local, const IceEndpoint& from,
                            const StunMessage& response);
  void respond(std::size_t base, const IceEndpoint& to, const StunMessage& request, std::optional<int> error);
  void sendCheck(IceTime now, std::size_t pair, bool useCandidate);
  void scheduleChecks(IceTime now);
  void nominate(IceTime now);
  void select(IceTime now, std::size_t pair);
  void keepAlive(IceTime now);
  void switchRole(IceRole role);
  bool checking() const;
  IceOutput drain();

  IceAgentSettings settings_;
  IceRole role_;
  IceCredentials localCredentials_;
  std::optional<IceCredentials> remoteCredentials_;
  std::uint64_t tieBreaker_;
  IceState state_ = IceState::idle;

  std::vector<LocalCandidate> local_;
  std::vector<RemoteCandidate> remote_;
  std::vector<Pair> pairs_;
  std::map<StunTransactionId, StunTransaction> gatherQueries_;
  std::map<StunTransactionId, PendingCheck> pendingChecks_;
  std::deque<std::size_t> triggered_;

  IceTime checksStartedAt_{};
  IceTime nextPacingAt_{};
  std::optional<IceTime> firstValidAt_;
  std::optional<std::size_t> nominating_;
  std::optional<std::size_t> selected_;
  IceTime lastReceivedAt_{};
  IceTime nextKeepaliveAt_{};

  IceOutput output_;
};

}  // namespace engine::traversal
