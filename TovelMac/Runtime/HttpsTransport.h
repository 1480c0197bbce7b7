#pragma once

// Internal to the HTTPS transport: HttpsClient hands its transfers to it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include "TovelMac/Runtime/HttpsTransfer.h"

namespace tovel {

// The one libcurl multi handle of the process, driven by a thread of its own. Other
// threads hand it transfers and cancellations and wake it; only its thread touches a
// transfer once started.
class HttpsTransport {
 public:
  static HttpsTransport& shared();

  HttpsTransport();
  ~HttpsTransport();  // ends every transfer with cancelled
  HttpsTransport(const HttpsTransport&) = delete;
  HttpsTransport& operator=(const HttpsTransport&) = delete;

  std::uint64_t nextId();
  void start(std::unique_ptr<HttpsTransfer> transfer);
  // Ends a transfer that has not ended yet with UrlLoadingError `code`.
  void cancel(std::uint64_t id, UrlLoadingError::Code code);

 private:
  void run();
  void end(std::map<std::uint64_t, std::unique_ptr<HttpsTransfer>>::iterator active, CURLcode result,
           std::exception_ptr error);

  std::unique_ptr<CURLM, CurlDeleter<curl_multi_cleanup>> multi_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::uint64_t lastId_ = 0;
  std::deque<std::unique_ptr<HttpsTransfer>> incoming_;
  std::deque<std::pair<std::uint64_t, UrlLoadingError::Code>> cancelled_;
  // Only the transport's thread touches these.
  std::map<std::uint64_t, std::unique_ptr<HttpsTransfer>> active_;
  std::thread worker_;
};

}  // namespace tovel
