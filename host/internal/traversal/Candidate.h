#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/internal/traversal/IceEndpoint.h"

namespace engine::traversal {

enum class CandidateType { host, serverReflexive, peerReflexive, relayed };

// One ICE candidate in the candidate attribute form that the peers exchange:
// "<foundation> <component> <transport> <priority> <address> <port> typ <type>
// [raddr <address> rport <port>] [<name> <value>]...".
struct Candidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::string transport = "udp";
  std::uint32_t priority = 0;
  std::string address;
  std::uint32_t port = 0;
  CandidateType type = CandidateType::host;
  std::optional<std::string> relatedAddress;
  std::optional<std::uint32_t> relatedPort;
  std::vector<std::pair<std::string, std::string>> extensions;

  // Reads one candidate text; an optional "candidate:" prefix is accepted.
  static std::optional<Candidate> parse(std::string_view text);
  std::string text() const;

  bool isUdp() const;
  // The address as a UDP endpoint over IPv4, when it is one.
  std::optional<IceEndpoint> endpoint() const;
};

std::string_view candidateTypeWord(CandidateType type);

// Priority of RFC 8445 section 5.1.2.1 for component 1.
std::uint32_t candidatePriority(CandidateType type, std::uint16_t localPreference);

// The candidate rule of a connection signal: at most 1024 bytes, UDP over IPv4,
// component 1, a port from 1 to 65535, host or server-reflexive, and with publicOnly
// a public address. Nothing when the text breaks it.
std::optional<Candidate> candidate(std::string_view text, bool publicOnly);

}  // namespace engine::traversal
