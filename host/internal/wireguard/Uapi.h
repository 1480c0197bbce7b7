#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/internal/wireguard/Clock.h"
#include "host/internal/wireguard/Endpoint.h"
#include "host/internal/wireguard/Error.h"
#include "host/internal/wireguard/ProtocolCore.h"

namespace engine::wireguard {

// What the configuration text reaches beyond the protocol core: the bind's port,
// mark and endpoint syntax.
class UapiHost {
 public:
  virtual ~UapiHost() = default;
  virtual std::uint16_t listenPort() const = 0;
  virtual std::uint32_t fwmark() const = 0;
  virtual Status setListenPort(std::uint16_t port) = 0;
  virtual Status setFwmark(std::uint32_t mark) = 0;
  virtual Result<Endpoint> parseEndpoint(std::string_view text) = 0;
};

// Applies a configuration set, line by line; the first bad line stops it with an
// invalidArgument error naming the key (never echoing a key's value).
Status uapiSet(ProtocolCore& core, UapiHost& host, std::string_view text, const Instant& now, CoreOutput& out);
// The configuration get text, ended by "errno=0".
std::string uapiGet(const ProtocolCore& core, const UapiHost& host);

}  // namespace engine::wireguard
