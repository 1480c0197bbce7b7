#pragma once

// Test cases shared by both halves' JSON readers: texts that hold a raw NUL byte, which
// every reader must refuse (nlohmann alone would stop at the NUL and accept what came
// before it), and the same record with the NUL escaped, which every reader accepts.

#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"

namespace halcyra::testing {

struct JsonWithNul {
  const char* where;
  std::string text;
};

inline std::vector<JsonWithNul> jsonTextsWithNul() {
  using namespace std::string_literals;
  return {
      {"at the start", "\0{\"text\":\"a\"}"s},
      {"in the middle of a text", "{\"text\":\"a\0b\"}"s},
      {"after the value", "{\"text\":\"a\"}\0"s},
      {"after the value, then a second value", "{\"text\":\"a\"}\0{\"x\":1}"s},
      {"after white space that follows the value", "{\"text\":\"a\"} \n\0"s},
  };
}

// An escaped NUL is an ordinary character of a text.
inline const std::string jsonTextWithEscapedNul = R"({"text":"a\u0000b"})";

// A document's JSON followed by a NUL and a second object: what a reader that stops at
// the NUL would take for the document alone.
inline std::string followedByNulAndSecondObject(std::string_view json) {
  using namespace std::string_literals;
  return std::string(json) + "\0{\"x\":1}"s;
}
inline Bytes followedByNulAndSecondObject(ByteSpan json) { return toBytes(followedByNulAndSecondObject(toString(json))); }

}  // namespace halcyra::testing
