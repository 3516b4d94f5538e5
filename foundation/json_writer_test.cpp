#include "foundation/json_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/json_decode.h"

namespace sonvella {
namespace {

TEST(JsonWriter, DoublesUseShortestRoundTripPlainDecimal) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {24000.0, "24000"}, {0.0, "0"},          {12.5, "12.5"},           {299.97, "299.97"},
      {0.1, "0.1"},       {0.0001, "0.0001"},  {1e-5, "1e-05"},          {-3.25, "-3.25"},
      {315569520.123, "315569520.123"},        {9007199254740991.0, "9007199254740991"},
      {1e16, "1e+16"},    {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatJsonDouble(c.value), c.text) << c.value;
    EXPECT_EQ(std::strtod(formatJsonDouble(c.value).c_str(), nullptr), c.value);
  }
}

TEST(JsonWriter, CompactSortsKeysAndEscapes) {
  nlohmann::json value = {{"zone", "Asia/Shanghai"}, {"a", {1, 2.5, true, nullptr}}, {"text", "q\"\\\n\x01é"}};
  EXPECT_EQ(writeJson(value, kCompactJson),
            R"({"a":[1,2.5,true,null],"text":"q\"\\\n\u0001é","zone":"Asia\/Shanghai"})");
  EXPECT_EQ(writeJson(value, {false, false}),
            R"({"a":[1,2.5,true,null],"text":"q\"\\\n\u0001é","zone":"Asia/Shanghai"})");
}

TEST(JsonWriter, PrettyFormReadsBackToTheSameValue) {
  nlohmann::json value = parseJson(R"({"b":{"y":[],"x":{}},"a":[{"k":"v/w"}],"n":-7})");
  std::string pretty = writeJson(value, kAgentJson);
  EXPECT_EQ(pretty,
            "{\n  \"a\" : [\n    {\n      \"k\" : \"v/w\"\n    }\n  ],\n  \"b\" : {\n    \"x\" : {},\n"
            "    \"y\" : []\n  },\n  \"n\" : -7\n}");
  EXPECT_EQ(parseJson(pretty), value);
}

TEST(JsonWriter, NonFiniteNumbersAreRefused) {
  EXPECT_THROW(writeJson(nlohmann::json(std::numeric_limits<double>::infinity())), std::domain_error);
}

struct Sample {
  std::string name;
  std::int64_t count = 0;
  std::optional<double> weight;
  static Sample fromJson(const nlohmann::json& j) {
    return {required<std::string>(j, "name"), required<std::int64_t>(j, "count"), optional<double>(j, "weight")};
  }
};

TEST(JsonDecode, RequiredOptionalAndTypeRules) {
  auto ok = decodeValue<Sample>(parseJson(R"({"name":"x","count":3,"weight":null,"extra":[1]})"));
  EXPECT_EQ(ok.name, "x");
  EXPECT_EQ(ok.count, 3);
  EXPECT_FALSE(ok.weight.has_value());
  EXPECT_EQ(decodeValue<Sample>(parseJson(R"({"name":"x","count":3.0,"weight":2})")).weight, 2.0);

  const char* bad[] = {
      R"({"count":3})",                 // missing key
      R"({"name":1,"count":3})",        // wrong type
      R"({"name":"x","count":"3"})",    // number as string
      R"({"name":"x","count":3.5})",    // fraction for an integer
      R"({"name":"x","count":3,"weight":"1"})",
      R"([1,2])",
  };
  for (const char* text : bad) EXPECT_THROW(decodeValue<Sample>(parseJson(text)), JsonDecodingError) << text;
  EXPECT_THROW(parseJson("{\"a\":"), JsonDecodingError);
}

// The whole buffer is one value, nested no deeper than the bound, so nothing that walks it
// recursively can run out of stack.
TEST(JsonDecode, WholeBufferAndBoundedDepth) {
  using namespace std::string_literals;
  const std::string refused[] = {
      "{\"a\":1}\0garbage"s,
      "{\"a\":1}\0"s,
      "{\"a\":1} x",
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
      "{\"id\":" + std::string(21000, '[') + std::string(21000, ']') + "}",
  };
  for (const auto& text : refused) EXPECT_THROW(parseJson(text), JsonDecodingError) << text.substr(0, 40);
  const std::string accepted[] = {
      std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
      R"({"s":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[[["})",
      "\xEF\xBB\xBF{\"a\":1}",
  };
  for (const auto& text : accepted) EXPECT_NO_THROW(parseJson(text)) << text.substr(0, 40);
}

}  // namespace
}  // namespace sonvella
