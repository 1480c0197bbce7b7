#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/Bytes.h"

namespace tovel {

// The one JSON writer of every record, in the platform coder's form: compact, keys
// sorted by their bytes, non-ASCII text raw, control characters as \u00xx and every
// "/" written as "\/". Hashes are taken over this text, so it must not drift.
// Throws EncodingError for text that is not UTF-8.
std::string encodeJson(const nlohmann::json& value);
halcyra::Bytes encodeJsonBytes(const nlohmann::json& value);

// The same text pretty-printed as the platform coder prints it for people: two spaces
// of indentation a level, " : " between key and value, keys sorted at every level, one
// member or element a line; empty objects and arrays as "{}" and "[]".
std::string encodePrettyJson(const nlohmann::json& value);

}  // namespace tovel
