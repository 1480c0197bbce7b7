#pragma once

// Change announcements of an observable object on the main actor:
//
//   enum class Field { phase, message };
//   co::ChangeSignal<Field> changes;
//   co::ChangeSignal<Field>::Subscription watching = changes.subscribe([&](Field field) { ... });
//   changes.announce(Field::phase);   // then the object assigns the new value
//
// An object announces every assignment of an observed field before it makes it, as
// observable objects of the platform do: a subscriber that reads the object inside its
// callback still sees the old value, and one that schedules a redraw sees the new one.
// A subscription ends when its handle goes; subscribing or unsubscribing from inside a
// callback is allowed and takes effect from the next announcement. Main actor only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tovel::co {

template <typename Field>
class ChangeSignal {
 public:
  using Callback = std::function<void(Field)>;

  class [[nodiscard]] Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : callbacks_(std::move(other.callbacks_)), id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        cancel();
        callbacks_ = std::move(other.callbacks_);
        id_ = std::exchange(other.id_, 0);
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
      if (auto callbacks = callbacks_.lock()) callbacks->erase(id_);
      callbacks_.reset();
      id_ = 0;
    }

   private:
    friend class ChangeSignal;
    Subscription(std::weak_ptr<std::map<std::uint64_t, Callback>> callbacks, std::uint64_t id)
        : callbacks_(std::move(callbacks)), id_(id) {}

    std::weak_ptr<std::map<std::uint64_t, Callback>> callbacks_;
    std::uint64_t id_ = 0;
  };

  Subscription subscribe(Callback callback) {
    const std::uint64_t id = ++lastID_;
    callbacks_->emplace(id, std::move(callback));
    return Subscription(callbacks_, id);
  }

  void announce(Field field) const {
    std::vector<Callback> current;
    current.reserve(callbacks_->size());
    for (const auto& entry : *callbacks_) current.push_back(entry.second);
    for (const auto& callback : current) callback(field);
  }

 private:
  std::shared_ptr<std::map<std::uint64_t, Callback>> callbacks_ =
      std::make_shared<std::map<std::uint64_t, Callback>>();
  std::uint64_t lastID_ = 0;
};

}  // namespace tovel::co
