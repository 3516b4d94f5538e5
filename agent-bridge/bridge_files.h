#pragma once
// Guards for turning names into paths, reading files an outsider could have placed, and writing
// private state files.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/json_decode.h"

namespace sonvella {

// `relativePath` ("/"-separated) inside `root`, refusing anything that escapes it or passes
// through a symbolic link below it; BridgeError unsafePath otherwise. With `mustExist` the item
// must exist and not be a symbolic link.
std::filesystem::path containedFileURL(std::string_view relativePath, const std::filesystem::path& root,
                                       bool mustExist);

// Reads one JSON value from a regular file (not a symbolic link) of at most `byteLimit` bytes;
// BridgeError unsafePath otherwise. Read and decoding failures pass through.
nlohmann::json readBoundedJSONValue(const std::filesystem::path& file, std::uintmax_t byteLimit);

template <class T>
T readBoundedJSON(const std::filesystem::path& file, std::uintmax_t byteLimit) {
  return decodeValue<T>(readBoundedJSONValue(file, byteLimit));
}

// Replaces `destination` atomically with owner-only permissions (folder 0700, file 0600).
void writePrivateFileAtomically(std::string_view bytes, const std::filesystem::path& destination);

}  // namespace sonvella
