#pragma once

#include <memory>

#include <gtkmm.h>

#include "TovelApp/ShopView/ShopViewState.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentSession.h"
#include "TovelMac/SystemTunnelClient/LinuxPlatform/LinuxTunnelPlatform.h"

namespace tovel {

class HalcyraTovelApp;

// What the application's model is made with, beyond its storage: the tunnel platform's
// settings and the services of its remote setups.
struct AppServices {
  LinuxTunnelPlatform::Settings tunnel;
  RemoteEnrollmentServices remoteSetups;
};

// What a test of the whole program watches of the running application and may steer.
// The installed program has none; only the test program links one in.
class AppObserver {
 public:
  virtual ~AppObserver() = default;

  // Actions that replace the model's in the window's view.
  virtual ShopViewActions viewActions() { return {}; }
  // Changes the services before the model is made with them.
  virtual void adjustServices(AppServices& services) { (void)services; }
  // The window's first frame has been drawn.
  virtual void windowShown(HalcyraTovelApp& app, Gtk::Window& window) = 0;
  // The model's quit routine has ended.
  virtual void quitRoutineFinished() = 0;
  // The quit handshake lets the application end.
  virtual void terminating() = 0;
};

}  // namespace tovel
