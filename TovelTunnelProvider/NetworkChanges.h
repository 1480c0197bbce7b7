#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tovel::provider {

// Watches the system's addresses, default routes and links through rtnetlink, in the
// network namespace of the thread that makes it, and calls changed() once for each burst
// of changes (on its own thread). Changes on ignored interfaces (the tunnels' own, which
// stay ignored after they go: the kernel does not hand their index out again) are not
// changes of the network the tunnels run over; a burst is judged when it ends, so that an
// interface set up just before it is ignored counts as ignored.
class NetworkChanges {
 public:
  // No watcher (and no calls) when rtnetlink cannot be opened.
  static std::unique_ptr<NetworkChanges> start(std::function<void()> changed);
  ~NetworkChanges();
  NetworkChanges(const NetworkChanges&) = delete;
  NetworkChanges& operator=(const NetworkChanges&) = delete;

  void ignore(std::uint32_t interfaceIndex);

 private:
  struct Socket;
  NetworkChanges(std::unique_ptr<Socket> socket, std::function<void()> changed);
  void run();
  // Whether a change of any of these interfaces (0: of one not known) is not ignored.
  bool anyNotIgnored(const std::set<std::uint32_t>& interfaces) const;

  const std::unique_ptr<Socket> socket_;
  const std::function<void()> changed_;
  mutable std::mutex mutex_;
  std::set<std::uint32_t> ignored_;
  std::thread thread_;
};

// The interface index of a TUN descriptor; none when it is no TUN.
std::uint32_t tunInterfaceIndex(int tunDescriptor);

}  // namespace tovel::provider
