// The receiver under faults: `sonvella-library sync` killed with SIGKILL at random moments, and
// the cloud server failing requests at random (503 with a retry time, cut bodies, 421). Then a
// clean sync must leave every recording complete and intact, once, with valid receipts and no
// leftovers. A cloud segment whose bytes disagree with its digest is never taken in.
//
// SONVELLA_ARCHIVE_KILLS: how many kills (default 50); SONVELLA_ARCHIVE_FAULT_ROUNDS: how many
// syncs against a failing server (default 20); SONVELLA_ARCHIVE_SEED: the random seed (default:
// from the clock, printed so a failure can be replayed).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "cloud-archive/archive_transport.h"
#include "cloud-archive/cloud_location.h"
#include "cloud-archive/recording_archive.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "platform/cloud/cloud_sign_in.h"
#include "recording-library/phone_store.h"
#include "tests/support/cloud_server_process.h"
#include "tests/support/run_process.h"

namespace sonvella {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kBin = SONVELLA_BIN_DIR;
const std::string kContainer = "iCloud.app.sonvella.FaultTest";

int countFromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

std::mt19937& random() {
  static std::mt19937 engine = [] {
    const char* text = std::getenv("SONVELLA_ARCHIVE_SEED");
    unsigned seed = text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10))
                                   : static_cast<unsigned>(Clock::now().time_since_epoch().count());
    std::printf("SONVELLA_ARCHIVE_SEED=%u\n", seed);
    return std::mt19937(seed);
  }();
  return engine;
}

pid_t spawn(const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + arguments[0]);
  return pid;
}

// Waits for `pid`; its exit status, or -1 when a signal ended it.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Several multi-segment recordings on a simulated phone, uploaded into an embedded cloud file,
// made once for the whole binary (recording synthesizes and encodes audio).
class ArchiveFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() / ("archive-faults-" + makeUUID()));
    fs::create_directories(*folder_ / "config");
    // Child processes find the test server's CA, container, API token and sign-in file here.
    ::setenv("XDG_CONFIG_HOME", (*folder_ / "config").c_str(), 1);
    ::setenv("SONVELLA_CLOUDKIT_CONTAINER", kContainer.c_str(), 1);
    ::setenv("SONVELLA_CLOUDKIT_ENVIRONMENT", "development", 1);
    apiToken_ = new std::string(base64Encode(secureRandomBytes(12)));
    ::setenv("SONVELLA_CLOUDKIT_API_TOKEN", apiToken_->c_str(), 1);
    ids_ = new std::vector<std::string>;
    for (int i = 0; i < 3; ++i) ids_->push_back(phoneRecords(phone(), cloudFile(), 3 + i));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
    delete ids_;
    delete apiToken_;
  }

  static fs::path phone() { return *folder_ / "phone"; }
  static fs::path cloudFile() { return *folder_ / "cloud.sqlite"; }

  // A recording of `segments` segments of 15 seconds on the phone at `library`, uploaded to `cloud`.
  static std::string phoneRecords(const fs::path& library, const fs::path& cloud, int segments) {
    auto made = testing::runProcess({(kBin / "sonvella-phone").string(), "record", "--library", library.string(),
                                     "--minutes", std::to_string(segments * 0.25), "--segment-seconds", "15"});
    if (made.status != 0) throw std::runtime_error("sonvella-phone record failed: " + made.err);
    std::string id = nlohmann::json::parse(made.out).at("id").get<std::string>();
    auto synced = testing::runProcess(
        {(kBin / "sonvella-phone").string(), "sync", "--library", library.string(), "--cloud", cloud.string()});
    if (synced.status != 0) throw std::runtime_error("sonvella-phone sync failed: " + synced.err);
    return id;
  }

  static std::vector<std::string> syncCommand(const fs::path& library, const std::string& cloud) {
    return {(kBin / "sonvella-library").string(), "sync", "--library", library.string(), "--cloud", cloud};
  }

  // Every phone recording complete and identical in `library`, each once, with valid receipts, and
  // no intake or download temporaries anywhere in it.
  static void expectEverythingReceivedOnce(const fs::path& library) {
    LocalPhoneStore received(library, StoreAccess::readOnly);
    LocalPhoneStore sent(phone(), StoreAccess::readOnly);
    std::multiset<std::string> listed;
    for (const auto& record : received.listing().listRecordings()) listed.insert(toLowerASCII(record.id));
    std::multiset<std::string> expected;
    for (const auto& id : *ids_) expected.insert(toLowerASCII(id));
    EXPECT_EQ(listed, expected);
    for (const auto& id : *ids_) {
      SCOPED_TRACE(id);
      LocalPhoneRecording record = received.loadRecord(id);
      ASSERT_TRUE(isCompleteLocally(record));
      ASSERT_TRUE(record.receipt);
      EXPECT_NO_THROW(validate(*record.receipt, *record.manifest));
      EXPECT_EQ(*record.manifest, *sent.loadRecord(id).manifest);
      for (const auto& segment : record.manifest->segments) {
        std::string bytes = files::readFile(received.recordDirectory(id) / segment.filename);
        EXPECT_EQ(sha256Hex(bytes), segment.sha256) << segment.filename;
        EXPECT_EQ(bytes, files::readFile(sent.recordDirectory(id) / segment.filename)) << segment.filename;
      }
    }
    // What a killed run left is gone after the next one, and what is stored is private.
    for (const auto& entry : fs::recursive_directory_iterator(library)) {
      std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with("receive-")) << entry.path();
      EXPECT_FALSE(name.starts_with(CloudKitArchiveTransport::kDownloadPrefix)) << entry.path();
      EXPECT_FALSE(name.starts_with(".tmp-")) << entry.path();
      EXPECT_FALSE(name.starts_with(".download-")) << entry.path();
      EXPECT_EQ(name.find(".part-"), std::string::npos) << entry.path();
      if (name == "record.json" || name.starts_with("segment-")) {
        struct stat st{};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
        EXPECT_EQ(st.st_nlink, 1u) << entry.path();
      }
    }
  }

  // A sync that must succeed; its summary.
  static nlohmann::json cleanSync(const fs::path& library, const std::string& cloud) {
    auto result = testing::runProcess(syncCommand(library, cloud));
    EXPECT_EQ(result.status, 0) << result.err;
    return result.status == 0 ? nlohmann::json::parse(result.out) : nlohmann::json::object();
  }

  // Kills `sonvella-library sync` `kills` times at random moments, a fresh library each time a
  // run gets to finish; then a clean sync. Checks each library so made.
  static void killRepeatedly(int kills, const std::string& cloud, Clock::duration longest) {
    int library = 0;
    auto check = [&](const fs::path& folder) {
      nlohmann::json summary = cleanSync(folder, cloud);
      expectEverythingReceivedOnce(folder);
      // A further pass finds nothing to take in: nothing was half received.
      nlohmann::json again = cleanSync(folder, cloud);
      EXPECT_EQ(again.value("segmentsDownloaded", -1), 0) << again.dump();
      EXPECT_EQ(again.value("recordingsReceived", -1), 0) << again.dump();
      (void)summary;
      fs::remove_all(folder);
    };
    fs::path current = *folder_ / ("computer-" + std::to_string(library));
    auto delay = std::uniform_int_distribution<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(longest).count());
    int killed = 0;
    while (killed < kills) {
      pid_t pid = spawn(syncCommand(current, cloud));
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random())));
      ::kill(pid, SIGKILL);
      int status = waitFor(pid);
      if (status == -1) {
        ++killed;
        continue;
      }
      // It finished (or stopped on its own) before the kill: judge this library, start another.
      EXPECT_TRUE(status == 0 || status == 75) << "sync exited with " << status;
      check(current);
      if (::testing::Test::HasFailure()) return;
      current = *folder_ / ("computer-" + std::to_string(++library));
    }
    check(current);
  }

  // How long an undisturbed receive of everything takes here.
  static Clock::duration timeOfAFullSync(const std::string& cloud) {
    fs::path scratch = *folder_ / ("timing-" + makeUUID());
    auto start = Clock::now();
    cleanSync(scratch, cloud);
    auto took = Clock::now() - start;
    fs::remove_all(scratch);
    return took;
  }

  static fs::path* folder_;
  static std::string* apiToken_;
  static std::vector<std::string>* ids_;
};

fs::path* ArchiveFaultsTest::folder_ = nullptr;
std::string* ArchiveFaultsTest::apiToken_ = nullptr;
std::vector<std::string>* ArchiveFaultsTest::ids_ = nullptr;

// A server over the same cloud file, its CA trusted by the children, and the sign-in done.
class ServedCloud {
 public:
  explicit ServedCloud(const fs::path& folder, const fs::path& cloudFile, const std::string& apiToken)
      : certificate_(testing::TestCertificate::make(folder / "tls")),
        server_(kBin / "sonvella-cloud-server", cloudFile, certificate_, apiToken, kContainer) {
    ::setenv("SONVELLA_CLOUD_CA_FILE", certificate_.certificate.c_str(), 1);
    signIn();
  }
  ~ServedCloud() { ::unsetenv("SONVELLA_CLOUD_CA_FILE"); }

  // The sign-in as `sonvella-library sign-in` would store it; again after a 421 dropped the token.
  void signIn() {
    auto database = std::dynamic_pointer_cast<cloud::CloudKitWebServicesDatabase>(openCloudDatabase(server_.origin()));
    cloud::CloudSignIn signIn(*database);
    if (auto url = signIn.signInURL({})) signIn.complete(server_.followSignIn(*url), {});
  }

  testing::CloudServerProcess& server() { return server_; }
  const std::string& origin() const { return server_.origin(); }

 private:
  testing::TestCertificate certificate_;
  testing::CloudServerProcess server_;
};

TEST_F(ArchiveFaultsTest, KilledReceiversLoseNothingAndTakeNothingTwice) {
  int kills = countFromEnvironment("SONVELLA_ARCHIVE_KILLS", 50);
  killRepeatedly(kills, cloudFile().string(), timeOfAFullSync(cloudFile().string()));
}

TEST_F(ArchiveFaultsTest, KilledReceiversOverHTTPSLoseNothing) {
  ServedCloud served(*folder_ / "served", cloudFile(), *apiToken_);
  int kills = std::max(1, countFromEnvironment("SONVELLA_ARCHIVE_KILLS", 50) / 5);
  killRepeatedly(kills, served.origin(), timeOfAFullSync(served.origin()));
}

TEST_F(ArchiveFaultsTest, AFailingServerLosesNothing) {
  ServedCloud served(*folder_ / "served", cloudFile(), *apiToken_);
  int rounds = countFromEnvironment("SONVELLA_ARCHIVE_FAULT_ROUNDS", 20);
  fs::path library = *folder_ / "computer-faults";
  std::uniform_int_distribution<int> few(0, 2);
  std::uniform_int_distribution<int> rare(0, 5);
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    served.server().control({{"fail503", few(random())},
                             {"retryAfter", 0.05},
                             {"cutBodies", few(random())},
                             {"fail421", rare(random()) == 0 ? 1 : 0}});
    auto result = testing::runProcess(syncCommand(library, served.origin()));
    if (result.status != 0) ++failed;  // allowed: what stays is checked below
    // A 421 dropped the sign-in: the user signs in again, as they would.
    served.server().control({{"fail503", 0}, {"cutBodies", 0}, {"fail421", 0}});
    served.signIn();
  }
  std::printf("%d of %d syncs against the failing server failed\n", failed, rounds);
  cleanSync(library, served.origin());
  expectEverythingReceivedOnce(library);
}

TEST_F(ArchiveFaultsTest, ACloudSegmentThatDisagreesWithItsDigestIsNeverTakenIn) {
  fs::path otherPhone = *folder_ / "phone-corrupt";
  fs::path cloud = *folder_ / "cloud-corrupt.sqlite";
  std::string id = phoneRecords(otherPhone, cloud, 3);
  auto corrupted = testing::runProcess({(kBin / "sonvella-phone").string(), "corrupt-cloud-segment", "--cloud",
                                        cloud.string(), "--id", id, "--index", "1"});
  ASSERT_EQ(corrupted.status, 0) << corrupted.err;

  fs::path library = *folder_ / "computer-corrupt";
  testing::runProcess(syncCommand(library, cloud.string()));
  LocalPhoneStore received(library, StoreAccess::readOnly);
  LocalPhoneStore sent(otherPhone, StoreAccess::readOnly);
  LocalPhoneRecording record = received.loadRecord(id);
  EXPECT_FALSE(isCompleteLocally(record));
  EXPECT_FALSE(record.receipt);
  std::set<std::string> good;
  LocalPhoneRecording original = sent.loadRecord(id);
  for (const auto& segment : original.manifest->segments)
    good.insert(files::readFile(sent.recordDirectory(id) / segment.filename));
  // Whatever arrived is the phone's own bytes; the forged segment is nowhere in the library.
  EXPECT_FALSE(fs::exists(received.recordDirectory(id) / segmentFilename(1)));
  for (const auto& entry : fs::recursive_directory_iterator(library)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".m4a") continue;
    EXPECT_TRUE(good.count(files::readFile(entry.path()))) << entry.path();
  }
}

}  // namespace
}  // namespace sonvella
