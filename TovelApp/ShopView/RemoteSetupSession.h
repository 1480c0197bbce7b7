#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "TovelApp/ShopView/Observers.h"
#include "TovelApp/ShopView/RemoteSetup.h"
#include "TovelApp/ShopView/RemoteSetupPresentation.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentSession.h"

namespace tovel {

namespace remotesetupsides {

// The model and the view both ask a session to pause, the model awaiting it and the
// view not; one class cannot override both under the one name, so each side renames
// its own.
class ModelSide : public RemoteSetup {
 public:
  co::Task<void> pause() final { return pauseForModel(); }
  virtual co::Task<void> pauseForModel() = 0;
};

class ViewSide : public RemoteSetupPresentation {
 public:
  void pause() final { pauseForView(); }
  virtual void pauseForView() = 0;
};

}  // namespace remotesetupsides

// One shop's remote setup session as the model holds it and the remote setup view
// shows it. Its observers hear of a change once the session has made it.
class RemoteSetupSession final : public remotesetupsides::ModelSide,
                                 public remotesetupsides::ViewSide,
                                 public std::enable_shared_from_this<RemoteSetupSession> {
 public:
  // `context` is the session's main context.
  RemoteSetupSession(std::unique_ptr<RemoteEnrollmentSession> session, GMainContext* context);
  RemoteSetupSession(const RemoteSetupSession&) = delete;
  RemoteSetupSession& operator=(const RemoteSetupSession&) = delete;

  // The model's side.
  const RemoteEnrollmentRegistration& registration() const override { return session_->registration(); }
  bool isApproved() const override;
  bool isFinished() const override;
  nlohmann::json diagnostics() const override { return session_->diagnostics(); }
  void start() override { session_->start(); }
  co::Task<void> pauseForModel() override;
  void setOnPending(PendingHandler handler) override { session_->setOnPending(std::move(handler)); }
  void setOnApproved(ApprovalHandler handler) override { session_->setOnApproved(std::move(handler)); }
  RemoteSetup::Subscription onChange(std::function<void()> observer) override {
    return changed_->add(std::move(observer));
  }

  // The view's side.
  Phase phase() const override;
  std::string message() const override { return session_->message(); }
  std::optional<std::string> error() const override { return session_->error(); }
  bool accountExists() const override { return session_->accountExists(); }
  std::string shopName() const override { return session_->invitation().bootstrap.name; }
  std::string invitedEmail() const override { return session_->invitation().metadata.email; }
  void submit(std::string password) override;
  void pauseForView() override;
  RemoteSetupPresentation::Subscription onPresentationChange(std::function<void()> observer) override {
    return changed_->add(std::move(observer));
  }

  RemoteEnrollmentSession& session() { return *session_; }

 private:
  static co::Task<void> pauseKeepingAlive(std::shared_ptr<RemoteSetupSession> self);

  GMainContext* context_;
  std::unique_ptr<RemoteEnrollmentSession> session_;
  std::shared_ptr<Observers<>> changed_ = std::make_shared<Observers<>>();
  co::ChangeSignal<RemoteEnrollmentSession::Field>::Subscription watching_;
};

// Makes the real sessions, all on the one set of services.
class RemoteSetupSessionFactory final : public RemoteSetupFactory {
 public:
  explicit RemoteSetupSessionFactory(RemoteEnrollmentServices services) : services_(std::move(services)) {}

  VerifiedRemoteInvitation restore(const RemoteEnrollmentRegistration& registration, const TrustedSite& trust) override;
  void storeCapability(const RemoteInvitationFile& file, const VerifiedRemoteInvitation& invitation) override;
  std::shared_ptr<RemoteSetup> make(const VerifiedRemoteInvitation& invitation,
                                    const RemoteEnrollmentRegistration& registration) override;

 private:
  RemoteEnrollmentServices services_;
};

}  // namespace tovel
