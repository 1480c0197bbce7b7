#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TovelMac/RemoteEnrollmentSession/BootstrapEngine.h"
#include "common/Bytes.h"

namespace tovel::testsupport {

// An engine in place of the real one for the bootstrap transport's users: it records
// every call, answers from the test's functions, and counts the texts it handed out
// that were not yet released. One lives at a time (the C function table has no room
// for a context).
class FakeBootstrapEngine {
 public:
  struct Start {
    std::string configuration;
    halcyra::Bytes key;
    std::int32_t keyLength = 0;
  };
  struct Request {
    std::int32_t handle = 0;
    std::string path;
    bool bodyPointerNull = true;
    halcyra::Bytes body;
    std::thread::id thread;
  };
  // A reply text, or none for a NULL result.
  using Text = std::optional<std::string>;

  FakeBootstrapEngine();
  FakeBootstrapEngine(const FakeBootstrapEngine&) = delete;
  FakeBootstrapEngine& operator=(const FakeBootstrapEngine&) = delete;
  ~FakeBootstrapEngine();

  const BootstrapEngine& engine() const;

  // What start returns; 7 unless told otherwise.
  void setStartResult(std::int32_t handle);
  // As the real engine: start returns -2 (busy) while a started session has not been
  // stopped or a stop has not yet returned.
  void setOneSessionAtATime(bool enforced);
  // Stops wait inside the engine until released, as a slow teardown would.
  void holdStops();
  void releaseStops();
  // Stops called so far, held ones included.
  int stopsBegun() const;
  // Called on the engine's calling thread whenever a stop begins, so that a test
  // waiting on its main loop can look again (g_main_context_wakeup).
  void setWakeup(std::function<void()> wakeup);
  // How requests and statistics are answered; by default {"status":200,"body":""} and
  // the engine's statistics of a live client.
  void onRequest(std::function<Text(const Request&)> answer);
  void onStats(std::function<Text()> answer);

  std::vector<Start> starts() const;
  std::vector<std::int32_t> stops() const;
  std::vector<Request> requests() const;
  int statsCalls() const;
  // Texts handed out and not released.
  long outstandingTexts() const { return outstanding_.load(); }

 private:
  static FakeBootstrapEngine& current();
  char* handOut(const Text& text);

  static std::int32_t start(const char* configuration, const std::uint8_t* key, std::int32_t keyLength);
  static void stop(std::int32_t handle);
  static char* request(std::int32_t handle, const char* path, const std::uint8_t* body, std::int32_t bodyLength);
  static char* stats(std::int32_t handle);
  static void release(void* text);

  mutable std::mutex mutex_;
  std::int32_t startResult_ = 7;
  bool oneSession_ = false;
  int liveSessions_ = 0;
  int stopsInProgress_ = 0;
  int stopsBegun_ = 0;
  bool holdStops_ = false;
  std::function<void()> wakeup_;
  std::condition_variable stopsReleased_;
  std::function<Text(const Request&)> answerRequest_;
  std::function<Text()> answerStats_;
  std::vector<Start> starts_;
  std::vector<std::int32_t> stops_;
  std::vector<Request> requests_;
  int statsCalls_ = 0;
  std::atomic<long> outstanding_{0};
};

}  // namespace tovel::testsupport
