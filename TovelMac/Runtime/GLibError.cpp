/*
 * Copies a GError's domain text, code and message into an exception, so the GError itself can be
 * freed.
 */
#include "TovelMac/Runtime/GLibError.h"

#include <memory>

namespace tovel {

GLibError::GLibError(const GError& error)
    : domain_(g_quark_to_string(error.domain)), code_(error.code),
      message_(error.message != nullptr ? error.message : "") {}

bool GLibError::matches(GQuark domain, int code) const {
  return domain_ == g_quark_to_string(domain) && code_ == code;
}

void throwIfError(GError* error) {
  if (error == nullptr) return;
  // Unwinding frees the GError after the exception has copied it.
  std::unique_ptr<GError, decltype(&g_error_free)> owned(error, g_error_free);
  throw GLibError(*owned);
}

}  // namespace tovel
