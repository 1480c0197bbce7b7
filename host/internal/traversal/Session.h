#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "host/internal/common/Context.h"
#include "host/internal/common/Error.h"
#include "host/internal/common/OneShotSignal.h"
#include "host/internal/traversal/IceConnection.h"
#include "host/internal/traversal/IceSettings.h"
#include "host/internal/traversal/Signal.h"

namespace engine::traversal {

// The two ends of a selected pair in their candidate form, for the path check.
struct SelectedPath {
  Candidate local;
  Candidate remote;
};

// The pair check: a pair is selected, both ends are UDP over IPv4 and neither is
// relayed, and with publicOnly the remote address is public.
common::Status checkPath(const std::optional<SelectedPath>& path, bool publicOnly);

// One side of a direct path: this side's signal, its ICE agent and, on the host side,
// the shared socket and the task that watches the public mapping.
class Session {
 public:
  // Gathers this side's candidates into the skeleton: the side "host" on a shared
  // socket with a mapping refresh, any other side plainly; public-only always.
  static common::Result<std::shared_ptr<Session>> Gather(const common::Context& context, Signal skeleton,
                                                         const IceSettings& settings = IceSettings::defaults());

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Signal& signal() const { return signal_; }

  // The direct-path step: checks the other side's signal, adds its candidates and
  // runs the checks (the client controlling, the host controlled) until a pair is
  // selected and passes the pair check.
  common::Result<std::shared_ptr<IceConnection>> Connect(const common::Context& context, const Signal& other);

  common::Status Path() const;
  // Stops the refresh, closes the shared socket and the agent; once.
  void Close();

  // Whether the host's public mapping was seen to change.
  bool mappingChanged() const { return changed_.raised(); }
  // Mapping checks the refresh task got an answer to.
  std::uint64_t checks() const { return checks_.load(); }

  // Plain gathering: host and reflexive candidates from the given servers on the
  // given socket (a fresh one when none), then the signal completed and validated.
  static common::Result<std::shared_ptr<Session>> gather(const common::Context& context, bool publicOnly,
                                                         IceAgentSettings agentSettings, Signal skeleton,
                                                         const std::vector<IceEndpoint>& stunServers,
                                                         std::shared_ptr<SharedUdpSocket> socket,
                                                         const IceSettings& settings);
  // The host side: resolved public servers, one shared socket, the expected mapping
  // of each server and the refresh task.
  static common::Result<std::shared_ptr<Session>> gatherReserved(const common::Context& context, Signal skeleton,
                                                                 const IceSettings& settings);

 private:
  Session(std::shared_ptr<IceTransport> agent, Signal signal, bool publicOnly)
      : agent_(std::move(agent)), signal_(std::move(signal)), publicOnly_(publicOnly) {}

  void refresh(milliseconds interval, milliseconds queryTimeout);

  std::shared_ptr<IceTransport> agent_;
  Signal signal_;
  bool publicOnly_;
  std::once_flag once_;
  std::shared_ptr<SharedUdpSocket> mux_;
  std::vector<std::pair<IceEndpoint, IceEndpoint>> expected_;  // server, mapping
  common::OneShotSignal refreshEnd_;
  std::thread refreshTask_;
  common::OneShotSignal changed_;
  std::atomic<std::uint64_t> checks_{0};
  std::atomic<bool> connecting_{false};
};

}  // namespace engine::traversal
