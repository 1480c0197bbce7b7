#include "TovelMac/RemoteEnrollmentSession/OnboardingEnvelope.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonWriter.h"

namespace tovel {
namespace {

// The most a text grows when written as a JSON string: six bytes a byte, two quotes.
std::size_t quotedBound(std::string_view text) { return 6 * text.size() + 2; }

// Written as the record writer writes text: control characters as \u00xx, "/" as "\/",
// the rest raw.
void appendQuoted(halcyra::Bytes& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.insert(out.end(), {'\\', '"'}); break;
      case '\\': out.insert(out.end(), {'\\', '\\'}); break;
      case '/': out.insert(out.end(), {'\\', '/'}); break;
      case '\b': out.insert(out.end(), {'\\', 'b'}); break;
      case '\f': out.insert(out.end(), {'\\', 'f'}); break;
      case '\n': out.insert(out.end(), {'\\', 'n'}); break;
      case '\r': out.insert(out.end(), {'\\', 'r'}); break;
      case '\t': out.insert(out.end(), {'\\', 't'}); break;
      default:
        if (byte < 0x20) {
          out.insert(out.end(), {'\\', 'u', '0', '0', static_cast<std::uint8_t>(hex[byte >> 4]),
                                 static_cast<std::uint8_t>(hex[byte & 0xf])});
        } else {
          out.push_back(byte);
        }
    }
  }
  out.push_back('"');
}

void append(halcyra::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

halcyra::SecretBytes onboardingEnvelope(const RemoteAccountRequest& request, const std::vector<std::string_view>& names,
                                        const std::vector<std::string>& fields) {
  if (names.size() != fields.size()) throw std::invalid_argument("one name per field");
  // The request holds nothing secret; the writer refuses text that is not UTF-8.
  const std::string signedRequest = encodeJson(request.toJson());
  std::size_t bound = signedRequest.size() + 32;
  for (std::size_t i = 0; i < fields.size(); ++i) bound += quotedBound(names[i]) + quotedBound(fields[i]) + 2;

  halcyra::Bytes out;
  // Never grown past this, so no partial copy is left behind by a reallocation.
  out.reserve(bound);
  append(out, R"({"request":)");
  append(out, signedRequest);
  append(out, R"(,"payload":{)");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendQuoted(out, names[i]);
    out.push_back(':');
    appendQuoted(out, fields[i]);
  }
  append(out, "}}");
  return halcyra::SecretBytes(std::move(out));
}

}  // namespace tovel
