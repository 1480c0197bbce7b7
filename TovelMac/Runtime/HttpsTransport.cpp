/*
 * Drives the transfers of its clients on one worker thread through one libcurl multi handle. start
 * and cancel only queue their request under mutex_ and wake the worker. Each round of run takes
 * both queues, adds and cancels transfers, lets libcurl move data, collects what finished and
 * applies the idle time-out, then sleeps. However a transfer ends, it passes through end, which
 * resolves its reply slot.
 */
#include "TovelMac/Runtime/HttpsTransport.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace tovel {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpsTransport& HttpsTransport::shared() {
  static HttpsTransport transport;
  return transport;
}

HttpsTransport::HttpsTransport() {
  initCurlOnce();
  multi_.reset(curl_multi_init());
  // Started last, because run uses multi_ at once.
  worker_ = std::thread([this] { run(); });
}

HttpsTransport::~HttpsTransport() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_.get());
  worker_.join();
}

// Ids start at 1 and increase, so active_ is ordered by age of id.
std::uint64_t HttpsTransport::nextId() {
  std::lock_guard lock(mutex_);
  return ++lastId_;
}

void HttpsTransport::start(std::unique_ptr<HttpsTransfer> transfer) {
  {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(transfer));
  }
  // A wake-up sent while the worker is not polling makes its next poll return at once, so it is
  // not lost.
  curl_multi_wakeup(multi_.get());
}

// An id that is not active when the worker takes the cancellation is ignored, so start must come
// before cancel.
void HttpsTransport::cancel(std::uint64_t id, UrlLoadingError::Code code) {
  {
    std::lock_guard lock(mutex_);
    cancelled_.emplace_back(id, code);
  }
  curl_multi_wakeup(multi_.get());
}

void HttpsTransport::end(std::map<std::uint64_t, std::unique_ptr<HttpsTransfer>>::iterator active, CURLcode result,
                         std::exception_ptr error) {
  // Taken out of the map first, so the transfer outlives its entry and its handle leaves the multi
  // handle before being freed on return.
  std::unique_ptr<HttpsTransfer> transfer = std::move(active->second);
  active_.erase(active);
  curl_multi_remove_handle(multi_.get(), transfer->easy());
  {
    HttpsClient::State& client = *transfer->client();
    // The id leaves the client's list before the reply is resolved, so a resumed waiter no longer
    // finds it there.
    std::lock_guard lock(client.mutex);
    std::erase(client.active, transfer->id());
  }
  // A given error outranks result, which is then only a filler CURLE_OK.
  if (error) {
    transfer->fail(std::move(error));
  } else {
    transfer->finish(result);
  }
}

void HttpsTransport::run() {
  using SteadyClock = std::chrono::steady_clock;
  for (;;) {
    std::deque<std::unique_ptr<HttpsTransfer>> incoming;
    std::deque<std::pair<std::uint64_t, UrlLoadingError::Code>> cancelled;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      // Swapped out under the lock, so transfers are added and ended without holding mutex_.
      incoming.swap(incoming_);
      cancelled.swap(cancelled_);
      stopping = stopping_;
    }
    // Added before the cancellations of the same round are applied, so that a
    // cancellation queued right after its start finds the transfer.
    for (std::unique_ptr<HttpsTransfer>& transfer : incoming) {
      const std::uint64_t id = transfer->id();
      auto [entry, inserted] = active_.emplace(id, std::move(transfer));
      if (curl_multi_add_handle(multi_.get(), entry->second->easy()) != CURLM_OK) {
        end(entry, CURLE_FAILED_INIT, nullptr);
      }
    }
    for (auto [id, code] : cancelled) {
      auto entry = active_.find(id);
      if (entry != active_.end()) end(entry, CURLE_OK, std::make_exception_ptr(UrlLoadingError(code)));
    }
    // Transfers taken in this round are already in active_, so they are cancelled as well.
    if (stopping) {
      while (!active_.empty()) {
        end(active_.begin(), CURLE_OK, std::make_exception_ptr(UrlLoadingError(UrlLoadingError::Code::cancelled)));
      }
      return;
    }

    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      HttpsTransfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      // Read before end, since removing the handle invalidates the message.
      const CURLcode result = message->data.result;
      auto entry = active_.find(transfer->id());
      if (entry != active_.end()) end(entry, result, nullptr);
    }

    // The idle time-out: no byte moved for too long, connecting included.
    const SteadyClock::time_point now = SteadyClock::now();
    SteadyClock::time_point nextIdle = now + std::chrono::seconds(1);
    for (auto entry = active_.begin(); entry != active_.end();) {
      const SteadyClock::time_point deadline = entry->second->idleDeadline();
      if (deadline <= now) {
        // end erases this entry, so the iterator must move on first.
        auto ended = entry++;
        end(ended, CURLE_OK, std::make_exception_ptr(UrlLoadingError(UrlLoadingError::Code::timedOut, "idle")));
        continue;
      }
      nextIdle = std::min(nextIdle, deadline);
      ++entry;
    }
    // The cast rounds down, so 0.4 ms would give 0 and a poll that does not sleep; at least 1 is
    // used. The wait is at most one second.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextIdle - now).count();
    curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(std::max<long long>(wait, 1)), nullptr);
  }
}

}  // namespace tovel
