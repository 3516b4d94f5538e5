#include "foundation/digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/uuid.h"

namespace sonvella {
namespace {

TEST(Digest, KnownSha256Values) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, FileDigestMatchesInMemoryDigestAcrossPieceBoundaries) {
  auto dir = std::filesystem::temp_directory_path() / ("digest-" + makeUUID());
  std::filesystem::create_directories(dir);
  for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20, (size_t{1} << 20) + 1, size_t{3} << 20}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    auto path = dir / ("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(sha256FileHex(path), sha256Hex(bytes)) << size;
  }
  EXPECT_THROW(sha256FileHex(dir / "missing"), std::filesystem::filesystem_error);
  std::filesystem::remove_all(dir);
}

TEST(Base64, RoundTripAndStrictDecoding) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\0\xff\x10", 3), secureRandomBytes(32)}) {
    auto text = base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64Decode(text), bytes);
  }
  EXPECT_EQ(base64Encode(secureRandomBytes(32)).size(), 44u);
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "Z=g="}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Uuid, CanonicalFormOfEitherCaseOnly) {
  EXPECT_EQ(parseUUID("5B0C2A5E-2F0B-4C53-9A55-0D6F3C2B7A10"), "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10");
  for (const char* bad : {"", "5b0c2a5e2f0b4c539a550d6f3c2b7a10", "{5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10}",
                          "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a1g", "5b0c2a5e-2f0b-4c53-9a550-d6f3c2b7a10"})
    EXPECT_FALSE(parseUUID(bad)) << bad;
  auto made = makeUUID();
  EXPECT_EQ(parseUUID(made), made);
  EXPECT_EQ(made[14], '4');
  EXPECT_NE(makeUUID(), made);
}

TEST(ConstantTimeEquals, ComparesContentAndLength) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
}

}  // namespace
}  // namespace sonvella
