#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "TovelApp/ShopView/Observers.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Documents/TrustedSite.h"
#include "TovelCore/Remote/RemoteEmployeeReceipt.h"
#include "TovelCore/Remote/RemoteInvitationFile.h"
#include "TovelCore/Remote/VerifiedRemoteInvitation.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentRegistration.h"
#include "TovelMac/Runtime/Task.h"
#include "common/Uuid.h"

namespace tovel {

// What the model holds of one remote setup session of a shop.
class RemoteSetup {
 public:
  virtual ~RemoteSetup() = default;

  virtual const RemoteEnrollmentRegistration& registration() const = 0;
  // Its phase is approved.
  virtual bool isApproved() const = 0;
  // Its phase is approved, stopped or failed: nothing more runs unless it is started.
  virtual bool isFinished() const = 0;
  // {"phase", "OSRoutesChanged", and "transport" while it has one}.
  virtual nlohmann::json diagnostics() const = 0;

  virtual void start() = 0;
  // Never fails.
  virtual co::Task<void> pause() = 0;

  // Called when the shop reports this computer's device, with its signed invitation
  // and member; what it throws ends the session's step.
  using PendingHandler = std::function<void(const SignedDocument& invitation, const halcyra::Uuid& memberID)>;
  // Awaited once the shop's approval has been verified; what it throws ends the attempt.
  using ApprovalHandler =
      std::function<co::Task<void>(const RemoteEmployeeReceipt& receipt, const halcyra::Uuid& memberID)>;
  virtual void setOnPending(PendingHandler handler) = 0;
  virtual void setOnApproved(ApprovalHandler handler) = 0;

  // Each change of what the session shows.
  using Subscription = Observers<>::Subscription;
  [[nodiscard]] virtual Subscription onChange(std::function<void()> observer) = 0;
};

// Makes the sessions: anew for an invitation, or again from a saved record.
class RemoteSetupFactory {
 public:
  virtual ~RemoteSetupFactory() = default;

  // The invitation of a saved record, its capability secret read from the key store
  // and verified again (expired accepted); wrongShop, wrongDevice or the store's errors.
  virtual VerifiedRemoteInvitation restore(const RemoteEnrollmentRegistration& registration,
                                           const TrustedSite& trust) = 0;
  // Puts the invitation's capability secret into the key store before the first start:
  // foundationOnly in a build that may not use the VPN component.
  virtual void storeCapability(const RemoteInvitationFile& file, const VerifiedRemoteInvitation& invitation) = 0;
  // An idle session.
  virtual std::shared_ptr<RemoteSetup> make(const VerifiedRemoteInvitation& invitation,
                                            const RemoteEnrollmentRegistration& registration) = 0;
};

}  // namespace tovel
