#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sys/types.h>

namespace tovel::provider {

// The lookups can no longer be trusted to answer; the text says why, for the log.
class AccountLookupFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// This one question could not be sent now (the kernel's room for sockets in flight, say);
// the lookups go on.
class AccountQuestionNotSent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Tells the accounts of the service's callers apart without holding anyone up: a question
// goes out at once, and its answer is read once descriptor() turns readable, so that the
// service waits for no answer while it could serve someone else.
class AccountLookup {
 public:
  struct Answer {
    std::uint64_t question = 0;
    // None when the caller's account cannot be told.
    std::optional<uid_t> account;
  };

  virtual ~AccountLookup() = default;
  // Readable when answers have come, or once the lookups have failed.
  virtual int descriptor() const = 0;
  // Asks for the account of the process at the other end of the socket, never blocking.
  // AccountQuestionNotSent when this question could not go out; AccountLookupFailed once
  // the lookups have failed. Answers come in the order asked.
  virtual void ask(std::uint64_t question, int socket) = 0;
  // The answers that have come, read without blocking. AccountLookupFailed once the
  // lookups have failed.
  virtual std::vector<Answer> answers() = 0;
};

}  // namespace tovel::provider
