#pragma once

#include <exception>

#include "TovelMac/Runtime/Task.h"

namespace tovel::testsupport {

// How an awaited operation of the model ended, for tests that spawn it and go on.
struct Outcome {
  bool finished = false;
  std::exception_ptr failure;
};

inline co::Task<void> recordOutcome(co::Task<void> body, Outcome& outcome) {
  try {
    co_await std::move(body);
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  outcome.finished = true;
}

}  // namespace tovel::testsupport
