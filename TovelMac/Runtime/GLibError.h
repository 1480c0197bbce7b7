#pragma once

// A GError as an error of the application half: its domain's quark text and its code.
//
//   GError* error = nullptr;
//   gchar* secret = secret_password_lookup_finish(result, &error);
//   throwIfError(error);    // frees it, throws GLibError when set

#include <cstdint>
#include <string>

#include <glib.h>

#include "TovelCore/Foundation/Error.h"

namespace tovel {

class GLibError : public Error {
 public:
  explicit GLibError(const GError& error);

  std::string domain() const override { return domain_; }
  std::int64_t code() const override { return code_; }
  const char* what() const noexcept override { return message_.c_str(); }
  bool matches(GQuark domain, int code) const;

 private:
  std::string domain_;
  std::int64_t code_;
  std::string message_;
};

// Frees `error` and throws it as a GLibError; does nothing when it is null.
void throwIfError(GError* error);

}  // namespace tovel
