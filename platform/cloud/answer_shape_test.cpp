// The connection report's shapes: answers full of titles, ids, tokens and addresses come out as
// key names, types and lengths only.
#include "platform/cloud/answer_shape.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/digest.h"

namespace sonvella::cloud {
namespace {

using nlohmann::json;

// Every string and number of `value`, and every key that is not a plain name.
void collectValues(const json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // A key without a space, slash or colon, such as a mail address, is not collected; the
      // search for "example" below covers the one used here.
      if (key.find_first_of(" /:") != std::string::npos) out.push_back(key);
      collectValues(member, out);
    }
  } else if (value.is_array()) {
    for (const auto& entry : value) collectValues(entry, out);
  } else if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_number()) {
    // dump() gives the digits as they would stand in the shape's text, so a number copied there
    // would be found.
    out.push_back(value.dump());
  }
}

// Sends six sample answers through answerShape() as text and searches the resulting JSON for each
// collected value of six bytes or more. Then it checks that the structure is kept: sizes, types
// and counts.
TEST(AnswerShapeTest, AnswersFullOfValuesLeaveNoneInTheShape) {
  const std::string title = "董事会会议：收购计划";
  // The title is in the answer only in this base64 form, so the payload's length depends on it but
  // its plain text is not among the collected values.
  const std::string payload = base64Encode(R"({"manifest":{"id":"0f8fad5b"},"title":")" + title + R"("})");
  const std::string origin = "https://cvws.icloud-content.example:8443";
  const json answers[] = {
      {{"userRecordName", "_2b1a5c0e4d1f8b9a7c6d5e4f3a2b1c0d"}, {"firstName", "Zhang"}, {"lastName", "Wei"},
       {"emailAddress", "zhang.wei@example.com"}},
      {{"users", {{{"userRecordName", "_9f8e7d6c5b4a39281706f5e4d3c2b1a0"},
                   {"lookupInfo", {{"emailAddress", "li.na@example.com"}, {"phoneNumber", "+8613800138000"}}}}}}},
      {{"zones",
        {{{"zoneID", {{"zoneName", "Recordings"}, {"ownerRecordName", "_5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d"}}},
          {"syncToken", "HwoECJGeBxgAIhYIgr3X6vL1seEBEO7i0cKVjM6NhAEoAA=="},
          {"moreComing", true},
          {"records",
           {{{"recordName", "0f8fad5b-d9cb-469f-a165-70867728950e"},
             {"recordType", "Recording"},
             {"recordChangeTag", "kx3b5s2q"},
             {"created", {{"timestamp", 1718000000123}, {"userRecordName", "_5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d"}}},
             {"fields",
              {{"payload", {{"value", payload}, {"type", "BYTES"}}},
               {"recordingID", {{"value", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"type", "STRING"}}}}}},
            {{"recordName", "0f8fad5b-d9cb-469f-a165-70867728950e-segment-0000.m4a"},
             {"recordType", "AudioSegment"},
             {"fields",
              {{"sha256", {{"value", "0e0c6f7b1a8f2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbc"}, {"type", "STRING"}}},
               {"audio",
                {{"value",
                  {{"downloadURL", origin + "/B/AbCdEf/${f}?o=Ahq3&v=1&x=3&a=CAog"},
                   {"fileChecksum", "AXbQ8Qm3J0Oz"},
                   {"size", 734211}}},
                 {"type", "ASSETID"}}}}}},
            {{"recordName", "deleted-7c9e6679-7425-40de-944b-e07fc1f90ae7"}, {"deleted", true}}}}}}}},
      {{"tokens", {{{"recordName", "cloud-check-1b4e28ba.m4a"}, {"fieldName", "audio"}, {"url", origin + "/upload/3f2a"}}}}},
      // A per-item error that quotes a name, and a map keyed by values.
      {{"records", {{{"recordName", "r-secret-name"}, {"serverErrorCode", "NOT_FOUND"},
                     {"reason", "record r-secret-name of zone Recordings not found for _5a4b3c2d"}}}}},
      {{"byAddress", {{origin + "/x", 1}, {"zhang.wei@example.com", 2}}}},
  };
  for (const json& answer : answers) {
    json shape = answerShape(answer.dump());
    std::string text = shape.dump();
    SCOPED_TRACE(text);
    std::vector<std::string> values;
    collectValues(answer, values);
    // The search is case-sensitive: the value "STRING" has six bytes and is looked for, but does
    // not match the lower-case "string(" that shapes contain.
    for (const auto& value : values)  // shorter ones ("audio", "1") are also key names or counts
      if (value.size() >= 6) EXPECT_EQ(text.find(value), std::string::npos) << value;
    // dump() writes non-ASCII text as it is, not as escapes, so the title would match here if a
    // shape had decoded the payload and kept it.
    EXPECT_EQ(text.find(title), std::string::npos);
    // Catches fragments too: the word occurs in the host name and in the mail addresses, both as
    // values and as keys.
    EXPECT_EQ(text.find("example"), std::string::npos);
  }
  // What stays is what tells the team how the service answered.
  json page = answerShape(answers[2].dump());
  // Index 0 of each shaped list is its size, so [1] is the first zone, and records[1] the first
  // record.
  const json& records = page["zones"][1]["records"];
  EXPECT_EQ(records[0], "list(3)");
  EXPECT_EQ(records.size(), 4u);  // three different entry shapes
  EXPECT_EQ(records[1]["fields"]["payload"]["value"], "string(" + std::to_string(payload.size()) + ")");
  EXPECT_EQ(records[1]["fields"]["payload"]["type"], "string(5)");
  EXPECT_EQ(page["zones"][1]["moreComing"], "boolean");
  // Both keys are addresses with characters a plain name cannot have, so the object shrinks to a
  // count.
  EXPECT_EQ(answerShape(answers[5].dump())["byAddress"]["<other keys>"], 2);
  // The tags add 6 and 7 bytes to the address, hence 13.
  EXPECT_EQ(answerShape("<html>" + origin + "</html>"), "text(" + std::to_string(origin.size() + 13) + ")");
  EXPECT_EQ(answerShape(""), "empty");
  // This is well-formed JSON, so the result comes from the depth check alone; it needs
  // kAnswerDepthLimit to be below 200.
  EXPECT_EQ(answerShape(std::string(200, '[') + std::string(200, ']')), "too deep");
}

TEST(AnswerShapeTest, AnExchangeKeepsHeaderNamesEncodingAndRotationButNoValues) {
  std::string body = R"({"userRecordName":"_2b1a5c0e4d1f8b9a7c6d5e4f3a2b1c0d"})";
  CloudKitWebServicesDatabase::Exchange exchange{"private/users/current", 200,
                                                 {"Content-Type", "X-Apple-CloudKit-Web-Auth-Token", "Set-Cookie",
                                                  "X-Apple-Request-UUID", "bad name: with value"},
                                                 "GZIP", true, body};
  json shape = exchangeShape(exchange);
  EXPECT_EQ(shape["operation"], "private/users/current");
  EXPECT_EQ(shape["status"], 200);
  // Order is kept, and the name with spaces and a colon is missing here and counted in the next
  // line.
  EXPECT_EQ(shape["headers"], json({"Content-Type", "X-Apple-CloudKit-Web-Auth-Token", "Set-Cookie", "X-Apple-Request-UUID"}));
  EXPECT_EQ(shape["otherHeaders"], 1);
  EXPECT_EQ(shape["contentEncoding"], "gzip");
  EXPECT_EQ(shape["tokenRotated"], true);
  EXPECT_EQ(shape["bodyBytes"], body.size());
  EXPECT_EQ(shape.dump().find("_2b1a5c0e"), std::string::npos);

  // A failure is reported by kind, never by its message.
  json error = errorShape(CloudError(CloudErrorKind::unknownItem, "record r-secret-name not found", 3.0));
  EXPECT_EQ(error, json({{"kind", "unknownItem"}, {"retryAfterGiven", true}}));
  // The exception carries the path, and errorShape() takes it as a system_error, from which it
  // reads the code only.
  EXPECT_EQ(errorShape(std::filesystem::filesystem_error("cannot write", "/home/zhang/secret.m4a",
                                                         std::make_error_code(std::errc::no_space_on_device)))
                .dump()
                .find("zhang"),
            std::string::npos);
}

}  // namespace
}  // namespace sonvella::cloud
