#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/internal/wireguard/Device.h"
#include "host/internal/wireguard/Keys.h"
#include "host/testing/Netns.h"

namespace engine::wireguard::testing {

// Two namespaces joined by a veth pair: ours runs a Device on a kernel TUN, the other
// runs wireguard-go configured with wg. Inner addresses 10.150.0.1 (ours) and
// 10.150.0.2 (theirs); outer 172.31.150.1/2 and fd00:150::1/2.
class GoPeerTunnel {
 public:
  struct Options {
    bool ipv6Outer = false;
    DeviceOptions device;
    // Wraps the standard bind, e.g. to watch datagrams.
    std::function<std::shared_ptr<Bind>(std::shared_ptr<Bind>)> wrapBind;
    // Our kernel TUN opened with IFF_VNET_HDR: checksum and segmentation offloads.
    bool virtioHeaders = false;
    // Our device's TUN in place of a kernel one (e.g. a user-space stack at 10.150.0.1).
    std::function<std::shared_ptr<TunDevice>()> makeTun;
  };

  explicit GoPeerTunnel(Options options);
  ~GoPeerTunnel();

  // Builds everything; false (with a test failure recorded) when a step fails.
  bool start();

  // Ping across the tunnel from one side; true when `count` echoes came back within
  // the deadline, which only ends a test whose tunnel never carries.
  bool pingFromOurs(int count = 3, int deadlineSeconds = 60);
  bool pingFromTheirs(int count = 3, int deadlineSeconds = 60);
  // A TCP client in one namespace sends `size` bytes to an echo server in the other
  // and checks that the same bytes come back.
  bool echoFromTheirsToOurs(std::size_t size);
  bool echoFromOursToTheirs(std::size_t size);

  std::map<std::string, std::vector<std::string>> ourState() const;
  // `wg show <interface> <field>` in the peer's namespace.
  std::string theirShow(const std::string& field) const;
  bool wg(const std::vector<std::string>& arguments) const;
  // Runs on a thread inside our namespace (sockets made there belong to it).
  int insideOurs(const std::function<int()>& work) const { return ours.inside(work); }
  int insideTheirs(const std::function<int()>& work) const { return theirs.inside(work); }

  std::string ourPublicBase64() const;
  std::string ourPublicHex() const;
  std::string theirPublicHex() const;
  std::string ourOuterAddress() const;
  std::string theirOuterAddress() const;
  std::string theirEndpoint(int port = 51821) const;

  Options options;
  engine::testing::NetworkNamespace ours;
  engine::testing::NetworkNamespace theirs;
  std::string tunName;
  std::string goName;
  std::unique_ptr<Device> device;
  PrivateKey ourKey;
  PrivateKey theirKey;

 private:
  std::string keyFile_;
};

}  // namespace engine::wireguard::testing
