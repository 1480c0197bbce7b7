#pragma once

#include <memory>
#include <string>

#include "TovelCore/Foundation/Error.h"

namespace tovel {

// A record that cannot be read, in the platform coder's error domain and codes, so
// that reports show what the platform would show.
class DecodingError : public PlatformError {
 public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

  static constexpr std::int64_t valueNotFoundCode = 4865;  // also keyNotFound
  static constexpr std::int64_t typeMismatchCode = 4864;   // also dataCorrupted
  // The underlying error of text that is not JSON at all.
  static constexpr std::int64_t invalidJsonCode = 3840;

  DecodingError(Kind kind, const std::string& description, std::shared_ptr<const Error> underlying = nullptr);

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A value that cannot be written as JSON (text that is not UTF-8).
class EncodingError : public PlatformError {
 public:
  static constexpr std::int64_t invalidValueCode = 4866;
  explicit EncodingError(const std::string& description);
};

inline constexpr const char* cocoaErrorDomain = "NSCocoaErrorDomain";

}  // namespace tovel
