/*
 * Composes the text of an error once, in the constructor, from a fixed sentence for its code and
 * an optional detail, so that what() can return a pointer into a stored string without allocating.
 */
#include "TovelMac/Runtime/UrlLoadingError.h"

namespace tovel {

namespace {

const char* sentence(UrlLoadingError::Code code) {
  // There is no default label, so compilers can warn when a new code lacks a sentence. A value
  // outside the enumeration reaches the return at the end.
  switch (code) {
    case UrlLoadingError::Code::cancelled: return "The request was cancelled.";
    case UrlLoadingError::Code::badURL: return "The address is not valid.";
    case UrlLoadingError::Code::timedOut: return "The request timed out.";
    case UrlLoadingError::Code::unsupportedURL: return "The address is not supported.";
    case UrlLoadingError::Code::cannotFindHost: return "A server with the specified host name could not be found.";
    case UrlLoadingError::Code::cannotConnectToHost: return "Could not connect to the server.";
    case UrlLoadingError::Code::networkConnectionLost: return "The network connection was lost.";
    case UrlLoadingError::Code::notConnectedToInternet: return "The computer is not connected to a network.";
    case UrlLoadingError::Code::badServerResponse: return "The server returned a bad response.";
    case UrlLoadingError::Code::secureConnectionFailed:
      return "A TLS error occurred and a secure connection to the server cannot be made.";
    case UrlLoadingError::Code::serverCertificateUntrusted: return "The certificate for this server is invalid.";
    case UrlLoadingError::Code::unknown: break;
  }
  return "An unknown error occurred.";
}

}  // namespace

UrlLoadingError::UrlLoadingError(Code code, std::string detail) : code_(code), description_(sentence(code)) {
  // For example, timedOut with the detail "30 s" gives "The request timed out. (30 s)".
  if (!detail.empty()) description_ += " (" + detail + ")";
}

}  // namespace tovel
