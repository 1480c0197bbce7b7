#pragma once

#include <memory>

#include <libmnl/libmnl.h>

namespace tovel::provider {

struct NetlinkSocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

// A libmnl socket, closed with its owner.
using NetlinkSocket = std::unique_ptr<mnl_socket, NetlinkSocketCloser>;

}  // namespace tovel::provider
