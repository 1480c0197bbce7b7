#pragma once

#include "TovelMac/Runtime/Task.h"

namespace tovel {

// The shop API client of the latest request or connection, as the stop routine needs
// it: once invalidated it is never used again. Never fails.
class ShopClient {
 public:
  virtual ~ShopClient() = default;
  virtual co::Task<void> invalidate() = 0;
};

// The shop console's browser: closing stops its loads and downloads and removes its
// website data. Never fails.
class ShopConsole {
 public:
  virtual ~ShopConsole() = default;
  virtual co::Task<void> close() = 0;
};

}  // namespace tovel
