// Copying the connection report, with what only the model knows, to the clipboard.

#include <nlohmann/json.hpp>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelCore/Foundation/JsonWriter.h"

namespace tovel {

void ShopAppModel::copyConnectionReport() {
  if (copyingReport_) return;
  publish(copyingReport_, true);
  // Not kept in a slot: a copy runs beside whatever action runs.
  (void)spawn(runReportCopy(shared_from_this()));
}

co::Task<void> ShopAppModel::runReportCopy(std::shared_ptr<ShopAppModel> self) {
  std::string report;
  try {
    report = co_await self->tunnel_->connectionReport();
  } catch (...) {
    // The client's report never fails; should it, the copy still holds the model's keys.
  }
  nlohmann::json object = nlohmann::json::object();
  try {
    auto parsed = nlohmann::json::parse(report);
    if (parsed.is_object()) object = std::move(parsed);
  } catch (const nlohmann::json::exception&) {
    // Not JSON (the unavailable text): start from an empty object.
  }
  if (self->remote_) object["remoteEnrollment"] = self->remote_->diagnostics();
  if (self->lastRequestError_) {
    object["appLastRequestError"] = {{"domain", self->lastRequestError_->domain},
                                     {"code", self->lastRequestError_->code}};
  }
  std::string text;
  try {
    text = encodePrettyJson(object);
  } catch (const std::exception&) {
    text = report;
  }
  if (self->ui_) self->ui_->copyText(text);
  self->publish(self->notice_, std::string(texts::reportCopied));
  self->publish(self->copyingReport_, false);
}

}  // namespace tovel
