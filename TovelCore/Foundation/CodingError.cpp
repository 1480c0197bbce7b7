#include "TovelCore/Foundation/CodingError.h"

#include <utility>

namespace tovel {
namespace {

std::int64_t codeOf(DecodingError::Kind kind) {
  switch (kind) {
    case DecodingError::Kind::keyNotFound:
    case DecodingError::Kind::valueNotFound:
      return DecodingError::valueNotFoundCode;
    case DecodingError::Kind::typeMismatch:
    case DecodingError::Kind::dataCorrupted:
      break;
  }
  return DecodingError::typeMismatchCode;
}

}  // namespace

DecodingError::DecodingError(Kind kind, const std::string& description, std::shared_ptr<const Error> underlying)
    : PlatformError(cocoaErrorDomain, codeOf(kind), std::move(underlying), "decoding failed: " + description),
      kind_(kind) {}

EncodingError::EncodingError(const std::string& description)
    : PlatformError(cocoaErrorDomain, invalidValueCode, nullptr, "encoding failed: " + description) {}

}  // namespace tovel
