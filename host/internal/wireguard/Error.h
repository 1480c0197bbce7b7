#pragma once

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace engine::wireguard {

// The kinds a caller may act on; everything else is `failed` with a message.
enum class ErrorCode {
  bindAlreadyOpen,   // "bind already open"
  closedConnection,  // "closed connection": the bind or TUN device was closed
  invalidArgument,   // bad configuration text, endpoint, key or value
  failed,            // any other failure (system call, transport)
};

class Error {
 public:
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Error bindAlreadyOpen() { return {ErrorCode::bindAlreadyOpen, "bind already open"}; }
  static Error closedConnection() { return {ErrorCode::closedConnection, "closed connection"}; }
  static Error invalidArgument(std::string message) { return {ErrorCode::invalidArgument, std::move(message)}; }
  static Error failed(std::string message) { return {ErrorCode::failed, std::move(message)}; }
  // A system call that failed just now: its name and the text of errno.
  static Error systemCall(const char* call) { return failed(std::string(call) + ": " + std::strerror(errno)); }

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  ErrorCode code_;
  std::string message_;
};

// Success, or the error that stopped an operation.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: an error converts to a failed status
  static Status success() { return {}; }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// A value, or the error that kept it from being produced.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: values convert implicitly
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: so do errors

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<Error>(state_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace engine::wireguard
