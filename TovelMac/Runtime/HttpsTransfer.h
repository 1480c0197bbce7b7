#pragma once

// Internal to the HTTPS transport: one request on its libcurl easy handle.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <curl/curl.h>

#include "TovelMac/Runtime/HttpsClient.h"
#include "TovelMac/Runtime/ReplySlot.h"

namespace tovel {

template <auto Free>
struct CurlDeleter {
  template <typename T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};
using CurlEasy = std::unique_ptr<CURL, CurlDeleter<curl_easy_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter<curl_slist_free_all>>;
using CurlShare = std::unique_ptr<CURLSH, CurlDeleter<curl_share_cleanup>>;

struct HttpsClient::State {
  explicit State(HttpsClientConfiguration settings);

  const HttpsClientConfiguration configuration;
  // Used by transfers only on the transport's thread, so libcurl needs no locks for it.
  CurlShare cookies;
  std::mutex mutex;
  bool invalidated = false;
  std::vector<std::uint64_t> active;
};

using HttpsOutcome = std::variant<HttpsResponse, std::exception_ptr>;

// One request on its easy handle. Built on the caller's thread, then touched only by
// the transport's thread until it ends and resolves `done`.
class HttpsTransfer {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws UrlLoadingError for an address that is not an https URL with a host.
  HttpsTransfer(std::uint64_t id, std::shared_ptr<HttpsClient::State> client, HttpsRequest request,
                co::ReplySlot<HttpsOutcome> done);
  HttpsTransfer(const HttpsTransfer&) = delete;
  HttpsTransfer& operator=(const HttpsTransfer&) = delete;

  std::uint64_t id() const { return id_; }
  CURL* easy() const { return easy_.get(); }
  const std::shared_ptr<HttpsClient::State>& client() const { return client_; }

  // When the idle time-out ends the transfer, if no byte moves before.
  Clock::time_point idleDeadline() const { return lastActivity_ + idleTimeout_; }

  // Ends the transfer: with libcurl's result, or with an error of our own.
  void finish(CURLcode result);
  void fail(std::exception_ptr error);

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded);
  static CURLcode onTlsContext(CURL*, void* context, void* self);
  static int verifyPeer(X509_STORE_CTX* store, void* self);

  std::exception_ptr errorFor(CURLcode result) const;
  void touched() { lastActivity_ = Clock::now(); }

  std::uint64_t id_;
  // Declared before the easy handle, which must go first: it may use the client's jar.
  std::shared_ptr<HttpsClient::State> client_;
  HttpsRequest request_;
  co::ReplySlot<HttpsOutcome> done_;
  std::string host_;
  CurlList fields_;
  CurlEasy easy_;
  char errorText_[CURL_ERROR_SIZE] = {};

  HttpsResponse response_;
  bool headComplete_ = false;
  std::exception_ptr aborted_;  // why a callback stopped the transfer
  bool trustRefused_ = false;
  Clock::duration idleTimeout_;
  Clock::time_point lastActivity_ = Clock::now();
  curl_off_t downloaded_ = 0;
  curl_off_t uploaded_ = 0;
};

}  // namespace tovel
