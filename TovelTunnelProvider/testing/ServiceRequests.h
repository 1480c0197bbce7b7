#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace tovel::testsupport {

// One request on a connection of its own, as a client of another user sends it; the
// reply frame, the service's refusal of the connection, or null when the service closed
// it without a word or said nothing whole by `wholeBy`.
nlohmann::json request(int socket, const nlohmann::json& frame,
                       std::optional<std::chrono::steady_clock::time_point> wholeBy = std::nullopt);

// The code of a refusal frame's error; 0 for any other frame, -1 for a refusal of
// another shape.
std::int64_t refusalCode(const nlohmann::json& frame);

}  // namespace tovel::testsupport
