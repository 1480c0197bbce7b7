#pragma once

#include "host/internal/common/Error.h"

namespace engine::httpclient::errors {

// A reply with any HTTP status is not an error of this layer; these are. Besides
// them a request ends with its context's error (common::errors::cancelled or
// common::errors::deadlineExceeded).
inline constexpr common::Error unreachable{"http_unreachable"};          // could not connect, send or receive
inline constexpr common::Error tlsFailed{"http_tls_failed"};             // handshake, chain, name or connection check
inline constexpr common::Error timedOut{"http_timed_out"};               // the client's own time limit passed
inline constexpr common::Error bodyTooLarge{"http_body_too_large"};      // the reply body passed the cap
inline constexpr common::Error cookieRefused{"http_cookie_refused"};     // the reply sets a cookie
inline constexpr common::Error redirectRefused{"http_redirect_refused"};  // the reply redirects
inline constexpr common::Error invalidRequest{"http_invalid_request"};   // the request cannot be sent as given

}  // namespace engine::httpclient::errors
