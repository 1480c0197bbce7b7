/*
 * Reads this process's own accessible objects over D-Bus and records events sent on the same bus.
 * A read asks the registry for the applications, picks the one whose connection belongs to this
 * process, and walks down from it, one call after another. Each of those calls is asynchronous
 * with a wait that turns the loop, since the objects asked live in the same program. Signal
 * handlers fill two vectors during such turns and the take methods empty them, so a watch has to
 * start before the changes it should record.
 */
#include "TovelApp/Main/testing/AccessibilityTree.h"

#include <chrono>
#include <memory>
#include <utility>

#include <unistd.h>

#include "TovelApp/Main/testing/WindowChecks.h"
#include "TovelApp/Main/testing/WindowDriving.h"

namespace tovel::testprogram {

namespace {
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
// Deeper than any window of the program: a loop in the tree ends here.
constexpr int deepest = 64;
}  // namespace

std::optional<AccessibilityTree> AccessibilityTree::connect(std::string& why) {
  const char* address = g_getenv("AT_SPI_BUS_ADDRESS");
  if (!address || !*address) {
    why = "no accessibility bus named";
    return std::nullopt;
  }
  GError* error = nullptr;
  // Only the bus daemon answers here, not this program: a wait without its loop is fine.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    why = error->message;
    g_error_free(error);
    return std::nullopt;
  }
  return AccessibilityTree(bus);
}

AccessibilityTree::~AccessibilityTree() {
  // Unsubscribing comes first because the handlers hold pointers to the vectors, which are
  // destroyed once this body ends. A tree that was moved from has zeros and null here and releases
  // nothing.
  if (watch_) g_dbus_connection_signal_unsubscribe(bus_, watch_);
  if (childWatch_) g_dbus_connection_signal_unsubscribe(bus_, childWatch_);
  if (bus_) g_object_unref(bus_);
}

void AccessibilityTree::watchDescriptions() {
  // A second subscription would record each change twice.
  if (watch_) return;
  // The match on the event's first argument keeps out changes of other properties. The handler is
  // given the address of the vector on the heap, not of this object, so a tree moved after this
  // call still receives its events.
  watch_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, "org.a11y.atspi.Event.Object", "PropertyChange", nullptr, "accessible-description",
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer into) {
        GVariant* value = nullptr;
        // The fourth argument holds the new text inside a variant; "v" unwraps it and gives a
        // reference that must be released. A value that is not a string is passed over.
        g_variant_get_child(parameters, 3, "v", &value);
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
          static_cast<std::vector<std::string>*>(into)->emplace_back(g_variant_get_string(value, nullptr));
        }
        if (value) g_variant_unref(value);
      },
      descriptions_.get(), nullptr);
  awaitMatchRules();
}

// Without this wait, a change made straight after subscribing could be sent before the bus knows
// to forward it.
void AccessibilityTree::awaitMatchRules() {
  // The bus has the match rule once it has answered a call made after it.
  if (GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
                             "(s)")) {
    g_variant_unref(reply);
  }
}

// If ":1.7" announces the child (":1.7", the root path), it names itself. The same path under
// ":1.9", or another path under ":1.7", does not.
bool ChildChange::namesItself() const { return busName == sender && path == rootPath; }

void AccessibilityTree::watchApplicationChildren() {
  if (childWatch_) return;
  // Only signals from a root object's path match, so children changing deeper in a window are not
  // recorded.
  childWatch_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, "org.a11y.atspi.Event.Object", "ChildrenChanged", rootPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* parameters,
         gpointer into) {
        if (g_variant_n_children(parameters) < 4) return;
        ChildChange change;
        change.sender = sender ? sender : "";
        GVariant* kind = g_variant_get_child_value(parameters, 0);
        if (g_variant_is_of_type(kind, G_VARIANT_TYPE_STRING)) change.kind = g_variant_get_string(kind, nullptr);
        g_variant_unref(kind);
        GVariant* child = nullptr;
        g_variant_get_child(parameters, 3, "v", &child);
        // A child of another type leaves the bus name and path empty. The change is still
        // recorded, and namesItself is then false for it, as the path differs from the root's.
        if (child && g_variant_is_of_type(child, G_VARIANT_TYPE("(so)"))) {
          const char* name = nullptr;
          const char* path = nullptr;
          // The "&" forms borrow the text from `child`, so both strings are copied before it is
          // released.
          g_variant_get(child, "(&s&o)", &name, &path);
          change.busName = name;
          change.path = path;
        }
        if (child) g_variant_unref(child);
        static_cast<std::vector<ChildChange>*>(into)->push_back(std::move(change));
      },
      childChanges_.get(), nullptr);
  awaitMatchRules();
}

std::vector<ChildChange> AccessibilityTree::takeApplicationChildChanges() {
  // The program's reply follows on the bus whatever it had announced before it.
  std::string why;
  // The nodes and the reason are dropped: the read is made for its calls, which turn the loop and
  // let the handler run.
  read(why);
  // The contents are taken but the vector itself stays, since the handler keeps writing to its
  // address.
  return std::exchange(*childChanges_, {});
}

bool AccessibilityTree::answers(const Accessible& accessible) {
  // An object that is gone gives no reply. One that answers with a new role, say "label" where
  // "button" was read, also counts as no longer answering.
  GVariant* reply = call(accessible.busName, accessible.path, accessibleInterface, "GetRoleName", nullptr, "(s)");
  if (!reply) return false;
  const char* role = nullptr;
  g_variant_get(reply, "(&s)", &role);
  const bool same = accessible.role == role;
  g_variant_unref(reply);
  return same;
}

std::vector<std::string> AccessibilityTree::takeDescriptions() { return std::exchange(*descriptions_, {}); }

GVariant* AccessibilityTree::call(const std::string& name, const std::string& path, const char* interface,
                                  const char* method, GVariant* parameters, const char* replyType) {
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
  };
  // Shared with the callback, which may run after the wait below has given up; it then writes to a
  // live object and not to a finished stack frame.
  auto reply = std::make_shared<Reply>();
  // The call times out after 5000 ms, a second before the wait does, so a silent peer normally
  // ends in the callback with a null value. A reply of a type other than `replyType` is null as
  // well.
  g_dbus_connection_call(
      bus_, name.c_str(), path.c_str(), interface, method, parameters, G_VARIANT_TYPE(replyType),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the heap copy of the shared pointer made for this callback and frees it on
        // return.
        std::unique_ptr<std::shared_ptr<Reply>> into(static_cast<std::shared_ptr<Reply>*>(data));
        (*into)->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        (*into)->done = true;
      },
      new std::shared_ptr<Reply>(reply));
  // The program answers on this loop.
  runUntil([&] { return reply->done; }, std::chrono::seconds(6));
  return std::exchange(reply->value, nullptr);
}

// Appends the object and then its descendants, each parent before its children. False means that
// some part was not read, and it passes up through every level.
bool AccessibilityTree::walk(const std::string& name, const std::string& path, std::vector<Accessible>& into,
                             int depth, const Accessible* parent, int index, int siblings) {
  // Depth 64 is still read; an object at 65 fails the whole walk.
  if (depth > deepest) return false;
  Accessible node;
  node.index = index;
  node.siblings = siblings;
  if (parent) {
    node.parentRole = parent->role;
    node.parentName = parent->name;
  }
  node.depth = depth;
  node.busName = name;
  node.path = path;
  // False only when the call fails. A property that is not a string leaves the text empty and
  // counts as read.
  auto read = [&](const char* property, std::string& text) {
    GVariant* reply = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", accessibleInterface, property), "(v)");
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return true;
  };
  if (!read("Name", node.name) || !read("Description", node.description)) return false;
  // Unlike the name and description, a missing role or state does not end the walk: the role stays
  // empty and the states zero.
  if (GVariant* reply = call(name, path, accessibleInterface, "GetRoleName", nullptr, "(s)")) {
    const char* role = nullptr;
    g_variant_get(reply, "(&s)", &role);
    node.role = role;
    g_variant_unref(reply);
  }
  if (GVariant* reply = call(name, path, accessibleInterface, "GetState", nullptr, "(au)")) {
    GVariantIter* words = nullptr;
    g_variant_get(reply, "(au)", &words);
    guint32 word = 0;
    // The states arrive as 32-bit words, the low one first. State 25 is bit 25 of the first word,
    // while bit 0 of the second becomes bit 32. The shift is tested before a word is taken, so a
    // third is ignored. The cast widens the word before shifting, or the upper half would be lost.
    for (unsigned shift = 0; shift < 64 && g_variant_iter_next(words, "u", &word); shift += 32) {
      node.states |= std::uint64_t(word) << shift;
    }
    g_variant_iter_free(words);
    g_variant_unref(reply);
  }
  // The list gets a copy and the children are given the local `node` as parent, because the list's
  // elements can move as it grows.
  into.push_back(node);
  GVariant* reply = call(name, path, accessibleInterface, "GetChildren", nullptr, "(a(so))");
  if (!reply) return false;
  GVariantIter* children = nullptr;
  g_variant_get(reply, "(a(so))", &children);
  const int count = static_cast<int>(g_variant_iter_n_children(children));
  const char* childName = nullptr;
  const char* childPath = nullptr;
  bool whole = true;
  // The names and paths are borrowed from `reply`, so it is released only after the loop. The
  // first child that fails ends the loop, and the cleanup still runs.
  for (int child = 0; whole && g_variant_iter_next(children, "(&s&o)", &childName, &childPath); ++child) {
    whole = walk(childName, childPath, into, depth + 1, &node, child, count);
  }
  g_variant_iter_free(children);
  g_variant_unref(reply);
  return whole;
}

std::optional<std::vector<Accessible>> AccessibilityTree::read(std::string& why) {
  // The registry lists the applications: this program, and a screen reader when one runs.
  GVariant* reply = call("org.a11y.atspi.Registry", rootPath, accessibleInterface, "GetChildren", nullptr,
                         "(a(so))");
  if (!reply) {
    why = "the registry did not answer";
    return std::nullopt;
  }
  GVariantIter* applications = nullptr;
  g_variant_get(reply, "(a(so))", &applications);
  const char* name = nullptr;
  const char* path = nullptr;
  std::optional<std::pair<std::string, std::string>> program;
  // An application whose process cannot be learned is skipped, and the search ends at the first
  // one with this process's id. Its name and path are copied, as the borrowed ones go with
  // `reply`.
  while (!program && g_variant_iter_next(applications, "(&s&o)", &name, &path)) {
    GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
    if (!owner) continue;
    guint32 pid = 0;
    g_variant_get(owner, "(u)", &pid);
    g_variant_unref(owner);
    if (pid == static_cast<guint32>(::getpid())) program.emplace(name, path);
  }
  g_variant_iter_free(applications);
  g_variant_unref(reply);
  if (!program) {
    why = "no application is registered";
    return std::nullopt;
  }
  std::vector<Accessible> nodes;
  // The application is the root: depth 0, no parent, the first of one. A partly filled list is
  // discarded on failure, so a caller gets the whole tree or none.
  if (!walk(program->first, program->second, nodes, 0, nullptr, 0, 1)) {
    why = "the tree could not be read whole";
    return std::nullopt;
  }
  return nodes;
}

std::optional<AccessibilityTree> treeForCheck(const std::string& check) {
  std::string why;
  auto tree = AccessibilityTree::connect(why);
  // `why` has been filled in by connect whenever the tree is empty, and the caller has only to
  // return.
  if (!tree) report(check, {why});
  return tree;
}

}  // namespace tovel::testprogram
