#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/Bytes.h"

namespace tovel::setupfile {

// A file the user picked to add a shop: a regular file of this user with one link.
inline constexpr std::size_t maximumSize = 65536;

// The file's bytes. unsafeStorage for a link, a directory, a FIFO or another special
// file, another user's file, a hard-linked one, or one of more than maximumSize bytes
// (also when it grows past that while read); the platform's error when a read fails.
// Never blocks on a FIFO or a terminal put in place of the file.
halcyra::Bytes readUserFile(const std::filesystem::path& path);

// The fingerprint as the user typed it, compared as the signing key's: spaces and
// colons removed, lower case. Any other character stays, so it fails the comparison.
std::string normalizeTypedFingerprint(std::string_view typed);

// Whether the file's top-level "kind" names a remote invitation; any other text, or
// no such key, is a shop setup envelope. The platform's decoding error for bytes that
// are not a JSON object, or a "kind" that is not text.
bool isRemoteInvitation(halcyra::ByteSpan bytes);

}  // namespace tovel::setupfile
