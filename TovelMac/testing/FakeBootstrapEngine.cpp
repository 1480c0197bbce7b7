/*
 * Serves a C function table from static functions, which find the one live object through an
 * atomic pointer because the table's calls carry no context. Starts, stops, requests and
 * statistics calls are recorded under one mutex and answered from what the test has set. Request
 * and statistics answers run after the mutex is given up, and a held stop waits on a condition
 * variable that drops it. Replies are malloc copies that the caller gives back through release. A
 * fake must be alive for every call made through the table.
 */
#include "TovelMac/testing/FakeBootstrapEngine.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>

namespace tovel::testsupport {
namespace {
std::atomic<FakeBootstrapEngine*> installed{nullptr};
}

FakeBootstrapEngine::FakeBootstrapEngine()
    : answerRequest_([](const Request&) -> Text { return std::string(R"({"status":200,"body":""})"); }),
      answerStats_([]() -> Text {
        return std::string(
            R"({"OSRoutesChanged":false,"handshakeVerified":true,"tlsVerified":false,"transportState":"direct-path-ready"})");
      }) {
  FakeBootstrapEngine* expected = nullptr;
  // The exchange succeeds only from null, so a second fake throws here and leaves the first one
  // installed.
  if (!installed.compare_exchange_strong(expected, this)) throw std::logic_error("one fake engine at a time");
}

FakeBootstrapEngine::~FakeBootstrapEngine() { installed = nullptr; }

FakeBootstrapEngine& FakeBootstrapEngine::current() {
  FakeBootstrapEngine* fake = installed.load();
  if (fake == nullptr) std::abort();
  return *fake;
}

const BootstrapEngine& FakeBootstrapEngine::engine() const {
  // The table holds static functions alone, so it outlives this object, and calls through it reach
  // whichever fake is installed.
  static const BootstrapEngine table{&FakeBootstrapEngine::start, &FakeBootstrapEngine::stop,
                                     &FakeBootstrapEngine::request, &FakeBootstrapEngine::stats,
                                     &FakeBootstrapEngine::release};
  return table;
}

void FakeBootstrapEngine::setStartResult(std::int32_t handle) {
  const std::lock_guard guard(mutex_);
  startResult_ = handle;
}

void FakeBootstrapEngine::onRequest(std::function<Text(const Request&)> answer) {
  const std::lock_guard guard(mutex_);
  answerRequest_ = std::move(answer);
}

void FakeBootstrapEngine::onStats(std::function<Text()> answer) {
  const std::lock_guard guard(mutex_);
  answerStats_ = std::move(answer);
}

void FakeBootstrapEngine::setOneSessionAtATime(bool enforced) {
  const std::lock_guard guard(mutex_);
  oneSession_ = enforced;
}

void FakeBootstrapEngine::holdStops() {
  const std::lock_guard guard(mutex_);
  holdStops_ = true;
}

void FakeBootstrapEngine::releaseStops() {
  {
    const std::lock_guard guard(mutex_);
    // Changed under the mutex, so that a stop between testing the flag and going to sleep cannot
    // miss the notification.
    holdStops_ = false;
  }
  stopsReleased_.notify_all();
}

void FakeBootstrapEngine::setWakeup(std::function<void()> wakeup) {
  const std::lock_guard guard(mutex_);
  wakeup_ = std::move(wakeup);
}

int FakeBootstrapEngine::stopsBegun() const {
  const std::lock_guard guard(mutex_);
  return stopsBegun_;
}

std::vector<FakeBootstrapEngine::Start> FakeBootstrapEngine::starts() const {
  const std::lock_guard guard(mutex_);
  return starts_;
}

std::vector<std::int32_t> FakeBootstrapEngine::stops() const {
  const std::lock_guard guard(mutex_);
  return stops_;
}

std::vector<FakeBootstrapEngine::Request> FakeBootstrapEngine::requests() const {
  const std::lock_guard guard(mutex_);
  return requests_;
}

int FakeBootstrapEngine::statsCalls() const {
  const std::lock_guard guard(mutex_);
  return statsCalls_;
}

char* FakeBootstrapEngine::handOut(const Text& text) {
  if (!text) return nullptr;
  // One byte more than the text, for the terminator: "ok" takes three. It must come from malloc
  // because release uses free.
  auto* copy = static_cast<char*>(std::malloc(text->size() + 1));
  std::memcpy(copy, text->data(), text->size());
  copy[text->size()] = '\0';
  ++outstanding_;
  return copy;
}

std::int32_t FakeBootstrapEngine::start(const char* configuration, const std::uint8_t* key, std::int32_t keyLength) {
  auto& fake = current();
  const std::lock_guard guard(fake.mutex_);
  // Recorded before the busy check, so refused starts are listed too. A keyLength of -1 is kept as
  // given with an empty key.
  fake.starts_.push_back(
      Start{configuration, halcyra::Bytes(key, key + (keyLength > 0 ? keyLength : 0)), keyLength});
  if (fake.oneSession_ && (fake.liveSessions_ > 0 || fake.stopsInProgress_ > 0)) return -2;
  if (fake.startResult_ > 0) ++fake.liveSessions_;
  return fake.startResult_;
}

void FakeBootstrapEngine::stop(std::int32_t handle) {
  auto& fake = current();
  std::unique_lock lock(fake.mutex_);
  ++fake.stopsBegun_;
  ++fake.stopsInProgress_;
  // Runs with the mutex held, so the function must not call methods of this fake that lock it.
  if (fake.wakeup_) fake.wakeup_();
  fake.stopsReleased_.wait(lock, [&] { return !fake.holdStops_; });
  --fake.stopsInProgress_;
  if (fake.liveSessions_ > 0) --fake.liveSessions_;
  // Listed only once the stop gets past the hold: while one is held, stopsBegun() is 1 and stops()
  // is still empty.
  fake.stops_.push_back(handle);
}

char* FakeBootstrapEngine::request(std::int32_t handle, const char* path, const std::uint8_t* body,
                                   std::int32_t bodyLength) {
  auto& fake = current();
  // The flag tells a null body from an empty one, as both are stored as no bytes.
  Request call{handle, path, body == nullptr,
               body != nullptr ? halcyra::Bytes(body, body + bodyLength) : halcyra::Bytes(),
               std::this_thread::get_id()};
  std::function<Text(const Request&)> answer;
  {
    const std::lock_guard guard(fake.mutex_);
    fake.requests_.push_back(call);
    answer = fake.answerRequest_;
  }
  // Answered outside the lock: an answer may wait for the test. The local copy of a
  // body that may hold a password is wiped; the recorded one stays for the test.
  char* reply = fake.handOut(answer(call));
  if (!call.body.empty()) OPENSSL_cleanse(call.body.data(), call.body.size());
  return reply;
}

char* FakeBootstrapEngine::stats(std::int32_t) {
  auto& fake = current();
  std::function<Text()> answer;
  {
    const std::lock_guard guard(fake.mutex_);
    ++fake.statsCalls_;
    answer = fake.answerStats_;
  }
  return fake.handOut(answer());
}

void FakeBootstrapEngine::release(void* text) {
  if (text == nullptr) return;
  // Null texts were never counted, hence the early return above.
  --current().outstanding_;
  std::free(text);
}

}  // namespace tovel::testsupport
