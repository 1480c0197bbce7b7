#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace tovel {

// Every error the application half throws can be seen the way the platform sees
// errors: a domain, an integer code and optionally the error that caused it. Reports
// reduce errors through this view (ConnectionErrorCode).
class Error : public std::exception {
 public:
  virtual std::string domain() const = 0;
  virtual std::int64_t code() const = 0;
  // The error filed under the platform's underlying-error key, if any.
  virtual std::shared_ptr<const Error> underlying() const { return nullptr; }
};

// An error known only by its domain and code, as the platform or a peer reports it.
class PlatformError : public Error {
 public:
  PlatformError(std::string domain, std::int64_t code, std::shared_ptr<const Error> underlying = nullptr,
                std::string description = {});

  std::string domain() const override { return domain_; }
  std::int64_t code() const override { return code_; }
  std::shared_ptr<const Error> underlying() const override { return underlying_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string domain_;
  std::int64_t code_;
  std::shared_ptr<const Error> underlying_;
  std::string description_;
};

// The platform's domain of POSIX error numbers, in which file failures are reported.
inline constexpr const char* posixErrorDomain = "NSPOSIXErrorDomain";

}  // namespace tovel
