#pragma once
// SHA-256, Base64 and secure random bytes over OpenSSL.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sonvella {

std::string sha256Hex(std::string_view bytes);

// Incremental SHA-256 for streamed input.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  std::string finishHex();

 private:
  void* ctx_;
};

// SHA-256 of a file read in pieces of at most 1 MiB; never holds the whole file.
// Throws std::filesystem::filesystem_error when the file cannot be opened or read.
std::string sha256FileHex(const std::filesystem::path& path);
// The same over an open descriptor, from its current offset to the end of the file, reading into
// `buffer` (at most 1 MiB of it per read), which callers hashing many files allocate once.
std::string sha256DescriptorHex(int fd, const std::filesystem::path& pathForErrors, std::span<unsigned char> buffer);
// The same with a buffer of its own.
std::string sha256DescriptorHex(int fd, const std::filesystem::path& pathForErrors);

std::string hexEncode(const unsigned char* data, size_t size);
// A SHA-256 digest as this system writes it: 64 lower-case hexadecimal digits.
bool isSHA256Hex(std::string_view text);

std::string base64Encode(std::string_view bytes);
// Standard alphabet with "=" padding; nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text);

// Bytes from OpenSSL's CSPRNG; throws std::runtime_error if the generator fails.
std::string secureRandomBytes(size_t count);

// Compares two strings in time independent of where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace sonvella
