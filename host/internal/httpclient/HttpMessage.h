#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/Bytes.h"

namespace engine::httpclient {

enum class Method { get, post };

struct HttpRequest {
  Method method = Method::get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  halcyra::Bytes body;
  // A longer reply body ends the request early with errors::bodyTooLarge.
  std::size_t maxBodyBytes = 32768;
};

struct HttpResponse {
  long status = 0;
  std::string contentType;  // empty when the reply has none
  halcyra::Bytes body;
  // The reply came over TLS whose chain was verified (and any connection check passed).
  bool verifiedTls = false;
};

}  // namespace engine::httpclient
