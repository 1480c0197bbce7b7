#include "TovelMac/ShopAccess/ShopAccount.h"

#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

ShopAccount ShopAccount::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  return ShopAccount{reader.requiredUuid("id"), reader.requiredString("name"), reader.requiredString("email"),
                     reader.requiredBool("mustChangePassword")};
}

// The address and name are the person's: only the identifier is printed.
std::ostream& operator<<(std::ostream& out, const ShopAccount& account) {
  return out << "ShopAccount(" << account.id.upperText() << ")";
}

}  // namespace tovel
