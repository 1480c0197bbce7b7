#pragma once

#include <string>

#include "common/Uuid.h"

namespace tovel {

// One row of the shop list, identified by its site.
struct ShopRow {
  halcyra::Uuid id;
  std::string name;
  std::string status;

  friend bool operator==(const ShopRow&, const ShopRow&) = default;
};

}  // namespace tovel
