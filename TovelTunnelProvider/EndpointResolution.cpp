/*
 * Turns a host and port into endpoint text. Address literals are answered at once. Names are
 * looked up on a detached thread that shares a small state block with the caller, who waits for it
 * up to the limit; a failed lookup and a late one end in the same error.
 */
#include "TovelTunnelProvider/EndpointResolution.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>

#include "TovelCore/Foundation/Error.h"

namespace tovel::provider {
namespace {

constexpr std::int64_t cannotFindHost = -1003;

std::optional<std::string> literal(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return host;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return "[" + host + "]";
  return std::nullopt;
}

std::optional<std::string> lookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::optional<std::string> result;
  char text[INET6_ADDRSTRLEN] = {};
  for (auto* entry = found; entry && !result; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET &&
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof text)) {
      result = std::string(text);
    } else if (entry->ai_family == AF_INET6 &&
               ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr, text, sizeof text)) {
      result = "[" + std::string(text) + "]";
    }
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace

std::string resolveEndpoint(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  if (auto address = literal(host)) return *address + ":" + std::to_string(port);
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::string> address;
  };
  // Shared ownership, because after a timeout the caller returns and the thread still writes here.
  auto lookup = std::make_shared<Lookup>();
  // getaddrinfo cannot be interrupted: a lookup past the limit finishes on its own.
  std::thread([host, lookup] {
    // Looked up before the mutex is taken: wait_for must get the mutex back to return, so holding
    // it here would defeat the limit.
    auto address = lookUp(host);
    std::lock_guard lock(lookup->mutex);
    lookup->address = std::move(address);
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  // The separate finished flag lets a failed lookup end the wait at once, and the predicate covers
  // a result that arrived before the wait began.
  if (!lookup->done.wait_for(lock, limit, [&] { return lookup->finished; }) || !lookup->address) {
    throw PlatformError("NSURLErrorDomain", cannotFindHost);
  }
  return *lookup->address + ":" + std::to_string(port);
}

}  // namespace tovel::provider
