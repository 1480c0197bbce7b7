/*
 * Ties libcurl's easy handles, multi handles and string lists to unique_ptr with the matching
 * release call; an easy handle must be removed from its multi handle before either of them is
 * released.
 */
#pragma once

#include <memory>

#include <curl/curl.h>

namespace engine::httpclient {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// libcurl's process-wide set-up, done once before the first handle.
void initCurl();

}  // namespace engine::httpclient
