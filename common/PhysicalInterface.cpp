/*
 * Decides by case-sensitive prefix alone, without asking the system.
 */
#include "common/PhysicalInterface.h"

namespace halcyra {

bool isPhysicalInterfaceName(std::string_view name) {
  return name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl");
}

}  // namespace halcyra
