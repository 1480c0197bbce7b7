/*
 * Builds a PlatformError and gives it a readable text for what() when the caller supplies none.
 */
#include "TovelCore/Foundation/Error.h"

#include <utility>

namespace tovel {

// The default text, such as "NSPOSIXErrorDomain error 2", is built from domain_ because the
// parameter has already been moved from. This relies on description_ being declared after domain_
// and code_ in the class.
PlatformError::PlatformError(std::string domain, std::int64_t code, std::shared_ptr<const Error> underlying,
                             std::string description)
    : domain_(std::move(domain)), code_(code), underlying_(std::move(underlying)),
      description_(description.empty() ? domain_ + " error " + std::to_string(code_) : std::move(description)) {}

}  // namespace tovel
