/*
 * Stands in for a remote setup session with values the test sets directly and a list of the
 * commands it received. Commands are only recorded and never change the phase; the test does that
 * with move, which also tells the observers.
 */
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TovelApp/ShopView/Observers.h"
#include "TovelApp/ShopView/RemoteSetupPresentation.h"

namespace tovel::testsupport {

// A remote setup session the test moves by hand.
class FakePresentation final : public RemoteSetupPresentation {
 public:
  using Phase = RemoteSetupPresentation::Phase;

  Phase shownPhase = Phase::idle;
  bool exists = false;
  // Setting this or exists notifies nobody, so set them before move if observers should see them.
  std::optional<std::string> failure;
  std::vector<std::string> calls;

  Phase phase() const override { return shownPhase; }
  std::string message() const override { return "Contacting the shop\u2026"; }
  std::optional<std::string> error() const override { return failure; }
  bool accountExists() const override { return exists; }
  std::string shopName() const override { return "Harbour Shop"; }
  std::string invitedEmail() const override { return "ada@example.test"; }
  // The password is part of the entry, so a test can compare exactly what was submitted.
  void submit(std::string password) override { calls.push_back("submit " + password); }
  void start() override { calls.emplace_back("start"); }
  void pause() override { calls.emplace_back("pause"); }
  Subscription onPresentationChange(std::function<void()> observer) override {
    return changed_.add(std::move(observer));
  }
  // The phase is stored first, because observers read it back through phase() when notified.
  void move(Phase next) {
    shownPhase = next;
    changed_.notify();
  }

 private:
  Observers<> changed_;
};

}  // namespace tovel::testsupport
