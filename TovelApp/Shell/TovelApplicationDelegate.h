#pragma once

// Quitting must not leave the shop's tunnel running: every quit request is answered
// "later", the stop routine runs once however many requests arrive meanwhile, and only
// its success lets the application end. A failure keeps the application open and says so.

#include <functional>

#include <glib.h>

#include "TovelMac/Runtime/Spawn.h"
#include "TovelMac/Runtime/Task.h"

namespace tovel {

enum class TerminateReply { terminateNow, terminateCancel, terminateLater };

struct StillStoppingAlert {
  static constexpr const char* message = "Halcyra Tovel is still stopping the VPN";
  static constexpr const char* informativeText =
      "The app will stay open. Disconnect and try again. If the VPN does not stop, copy the connection report "
      "for your administrator.";
  static constexpr const char* button = "OK";
};

class TovelApplicationDelegate {
 public:
  using Routine = std::function<co::Task<void>()>;
  // Tells the application whether the quit it asked about goes ahead.
  using Reply = std::function<void(bool)>;
  using Alert = std::function<void()>;

  // `defaultPrepareToTerminate` stops the tunnel on its own, for quits before a window exists.
  TovelApplicationDelegate(GMainContext* context, Routine defaultPrepareToTerminate);
  ~TovelApplicationDelegate();  // cancels a handshake still waiting

  TovelApplicationDelegate(const TovelApplicationDelegate&) = delete;
  TovelApplicationDelegate& operator=(const TovelApplicationDelegate&) = delete;

  // The application's should-terminate question.
  TerminateReply applicationShouldTerminate(Reply reply, Alert alert);
  void requestTermination(Reply reply, Alert alert);

  void setPrepareToTerminate(Routine routine) { prepareToTerminate_ = std::move(routine); }
  bool isStopping() const { return stopping_; }

 private:
  co::Task<void> runTerminateTask(Reply reply, Alert alert);

  GMainContext* context_;
  Routine prepareToTerminate_;
  bool stopping_ = false;
  co::TaskHandle task_;
};

}  // namespace tovel
