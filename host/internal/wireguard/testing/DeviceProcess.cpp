// Our device in a process of its own, so that a test can stop and continue it as the
// system would (SIGSTOP, SIGCONT): device-process <TUN name> <settings file>. Opens the
// TUN in the namespace it runs in, applies the settings, brings the device up, prints
// "ready" and runs until it is ended.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/internal/wireguard/Device.h"
#include "host/internal/wireguard/FdTun.h"
#include "host/internal/wireguard/UdpBind.h"

int main(int argc, char** argv) {
  using namespace engine::wireguard;
  if (argc != 3 || std::strlen(argv[1]) >= IFNAMSIZ) {
    std::fprintf(stderr, "usage: device-process <TUN name> <settings file>\n");
    return 2;
  }
  std::ifstream file(argv[2]);
  std::stringstream settings;
  settings << file.rdbuf();
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, argv[1], IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
    std::perror("TUN");
    return 1;
  }
  auto tun = createTunFromFd(fd);
  if (!tun) return 1;
  // The device's errors go to the log the test reads when it fails.
  const auto error = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  Device device(*tun, newStandardUdpBind(), Logger({}, error));
  if (!device.ipcSet(settings.str()) || !device.up()) {
    std::fprintf(stderr, "the device refused its settings\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
