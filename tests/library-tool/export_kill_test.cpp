// sonvella-library export-audio killed with SIGKILL at random moments, into the recording's
// "exports" folder and into a folder outside the library: the destination is always either absent
// or the complete file it held before, never a partial one; no partial file is ever left beside it,
// and whatever a kill left is gone after the next export into that folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "tests/library-builder/library_builder.h"
#include "tests/support/run_process.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace {

// Runs one export command repeatedly, kills it after a random delay and compares the destination
// with a reference file. A first undisturbed run supplies both the reference bytes and the time
// that bounds the delays. Rounds then alternate between no destination and an old complete one,
// and a last undisturbed run must leave nothing else in the folder. killCount falls back to 30
// rounds when the environment value is unset, not a number or not positive. start returns without
// waiting, so its caller must reap the child.
int killCount() {
  const char* value = std::getenv("SONVELLA_EXPORT_KILLS");
  int count = value ? std::atoi(value) : 0;
  return count > 0 ? count : 30;
}

pid_t start(const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // posix_spawn wants non-const pointers. They borrow from arguments, which outlives the call.
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, and pid is meaningful only when that is 0.
  if (rc != 0) throw std::runtime_error("cannot start the export");
  return pid;
}

// The files of `folder` other than `keep`.
std::vector<std::string> othersIn(const fs::path& folder, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& name : files::listFolderNames(folder))
    if (name != keep) names.push_back(name);
  return names;
}

TEST(ExportKill, AKilledExportLeavesTheOldCompleteFileOrNothing) {
  fs::path dir = fs::temp_directory_path() / ("export-kill-" + makeUUID());
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{dir};
  testing::LibraryBuilder builder(dir / "library");
  testing::RecordingSpec spec;
  spec.segments = {&testing::longFixture(), &testing::shortFixture(0)};
  std::string id = builder.add(spec);
  // The app's place for exports, inside the library (so each run is a writer, which tidies it),
  // and a folder of the user's, which nothing but the export itself looks after.
  const fs::path exports = builder.store().recordDirectory(id) / "exports";
  const fs::path outside = dir / "outside";
  fs::create_directories(exports);
  fs::create_directories(outside);
  const std::string name = "export.m4a";
  auto command = [&](const fs::path& folder) {
    return std::vector<std::string>{SONVELLA_LIBRARY_TOOL, "export-audio", "--library", (dir / "library").string(),
                                    "--id", id, "--output", (folder / name).string(), "--ranges", "285:300,0:5"};
  };

  auto began = std::chrono::steady_clock::now();
  auto first = sonvella::testing::runProcess(command(exports));
  ASSERT_EQ(first.status, 0) << first.err;
  auto full = std::chrono::steady_clock::now() - began;
  const std::string complete = files::readFile(exports / name);

  unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto window = std::chrono::duration_cast<std::chrono::microseconds>(full * 1.2).count();
  std::uniform_int_distribution<long long> moment(0, window);
  int killedMidway = 0;
  std::set<std::string> partial;
  for (int i = 0, kills = killCount(); i < kills; ++i) {
    const fs::path folder = i % 4 < 2 ? exports : outside;
    const fs::path destination = folder / name;
    bool hadOld = i % 2 == 1;
    if (hadOld)
      files::writeFileAtomically(destination, complete);
    else
      fs::remove(destination);
    pid_t pid = start(command(folder));
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    killedMidway += finished ? 0 : 1;
    SCOPED_TRACE("kill " + std::to_string(i) + (finished ? ", finished first" : ", killed") + " in " + folder.string());
    if (finished || hadOld) {
      ASSERT_TRUE(fs::exists(destination));
      EXPECT_EQ(sha256FileHex(destination), sha256Hex(complete));
    } else if (fs::exists(destination)) {
      // Killed after the rename (while flushing the folder or exiting): the new file is complete.
      EXPECT_EQ(sha256FileHex(destination), sha256Hex(complete));
    }
    // Only a kill between linking the finished file and renaming it may leave a file beside the
    // destination, and that one is complete; a file still being written has no name.
    if (folder == outside)
      for (const auto& other : othersIn(outside, name))
        if (sha256FileHex(outside / other) != sha256Hex(complete)) partial.insert(other);
  }
  EXPECT_GT(killedMidway, 0) << "no kill landed before an export finished";
  EXPECT_EQ(partial, std::set<std::string>{}) << "partial files left outside the library";

  for (const auto& folder : {exports, outside}) {
    auto next = sonvella::testing::runProcess(command(folder));
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(othersIn(folder, name), std::vector<std::string>{}) << "left in " << folder;
  }
}

}  // namespace
}  // namespace sonvella
