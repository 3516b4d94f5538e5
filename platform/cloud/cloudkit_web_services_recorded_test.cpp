// The Web Services client against recorded request/answer pairs in the documented shapes (see
// testdata/webservices/README.md), served by a small local HTTPS responder that also checks every
// request the client sends. Written from the documentation, not captured from iCloud: these tests
// pin the client to the documented shapes and do not prove the live service answers this way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "foundation/files.h"
#include "foundation/uuid.h"
#include "platform/cloud/cloudkit_web_services_database.h"
#include "tests/support/cloud_errors.h"
#include "tests/support/cloud_server_process.h"

namespace sonvella::cloud {
namespace {

namespace fs = std::filesystem;
using testing::cloudErrorOf;
using nlohmann::json;

const std::string kContainer = "iCloud.app.sonvella.Test";
// The + / = characters here and in kUserToken are deliberate test data: in a query string a bare +
// is read as a space, so a client that does not percent-encode its tokens fails the responder's
// comparison.
const std::string kApiToken = "api+token/1=";
const std::string kUserToken = "signed-in+token/==";

// Serves recorded exchanges in order and notes every request that differs from the recording.
class RecordedResponder {
 public:
  // The port is bound before the thread starts, so origin() is right as soon as the constructor
  // returns. Any free port will do, which lets test runs go side by side.
  explicit RecordedResponder(const fs::path& folder)
      : certificate_(testing::TestCertificate::make(folder)),
        server_(certificate_.certificate.c_str(), certificate_.key.c_str()) {
    auto handle = [this](const httplib::Request& q, httplib::Response& r) { answer(q, r); };
    // The pattern matches any path, so a wrong address reaches answer() and is noted there instead
    // of getting the library's own 404.
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~RecordedResponder() {
    // stop() has to come first: it ends listen_after_bind, and join would otherwise wait for a
    // server that keeps running.
    server_.stop();
    thread_.join();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const fs::path& certificate() const { return certificate_.certificate; }

  void load(const std::string& text) {
    std::string filled = text;
    // Recordings write {origin} where an address of this server is needed, since the port differs
    // from run to run. The 8 is the length of that placeholder; the loop ends because origin()
    // does not contain it.
    for (size_t at; (at = filled.find("{origin}")) != std::string::npos;) filled.replace(at, 8, origin());
    // Handlers run on the server's own threads, so the recording, the position and the problems
    // change together under the lock. Resetting them lets one responder serve many cases.
    std::lock_guard lock(mutex_);
    exchanges_ = json::parse(filled).at("exchanges");
    served_ = 0;
    problems_.clear();
  }
  void loadFile(const std::string& name) {
    load(files::readFile(fs::path(SONVELLA_SOURCE_DIR) / "platform/cloud/testdata/webservices" / name));
  }

  // Problems with the requests, and recorded exchanges never asked for.
  std::vector<std::string> problems() {
    std::lock_guard lock(mutex_);
    auto all = problems_;
    // Without this, a client that stops early would pass: with three exchanges recorded and two
    // asked for, the list gains "1 exchanges unused".
    if (served_ < exchanges_.size()) all.push_back(std::to_string(exchanges_.size() - served_) + " exchanges unused");
    return all;
  }
  size_t served() {
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  // Mismatches are noted and the recorded answer is still sent, so the client runs on and the test
  // sees the whole list afterwards. The lock is held throughout, which keeps exchanges in order
  // even if two requests overlap.
  void answer(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lock(mutex_);
    // A request beyond the recording is noted and gets a 500, so an extra retry by the client
    // shows up in problems().
    if (served_ >= exchanges_.size()) {
      problems_.push_back("unexpected request " + q.method + " " + q.path);
      r.status = 500;
      return;
    }
    // The position moves on before the message prefix is built, so the first exchange is reported
    // as "exchange 1".
    const json& exchange = exchanges_[served_++];
    const json& expected = exchange.at("request");
    std::string where = "exchange " + std::to_string(served_) + ": ";
    if (q.method != expected.at("method").get<std::string>()) problems_.push_back(where + "method " + q.method);
    // "operation" is shorthand for the private database: users/current stands for /database/1/,
    // the container, /development/private/users/current. Recordings for other addresses, such as
    // asset hosts, give the full "path".
    std::string path = expected.contains("operation")
                           ? "/database/1/" + kContainer + "/development/private/" + expected["operation"].get<std::string>()
                           : expected.at("path").get<std::string>();
    if (q.path != path) problems_.push_back(where + "path " + q.path + " instead of " + path);
    // Set for asset requests: these go to other hosts, which must not see the API token or the
    // user's token.
    if (expected.value("noTokens", false)) {
      if (q.has_param("ckAPIToken") || q.has_param("ckWebAuthToken")) problems_.push_back(where + "tokens sent to an asset host");
    } else {
      if (q.get_param_value("ckAPIToken") != kApiToken) problems_.push_back(where + "wrong API token");
      // A recording names a "token" where it expects another one than the one the fixture stored,
      // as after a rotation.
      if (q.get_param_value("ckWebAuthToken") != expected.value("token", kUserToken))
        problems_.push_back(where + "wrong web auth token");
    }
    if (expected.contains("body")) {
      // Compared as JSON values, so key order and spacing do not matter. The false keeps parse
      // from throwing in the server's handler when the body is not JSON.
      json body = json::parse(q.body, nullptr, false);
      if (body != expected["body"]) problems_.push_back(where + "body " + q.body);
    } else if (expected.contains("bodyText") && q.body != expected["bodyText"].get<std::string>()) {
      problems_.push_back(where + "body " + q.body);
    }
    const json& answer = exchange.at("answer");
    r.status = answer.at("status").get<int>();
    if (answer.contains("headers"))
      for (const auto& [name, value] : answer["headers"].items()) r.set_header(name.c_str(), value.get<std::string>());
    // "body" is written out as JSON, while "bodyText" is sent exactly as recorded, which is how
    // broken JSON and asset bytes are served.
    if (answer.contains("body")) r.set_content(answer["body"].dump(), "application/json");
    else r.set_content(answer.value("bodyText", std::string()), "application/json");
  }

  // Declared before server_ because members are built in this order and the server's constructor
  // takes the certificate and key paths from it.
  testing::TestCertificate certificate_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  json exchanges_ = json::array();
  size_t served_ = 0;
  std::vector<std::string> problems_;
};

// The responder and its certificate are made once for the suite; the client, its token file and
// the scratch folder are made anew by each SetUp. A test loads its recording before the first call
// that reaches the network.
class RecordedAnswersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() / ("cloud-recorded-" + makeUUID()));
    fs::create_directories(*folder_);
    responder_ = new RecordedResponder(*folder_ / "tls");
  }
  static void TearDownTestSuite() {
    // The server goes before the folder that holds its certificate, and the path object is freed
    // last because remove_all still reads it.
    delete responder_;
    fs::remove_all(*folder_);
    delete folder_;
  }

  void SetUp() override {
    // A fresh folder per call makes SetUp repeatable: the looping tests call it again for each
    // case, and no token or download of an earlier case is found.
    scratch_ = *folder_ / makeUUID();
    fs::create_directories(scratch_);
    configuration_.serviceURL = responder_->origin();
    configuration_.containerID = kContainer;
    configuration_.environment = "development";
    configuration_.apiToken = kApiToken;
    configuration_.certificateAuthorities = responder_->certificate();
    // Shorter than the defaults of 30 and 60 seconds, so a client that hangs fails the test
    // sooner.
    configuration_.connectTimeout = std::chrono::seconds(10);
    configuration_.stallTimeout = std::chrono::seconds(10);
    WebAuthTokenStore tokens(scratch_ / "config" / "token");
    // Written before the store is moved into the client, so a test starts with a signed-in user.
    tokens.write({kUserToken, true});
    db_ = std::make_unique<CloudKitWebServicesDatabase>(configuration_, std::move(tokens));
  }

  static fs::path* folder_;
  static RecordedResponder* responder_;
  fs::path scratch_;
  CloudKitWebServicesConfiguration configuration_;
  std::unique_ptr<CloudKitWebServicesDatabase> db_;
};

fs::path* RecordedAnswersTest::folder_ = nullptr;
RecordedResponder* RecordedAnswersTest::responder_ = nullptr;

// Plays one recording per case. The lambdas check what the client returns and keeps; what it sent
// is judged once per case, at the end of the loop, through problems().
TEST_F(RecordedAnswersTest, DocumentedShapesNotTheLiveService) {
  // The same identifier appears in the recorded files, so a change here needs the same change
  // there. The lambdas hold it by reference, which works because the loop runs while it is in
  // scope.
  const std::string recording = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* file;
    std::function<void(CloudKitWebServicesDatabase&, const fs::path&)> check;
  };
  const Case cases[] = {
      {"users-current.json",
       [](auto& db, auto&) { EXPECT_EQ(db.currentUserRecordName({}), "_2b1a5c0e4d1f8b9a7c6d5e4f3a2b1c0d"); }},
      {"users-caller-public-from-documentation.json",
       [](auto& db, auto&) { EXPECT_EQ(db.currentUserRecordName({}), "_2b1a5c0e4d1f8b9a7c6d5e4f3a2b1c0d"); }},
      {"users-current-public-from-documentation.json",
       [](auto& db, auto&) { EXPECT_EQ(db.currentUserRecordName({}), "_2b1a5c0e4d1f8b9a7c6d5e4f3a2b1c0d"); }},
      // A refused user token asks for a sign-in (not "not configured") and is forgotten.
      {"authentication-failed-with-web-token.json",
       [](auto& db, auto&) {
         EXPECT_EQ(cloudErrorOf([&] { db.currentUserRecordName({}); }).kind(), CloudErrorKind::authenticationRequired);
         EXPECT_FALSE(db.tokenStore().read());
       }},
      {"session-header-rotation.json",
       [](auto& db, auto&) {
         db.currentUserRecordName({});
         EXPECT_EQ(db.tokenStore().read()->value, "session+Rotated/B==");
         // The second call makes the client send a request after the rotation, so the responder
         // can compare the token it carries with the recording.
         db.currentUserRecordName({});
       }},
      {"access-denied-web-access-off.json",
       [](auto& db, auto&) {
         EXPECT_EQ(cloudErrorOf([&] { db.currentUserRecordName({}); }).kind(), CloudErrorKind::webAccessNotAllowed);
         EXPECT_TRUE(db.tokenStore().read());  // kept: the next sync says the same, not "sign in"
       }},
      // The zone is looked up first and created only when missing; "exists" in any form is fine.
      {"zones-lookup-found.json", [](auto& db, auto&) { db.saveZone("Recordings", {}); }},
      {"zones-modify-created.json", [](auto& db, auto&) { db.saveZone("Recordings", {}); }},
      {"zones-modify-exists-as-zone-error.json", [](auto& db, auto&) { db.saveZone("Recordings", {}); }},
      {"zones-modify-exists-top-level-409.json", [](auto& db, auto&) { db.saveZone("Recordings", {}); }},
      {"subscriptions-modify-duplicate-success.json",
       [](auto& db, auto&) { db.saveZoneSubscription("recordings-changed", "Recordings", {}); }},
      {"subscriptions-modify-duplicate-as-error.json",
       [](auto& db, auto&) { db.saveZoneSubscription("recordings-changed", "Recordings", {}); }},
      {"records-lookup-found.json",
       [&](auto& db, auto&) {
         CloudRecord record = db.fetchRecord("Recordings", recording, {});
         EXPECT_EQ(record.recordType, "Recording");
         EXPECT_EQ(record.recordChangeTag, "kx3b5s2q");
         // The payload travels as Base64; the comparison covers decoding back to the UTF-8 bytes,
         // Chinese text included.
         EXPECT_EQ(record.bytesField("payload")->data, "{\"title\":\"会议\"}");
         EXPECT_EQ(*record.stringField("recordingID"), recording);
         EXPECT_EQ(record.fields.size(), 2u);  // the INT64 field is none of ours
       }},
      {"records-lookup-not-found.json",
       [&](auto& db, auto&) {
         CloudError error = cloudErrorOf([&] { db.fetchRecord("Recordings", "deleted-" + recording, {}); });
         EXPECT_EQ(error.kind(), CloudErrorKind::unknownItem);
         EXPECT_EQ(error.code(), 11);
       }},
      {"records-modify-create-with-asset.json",
       [&](auto& db, const fs::path& scratch) {
         // The client takes the asset from a file, so there has to be one. Its text is 19 bytes
         // long, the size checked after the save.
         files::writeFileAtomically(scratch / "segment.m4a", "segment audio bytes");
         CloudRecord record{recording + "-segment-0003.m4a", "AudioSegment", std::nullopt,
                            {{"recordingID", recording},
                             {"sha256", std::string("0e0c6f7b1a8f2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbc")},
                             {"audio", CloudAsset{scratch / "segment.m4a", "", std::nullopt}}}};
         CloudRecord saved = db.saveRecord("Recordings", record, {});
         EXPECT_EQ(saved.recordChangeTag, "kx3b5s2r");
         ASSERT_NE(saved.assetField("audio"), nullptr);
         EXPECT_EQ(saved.assetField("audio")->size, 19);
         // Downloads through the asset the save returned, so the address decoded from that answer
         // is used and not just compared.
         db.fetchAsset(*saved.assetField("audio"), scratch / "copy.m4a", {});
         EXPECT_EQ(files::readFile(scratch / "copy.m4a"), "segment audio bytes");
       }},
      {"records-modify-delete.json", [&](auto& db, auto&) { db.deleteRecord("Recordings", recording, {}); }},
      {"changes-zone-two-pages.json",
       [&](auto& db, auto&) {
         const std::vector<std::string> keys = {"payload", "recordingID", "sha256"};
         // Starts without a sync token, as a first sync does; the token of this page is then
         // passed to the second call, and moreComing says whether there is another page.
         CloudZoneChanges first = db.fetchZoneChanges("Recordings", std::nullopt, keys, 200, {});
         EXPECT_TRUE(first.moreComing);
         EXPECT_EQ(first.modified.size(), 2u);
         // The rotated token was stored before the next request went out with it.
         EXPECT_EQ(db.tokenStore().read()->value, "rotated+Token/AAA==");
         CloudZoneChanges second = db.fetchZoneChanges("Recordings", first.syncToken, keys, 200, {});
         EXPECT_FALSE(second.moreComing);
         EXPECT_EQ(second.deleted, std::vector<std::string>{recording + "-segment-0000.m4a"});
         ASSERT_EQ(second.modified.size(), 1u);
         // A record of type "Deletion" is an ordinary record in the feed and belongs in modified;
         // the entries in deleted are those the service itself marks as deleted.
         EXPECT_EQ(second.modified[0].recordType, "Deletion");
       }},
      {"changes-zone-tolerant.json",
       [&](auto& db, auto&) {
         CloudZoneChanges page =
             db.fetchZoneChanges("Recordings", std::nullopt, {"payload", "recordingID", "sha256"}, 200, {});
         ASSERT_EQ(page.modified.size(), 1u);
         // A null value is an absent field; unknown types are left out.
         EXPECT_EQ(page.modified[0].fields.size(), 2u);
         EXPECT_EQ(*page.modified[0].stringField("recordingID"), recording);
         EXPECT_EQ(page.deleted, std::vector<std::string>{"deleted-" + recording});
         std::vector<std::string> failed;
         for (const auto& f : page.failed) failed.push_back(f.recordName);
         // Failures keep the order of the page. The slash stays in the reported name, because a
         // failed entry's name is made printable but is not held to the rule for record names.
         EXPECT_EQ(failed, (std::vector<std::string>{recording + "-segment-0001.m4a", "odd name/with slash",
                                                     recording + "-segment-0002.m4a"}));
         for (const auto& f : page.failed) EXPECT_FALSE(f.reason.empty());
       }},
      {"authentication-required.json",
       [&](auto& db, auto&) {
         CloudError error = cloudErrorOf([&] { db.currentUserRecordName({}); });
         EXPECT_EQ(error.kind(), CloudErrorKind::authenticationRequired);
         // rfind limited to position 0 is a prefix test; the rest of the sign-in address is left
         // open.
         EXPECT_EQ(error.signInURL()->rfind("https://idmsa.apple.com/IDMSWebAuth/signin?", 0), 0u);
         EXPECT_FALSE(db.tokenStore().read());
       }},
      {"throttled-then-saved.json", [&](auto& db, auto&) { db.deleteRecord("Recordings", "r1", {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Runs once more than the framework's own call. Earlier cases rotate the stored token or have
    // it forgotten, so the next one needs a new store and client.
    SetUp();
    responder_->loadFile(c.file);
    c.check(*db_, scratch_);
    // Also fails when the client made fewer requests than recorded, for instance when it skipped a
    // retry or a zone creation.
    EXPECT_EQ(responder_->problems(), std::vector<std::string>{});
  }
}

TEST_F(RecordedAnswersTest, BadAnswersAreClearErrorsAndStoreNothing) {
  // The body is wrapped as a JSON string, so text that is itself broken JSON can sit inside a
  // valid recording. The request part gives no "body", which leaves the client's request body out
  // of the comparison.
  auto lookup = [](const std::string& answerBody) {
    return R"({"exchanges":[{"request":{"method":"POST","operation":"records/lookup"},"answer":{"status":200,"bodyText":)" +
           json(answerBody).dump() + "}}]}";
  };
  auto changes = [](const std::string& answerBody) {
    return R"({"exchanges":[{"request":{"method":"POST","operation":"changes/zone"},"answer":{"status":200,"bodyText":)" +
           json(answerBody).dump() + "}}]}";
  };
  // Asks for "r1", which is why the well-formed answer for "r2" in the cases below has to be
  // refused.
  auto fetch = [](CloudKitWebServicesDatabase& db) { db.fetchRecord("Recordings", "r1", {}); };
  auto feed = [](CloudKitWebServicesDatabase& db) { db.fetchZoneChanges("Recordings", std::nullopt, {}, 200, {}); };
  // 100 nested lists, against a kAnswerDepthLimit of 64.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Case {
    const char* name;
    std::string exchanges;
    std::function<void(CloudKitWebServicesDatabase&)> call;
  };
  // The cases break one rule of the answer's shape or size at a time. They cover both kinds of
  // decoding: a lookup, where a bad record throws, and a change page, where faults in the zone's
  // own keys throw.
  const Case cases[] = {
      {"malformed JSON", lookup(R"({"records":[{"recordName":"r1",)"), fetch},
      {"not an object", lookup("[1,2]"), fetch},
      {"nested too deeply", lookup(R"({"records":)" + deep + "}"), fetch},
      {"string field holds a number",
       lookup(R"({"records":[{"recordName":"r1","recordType":"T","fields":{"a":{"value":5,"type":"STRING"}}}]})"), fetch},
      {"bytes field not Base64",
       lookup(R"({"records":[{"recordName":"r1","recordType":"T","fields":{"a":{"value":"*!","type":"BYTES"}}}]})"), fetch},
      {"record type missing", lookup(R"({"records":[{"recordName":"r1"}]})"), fetch},
      {"change tag a number", lookup(R"({"records":[{"recordName":"r1","recordType":"T","recordChangeTag":7}]})"), fetch},
      {"another record", lookup(R"({"records":[{"recordName":"r2","recordType":"T"}]})"), fetch},
      {"two records for one", lookup(R"({"records":[{"recordName":"r1","recordType":"T"},{"recordName":"r1","recordType":"T"}]})"), fetch},
      {"record name with path characters", lookup(R"({"records":[{"recordName":"../../x","recordType":"T"}]})"), fetch},
      {"change page entries not a list",
       changes(R"({"zones":[{"zoneID":{"zoneName":"Recordings"},"syncToken":"t","records":{}}]})"), feed},
      {"moreComing not a boolean",
       changes(R"({"zones":[{"zoneID":{"zoneName":"Recordings"},"syncToken":"t","moreComing":"yes"}]})"), feed},
      {"sync token missing", changes(R"({"zones":[{"zoneID":{"zoneName":"Recordings"}}]})"), feed},
      {"oversized answer", lookup(std::string(300 * 1024, ' ') + "{}"), fetch},
  };
  configuration_.answerByteLimit = 256 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    configuration_.answerByteLimit = 256 * 1024;
    // The client is built again with the 256 KiB limit, which the last case exceeds with 300 KiB
    // of spaces. It opens the token file SetUp wrote, so it is signed in too.
    db_ = std::make_unique<CloudKitWebServicesDatabase>(configuration_, WebAuthTokenStore(scratch_ / "config" / "token"));
    responder_->load(c.exchanges);
    EXPECT_EQ(cloudErrorOf([&] { c.call(*db_); }).kind(), CloudErrorKind::invalidResponse);
    // A malformed answer is not retried: one request went out and the error came back.
    EXPECT_EQ(responder_->served(), 1u);
  }
}

TEST_F(RecordedAnswersTest, AddressesThatAreNotHttpsAreNeverContacted) {
  // An upload address that is not https: the bytes are not sent, the record is not saved.
  responder_->load(R"({"exchanges":[{"request":{"method":"POST","operation":"assets/upload"},
    "answer":{"status":200,"body":{"tokens":[{"recordName":"r1","fieldName":"audio","url":"http://127.0.0.1:9/upload"}]}}}]})");
  files::writeFileAtomically(scratch_ / "a.m4a", "bytes");
  CloudRecord record{"r1", "AudioSegment", std::nullopt, {{"audio", CloudAsset{scratch_ / "a.m4a", "", std::nullopt}}}};
  // The recording holds the address request alone, so the empty problem list below also shows that
  // no records/modify followed.
  EXPECT_EQ(cloudErrorOf([&] { db_->saveRecord("Recordings", record, {}); }).kind(), CloudErrorKind::invalidResponse);
  EXPECT_EQ(responder_->problems(), std::vector<std::string>{});

  // A download address that is not https, and a download shorter than the asset: nothing is left.
  responder_->load(R"({"exchanges":[{"request":{"method":"GET","path":"/download/x/asset","noTokens":true},
    "answer":{"status":200,"bodyText":"short"}}]})");
  fs::path destination = scratch_ / "downloads" / "asset.m4a";
  // A folder of its own, so that the is_empty check at the end sees just what the downloads left
  // behind.
  fs::create_directories(destination.parent_path());
  EXPECT_EQ(cloudErrorOf([&] { db_->fetchAsset(CloudAsset{std::nullopt, "http://127.0.0.1:9/x/${f}", 5}, destination, {}); })
                .kind(),
            CloudErrorKind::invalidResponse);
  // The responder saw nothing, so the address was refused before any request to it; the exchange
  // stays available for the second download.
  EXPECT_EQ(responder_->served(), 0u);
  // The answer is a complete 200 with the 5 bytes of "short", while the asset states 100, so the
  // stated size is what gives the download away as incomplete.
  EXPECT_EQ(cloudErrorOf([&] {
              db_->fetchAsset(CloudAsset{std::nullopt, responder_->origin() + "/download/x/${f}", 100}, destination, {});
            }).kind(),
            CloudErrorKind::invalidResponse);
  // Neither the destination nor a partly written file may remain after the two failures.
  EXPECT_TRUE(fs::is_empty(destination.parent_path()));
}

// Three entries, one usable: "../../x" fails in decodeRecord and "a/b" in the separate check for
// deletions, so failed has two, modified holds "ok" and deleted is empty. The call itself
// succeeds, so a bad name does not hold up the feed.
TEST_F(RecordedAnswersTest, NamesThatCannotBeFilesNeverLeaveTheChangePage) {
  responder_->load(R"({"exchanges":[{"request":{"method":"POST","operation":"changes/zone"},"answer":{"status":200,"body":
    {"zones":[{"zoneID":{"zoneName":"Recordings"},"syncToken":"t","records":[{"recordName":"../../x","recordType":"T"},
     {"recordName":"a/b","deleted":true},{"recordName":"ok","recordType":"T"}]}]}}}]})");
  CloudZoneChanges page = db_->fetchZoneChanges("Recordings", std::nullopt, {}, 200, {});
  ASSERT_EQ(page.modified.size(), 1u);
  EXPECT_EQ(page.modified[0].recordName, "ok");
  EXPECT_TRUE(page.deleted.empty());
  EXPECT_EQ(page.failed.size(), 2u);
}

TEST_F(RecordedAnswersTest, ARotatedTokenOfImpossibleFormIsNotStored) {
  // The body is a valid user answer, so the 5000-character token in the header is the one thing
  // that can make this call fail.
  responder_->load(R"({"exchanges":[{"request":{"method":"GET","operation":"users/current"},
    "answer":{"status":200,"headers":{"X-Apple-CloudKit-Web-Auth-Token":")" + std::string(5000, 'x') +
                   R"("},"body":{"userRecordName":"_u"}}}]})");
  EXPECT_EQ(cloudErrorOf([&] { db_->currentUserRecordName({}); }).kind(), CloudErrorKind::invalidResponse);
  // The token from SetUp is still in the store: the unusable one was refused without overwriting
  // it.
  EXPECT_EQ(db_->tokenStore().read()->value, kUserToken);
}

}  // namespace
}  // namespace sonvella::cloud
