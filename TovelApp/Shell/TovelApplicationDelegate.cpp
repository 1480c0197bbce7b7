#include "TovelApp/Shell/TovelApplicationDelegate.h"

#include <exception>

#include "TovelMac/Runtime/Cancellation.h"

namespace tovel {

TovelApplicationDelegate::TovelApplicationDelegate(GMainContext* context, Routine defaultPrepareToTerminate)
    : context_(context), prepareToTerminate_(std::move(defaultPrepareToTerminate)) {}

TovelApplicationDelegate::~TovelApplicationDelegate() { task_.cancel(); }

TerminateReply TovelApplicationDelegate::applicationShouldTerminate(Reply reply, Alert alert) {
  requestTermination(std::move(reply), std::move(alert));
  return TerminateReply::terminateLater;
}

void TovelApplicationDelegate::requestTermination(Reply reply, Alert alert) {
  if (stopping_) return;  // the earlier request's reply is still to come
  stopping_ = true;
  task_ = co::spawn(context_, runTerminateTask(std::move(reply), std::move(alert)));
}

co::Task<void> TovelApplicationDelegate::runTerminateTask(Reply reply, Alert alert) {
  // The routine of this moment; one installed while it runs serves the next request.
  const Routine routine = prepareToTerminate_;
  bool stopped = false;
  try {
    co_await routine();
    stopped = true;
  } catch (const std::exception&) {
  }
  if (co_await co::isCancelled()) co_return;  // the delegate itself is going
  if (stopped) {
    reply(true);
    co_return;
  }
  stopping_ = false;
  reply(false);
  alert();
}

}  // namespace tovel
