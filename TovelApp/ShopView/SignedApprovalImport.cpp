// A signed approval file that the administrator handed over, recorded like the shop's
// own answer to an access request.

#include <utility>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/SetupFile.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

void ShopAppModel::importSignedApproval() {
  if (!selected_ || !ui_) return;
  const auto registration = ledger_.registrations.find(*selected_);
  if (registration == ledger_.registrations.end()) return;
  // Not kept in the task slot: like the panel it waits for, it holds no action's place.
  (void)spawn(runImportSignedApproval(shared_from_this(), registration->second));
}

co::Task<void> ShopAppModel::runImportSignedApproval(std::shared_ptr<ShopAppModel> self,
                                                     ShopRegistration registration) {
  UiServices::OpenPanel panel{"Import signed approval", {{"JSON", {"*.json"}}}};
  const auto chosen = co_await self->ui_->chooseFile(std::move(panel));
  if (!chosen) co_return;
  try {
    const auto bytes = setupfile::readUserFile(*chosen);
    const auto status = ShopDeviceStatus::fromJson(parseJson(bytes));
    // The file names its own member; the device and key must still be this computer's.
    self->applyDeviceStatus(status, registration, status.memberID);
  } catch (const std::exception& failure) {
    self->presentError(failure);
    co_return;
  }
  self->publish(self->error_, std::nullopt);
  self->publish(self->notice_, std::string(texts::approvalImported));
}

}  // namespace tovel
