// The embedded cloud's field codec: every field kind round-trips, and a blob cut anywhere, or
// carrying more than it says, is refused rather than read as a shorter record.
#include "platform/cloud/local_cloud_record_fields.h"

#include <gtest/gtest.h>

#include "tests/support/cloud_errors.h"

namespace sonvella::cloud {
namespace {

const std::map<std::string, CloudFieldValue> kFields = {
    {"audio", CloudAsset{std::nullopt, std::string(64, 'a'), 1234567}},
    {"payload", CloudBytes{std::string("\0\x01{}", 4)}},
    {"recordingID", std::string("0f8fad5b-d9cb-469f-a165-70867728950e")},
    {"sha256", std::string(64, 'f')},
};

TEST(LocalCloudRecordFields, RoundTripsAndKeepsOnlyTheDesiredKeys) {
  std::string blob = encodeRecordFields(kFields);
  EXPECT_EQ(decodeRecordFields(blob, {}), kFields);
  auto some = decodeRecordFields(blob, {"sha256", "audio", "absent"});
  EXPECT_EQ(some.size(), 2u);
  EXPECT_EQ(some.at("audio"), kFields.at("audio"));
  EXPECT_TRUE(decodeRecordFields("", {}).empty());
  EXPECT_TRUE(decodeRecordFields(encodeRecordFields({}), {}).empty());
}

TEST(LocalCloudRecordFields, EveryTruncationAndTrailingBytesAreRefused) {
  std::string blob = encodeRecordFields(kFields);
  for (size_t length = 1; length < blob.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(testing::cloudErrorOf([&] { decodeRecordFields(std::string_view(blob).substr(0, length), {}); }).kind(),
              CloudErrorKind::invalidResponse);
  }
  EXPECT_EQ(testing::cloudErrorOf([&] { decodeRecordFields(blob + "s", {}); }).kind(), CloudErrorKind::invalidResponse);
  EXPECT_EQ(testing::cloudErrorOf([&] { decodeRecordFields("\x09", {}); }).kind(), CloudErrorKind::invalidResponse);
}

TEST(LocalCloudRecordFields, BlobsOfTheFirstFormatStillRead) {
  // Format 1 had no field count: a string field "k" = "v".
  EXPECT_EQ(decodeRecordFields(std::string("\x01s\x01k\x01v", 6), {}),
            (std::map<std::string, CloudFieldValue>{{"k", std::string("v")}}));
}

}  // namespace
}  // namespace sonvella::cloud
