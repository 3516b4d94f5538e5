// What the sign-in takes from a callback link or a pasted text, against the forms of
// testdata/sign-in-callbacks.json (each marked with where it comes from; none is captured from the
// live service). Nothing here reaches a server: accepted texts get as far as storing the token and
// failing to connect to a closed port.
#include "platform/cloud/cloud_sign_in.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/files.h"
#include "foundation/uuid.h"
#include "tests/support/cloud_errors.h"

namespace sonvella::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CloudSignInTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("sign-in-text-" + makeUUID());
    fixture_ = json::parse(files::readFile(fs::path(SONVELLA_SOURCE_DIR) / "platform/cloud/testdata/sign-in-callbacks.json"));
    CloudKitWebServicesConfiguration configuration;
    configuration.serviceURL = "https://127.0.0.1:1";  // closed: nothing is ever served here
    configuration.containerID = fixture_["container"];
    configuration.apiToken = "api-token";
    configuration.connectTimeout = std::chrono::seconds(5);
    database_ = std::make_unique<CloudKitWebServicesDatabase>(configuration, WebAuthTokenStore(folder_ / "token"));
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string filled(std::string text) const {
    std::string scheme = "cloudkit-" + fixture_["container"].get<std::string>();
    for (size_t at; (at = text.find("{scheme}")) != std::string::npos;) text.replace(at, 8, scheme);
    return text;
  }

  fs::path folder_;
  json fixture_;
  std::unique_ptr<CloudKitWebServicesDatabase> database_;
};

TEST_F(CloudSignInTextTest, EveryFormOfCallbackAndPasteYieldsTheToken) {
  const std::string token = fixture_["token"];
  for (const json& form : fixture_["callbacks"]) {
    std::string text = filled(form["text"]);
    SCOPED_TRACE(form["name"].get<std::string>() + " (" + form["source"].get<std::string>() + ")");
    EXPECT_EQ(webAuthTokenIn(text).value_or(""), token) << text;
    database_->tokenStore().remove();
    // Taken: the token is stored, then the first request finds no server.
    EXPECT_EQ(testing::cloudErrorOf([&] { CloudSignIn(*database_).complete(text, {}); }).kind(),
              CloudErrorKind::networkFailure);
    auto stored = database_->tokenStore().read();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value, token);
  }
}

TEST_F(CloudSignInTextTest, TextWithoutAGoodTokenIsRefusedForItsOwnReasonAndStoresNothing) {
  const std::map<std::string, SignInTextError::Case> cases = {
      {"noToken", SignInTextError::Case::noToken},
      {"malformedToken", SignInTextError::Case::malformedToken},
      {"otherAddress", SignInTextError::Case::otherAddress},
  };
  for (const json& form : fixture_["refused"]) {
    std::string text = filled(form["text"]);
    std::string expected = form["error"];
    SCOPED_TRACE(form["name"].get<std::string>() + " (" + form["source"].get<std::string>() + ")");
    try {
      CloudSignIn(*database_).complete(text, {});
      ADD_FAILURE() << "taken: " << text;
    } catch (const SignInTextError& error) {
      ASSERT_TRUE(cases.count(expected)) << "refused as " << error.what();
      EXPECT_EQ(error.errorCase(), cases.at(expected)) << error.what();
    } catch (const CloudError& error) {
      EXPECT_EQ(expected, "webAccessNotAllowed") << error.what();
      EXPECT_EQ(error.kind(), CloudErrorKind::webAccessNotAllowed);
    }
    EXPECT_FALSE(fs::exists(database_->tokenStore().file()));
  }
}

}  // namespace
}  // namespace sonvella::cloud
