/*
 * Turns the text form of an ICE candidate into a Candidate and back, and decides which candidates
 * a connection signal may carry. Candidate::parse splits the text at spaces, checks the fixed
 * fields by position and reads the rest as name and value pairs, while text() writes the same
 * order again. parse checks the form alone, so a TCP or IPv6 candidate can pass it. The free
 * function candidate() adds the stricter rule on top, using endpoint() for the transport, address
 * and port.
 */
#include "host/internal/traversal/Candidate.h"

#include <charconv>

#include "common/AsciiCase.h"
#include "common/CaseNames.h"
#include "host/internal/traversal/PublicIPv4.h"

namespace engine::traversal {
namespace {

constexpr std::size_t largestCandidateText = 1024;

// The returned views point into the given text, so that text must outlive them. "a " gives "a" and
// an empty field, while an empty text gives no field.
std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const auto space = text.find(' ');
    // An empty field (a doubled or edge space) is kept so that the caller refuses it.
    fields.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text = text.substr(space + 1);
    if (text.empty()) fields.push_back(text);
  }
  return fields;
}

// Reads plain decimal digits up to the limit. from_chars takes no sign for an unsigned type and
// reports overflow, and the end check refuses trailing characters. A leading zero is refused, so
// "0" is read but "050000" is not, which leaves one spelling for each number.
template <typename Unsigned>
std::optional<Unsigned> parseNumber(std::string_view text, Unsigned limit) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  Unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > limit) return std::nullopt;
  return value;
}

bool isIceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return true;
}

constexpr halcyra::CaseNames<CandidateType, 4> typeWords{{{
    {CandidateType::host, "host"},
    {CandidateType::serverReflexive, "srflx"},
    {CandidateType::peerReflexive, "prflx"},
    {CandidateType::relayed, "relay"},
}}};

}  // namespace

std::string_view candidateTypeWord(CandidateType type) { return typeWords.nameOf(type); }

std::uint32_t candidatePriority(CandidateType type, std::uint16_t localPreference) {
  const std::uint32_t typePreference = type == CandidateType::host              ? 126
                                       : type == CandidateType::peerReflexive   ? 110
                                       : type == CandidateType::serverReflexive ? 100
                                                                                : 0;
  // For a host with local preference 65535 this is 126 * 2^24 + 65535 * 2^8 + 255 = 2130706431.
  // The low byte is 256 minus component 1.
  return typePreference << 24 | std::uint32_t{localPreference} << 8 | (256 - 1);
}

std::optional<Candidate> Candidate::parse(std::string_view text) {
  if (text.substr(0, 10) == "candidate:") text.remove_prefix(10);
  const auto fields = splitFields(text);
  // Eight fixed fields followed by pairs make an even count. The size is tested first because
  // fields[6] is read in the same condition.
  if (fields.size() < 8 || fields.size() % 2 != 0 || fields[6] != "typ") return std::nullopt;
  for (auto field : fields) {
    if (!isToken(field)) return std::nullopt;
  }
  Candidate out;
  out.foundation = std::string(fields[0]);
  if (out.foundation.size() > 32) return std::nullopt;
  for (char c : out.foundation) {
    if (!isIceChar(c)) return std::nullopt;
  }
  const auto component = parseNumber<std::uint32_t>(fields[1], 256);
  const auto priority = parseNumber<std::uint32_t>(fields[3], 0xFFFFFFFFu);
  const auto port = parseNumber<std::uint32_t>(fields[5], 65535);
  const auto type = typeWords.valueOf(fields[7]);
  if (!component || *component == 0 || !priority || !port || !type) return std::nullopt;
  out.component = *component;
  // Transport and address are kept as written, with no check beyond isToken; endpoint() judges
  // them later.
  out.transport = std::string(fields[2]);
  out.priority = *priority;
  out.address = std::string(fields[4]);
  out.port = *port;
  out.type = *type;
  for (std::size_t i = 8; i + 1 < fields.size(); i += 2) {
    if (fields[i] == "raddr") {
      // A second raddr refuses the whole text instead of replacing the first one, and rport is
      // treated the same way below.
      if (out.relatedAddress) return std::nullopt;
      out.relatedAddress = std::string(fields[i + 1]);
    } else if (fields[i] == "rport") {
      const auto related = parseNumber<std::uint32_t>(fields[i + 1], 65535);
      if (!related || out.relatedPort) return std::nullopt;
      out.relatedPort = *related;
    } else {
      out.extensions.emplace_back(fields[i], fields[i + 1]);
    }
  }
  return out;
}

// raddr and rport come before the extensions here, so a text that had them in another order is not
// reproduced exactly.
std::string Candidate::text() const {
  std::string out = foundation + " " + std::to_string(component) + " " + transport + " " + std::to_string(priority) +
                    " " + address + " " + std::to_string(port) + " typ " + std::string(candidateTypeWord(type));
  if (relatedAddress) out += " raddr " + *relatedAddress;
  if (relatedPort) out += " rport " + std::to_string(*relatedPort);
  for (const auto& [name, value] : extensions) out += " " + name + " " + value;
  return out;
}

bool Candidate::isUdp() const { return halcyra::equalIgnoringAsciiCase(transport, "udp"); }

std::optional<IceEndpoint> Candidate::endpoint() const {
  const auto parsed = parseIpv4Address(address);
  // The port is a public 32-bit field that can be set without parse, so its range is tested again
  // before the narrowing cast.
  if (!isUdp() || !parsed || port == 0 || port > 65535) return std::nullopt;
  return IceEndpoint{*parsed, static_cast<std::uint16_t>(port)};
}

std::optional<Candidate> candidate(std::string_view text, bool publicOnly) {
  if (text.size() > largestCandidateText) return std::nullopt;
  auto parsed = Candidate::parse(text);
  // A missing endpoint covers three refusals at once: a transport other than UDP, an address that
  // is not IPv4, and port 0.
  if (!parsed || parsed->component != 1 || !parsed->endpoint()) return std::nullopt;
  if (parsed->type != CandidateType::host && parsed->type != CandidateType::serverReflexive) return std::nullopt;
  if (publicOnly && !PublicIPv4(parsed->address)) return std::nullopt;
  return parsed;
}

}  // namespace engine::traversal
