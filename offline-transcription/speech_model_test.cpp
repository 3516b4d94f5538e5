// The model download runs against a local HTTPS stand-in for the hub (Node.js, a certificate
// made here with openssl); the real hub is not reachable from tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "agent-bridge/bridge_error.h"
#include "foundation/digest.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "offline-transcription/speech_model.h"

extern char** environ;

namespace sonvella {
namespace {
namespace fs = std::filesystem;

constexpr const char* kModelID = "openai_whisper-large-v3-v20240930_626MB";

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The hub stand-in as a child process; the port it listens on is read from its first line.
class HubServer {
 public:
  HubServer(const fs::path& root, const fs::path& cert, const fs::path& key, const std::string& mode) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = std::string(SONVELLA_SOURCE_DIR) + "/tests/speech/model_hub_server.js";
    std::vector<std::string> args = {"node", script, root.string(), cert.string(), key.string(), "0", mode,
                                     (root.parent_path() / "requests.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("node");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::stoi(line);
  }
  ~HubServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class SpeechModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("speech-model-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + (dir_ / "key.pem").string() +
                          "' -out '" + (dir_ / "cert.pem").string() +
                          "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Three files of different sizes, below both folders of the layout.
    writeText(dir_ / "hub/model/weights.bin", std::string(70000, 'w') + "end");
    writeText(dir_ / "hub/model/vad.bin", std::string(3000, 'v'));
    writeText(dir_ / "hub/tokenizer/vocab.json", R"({"a": 0})");
    state_ = dir_ / "state";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<HubServer> serve(const std::string& mode = "normal") {
    return std::make_unique<HubServer>(dir_ / "hub", dir_ / "cert.pem", dir_ / "key.pem", mode);
  }

  // A source for the files of the hub folder at `port`; `edit` may change the manifest first.
  SpeechModelSource source(int port, const std::function<void(SpeechModelManifest&)>& edit = {}) {
    SpeechModelManifest m{1, kModelID, "1.9.1", "test/model", "rev", "test/tokenizer", "rev", {}};
    for (const char* path : {"model/weights.bin", "model/vad.bin", "tokenizer/vocab.json"}) {
      fs::path file = dir_ / "hub" / path;
      m.files.push_back({path, "https://127.0.0.1:" + std::to_string(port) + "/" + path,
                         static_cast<std::int64_t>(fs::file_size(file)), sha256FileHex(file)});
    }
    if (edit) edit(m);
    return SpeechModelSource{writeJson(m.toJson()), "127.0.0.1", dir_ / "cert.pem"};
  }

  std::vector<SpeechModelStatus> prepare(const SpeechModelSource& s) {
    std::vector<SpeechModelStatus> reports;
    LocalSpeechModel(state_, s).prepare([&](const SpeechModelStatus& r) { reports.push_back(r); });
    return reports;
  }

  // The paths the hub was asked for, in order.
  std::vector<std::string> requests() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path models() const { return state_ / "models"; }
  fs::path staging() const { return models() / (std::string(".") + kModelID + "-download"); }

  fs::path dir_;
  fs::path state_;
};

BridgeError::Case errorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const BridgeError& e) {
    return e.errorCase();
  }
  ADD_FAILURE() << "no BridgeError";
  return BridgeError::Case::invalidArgument;
}

TEST(ShippedSpeechModel, ManifestPinsElevenHubFiles) {
  const SpeechModelSource& s = compiledSpeechModelSource();
  SpeechModelManifest m = SpeechModelManifest::fromJson(parseJson(s.manifestJSON));
  EXPECT_EQ(m.modelID, kModelID);
  EXPECT_EQ(m.engineVersion, "1.9.1");
  EXPECT_EQ(s.hubHost, "huggingface.co");
  EXPECT_FALSE(s.certificateAuthorities);
  ASSERT_EQ(m.files.size(), 11u);
  std::int64_t total = 0;
  for (const auto& f : m.files) {
    total += f.byteCount;
    EXPECT_EQ(f.url.rfind("https://huggingface.co/", 0), 0u) << f.url;
    EXPECT_EQ(f.sha256.size(), 64u);
    EXPECT_TRUE(f.path.rfind("model/", 0) == 0 || f.path.rfind("tokenizer/", 0) == 0);
  }
  EXPECT_EQ(total, 579311178);
  EXPECT_EQ(m.files[0].path, "model/ggml-large-v3-turbo-q5_0.bin");
  EXPECT_EQ(m.files[1].path, "model/ggml-silero-v6.2.0.bin");
}

TEST_F(SpeechModelTest, PrepareDownloadsVerifiesAndInstalls) {
  auto hub = serve();
  auto s = source(hub->port());
  EXPECT_EQ(LocalSpeechModel(state_, s).status(), (SpeechModelStatus{kModelID, false, 0, 3, 0, 73011}));
  auto reports = prepare(s);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0], (SpeechModelStatus{kModelID, false, 1, 3, 70003, 73011}));
  EXPECT_EQ(reports[2], (SpeechModelStatus{kModelID, false, 3, 3, 73011, 73011}));
  EXPECT_EQ(reports[3], (SpeechModelStatus{kModelID, true, 3, 3, 73011, 73011}));
  EXPECT_TRUE(LocalSpeechModel(state_, s).status().ready);
  fs::path installed = models() / kModelID;
  EXPECT_EQ(readText(installed / "model/vad.bin"), std::string(3000, 'v'));
  EXPECT_EQ(SpeechModelManifest::fromJson(parseJson(readText(installed / "verified-manifest.json"))),
            SpeechModelManifest::fromJson(parseJson(s.manifestJSON)));
  EXPECT_FALSE(fs::exists(staging()));
  struct stat st{};
  ASSERT_EQ(::stat((installed / "model").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((installed / "model/vad.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the three files and the lock remain in "models": no temporary or pending files.
  int entries = 0;
  for (auto& e : fs::directory_iterator(models())) entries += e.path().filename() != "download.lock";
  EXPECT_EQ(entries, 1);

  // Installed: one report, no connection (the hub is gone).
  hub.reset();
  fs::remove(dir_ / "requests.log");
  reports = prepare(s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].ready);

  // Damage shows as numbers.
  fs::remove(installed / "tokenizer/vocab.json");
  EXPECT_EQ(LocalSpeechModel(state_, s).status(), (SpeechModelStatus{kModelID, false, 2, 3, 73003, 73011}));
  writeText(installed / "model/vad.bin", std::string(2999, 'v') + "x");
  EXPECT_EQ(LocalSpeechModel(state_, s).status().verifiedFiles, 1);
}

TEST_F(SpeechModelTest, StagedFilesAreReusedAndAChangedOneIsDownloadedAgain) {
  auto hub = serve();
  auto s = source(hub->port());
  writeText(staging() / "model/weights.bin", readText(dir_ / "hub/model/weights.bin"));
  std::string changed = readText(dir_ / "hub/model/vad.bin");
  changed[100] = 'x';
  writeText(staging() / "model/vad.bin", changed);
  auto reports = prepare(s);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].verifiedFiles, 1);
  EXPECT_EQ(requests(), (std::vector<std::string>{"/model/vad.bin", "/tokenizer/vocab.json"}));
  EXPECT_EQ(readText(models() / kModelID / "model/vad.bin"), readText(dir_ / "hub/model/vad.bin"));
}

TEST_F(SpeechModelTest, AnswersOtherThanAVerifiedHttpsDownloadAreRefused) {
  struct Case {
    const char* mode;
    std::function<void(SpeechModelManifest&)> edit;
    bool succeeds;
  };
  const Case cases[] = {
      {"redirect-https", {}, true},
      {"redirect-http", {}, false},
      {"status-206", {}, false},
      {"status-304", {}, false},
      {"normal", [](SpeechModelManifest& m) { m.files[1].sha256[0] = m.files[1].sha256[0] == '0' ? '1' : '0'; }, false},
      {"normal", [](SpeechModelManifest& m) { m.files[1].byteCount += 1; }, false},
      {"normal", [](SpeechModelManifest& m) { m.files[1].byteCount -= 1; }, false},
      {"normal", [](SpeechModelManifest& m) { m.files[1].url.replace(0, 5, "http"); }, false},
      {"normal", [](SpeechModelManifest& m) { m.files[1].url.replace(8, 9, "localhost"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(state_);
    auto hub = serve(c.mode);
    auto s = source(hub->port(), c.edit);
    if (c.succeeds) {
      EXPECT_TRUE(prepare(s).back().ready);
      continue;
    }
    EXPECT_EQ(errorOf([&] { prepare(s); }), BridgeError::Case::modelIntegrity);
    EXPECT_FALSE(LocalSpeechModel(state_, s).status().ready);
    EXPECT_FALSE(fs::exists(staging() / "model/vad.bin"));
    // A file refused after an earlier one stays staged for the next attempt.
    if (c.edit) EXPECT_TRUE(fs::exists(staging() / "model/weights.bin"));
  }
}

TEST_F(SpeechModelTest, ASecondPreparationFailsAtOnce) {
  auto hub = serve("slow");
  auto s = source(hub->port());
  std::atomic<bool> firstReport{false};
  std::exception_ptr firstError;
  std::thread first([&] {
    try {
      LocalSpeechModel(state_, s).prepare([&](const SpeechModelStatus&) { firstReport = true; });
    } catch (...) {
      firstError = std::current_exception();
    }
  });
  while (!firstReport) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  try {
    prepare(s);
    ADD_FAILURE() << "second preparation ran";
  } catch (const BridgeError& e) {
    EXPECT_EQ(e.errorCase(), BridgeError::Case::unsupported);
    EXPECT_STREQ(e.what(), "模型正在准备，请稍后查看进度。");
  }
  first.join();
  EXPECT_FALSE(firstError);
  EXPECT_TRUE(LocalSpeechModel(state_, s).status().ready);
}

std::vector<std::string> downloadsIn(const fs::path& models) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(models, ec)) {
    std::string name = item.path().filename().string();
    if (name.rfind(".download-", 0) == 0) names.push_back(name);
  }
  return names;
}

// A killed preparation's partial download is removed by the next one; a link of that name goes,
// what it names stays.
TEST_F(SpeechModelTest, StaleDownloadsAreRemovedByTheNextPreparation) {
  auto hub = serve();
  auto s = source(hub->port());
  writeText(models() / ".download-5B0C2A5E-2F0B-4C53-9A55-0D6F3C2B7A10", std::string(4096, 'x'));
  writeText(dir_ / "outside", "keep");
  fs::create_symlink(dir_ / "outside", models() / ".download-link");
  prepare(s);
  EXPECT_EQ(downloadsIn(models()), std::vector<std::string>{});
  EXPECT_EQ(readText(dir_ / "outside"), "keep");
  EXPECT_TRUE(LocalSpeechModel(state_, s).status().ready);
}

// SIGINT or SIGTERM during a download ends the process as the signal would, without its file.
TEST_F(SpeechModelTest, InterruptedPreparationRemovesItsDownload) {
  auto hub = serve("slow");
  auto s = source(hub->port());
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    fs::remove_all(state_);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      LocalSpeechModel::removePartialFilesOnInterrupt();
      try {
        LocalSpeechModel(state_, s).prepare([](const SpeechModelStatus&) {});
      } catch (...) {
      }
      ::_exit(0);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (downloadsIn(models()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(downloadsIn(models()).empty());
    ::kill(child, signal);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(downloadsIn(models()), std::vector<std::string>{});
  }
}

TEST_F(SpeechModelTest, UnsafeLockOrFolderIsRefused) {
  auto s = source(1);
  fs::create_directories(models());
  writeText(dir_ / "elsewhere", "");
  fs::create_symlink(dir_ / "elsewhere", models() / "download.lock");
  EXPECT_EQ(errorOf([&] { prepare(s); }), BridgeError::Case::unsafePath);
  fs::remove_all(state_);
  fs::create_directories(state_);
  fs::create_directory_symlink(dir_, models());
  EXPECT_EQ(errorOf([&] { prepare(s); }), BridgeError::Case::unsafePath);
}

}  // namespace
}  // namespace sonvella
