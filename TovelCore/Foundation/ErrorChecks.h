#pragma once

#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel {

// Every rule check names the case it throws: one that leaves its case out does not
// compile, rather than throwing a case that another check meant.
inline void require(bool condition, TovelErrorCode error) {
  if (!condition) throw TovelError(error);
}

// A failed system call, in the platform's domain of POSIX error numbers.
[[noreturn]] inline void throwPosixError(int error) { throw PlatformError(posixErrorDomain, error); }

}  // namespace tovel
