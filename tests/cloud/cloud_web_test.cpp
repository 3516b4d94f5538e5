// The CloudKit Web Services client against sonvella-cloud-server over TLS: the shared behaviour
// table, the server's fault switches, and the browser sign-in. The local server stands in for
// iCloud, which is not reachable here; none of this proves the real service's behaviour.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/cancellation.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "platform/cloud/cloud_behaviour_suite.h"
#include "platform/cloud/cloud_sign_in.h"
#include "platform/cloud/cloudkit_web_services_database.h"
#include "platform/http/https_client.h"
#include "tests/support/cloud_errors.h"
#include "tests/support/cloud_server_process.h"
#include "tests/support/run_process.h"

namespace sonvella::cloud {
namespace {

namespace fs = std::filesystem;
using testing::cloudErrorOf;
using testing::CloudServerProcess;
using testing::TestCertificate;

// Runs client calls against a local server process and checks what comes back, what is left on
// disk and what happens to the stored token. WebCloud ties the parts together: it starts the
// server, points a client at it and can sign that client in, and the token then lies in a file
// that further clients and the command-line tool can share. Tests steer the server with control();
// some switches count down and others stay on, so the order of switches and requests matters.
// SignedInWebCloud offers the same set-up to the shared behaviour table.
const std::string kContainer = "iCloud.app.sonvella.Test";
const std::string kZone = "Recordings";

// A local server over a fresh cloud file and a client with its own token file, in `folder`.
struct WebCloud {
  // The server options go to the server process alone, while stallTimeout sets the client's
  // patience. A test that wants a stall to be noticed picks a timeout shorter than the stall it
  // switches on, such as 1 s against 6 s.
  explicit WebCloud(const fs::path& folder, const std::vector<std::string>& serverOptions = {},
                    std::chrono::seconds stallTimeout = std::chrono::seconds(10))
      : folder(folder),
        certificate(TestCertificate::make(folder / "tls")),
        apiToken(base64Encode(secureRandomBytes(12))),
        server(fs::path(SONVELLA_BIN_DIR) / "sonvella-cloud-server", folder / "cloud.sqlite", certificate, apiToken,
               kContainer, serverOptions) {
    // The origin comes from the server object, so the server has to be constructed before the
    // configuration can be filled in.
    configuration.serviceURL = server.origin();
    configuration.containerID = kContainer;
    configuration.environment = "development";
    configuration.apiToken = apiToken;
    // The client is given the certificate the server was started with as its authority, because no
    // public authority vouches for one made on the spot.
    configuration.certificateAuthorities = certificate.certificate;
    configuration.connectTimeout = std::chrono::seconds(10);
    configuration.stallTimeout = stallTimeout;
    // The client is made last, from the finished configuration. Tests that need other limits build
    // a further client from a changed configuration on the same token file, and that one is signed
    // in without a sign-in of its own.
    db = std::make_unique<CloudKitWebServicesDatabase>(configuration, WebAuthTokenStore(tokenFile()));
  }

  // The part below "config" has to match where the command-line tool looks: its test sets
  // XDG_CONFIG_HOME to folder/config and expects the tool and this client to use the same token
  // file.
  fs::path tokenFile() const { return folder / "config" / "sonvella" / "cloudkit" / (kContainer + ".token"); }

  // The whole sign-in with the app's callback scheme; returns the user record name.
  std::string signIn() {
    // signInURL yields nothing while the stored token is still accepted, so this helper throws if
    // called twice in a row. followSignIn plays the browser and returns the callback address,
    // which complete turns into a stored token and the user's record name.
    CloudSignIn signIn(*db);
    auto url = signIn.signInURL({});
    if (!url) throw std::runtime_error("already signed in");
    return signIn.complete(server.followSignIn(*url), {});
  }

  // The order of these members matters, since C++ constructs them as declared: the certificate and
  // the API token must exist before the server that is started with them. Destruction runs the
  // other way, so the client goes before its server.
  fs::path folder;
  TestCertificate certificate;
  std::string apiToken;
  CloudServerProcess server;
  CloudKitWebServicesConfiguration configuration;
  std::unique_ptr<CloudKitWebServicesDatabase> db;
};

// The behaviour table's backend: the client, signed in, owning its server.
class SignedInWebCloud final : public CloudDatabase {
 public:
  // Signing in here means that the calls of the behaviour table start with a stored token. A
  // sign-in that fails throws from the constructor, so no half-ready backend is handed out.
  explicit SignedInWebCloud(const fs::path& folder) : cloud_(folder) { cloud_.signIn(); }
  // The overrides pass their arguments and results on unchanged, so what the table sees, thrown
  // errors included, is the client's own behaviour.
  CloudAccountStatus accountStatus(std::stop_token s) override { return db().accountStatus(s); }
  std::string currentUserRecordName(std::stop_token s) override { return db().currentUserRecordName(s); }
  void saveZone(const std::string& z, std::stop_token s) override { db().saveZone(z, s); }
  void saveZoneSubscription(const std::string& id, const std::string& z, std::stop_token s) override {
    db().saveZoneSubscription(id, z, s);
  }
  CloudRecord fetchRecord(const std::string& z, const std::string& n, std::stop_token s) override {
    return db().fetchRecord(z, n, s);
  }
  CloudRecord saveRecord(const std::string& z, const CloudRecord& r, std::stop_token s) override {
    return db().saveRecord(z, r, s);
  }
  void deleteRecord(const std::string& z, const std::string& n, std::stop_token s) override {
    db().deleteRecord(z, n, s);
  }
  CloudZoneChanges fetchZoneChanges(const std::string& z, const std::optional<std::string>& t,
                                    const std::vector<std::string>& k, int l, std::stop_token s) override {
    return db().fetchZoneChanges(z, t, k, l, s);
  }
  std::string fetchAsset(const CloudAsset& a, const fs::path& d, std::stop_token s) override {
    return db().fetchAsset(a, d, s);
  }

 private:
  CloudKitWebServicesDatabase& db() { return *cloud_.db; }
  WebCloud cloud_;
};

class CloudWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The UUID keeps tests that run at the same time out of each other's files.
    folder_ = fs::temp_directory_path() / ("cloud-web-" + makeUUID());
    fs::create_directories(folder_);
  }
  // A WebCloud is a local of the test body, so it has been destroyed, server included, before its
  // folder is removed here.
  void TearDown() override { fs::remove_all(folder_); }

  // Names of everything in a folder, for "nothing half-written" checks.
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no fixed order; sorting lets the result be compared with
    // a written-out list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
};

TEST_F(CloudWebTest, ThrottlingAndBusyAnswersAreRetriedAfterRetryAfterABoundedNumberOfTimes) {
  WebCloud cloud(folder_);
  std::string user = cloud.signIn();
  struct Case {
    nlohmann::json switches;
    bool succeeds;
    CloudErrorKind kind;
  };
  // The first attempt is followed by at most three retries. Three 429 answers are therefore
  // survived by the fourth attempt, while four 503 answers use up all the attempts and the error
  // comes out. The kind in the succeeding rows is a filler that is not read.
  const Case cases[] = {
      {{{"fail503", 2}, {"retryAfter", 0.05}}, true, {}},
      {{{"fail429", 3}, {"retryAfter", 0.05}}, true, {}},
      {{{"fail503", 4}, {"retryAfter", 0.05}}, false, CloudErrorKind::serviceUnavailable},  // 1 + 3 retries
      {{{"fail429", 1}, {"retryAfter", 100000}}, false, CloudErrorKind::throttled},         // too long to wait
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switches.dump());
    cloud.server.control(c.switches);
    if (c.succeeds) {
      EXPECT_EQ(cloud.db->currentUserRecordName({}), user);
    } else {
      CloudError error = cloudErrorOf([&] { cloud.db->currentUserRecordName({}); });
      EXPECT_EQ(error.kind(), c.kind);
      // The error still carries the wait the server asked for, so a caller can decide for itself
      // when to try again.
      EXPECT_TRUE(error.retryAfter());
    }
    // Failures a case did not use up would otherwise hit the next case and shift its count.
    cloud.server.control({{"fail503", 0}, {"fail429", 0}});
  }
  // A wait is cut short by a stop.
  cloud.server.control({{"fail503", 1}, {"retryAfter", 60}});
  // The server asks for a wait of 60 s and the stop comes after 200 ms. The bound of 30 s below
  // lies under that wait, so staying within it shows that the wait was broken off, with plenty of
  // room for a slow machine.
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(cloud.db->currentUserRecordName(stop.get_token()), TaskCancellation);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(CloudWebTest, TheWaitAskedForComesFromTheBodyOrTheRetryAfterHeader) {
  WebCloud cloud(folder_);
  cloud.signIn();
  struct Case {
    const char* name;
    nlohmann::json switches;
    std::optional<double> wait;
  };
  // A wait of 100000 s is too long to sit out, so the call fails at once and hands the number back
  // in its error. The rows share one server, which is why the last one turns retryAfterHeader off
  // again after the row before it turned it on.
  const Case cases[] = {
      {"body", {{"fail429", 1}, {"retryAfter", 100000}}, 100000},
      {"header only", {{"fail503", 1}, {"retryAfter", 100000}, {"retryAfterHeader", true}, {"retryAfterInBody", false}}, 100000},
      {"neither", {{"fail429", 1}, {"retryAfterHeader", false}, {"retryAfterInBody", false}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.server.control(c.switches);
    EXPECT_EQ(cloudErrorOf([&] { cloud.db->currentUserRecordName({}); }).retryAfter(), c.wait);
  }
  // The header may hold seconds or an HTTP date. Spaces around a number are ignored, a date
  // already past gives 0 and not a negative wait, and text that is neither gives no value.
  const std::pair<const char*, std::optional<double>> headers[] = {
      {"120", 120}, {" 7 ", 7}, {"Wed, 21 Oct 2015 07:28:00 GMT", 0}, {"soon", std::nullopt}, {"", std::nullopt}};
  for (const auto& [value, seconds] : headers) EXPECT_EQ(http::retryAfterSeconds(value), seconds) << value;
  // The second argument takes the place of the present time, so the expected 60 s does not depend
  // on when the test runs.
  auto inAMinute = std::chrono::system_clock::from_time_t(1445412480 - 60);  // a minute before that date
  EXPECT_EQ(http::retryAfterSeconds("Wed, 21 Oct 2015 07:28:00 GMT", inAMinute), 60);
}

TEST_F(CloudWebTest, AssetDownloadsFollowAFewHttpsRedirectsAndNothingElse) {
  WebCloud cloud(folder_);
  cloud.signIn();
  cloud.db->saveZone(kZone, {});
  std::string audio(200000, 'r');
  files::writeFileAtomically(folder_ / "audio.m4a", audio);
  // The asset to upload is named by its local path. The record that comes back holds the asset as
  // the server knows it, and that one is what the downloads below need.
  CloudRecord saved = cloud.db->saveRecord(
      kZone, CloudRecord{"seg", "AudioSegment", std::nullopt, {{"audio", CloudAsset{folder_ / "audio.m4a", "", {}}}}},
      {});
  fs::path downloads = folder_ / "downloads";
  fs::create_directories(downloads);
  struct Case {
    int redirects;
    const char* scheme;
    bool arrives;
  };
  // The server refuses an asset request that carries a token or credentials, so every hop shows
  // that none were sent.
  const Case cases[] = {{1, "https", true}, {3, "https", true}, {4, "https", false}, {1, "http", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.redirects) + " to " + c.scheme);
    cloud.server.control({{"assetRedirects", c.redirects}, {"assetRedirectScheme", c.scheme}});
    fs::path target = downloads / "copy.m4a";
    if (c.arrives) {
      // fetchAsset returns the SHA-256 of what it wrote, in hex, so the digest and the file's
      // bytes are checked separately.
      EXPECT_EQ(cloud.db->fetchAsset(*saved.assetField("audio"), target, {}), sha256Hex(audio));
      EXPECT_EQ(files::readFile(target), audio);
      // The finished copy is removed so that the check for an empty folder below fits every row:
      // whatever is left then is a partial or temporary file.
      fs::remove(target);
    } else {
      EXPECT_EQ(cloudErrorOf([&] { cloud.db->fetchAsset(*saved.assetField("audio"), target, {}); }).kind(),
                CloudErrorKind::invalidResponse);
    }
    EXPECT_TRUE(entries(downloads).empty());
  }
}

TEST_F(CloudWebTest, SlowAnswersEndAtTheirTimeLimitsWhileStillFlowing) {
  WebCloud cloud(folder_);
  cloud.signIn();
  cloud.db->saveZone(kZone, {});
  files::writeFileAtomically(folder_ / "audio.m4a", std::string(1000, 'a'));
  CloudRecord saved = cloud.db->saveRecord(
      kZone, CloudRecord{"seg", "AudioSegment", std::nullopt, {{"audio", CloudAsset{folder_ / "audio.m4a", "", {}}}}},
      {});
  // The stall (3 s) is well within the stall watch (10 s): only the time limits can end these.
  CloudKitWebServicesConfiguration hurried = cloud.configuration;
  // With 400 ms against a stall of 3 s, both calls must end long before the server goes on. The
  // API call and the download have separate limits, so each is tried with a stall of its own.
  hurried.requestTimeLimit = std::chrono::milliseconds(400);
  hurried.assetTimeLimit = std::chrono::milliseconds(400);
  hurried.assetTimeRate = std::int64_t(1) << 40;
  // This client shares the token file of the signed-in one, so it needs no sign-in and differs
  // only in its limits.
  CloudKitWebServicesDatabase db(hurried, WebAuthTokenStore(cloud.tokenFile()));
  cloud.server.control({{"stallAnswers", 1}, {"stallSeconds", 3}});
  EXPECT_EQ(cloudErrorOf([&] { db.fetchZoneChanges(kZone, std::nullopt, {}, 200, {}); }).kind(),
            CloudErrorKind::networkFailure);
  cloud.server.control({{"stallAnswers", 1}, {"stallSeconds", 3}});
  EXPECT_EQ(cloudErrorOf([&] { db.fetchAsset(*saved.assetField("audio"), folder_ / "copy.m4a", {}); }).kind(),
            CloudErrorKind::networkFailure);
  // No stall is queued any more. The same client gets its answer within the same short limit, so a
  // request that ran out of time does not spoil the next one.
  EXPECT_EQ(db.fetchZoneChanges(kZone, std::nullopt, {}, 200, {}).modified.size(), 1u);
}

TEST_F(CloudWebTest, ManyRecordsAreLookedUpTwoHundredToARequest) {
  WebCloud cloud(folder_);
  cloud.signIn();
  cloud.db->saveZone(kZone, {});
  std::vector<std::string> names;
  for (int i = 0; i < 450; ++i) names.push_back("r" + std::to_string(i));
  // One stored record lies in each batch: 0 to 199 holds r0, 200 to 399 holds r250, and the
  // remaining 50 hold r449. A batch dropped or put back at the wrong offset would show.
  for (const char* name : {"r0", "r250", "r449"})
    cloud.db->saveRecord(kZone, CloudRecord{name, "Recording", std::nullopt, {{"recordingID", std::string(name)}}}, {});
  // An empty control call changes no switch and just reads the counters. The default of 0 covers
  // an endpoint that has not been asked yet.
  int before = cloud.server.control(nlohmann::json::object())["requestCounts"].value("records/lookup", 0);
  auto results = cloud.db->fetchRecords(kZone, names, {});
  // The loop below indexes results by name position, so a wrong size has to end the test here.
  ASSERT_EQ(results.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // Results come back in the order of the names asked for, across batches, and a record that is
    // not stored gets an unknownItem error in its own place instead of failing the whole lookup.
    EXPECT_EQ(results[i].recordName, names[i]);
    bool stored = names[i] == "r0" || names[i] == "r250" || names[i] == "r449";
    EXPECT_EQ(results[i].record.has_value(), stored) << names[i];
    if (!stored) {
      EXPECT_EQ(results[i].error->kind(), CloudErrorKind::unknownItem);
    }
  }
  // The server refuses a lookup of more than 200: three requests passed.
  EXPECT_EQ(cloud.server.control(nlohmann::json::object())["requestCounts"].value("records/lookup", 0) - before, 3);
}

TEST_F(CloudWebTest, AuthenticationRequiredSurfacesTheSignInAddressAndForgetsTheToken) {
  WebCloud cloud(folder_);
  // This client has not signed in. The error itself brings the address of the sign-in page, so a
  // caller can offer it without a further request.
  CloudError unsigned_ = cloudErrorOf([&] { cloud.db->saveZone(kZone, {}); });
  EXPECT_EQ(unsigned_.kind(), CloudErrorKind::authenticationRequired);
  ASSERT_TRUE(unsigned_.signInURL());
  EXPECT_EQ(unsigned_.signInURL()->rfind(cloud.server.origin() + "/signin", 0), 0u);

  cloud.signIn();
  cloud.server.control({{"fail421", 1}});
  CloudError expired = cloudErrorOf([&] { cloud.db->saveZone(kZone, {}); });
  EXPECT_EQ(expired.kind(), CloudErrorKind::authenticationRequired);
  EXPECT_TRUE(expired.signInURL());
  EXPECT_FALSE(fs::exists(cloud.tokenFile()));

  // A refused token is an expiry however fresh it is: only ACCESS_DENIED says web access is off.
  cloud.db->tokenStore().write({"never+used/token==", false, 1000});
  EXPECT_EQ(cloudErrorOf([&] { cloud.db->saveZone(kZone, {}); }).kind(), CloudErrorKind::authenticationRequired);
  // The callback is fetched before the failure is switched on. The one queued 421 then meets the
  // request that complete makes to try the token, and not the earlier one that asks for the
  // sign-in address.
  std::string fresh = cloud.server.followSignIn(*CloudSignIn(*cloud.db).signInURL({}));
  cloud.server.control({{"fail421", 1}});
  EXPECT_EQ(cloudErrorOf([&] { CloudSignIn(*cloud.db).complete(fresh, {}); }).kind(),
            CloudErrorKind::authenticationRequired);
}

TEST_F(CloudWebTest, RotatedTokenIsStoredPrivatelyBeforeTheNextRequestAndUsedNext) {
  WebCloud cloud(folder_, {"--rotate-tokens", "--reject-stale-tokens"});
  cloud.signIn();
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    // Each round reads the token left by the round before and then makes one call that replaces
    // it. The set refuses a value it has already seen, so four rounds need four different tokens.
    auto token = cloud.db->tokenStore().read();
    ASSERT_TRUE(token);
    EXPECT_TRUE(token->proven);
    EXPECT_TRUE(seen.insert(token->value).second) << "the token did not rotate";
    // With stale tokens refused, every call only works with the token the last answer gave.
    cloud.db->saveZone(kZone, {});
  }
  struct stat info {};
  ASSERT_EQ(::stat(cloud.tokenFile().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may read and
  // write the file, and below, the owner alone may enter its folder.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cloud.tokenFile().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The token never shows in an error.
  cloud.server.control({{"fail503", 1}, {"retryAfter", 100000}});
  CloudError error = cloudErrorOf([&] { cloud.db->saveZone(kZone, {}); });
  EXPECT_EQ(std::string(error.what()).find(cloud.db->tokenStore().read()->value), std::string::npos);
}

TEST_F(CloudWebTest, CutBodyIsAnErrorAndLeavesNothingHalfWritten) {
  WebCloud cloud(folder_);
  cloud.signIn();
  cloud.db->saveZone(kZone, {});
  std::string audio(300000, 'a');
  files::writeFileAtomically(folder_ / "audio.m4a", audio);
  CloudRecord saved = cloud.db->saveRecord(
      kZone, CloudRecord{"seg", "AudioSegment", std::nullopt, {{"audio", CloudAsset{folder_ / "audio.m4a", "", {}}}}},
      {});
  fs::path downloads = folder_ / "downloads";
  fs::create_directories(downloads);
  // One download goes to a new name and one onto this existing file, since a failure must neither
  // create the first nor damage the second.
  files::writeFileAtomically(downloads / "kept.m4a", "old");

  cloud.server.control({{"cutBodies", 1}});
  // A single cut is queued, so the error also shows that the client does not quietly ask again
  // after a cut body.
  EXPECT_EQ(cloudErrorOf([&] { cloud.db->fetchAsset(*saved.assetField("audio"), downloads / "new.m4a", {}); }).kind(),
            CloudErrorKind::networkFailure);
  cloud.server.control({{"cutBodies", 1}});
  EXPECT_EQ(cloudErrorOf([&] { cloud.db->fetchAsset(*saved.assetField("audio"), downloads / "kept.m4a", {}); }).kind(),
            CloudErrorKind::networkFailure);
  // Comparing the whole listing also catches temporary files under names the test does not know.
  EXPECT_EQ(entries(downloads), std::vector<std::string>{"kept.m4a"});
  EXPECT_EQ(files::readFile(downloads / "kept.m4a"), "old");

  // A cut API answer is an error too, and the next request works.
  cloud.server.control({{"cutBodies", 1}});
  EXPECT_EQ(cloudErrorOf([&] { cloud.db->fetchZoneChanges(kZone, std::nullopt, {}, 200, {}); }).kind(),
            CloudErrorKind::networkFailure);
  EXPECT_EQ(cloud.db->fetchZoneChanges(kZone, std::nullopt, {}, 200, {}).modified.size(), 1u);
  cloud.db->fetchAsset(*saved.assetField("audio"), downloads / "new.m4a", {});
  EXPECT_EQ(files::readFile(downloads / "new.m4a"), audio);
}

TEST_F(CloudWebTest, StalledServerTimesOutAndAStopEndsATransferWhileOthersAreServed) {
  // The client's stall timeout of 1 s is well below the 6 s the server will hold its answer, so
  // the client has to give up by itself.
  WebCloud cloud(folder_, {}, std::chrono::seconds(1));
  cloud.signIn();
  cloud.server.control({{"stallAnswers", 1}, {"stallSeconds", 6}});
  EXPECT_EQ(cloudErrorOf([&] { cloud.db->saveZone(kZone, {}); }).kind(), CloudErrorKind::networkFailure);

  // A second user of the same server, with a token of its own.
  CloudKitWebServicesDatabase other(cloud.configuration, WebAuthTokenStore(folder_ / "other" / "token"));
  CloudSignIn otherSignIn(other);
  otherSignIn.complete(cloud.server.followSignIn(*otherSignIn.signInURL({})), {});

  // With 60 s of patience the stall timeout cannot end the 8 s stall, which leaves the stop as the
  // cause of the cancellation.
  cloud.configuration.stallTimeout = std::chrono::seconds(60);
  CloudKitWebServicesDatabase patient(cloud.configuration, WebAuthTokenStore(cloud.tokenFile()));
  cloud.server.control({{"stallAnswers", 1}, {"stallSeconds", 8}});
  std::stop_source stop;
  auto started = std::chrono::steady_clock::now();
  std::thread stalled([&] { EXPECT_THROW(patient.currentUserRecordName(stop.get_token()), TaskCancellation); });
  // This gives the patient request time to reach the server and take the one stalled answer;
  // otherwise the other user's request could take it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(other.currentUserRecordName({}).empty());  // not starved by the stalled request
  // A request on the same token waits its turn; a stop ends that wait too.
  CloudKitWebServicesDatabase queued(cloud.configuration, WebAuthTokenStore(cloud.tokenFile()));
  std::stop_source giveUp;
  std::thread waiting([&] { EXPECT_THROW(queued.saveZone(kZone, giveUp.get_token()), TaskCancellation); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The queued request is stopped while the first one is still stalled, so it cannot have ended by
  // getting its turn.
  giveUp.request_stop();
  waiting.join();
  stop.request_stop();
  stalled.join();
  // The sleeps add up to about half a second, and the bound is below the 8 s stall: had the
  // stalled request waited for its answer, this would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
}

TEST_F(CloudWebTest, SignInThroughTheAppSchemeAndTheLoopbackListener) {
  // With this option the callback carries ckSession as well as ckWebAuthToken, so the sign-in has
  // to cope with both in one address.
  WebCloud cloud(folder_, {"--callback-session"});
  CloudSignIn signIn(*cloud.db);
  EXPECT_EQ(signIn.callbackScheme(), "cloudkit-" + kContainer);
  auto url = signIn.signInURL({});
  ASSERT_TRUE(url);
  std::string callback = cloud.server.followSignIn(*url);
  EXPECT_EQ(callback.rfind("cloudkit-" + kContainer + "://", 0), 0u);
  EXPECT_NE(callback.find("ckSession="), std::string::npos);
  std::string user = signIn.complete(callback, {});
  EXPECT_FALSE(user.empty());
  EXPECT_FALSE(signIn.signInURL({}));  // signed in now
  auto stored = cloud.db->tokenStore().read();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->proven);
  EXPECT_NE(stored->value.find('+'), std::string::npos);  // decoded, not left percent-encoded

  // The loopback fallback: the "browser" follows the redirect to the one-shot listener.
  cloud.db->tokenStore().remove();
  CloudSignIn::LoopbackReceiver receiver;
  signIn.expectLoopback(receiver);
  // The server now redirects to the listener's address instead of the app's scheme, and the port
  // in it is known only once the receiver exists.
  cloud.server.control({{"signInCallback", receiver.callbackURL()}});
  std::string location = cloud.server.followSignIn(*signIn.signInURL({}));
  std::thread browser([&] {
    std::string rest = location.substr(std::string("http://127.0.0.1:").size());
    int port = std::stoi(rest.substr(0, rest.find('/')));
    httplib::Client client("127.0.0.1", port);
    // The 404 must not use up the one-shot listener: the real callback on the next line still has
    // to be answered.
    EXPECT_EQ(client.Get("/favicon.ico")->status, 404);  // another path is not the callback
    auto page = client.Get(rest.substr(rest.find('/')).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
  });
  std::string received = receiver.receive({}, std::chrono::seconds(20));
  browser.join();
  EXPECT_EQ(queryItem(received, "ckWebAuthToken"), queryItem(location, "ckWebAuthToken"));
  EXPECT_EQ(signIn.complete(received, {}), user);
  EXPECT_TRUE(cloud.db->tokenStore().read()->proven);
}

// The forms the real service may use that our server does not by default: the token as ckSession
// or in the fragment, the current user only under the public database, a refused user token.
TEST_F(CloudWebTest, EveryFormOfCallbackAndCurrentUserAnswerSignsIn) {
  WebCloud cloud(folder_);
  std::string user = cloud.signIn();
  const nlohmann::json callbacks[] = {
      {{"callbackTokenName", "ckSession"}},
      {{"callbackTokenName", "ckWebAuthToken"}, {"callbackInFragment", true}},
      {{"callbackTokenName", "ckSession"}, {"callbackInFragment", true}},
  };
  for (const auto& switches : callbacks) {
    SCOPED_TRACE(switches.dump());
    cloud.server.control(switches);
    // Each form needs a full sign-in, and no address is offered while a token is stored and
    // accepted.
    cloud.db->tokenStore().remove();
    CloudSignIn signIn(*cloud.db);
    std::string callback = cloud.server.followSignIn(*signIn.signInURL({}));
    // Checks that the switch took effect: a token in the fragment leaves no question mark in the
    // address, and one in the query leaves no hash sign. The first row does not set
    // callbackInFragment, hence the default of false.
    EXPECT_EQ(callback.find(switches.value("callbackInFragment", false) ? '?' : '#'), std::string::npos) << callback;
    EXPECT_EQ(signIn.complete(callback, {}), user);
  }
  // The switches stay on between calls, so the usual callback form is put back before the next
  // part.
  cloud.server.control({{"callbackTokenName", "ckWebAuthToken"}, {"callbackInFragment", false}});

  // The private database refuses users/current in any of the ways an unserved endpoint may be.
  const std::pair<const char*, const char*> users[] = {
      {"public-caller", "BAD_REQUEST"}, {"public-current", "NOT_FOUND"}, {"public-caller", "INTERNAL_ERROR"},
      {"public-current", "ACCESS_DENIED"}};
  for (const auto& [endpoint, refusal] : users) {
    SCOPED_TRACE(std::string(endpoint) + " " + refusal);
    cloud.server.control({{"usersEndpoint", endpoint}, {"usersRefusal", refusal}});
    // The same name as at sign-in must come back although the private database refuses, so the
    // client has to go on to the public one for each of these refusals.
    EXPECT_EQ(cloud.db->currentUserRecordName({}), user);
  }
  cloud.server.control({{"usersEndpoint", "private"}});

  // AUTHENTICATION_FAILED for a signed-in token: sign in again, not "not configured".
  cloud.server.control({{"fail401", 1}});
  EXPECT_EQ(cloudErrorOf([&] { cloud.db->saveZone(kZone, {}); }).kind(), CloudErrorKind::authenticationRequired);
  EXPECT_FALSE(fs::exists(cloud.tokenFile()));
  // The helper throws when an account is still signed in, so this works because the refused token
  // was forgotten.
  EXPECT_EQ(cloud.signIn(), user);
  cloud.db->saveZone(kZone, {});
}

TEST_F(CloudWebTest, RefusedSignInsStoreNothing) {
  WebCloud cloud(folder_);
  // The local server's sign-in page hands out nothing without the secret it was started with.
  httplib::SSLClient page("127.0.0.1", std::stoi(cloud.server.origin().substr(cloud.server.origin().rfind(':') + 1)));
  page.set_ca_cert_path(cloud.certificate.certificate.c_str());
  for (const std::string& query : std::vector<std::string>{"", "&secret=", "&secret=" + std::string(32, '0')}) {
    auto answer = page.Get(("/signin?container=" + kContainer + query).c_str());
    ASSERT_TRUE(answer);
    // Besides the 403 there must be no redirect, since the Location header is where a token would
    // be handed out.
    EXPECT_EQ(answer->status, 403) << query;
    EXPECT_FALSE(answer->has_header("Location"));
  }
  // The forms of text refused without a server are in cloud_sign_in_test.cpp.
  CloudSignIn signIn(*cloud.db);
  // The server redirects elsewhere: what the browser brings back is refused.
  cloud.server.control({{"signInCallback", "https://elsewhere.example/cb"}});
  std::string elsewhere = cloud.server.followSignIn(*signIn.signInURL({}));
  EXPECT_THROW(signIn.complete(elsewhere, {}), SignInTextError);
  EXPECT_FALSE(fs::exists(cloud.tokenFile()));

  // Web access off: the sign-in hands out no token, and the account is told so plainly.
  cloud.server.control({{"signInCallback", "cloudkit-" + kContainer + "://"}, {"webAccessOff", true}});
  std::string denied = cloud.server.followSignIn(*signIn.signInURL({}));
  EXPECT_EQ(cloudErrorOf([&] { signIn.complete(denied, {}); }).kind(), CloudErrorKind::webAccessNotAllowed);
  EXPECT_FALSE(fs::exists(cloud.tokenFile()));

  // A token handed out anyway is refused as web access off: told plainly, and nothing is kept.
  cloud.server.control({{"webAccessOff", false}});
  // The page hands out a token only while web access is on, so the callback is fetched first and
  // access is switched off before complete presents the token to the server.
  std::string fresh = cloud.server.followSignIn(*signIn.signInURL({}));
  cloud.server.control({{"webAccessOff", true}});
  CloudError error = cloudErrorOf([&] { signIn.complete(fresh, {}); });
  EXPECT_EQ(error.kind(), CloudErrorKind::webAccessNotAllowed);
  EXPECT_NE(std::string(error.what()).find("通过网页访问 iCloud 数据"), std::string::npos);
  // A token refused during its own sign-in is not kept, whereas one that worked before web access
  // was switched off stays in its file, as the next test checks.
  EXPECT_FALSE(fs::exists(cloud.tokenFile()));
}

TEST_F(CloudWebTest, WebAccessSwitchedOffIsItsOwnStateAndTheUserCanSignInAgain) {
  WebCloud cloud(folder_);
  std::string user = cloud.signIn();
  cloud.server.control({{"webAccessOff", true}});
  // Every call says so (not "sign in" again and again), and the token stays until a new sign-in.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(cloudErrorOf([&] { cloud.db->saveZone(kZone, {}); }).kind(), CloudErrorKind::webAccessNotAllowed);
  EXPECT_TRUE(fs::exists(cloud.tokenFile()));
  // Switched on again: the sign-in offers a fresh page, and the new token works.
  cloud.server.control({{"webAccessOff", false}});
  CloudSignIn signIn(*cloud.db);
  // The address is asked for while access is refused. With access on, the token still in the file
  // would be accepted and signInURL would offer nothing.
  cloud.server.control({{"webAccessOff", true}});
  auto url = signIn.signInURL({});
  ASSERT_TRUE(url);
  // Access has to be on again before the page is followed, because the page gives out no token
  // while it is off.
  cloud.server.control({{"webAccessOff", false}});
  EXPECT_EQ(signIn.complete(cloud.server.followSignIn(*url), {}), user);
  cloud.db->saveZone(kZone, {});
}

TEST_F(CloudWebTest, PastedAddressesAndBareTokensSignIn) {
  WebCloud cloud(folder_);
  CloudSignIn signIn(*cloud.db);
  // queryItem decodes the value, so this gives the token in its plain form. The lambda follows the
  // page anew on each call.
  auto token = [&] { return *queryItem(cloud.server.followSignIn(*signIn.signInURL({})), "ckWebAuthToken"); };
  std::string encoded = cloud.server.followSignIn(*signIn.signInURL({}));
  // "ckWebAuthToken=" is 15 characters long, so this keeps what follows it, still percent-encoded.
  // It relies on the token being the last thing in the address.
  encoded = encoded.substr(encoded.find("ckWebAuthToken=") + 15);
  struct Case {
    const char* name;
    std::string pasted;
  };
  // The addresses are all collected while nobody is signed in; after the first complete, signInURL
  // would have none to give.
  const Case cases[] = {
      {"final address with spaces around", "  " + cloud.server.followSignIn(*signIn.signInURL({})) + "\n"},
      {"bare token", token()},
      {"bare token left percent-encoded", encoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.db->tokenStore().remove();
    EXPECT_FALSE(signIn.complete(c.pasted, {}).empty());
    EXPECT_TRUE(cloud.db->tokenStore().read()->proven);
  }
}

TEST_F(CloudWebTest, TheCommandLineSignsInChecksTheConnectionAndSaysWhatIsMissing) {
  WebCloud cloud(folder_);
  // The variables set below belong to the whole test process, so they are cleared again at the end
  // of the test to keep them out of later ones.
  const std::string tool = (fs::path(SONVELLA_BIN_DIR) / "sonvella-library").string();
  ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
  ::setenv("SONVELLA_CLOUD_CA_FILE", cloud.certificate.certificate.c_str(), 1);
  ::setenv("SONVELLA_CLOUDKIT_API_TOKEN", cloud.apiToken.c_str(), 1);
  ::setenv("SONVELLA_CLOUDKIT_CONTAINER", kContainer.c_str(), 1);
  ::setenv("SONVELLA_CLOUDKIT_ENVIRONMENT", "development", 1);
  std::string page = cloud.server.origin() + "/signin?container=" + kContainer;
  struct Case {
    const char* name;
    std::string pasted;
  };
  const Case cases[] = {
      {"final address", cloud.server.followSignIn(page)},
      {"bare token", *queryItem(cloud.server.followSignIn(page), "ckWebAuthToken")},
      {"the parameter alone, as ckSession", "ckSession=" + [&] {
         std::string callback = cloud.server.followSignIn(page);
         // Cutting off the 15 characters of the parameter name leaves the encoded value, which
         // then goes in under the other name the tool must accept.
         return callback.substr(callback.find("ckWebAuthToken=") + 15);
       }()},
  };
  std::string user;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the old token in place the tool would report that it is already signed in and not read
    // the paste.
    fs::remove(cloud.tokenFile());
    // The input begins with an empty line, which the tool has to get past before it reaches the
    // pasted text.
    auto result = testing::runProcess({tool, "sign-in", "--cloud", cloud.server.origin()}, "\n" + c.pasted + "\n");
    ASSERT_EQ(result.status, 0) << result.err;
    // The address for the user goes to standard error, which keeps standard output a single JSON
    // answer that scripts can parse.
    EXPECT_NE(result.err.find("/signin?"), std::string::npos);
    auto answer = nlohmann::json::parse(result.out);
    EXPECT_EQ(answer["signedIn"], true);
    // The first case sets the name and the later ones must match it, so all three forms lead to
    // the same account.
    if (user.empty()) user = answer["userRecordName"];
    EXPECT_EQ(answer["userRecordName"], user);
  }
  auto again = testing::runProcess({tool, "sign-in", "--cloud", cloud.server.origin()});
  EXPECT_EQ(nlohmann::json::parse(again.out)["alreadySignedIn"], true);
  // A paste without a token is told so in Chinese, and the sign-in hint says how long it lasts.
  std::string kept = files::readFile(cloud.tokenFile());
  fs::remove(cloud.tokenFile());
  auto noToken = testing::runProcess({tool, "sign-in", "--cloud", cloud.server.origin()}, "我已经登录了\n");
  EXPECT_EQ(noToken.status, 1);
  EXPECT_NE(noToken.err.find("粘贴的内容里没有登录令牌"), std::string::npos) << noToken.err;
  EXPECT_NE(noToken.err.find("保持登录状态"), std::string::npos) << noToken.err;
  EXPECT_FALSE(fs::exists(cloud.tokenFile()));
  // The check that follows needs a signed-in account. The mode matters, as a token file that
  // others can read is refused.
  files::writeFileAtomically(cloud.tokenFile(), kept, 0600);

  // The release-day check, here against the local server: every step passes, its test record is
  // gone again, and the report for the team holds the shapes of the answers but none of their
  // values: not the recording's title, its id, the account, a token or an address.
  const std::string recording = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string title = "董事会会议：收购计划";
  const std::string payload = R"({"manifest":{"id":")" + recording + R"("},"title":")" + title + R"("})";
  cloud.db->saveZone(kZone, {});
  // The record puts recognisable values into the answers the check receives, so that a value
  // copied into the report can be found by searching for it.
  cloud.db->saveRecord(kZone, CloudRecord{recording, "Recording", std::nullopt,
                                          {{"payload", CloudBytes{payload}}, {"recordingID", recording}}}, {});
  fs::path report = folder_ / "check.json";
  auto check = testing::runProcess({tool, "cloud-check", "--cloud", cloud.server.origin(), "--report", report.string()});
  ASSERT_EQ(check.status, 0) << check.err;
  auto summary = nlohmann::json::parse(check.out);
  EXPECT_EQ(summary["passed"], true);
  EXPECT_EQ(summary["steps"].size(), 6u);
  std::string text = files::readFile(report);
  EXPECT_NE(text.find("private/users/current"), std::string::npos);
  EXPECT_NE(text.find("private/changes/zone"), std::string::npos);
  EXPECT_NE(text.find("tokenRotated"), std::string::npos);
  EXPECT_NE(text.find("\"payload\""), std::string::npos);  // key names stay
  for (const std::string& value : {cloud.apiToken, cloud.db->tokenStore().read()->value, title, base64Encode(payload),
                                   recording, user, cloud.server.origin().substr(8), std::string("cloud-check-")})
    EXPECT_EQ(text.find(value), std::string::npos) << value;
  EXPECT_EQ(check.out.find(user), std::string::npos);
  // The zone is listed from the beginning, so a test record that the check did not delete would
  // turn up under its name prefix.
  for (const auto& record : cloud.db->fetchZoneChanges(kZone, std::nullopt, {}, 200, {}).modified)
    EXPECT_EQ(record.recordName.rfind("cloud-check-", 0), std::string::npos);
  // A failing step is shown in Chinese, the rest are skipped, and the exit status says so.
  cloud.server.control({{"fail503", 1}, {"retryAfter", 100000}});
  auto failed = testing::runProcess({tool, "cloud-check", "--cloud", cloud.server.origin(), "--report", report.string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("✗ 当前用户：iCloud 暂不可用"), std::string::npos) << failed.err;
  EXPECT_EQ(nlohmann::json::parse(failed.out)["steps"][1]["skipped"], true);

  // A mistyped cloud file is named, and no cloud is made under that name.
  auto missing = testing::runProcess({tool, "sync", "--library", (folder_ / "library").string(), "--cloud",
                                      (folder_ / "typo.sqlite").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("找不到这个云端数据库：" + (folder_ / "typo.sqlite").string()), std::string::npos);
  // SQLite by default creates a database file that does not exist, so the tool must look for the
  // file before it opens it.
  EXPECT_FALSE(fs::exists(folder_ / "typo.sqlite"));
  // An address that is not https says so, not "not configured".
  for (const char* command : {"sync", "sign-in"}) {
    std::vector<std::string> arguments = {tool, command, "--cloud", "http://127.0.0.1:9"};
    // Only sync works on a library; sign-in is run without that option.
    if (std::string(command) == "sync") arguments.insert(arguments.end(), {"--library", (folder_ / "library").string()});
    auto plain = testing::runProcess(arguments);
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("云端地址必须是 https:// 开头的地址：http://127.0.0.1:9"), std::string::npos) << plain.err;
  }

  // A build without an API token says so in Chinese and names the way on.
  ::unsetenv("SONVELLA_CLOUDKIT_API_TOKEN");
  // A build that carries its own API token would still be configured with the variable unset, so
  // the check applies only to builds without one.
  if (std::string(SONVELLA_BUILT_API_TOKEN).empty()) {
    auto unconfigured = testing::runProcess({tool, "sign-in"});
    EXPECT_EQ(unconfigured.status, 1);
    EXPECT_NE(unconfigured.err.find("这个版本未配置 iCloud 访问"), std::string::npos) << unconfigured.err;
    EXPECT_NE(unconfigured.err.find("--cloud"), std::string::npos);
  }
  for (const char* name : {"XDG_CONFIG_HOME", "SONVELLA_CLOUD_CA_FILE", "SONVELLA_CLOUDKIT_CONTAINER",
                           "SONVELLA_CLOUDKIT_ENVIRONMENT"})
    ::unsetenv(name);
}

// The server's secrets never stand on its command line, where every local user can read them: only
// the environment or a file readable by its owner alone. (The certificate given does not exist, so
// a server that got past its secrets stops at once instead of serving.)
TEST_F(CloudWebTest, TheServerTakesNoSecretFromItsCommandLine) {
  const std::string server = (fs::path(SONVELLA_BIN_DIR) / "sonvella-cloud-server").string();
  // The certificate and key paths name files that are not there, so even a server whose secrets
  // are accepted ends, and runProcess returns.
  const std::vector<std::string> base = {server, "--database", (folder_ / "cloud.sqlite").string(), "--certificate",
                                         (folder_ / "none.pem").string(), "--key", (folder_ / "none.key").string()};
  fs::path secret = folder_ / "secret";
  files::writeFileAtomically(secret, "s3cret-value\n", 0600);
  fs::path open = folder_ / "open-secret";
  files::writeFileAtomically(open, "s3cret-value\n", 0644);
  // The link points to a file with the right mode, so it is refused for being a link and not for
  // what it leads to.
  fs::create_symlink(secret, folder_ / "linked-secret");
  struct Case {
    std::vector<std::string> options;
    int status;
    const char* says;
  };
  // Status 2 stands for a refused option or secret file. The last row is the counter-check: an
  // owner-only file is accepted for both secrets, so the server gets as far as the certificate and
  // ends with status 1.
  const Case cases[] = {
      {{"--api-token", "s3cret-value"}, 2, "not taken on the command line"},
      {{"--sign-in-secret", "s3cret-value"}, 2, "not taken on the command line"},
      {{"--api-token-file", open.string()}, 2, "readable by you alone"},
      {{"--api-token-file", (folder_ / "linked-secret").string()}, 2, "cannot read"},
      {{"--api-token-file", secret.string(), "--sign-in-secret-file", secret.string()}, 1, "certificate"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = base;
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    auto result = testing::runProcess(arguments);
    SCOPED_TRACE(c.options.front());
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    // The message about a refused secret must not repeat it, since error output often ends up in
    // logs.
    EXPECT_EQ(result.err.find("s3cret-value"), std::string::npos);
  }
}

TEST_F(CloudWebTest, TheLoopbackListenerIsNotHeldByASlowPeer) {
  CloudSignIn::LoopbackReceiver receiver;
  std::string rest = receiver.callbackURL().substr(std::string("http://127.0.0.1:").size());
  int port = std::stoi(rest.substr(0, rest.find('/')));
  std::string path = rest.substr(rest.find('/'));
  // Ends the slow clients early. Without it, the joins at the end would wait until each had sent
  // its ten bytes, one every 3 s.
  std::atomic<bool> done = false;
  // A local client that sends a byte every 3 s and never finishes its request.
  auto slowClient = [&] {
    return std::thread([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        for (int i = 0; i < 10 && !done; ++i) {
          ::send(fd, "G", 1, MSG_NOSIGNAL);
          // The 3 s between bytes are slept in steps of 100 ms, so a client notices the end of the
          // test quickly.
          for (int j = 0; j < 30 && !done; ++j) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      ::close(fd);
    });
  };
  // A stop arrives while the slow client is connected: it is seen at once.
  std::thread slow = slowClient();
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(receiver.receive(stop.get_token(), std::chrono::seconds(60)), TaskCancellation);
  // The bound is shorter than the 3 s between the client's bytes, so a listener that looked for a
  // stop only when a byte arrived could fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  stopper.join();
  // So is the overall deadline.
  started = std::chrono::steady_clock::now();
  // The same receiver is used again after the stop and once more below, so a receive that ends
  // without a callback must leave the listener open.
  EXPECT_EQ(cloudErrorOf([&] { receiver.receive({}, std::chrono::seconds(1)); }).kind(), CloudErrorKind::networkFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // The browser arriving behind another slow client is served once that one's 5 s are up.
  std::thread second = slowClient();
  // Gives the second slow client a head start, so that it stands before the browser in the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread browser([&] {
    httplib::Client client("127.0.0.1", port);
    // The browser has to outlast the time the listener spends on the slow client before it.
    client.set_read_timeout(20, 0);
    auto page = client.Get((path + "?ckWebAuthToken=abc").c_str());
    EXPECT_TRUE(page && page->status == 200);
  });
  std::string received = receiver.receive({}, std::chrono::seconds(20));
  EXPECT_EQ(queryItem(received, "ckWebAuthToken"), "abc");
  done = true;
  browser.join();
  slow.join();
  second.join();
}

TEST_F(CloudWebTest, ARotatedTokenSurvivesACutBodyAndAStop) {
  WebCloud cloud(folder_, {"--rotate-tokens", "--reject-stale-tokens"});
  cloud.signIn();
  // The answer with the cut body has already replaced the token on the server's side. The client
  // has to keep the new token even though the call as a whole fails, or it would be locked out.
  cloud.server.control({{"cutBodies", 1}});
  EXPECT_EQ(cloudErrorOf([&] { cloud.db->fetchZoneChanges(kZone, std::nullopt, {}, 200, {}); }).kind(),
            CloudErrorKind::networkFailure);
  cloud.db->saveZone(kZone, {});  // stale tokens are refused: this works only with the rotated one

  // The stop comes after 300 ms, well within the 5 s stall, so the answer is given up midway and
  // the token that came with it must still be kept for the last call of this test.
  cloud.server.control({{"stallAnswers", 1}, {"stallSeconds", 5}});
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  EXPECT_THROW(cloud.db->currentUserRecordName(stop.get_token()), TaskCancellation);
  stopper.join();
  EXPECT_FALSE(cloud.db->currentUserRecordName({}).empty());
}

TEST_F(CloudWebTest, TokenFilesThatOthersCouldReadOrRedirectAreRefused) {
  WebCloud cloud(folder_);
  cloud.signIn();
  fs::path file = cloud.tokenFile();
  std::string kept = files::readFile(file);
  fs::path elsewhere = folder_ / "elsewhere.token";
  // The copy holds a valid token with the right mode, which leaves the symbolic link as the one
  // reason for the refusal.
  files::writeFileAtomically(elsewhere, kept, 0600);

  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  // The kind is configuration and not authenticationRequired: a new sign-in is not the answer to a
  // token file in the wrong state.
  EXPECT_EQ(cloudErrorOf([&] { cloud.db->saveZone(kZone, {}); }).kind(), CloudErrorKind::configuration);
  EXPECT_EQ(files::readFile(elsewhere), kept);

  fs::remove(file);
  files::writeFileAtomically(file, kept, 0644);
  CloudError readable = cloudErrorOf([&] { cloud.db->saveZone(kZone, {}); });
  EXPECT_EQ(readable.kind(), CloudErrorKind::configuration);
  // The message must name the file, so that the user knows which one to correct.
  EXPECT_EQ(std::string(readable.what()).find(cloud.db->tokenStore().file().string()) != std::string::npos, true);

  ::chmod(file.c_str(), 0600);
  // The same token works once the mode is right, so the refusal neither deleted nor changed the
  // file.
  cloud.db->saveZone(kZone, {});
}

TEST_F(CloudWebTest, ConfigurationWithoutHttpsIsRefusedBeforeAnyRequest) {
  CloudKitWebServicesConfiguration configuration;
  configuration.containerID = kContainer;
  configuration.apiToken = "token";
  for (const char* address : {"http://127.0.0.1:1", "ftp://example.com", "not an address", ""}) {
    configuration.serviceURL = address;
    // The constructor itself refuses the address, so a wrong one shows up when the client is made
    // and not at its first call.
    EXPECT_EQ(cloudErrorOf([&] {
                CloudKitWebServicesDatabase(configuration, WebAuthTokenStore(folder_ / "t"));
              }).kind(),
              CloudErrorKind::configuration)
        << address;
  }
  // The address is acceptable now, which leaves the API token as the one thing to object to. No
  // server needs to listen there, since the constructor already throws.
  configuration.serviceURL = "https://127.0.0.1:1";
  configuration.apiToken = "";
  EXPECT_EQ(cloudErrorOf([&] { CloudKitWebServicesDatabase(configuration, WebAuthTokenStore(folder_ / "t")); }).kind(),
            CloudErrorKind::notConfigured);
}

TEST_F(CloudWebTest, ZoneAndSubscriptionSavedAgainInEveryFormOfAnswer) {
  // Whether the service answers a second create with success or a per-item error is not known.
  for (const char* code : {"", "EXISTS", "CONFLICT"}) {
    SCOPED_TRACE(code);
    // The form of the answer is fixed when the server starts, so each one gets its own server and
    // its own folder.
    WebCloud cloud(folder_ / (std::string("variant") + code), {"--zone-exists-error", code,
                                                               "--subscription-exists-error", code});
    cloud.signIn();
    // The second round saves what already exists. There is no explicit check: an error from either
    // call would leave the test body as an exception and fail it.
    for (int i = 0; i < 2; ++i) {
      cloud.db->saveZone(kZone, {});
      cloud.db->saveZoneSubscription("recordings-changed", kZone, {});
    }
  }
}

}  // namespace

// Runs the shared table with this client as backend. The factory starts a server and signs in for
// each backend it is asked for, in the folder it is given.
INSTANTIATE_TEST_SUITE_P(WebServicesAgainstLocalServer, CloudBehaviourTest,
                         ::testing::Values(CloudBackend{"WebServicesAgainstLocalServer",
                                                        [](const std::filesystem::path& folder) {
                                                          return std::unique_ptr<CloudDatabase>(
                                                              std::make_unique<SignedInWebCloud>(folder));
                                                        }}),
                         cloudBackendName);

}  // namespace sonvella::cloud
