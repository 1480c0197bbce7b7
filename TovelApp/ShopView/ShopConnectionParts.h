#pragma once

#include <memory>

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
  // The toolkit's widget that shows the console (the web view).
  virtual std::shared_ptr<void> view() = 0;
  // Loads the shop's console page.
  virtual void load() = 0;
  virtual co::Task<void> close() = 0;
};

}  // namespace tovel
