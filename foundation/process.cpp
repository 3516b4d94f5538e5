#include "foundation/process.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace sonvella {
namespace {

volatile std::sig_atomic_t stopRequested = 0;
// The handler's way to the thread that requests the stop: a stop_source is not async-signal-safe.
int stopPipe[2] = {-1, -1};

// The files a termination removes, for the signal handler: fixed buffers, because a handler may
// only call async-signal-safe functions. An entry is marked inactive before it changes.
struct PartialFile {
  std::atomic<bool> claimed{false};
  volatile std::sig_atomic_t active = 0;
  char path[PATH_MAX] = {};
};
PartialFile gPartialFiles[4];

void removePartialFilesAndEnd(int signal) {
  for (auto& file : gPartialFiles)
    if (file.active) ::unlink(file.path);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void requestStop(int) {
  const int saved = errno;
  stopRequested = 1;
  const char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(stopPipe[1], &byte, 1);
  errno = saved;
}

// From linux/ioprio.h, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

std::vector<char*> argvOf(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

pid_t waitFor(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

void spawnDetached(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
  auto argv = argvOf(arguments);
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  pid_t middle = ::fork();
  if (middle < 0) {
    int e = errno;
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    throw std::system_error(e, std::generic_category(), "fork");
  }
  if (middle == 0) {
    // Intermediate child: only async-signal-safe calls until exec.
    ::close(errorPipe[0]);
    ::setsid();
    pid_t worker = ::fork();
    if (worker < 0) {
      int e = errno;
      (void)!::write(errorPipe[1], &e, sizeof e);
      ::_exit(1);
    }
    if (worker == 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) ::close(null);
      }
      ::execv(argv[0], argv.data());
      int e = errno;
      (void)!::write(errorPipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(errorPipe[1]);
  int status = 0;
  waitFor(middle, status);
  int childError = 0;
  ssize_t n;
  do {
    n = ::read(errorPipe[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childError))
    throw std::system_error(childError, std::generic_category(), "cannot start " + arguments[0]);
}

int runAndWait(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
  auto argv = argvOf(arguments);
  pid_t pid;
  int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + arguments[0]);
  int status = 0;
  if (waitFor(pid, status) < 0) throw std::system_error(errno, std::generic_category(), "waitpid");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void runAtIdlePriority() {
  sched_param none{};
  if (::sched_setscheduler(0, SCHED_IDLE, &none) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot set the idle scheduling class");
  // Disk priority is a hint; a kernel without I/O classes still runs the work, only less politely.
  ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
}

std::stop_token stopOnTerminationSignals() {
  static std::stop_source source;
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(stopPipe, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot watch for termination signals");
    std::thread([] {
      char byte;
      while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      source.request_stop();
    }).detach();
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  });
  return source.get_token();
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void endOnTerminationSignalsRemovingPartialFiles() {
  struct sigaction action {};
  action.sa_handler = removePartialFilesAndEnd;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

RemovedOnTermination::RemovedOnTermination(const std::filesystem::path& path) {
  if (path.native().size() >= sizeof gPartialFiles[0].path) return;
  for (int i = 0; i < static_cast<int>(std::size(gPartialFiles)); ++i) {
    bool expected = false;
    if (!gPartialFiles[i].claimed.compare_exchange_strong(expected, true)) continue;
    std::snprintf(gPartialFiles[i].path, sizeof gPartialFiles[i].path, "%s", path.c_str());
    gPartialFiles[i].active = 1;
    slot_ = i;
    return;
  }
}

RemovedOnTermination::~RemovedOnTermination() {
  if (slot_ < 0) return;
  gPartialFiles[slot_].active = 0;
  gPartialFiles[slot_].claimed = false;
}

bool terminationRequested() { return stopRequested != 0; }

}  // namespace sonvella
