/*
 * Turns an error into a short text by rethrowing it and letting the first matching handler name
 * it. thrownBy runs a call and puts what it threw through the same naming.
 */
#include "TovelMac/SystemTunnelClient/Handoff/testing/ErrorNames.h"

#include <sstream>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/Handoff/CryptographyError.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelHandoffFailure.h"

namespace tovel::testsupport {

std::string errorName(std::exception_ptr error) {
  if (!error) return "none";
  try {
    // Handlers are tried in order, so Error and std::exception stay below the specific types: a
    // base class placed higher would take the cases of types derived from it.
    std::rethrow_exception(error);
  } catch (const TovelError& e) {
    return std::string(e.rawValue());
  } catch (const TunnelHandoffFailure& e) {
    std::ostringstream out;
    out << e;
    return out.str();
  } catch (const DecodingError&) {
    return "DecodingError";
  } catch (const CryptographyError&) {
    return "CryptographyError";
  } catch (const Error& e) {
    // Domain "D" with code 5 reads "D 5".
    return e.domain() + " " + std::to_string(e.code());
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  } catch (...) {
    return "unknown";
  }
}

std::string thrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    return errorName(std::current_exception());
  }
  return "none";
}

}  // namespace tovel::testsupport
