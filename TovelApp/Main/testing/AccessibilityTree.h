#pragma once

// The program's accessibility tree as a screen reader reads it: over AT-SPI, on the
// accessibility bus that AT_SPI_BUS_ADDRESS names, from the registry that lists the
// running applications. The calls wait on the program's own main loop, which answers
// them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

namespace tovel::testprogram {

// AT-SPI's states, by their numbers on the bus.
enum class AccessibleState : unsigned { busy = 3, focusable = 11, focused = 12, selected = 23, showing = 25 };

struct Accessible {
  std::string role;
  std::string name;
  std::string description;
  std::uint64_t states = 0;
  // How deep it lies under the application: the nodes after one that lie deeper, up to
  // the next that does not, are inside it.
  int depth = 0;
  // Its place among its parent's children, and how many they are; the parent's role
  // and name.
  int index = 0;
  int siblings = 1;
  std::string parentRole;
  std::string parentName;
  // Where it answers on the bus.
  std::string busName;
  std::string path;
  bool has(AccessibleState state) const { return (states >> static_cast<unsigned>(state)) & 1; }
};

// A change of an application's children as the application announces it.
struct ChildChange {
  std::string kind;  // "add" or "remove"
  // Who announced it, and the child it names.
  std::string sender;
  std::string busName;
  std::string path;
  // Whether it names the announcing application as its own child.
  bool namesItself() const;
};

class AccessibilityTree {
 public:
  // Connects to the bus; none when there is none.
  static std::optional<AccessibilityTree> connect(std::string& why);
  AccessibilityTree(AccessibilityTree&& other) noexcept
      : bus_(std::exchange(other.bus_, nullptr)),
        descriptions_(std::move(other.descriptions_)),
        watch_(std::exchange(other.watch_, 0)),
        childChanges_(std::move(other.childChanges_)),
        childWatch_(std::exchange(other.childWatch_, 0)) {}
  AccessibilityTree& operator=(AccessibilityTree&&) = delete;
  ~AccessibilityTree();

  // Every accessible of this program, depth first from its application; none when the
  // tree cannot be read (`why` says why).
  std::optional<std::vector<Accessible>> read(std::string& why);

  // Whether the object still answers as what it was when read, by its role.
  bool answers(const Accessible& accessible);

  // From now on, the descriptions the program's objects announce as theirs change.
  void watchDescriptions();
  // Those announced since, in order; taken.
  std::vector<std::string> takeDescriptions();

  // From now on, the changes every application announces of its own children.
  void watchApplicationChildren();
  // Those announced since, in order, up to what the program had sent when asked; taken.
  std::vector<ChildChange> takeApplicationChildChanges();

 private:
  explicit AccessibilityTree(GDBusConnection* bus) : bus_(bus) {}
  void awaitMatchRules();
  // The reply, owned by the caller; null when the call failed.
  GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, const char* replyType);
  bool walk(const std::string& name, const std::string& path, std::vector<Accessible>& into, int depth,
            const Accessible* parent, int index, int siblings);

  GDBusConnection* bus_;
  std::unique_ptr<std::vector<std::string>> descriptions_ = std::make_unique<std::vector<std::string>>();
  guint watch_ = 0;
  std::unique_ptr<std::vector<ChildChange>> childChanges_ = std::make_unique<std::vector<ChildChange>>();
  guint childWatch_ = 0;
};

// The tree for the check of that name; none, with the check reported failed and why,
// when there is no bus to read it on.
std::optional<AccessibilityTree> treeForCheck(const std::string& check);

}  // namespace tovel::testprogram
