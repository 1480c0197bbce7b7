#pragma once

#include <exception>
#include <functional>
#include <string>

namespace tovel::testsupport {

// A short name of an error, for tables of expected outcomes: "none" for no error, the
// case name of a TovelError or TunnelHandoffFailure, "DecodingError",
// "CryptographyError", else the error's domain and code.
std::string errorName(std::exception_ptr error);
// The name of what the call threw, "none" when it returned.
std::string thrownBy(const std::function<void()>& call);

}  // namespace tovel::testsupport
