#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/internal/common/Error.h"
#include "host/internal/common/Json.h"
#include "host/internal/connector/ManagedTransport.h"
#include "host/internal/traversal/IntroductionIdentity.h"

namespace engine {

// What a coordinated tunnel is started with besides its settings.
struct CoordinationDocument {
  std::string origin;
  std::string root;
  traversal::IntroductionIdentity identity;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("origin", self.origin);
    field("root", self.root);
    field("identity", self.identity);
  }
};

// The managed transport of a coordinated tunnel. The document is one object without
// undeclared keys; the settings hold one "private_key" and one "public_key" line, the
// private key's public key is the identity's and the peer is the identity's host, so
// the tunnel reaches exactly the shop the identity names. Any failure is
// invalid_configuration, or the transport's own error.
common::Result<std::shared_ptr<traversal::IntroductionBind>> coordinatedTransport(
    std::string_view settings, std::string_view coordination, connector::ManagedTransportSettings transport = {});

}  // namespace engine
