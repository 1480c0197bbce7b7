#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tovel {

// A list of callbacks that observers join and leave by holding a subscription:
//
//   Observers<const std::string&> changed;
//   auto subscription = changed.add([](const std::string& key) { ... });
//   changed.notify("halcyra-tovel-appearance");
//   subscription = {};   // leaves; also safe after the list itself is gone
//
// Callbacks run on the notifying thread, outside the list's lock, so one may leave or
// join the list while it is notified.
template <typename... Args>
class Observers {
 public:
  class Subscription {
   public:
    Subscription() = default;
    explicit Subscription(std::shared_ptr<void> token) : token_(std::move(token)) {}
    explicit operator bool() const { return static_cast<bool>(token_); }

   private:
    std::shared_ptr<void> token_;
  };

  Observers() : state_(std::make_shared<State>()) {}
  Observers(const Observers&) = delete;
  Observers& operator=(const Observers&) = delete;

  [[nodiscard]] Subscription add(std::function<void(Args...)> observer) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->next++;
      state_->callbacks.emplace(id, std::make_shared<std::function<void(Args...)>>(std::move(observer)));
    }
    std::weak_ptr<State> weak = state_;
    return Subscription(std::shared_ptr<void>(nullptr, [weak, id](void*) {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        state->callbacks.erase(id);
      }
    }));
  }

  void notify(Args... args) const {
    std::vector<std::weak_ptr<std::function<void(Args...)>>> current;
    {
      std::lock_guard lock(state_->mutex);
      for (const auto& entry : state_->callbacks) current.push_back(entry.second);
    }
    for (const auto& weak : current) {
      // An observer that left during this round is not called any more.
      if (auto callback = weak.lock()) (*callback)(args...);
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::shared_ptr<std::function<void(Args...)>>> callbacks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tovel
