#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/Uuid.h"

namespace tovel {

// The signed-in account as the shop reports it; every key is required.
struct ShopAccount {
  halcyra::Uuid id;
  std::string name;
  std::string email;
  bool mustChangePassword = false;

  static ShopAccount fromJson(const nlohmann::json& value);

  friend bool operator==(const ShopAccount&, const ShopAccount&) = default;
};

std::ostream& operator<<(std::ostream& out, const ShopAccount& account);

}  // namespace tovel
