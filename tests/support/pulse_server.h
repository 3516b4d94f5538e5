#pragma once
// A private PulseAudio server for tests and benchmarks: its own runtime folder, one null sink of
// 24 kHz mono float whose monitor a `parec` child records to a raw file, no autospawn, and an idle
// exit so a server left behind by a killed test goes away by itself. Point PULSE_SERVER at
// address() (and PULSE_CLIENTCONFIG at clientConfig()) before the process first talks to a server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_process.h"

extern char** environ;

namespace sonvella::testing {

// A child process, killed and reaped with the object.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment,
               const std::filesystem::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> environment = extraEnvironment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> envp, argv;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() { stop(); }
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
    return *this;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class PulseServer {
 public:
  static constexpr int kRate = 24000;

  explicit PulseServer(const std::filesystem::path& folder) : folder_(folder) {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/bin/pulseaudio") || !fs::exists("/usr/bin/parec")) {
      failure_ = "pulseaudio or parec is not installed (Debian packages pulseaudio, pulseaudio-utils)";
      return;
    }
    fs::create_directories(folder_ / "runtime");
    fs::create_directories(folder_ / "home");
    fs::permissions(folder_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(clientConfig()) << "autospawn = no\n";
    const std::string runtime = (folder_ / "runtime").string();
    server_ = ChildProcess(
        {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=20", "--use-pid-file=no", "--disable-shm=yes",
         "--log-target=stderr", "--load=module-null-sink sink_name=sonvella rate=24000 channels=1 format=float32le",
         "--load=module-native-protocol-unix socket=" + socket().string() + " auth-anonymous=1"},
        {"HOME=" + (folder_ / "home").string(), "XDG_RUNTIME_DIR=" + runtime, "PULSE_RUNTIME_PATH=" + runtime,
         "PULSE_STATE_PATH=" + (folder_ / "home").string()},
        folder_ / "pulseaudio.log");
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (!server_.running()) break;
      if (runProcess({"/usr/bin/pactl", "-s", address(), "info"}).status == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream log(folder_ / "pulseaudio.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    failure_ = "the PulseAudio server did not start: " + text.substr(text.size() > 600 ? text.size() - 600 : 0);
    server_.stop();
  }

  // Empty when the server runs.
  const std::string& failure() const { return failure_; }
  std::string address() const { return "unix:" + socket().string(); }
  std::filesystem::path clientConfig() const { return folder_ / "client.conf"; }

  // Another null sink, as a second device (headphones plugged in, say).
  bool addSink(const std::string& name) const {
    return runProcess({"/usr/bin/pactl", "-s", address(), "load-module", "module-null-sink", "sink_name=" + name,
                       "rate=24000", "channels=1", "format=float32le"})
               .status == 0;
  }
  bool setDefaultSink(const std::string& name) const {
    return runProcess({"/usr/bin/pactl", "-s", address(), "set-default-sink", name}).status == 0;
  }

  // Records the null sink's monitor (what anything playing into the server sounds like) into a
  // raw file of 24 kHz mono float samples until stopped.
  class Recording {
   public:
    Recording(const PulseServer& server, std::filesystem::path file, const std::string& sink = "sonvella")
        : file_(std::move(file)),
          process_({"/usr/bin/parec", "-s", server.address(), "-d", sink + ".monitor", "--format=float32le",
                    "--rate=24000", "--channels=1", "--latency-msec=10", "--raw", file_.string()},
                   {}, file_.string() + ".log") {}
    // Frames recorded so far.
    std::int64_t frames() const {
      std::error_code ignored;
      auto size = std::filesystem::file_size(file_, ignored);
      return ignored ? 0 : static_cast<std::int64_t>(size / sizeof(float));
    }
    // The samples recorded so far from frame `from` on.
    std::vector<float> peek(std::int64_t from = 0) const {
      std::vector<float> samples(static_cast<size_t>(std::max<std::int64_t>(frames() - from, 0)));
      std::ifstream in(file_, std::ios::binary);
      in.seekg(from * static_cast<std::int64_t>(sizeof(float)));
      in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
      samples.resize(static_cast<size_t>(in.gcount()) / sizeof(float));
      return samples;
    }
    std::vector<float> stop() {
      process_.stop();
      return peek();
    }

   private:
    std::filesystem::path file_;
    ChildProcess process_;
  };

 private:
  std::filesystem::path socket() const { return folder_ / "runtime" / "native"; }

  std::filesystem::path folder_;
  std::string failure_;
  ChildProcess server_;
};

}  // namespace sonvella::testing
