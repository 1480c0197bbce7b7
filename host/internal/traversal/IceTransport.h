#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "host/internal/common/Context.h"
#include "host/internal/common/Error.h"
#include "host/internal/traversal/FramedConnection.h"
#include "host/internal/traversal/IceAgent.h"
#include "host/internal/traversal/SharedUdpSocket.h"

namespace engine::traversal {

// The ICE agent at work: the protocol core behind one lock, driven by the thread of
// its shared socket, with waits for gathering and for a selected pair, and the
// datagrams of the selected pair.
class IceTransport final : public DatagramSink, public std::enable_shared_from_this<IceTransport> {
 public:
  // closesSocket: whether closing the agent also closes the socket (not when the
  // socket outlives the agent, as the host side's does).
  static std::shared_ptr<IceTransport> create(std::shared_ptr<SharedUdpSocket> socket, IceAgentSettings settings,
                                              IceRole role, bool closesSocket);
  ~IceTransport() override;

  // Host candidates on the addresses and reflexive ones from the STUN servers; fails
  // with direct_candidate_gather_timeout when the context ends before gathering does.
  common::Status gather(const common::Context& context, const std::vector<std::array<std::uint8_t, 4>>& addresses,
                        const std::vector<IceEndpoint>& stunServers);
  std::vector<LocalCandidate> localCandidates() const;
  IceCredentials localCredentials() const;
  bool addRemoteCandidate(const Candidate& candidate);

  // Runs the checks until a pair is selected; fails with direct_ipv4_path_not_established
  // when the agent fails, is closed, or the context ends first.
  common::Status connect(const common::Context& context, const IceCredentials& remote);
  std::optional<SelectedPair> selectedPair() const;
  IceState state() const;

  // One datagram of the selected pair, cut to the buffer; blocks until one arrives or
  // the agent closes or fails.
  common::Result<std::size_t> read(std::span<std::uint8_t> buffer);
  common::Status write(halcyra::ByteSpan datagram);

  // Idempotent; wakes every wait.
  void close();

  void onDatagram(IceTime now, const IceEndpoint& local, const IceEndpoint& from,
                  halcyra::ByteSpan datagram) override;
  void onTick(IceTime now) override;
  std::optional<IceTime> nextDeadline() override;

 private:
  IceTransport(std::shared_ptr<SharedUdpSocket> socket, IceAgentSettings settings, IceRole role, bool closesSocket);
  void apply(IceOutput output);
  bool ended() const;

  std::shared_ptr<SharedUdpSocket> socket_;
  bool closesSocket_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  IceAgent agent_;
  std::deque<halcyra::Bytes> inbox_;
};

// IPv4 addresses of the interfaces that are up, loopback excluded.
std::vector<std::array<std::uint8_t, 4>> localIPv4Addresses();

}  // namespace engine::traversal
