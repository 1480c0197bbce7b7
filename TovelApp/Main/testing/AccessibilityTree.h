#pragma once

// The program's accessibility tree as a screen reader reads it: over AT-SPI, on the
// accessibility bus that AT_SPI_BUS_ADDRESS names, from the registry that lists the
// running applications. The calls wait on the program's own main loop, which answers
// them.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

namespace tovel::testprogram {

struct Accessible {
  std::string role;
  std::string name;
};

class AccessibilityTree {
 public:
  // Connects to the bus; none when there is none.
  static std::optional<AccessibilityTree> connect(std::string& why);
  AccessibilityTree(AccessibilityTree&& other) noexcept : bus_(std::exchange(other.bus_, nullptr)) {}
  AccessibilityTree& operator=(AccessibilityTree&&) = delete;
  ~AccessibilityTree();

  // Every accessible of this program, depth first from its application; none when the
  // tree cannot be read (`why` says why).
  std::optional<std::vector<Accessible>> read(std::string& why);

 private:
  explicit AccessibilityTree(GDBusConnection* bus) : bus_(bus) {}
  // The reply, owned by the caller; null when the call failed.
  GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, const char* replyType);
  bool walk(const std::string& name, const std::string& path, std::vector<Accessible>& into, int depth);

  GDBusConnection* bus_;
};

}  // namespace tovel::testprogram
