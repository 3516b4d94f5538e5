// Drives one `SonvellaAgent serve` over pipes, one request at a time as an agent client does, and
// times ping, tools/list and recordings_list; the anchor is the same list run as one
// `SonvellaAgent list` process per call. Then sends 100,000 requests and samples the server's
// resident memory to show it does not grow with the number of requests.
// With --sizes, reports instead the bytes of text content of each tool's result on one long
// recording, next to the 40 KB a result may take of an agent client's budget.
//
// usage: sonvella-mcp-bench [--sizes] AGENT LIBRARY STATE CLIENT CREDENTIAL
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Server {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  std::string pending;
};

pid_t spawn(const std::vector<std::string>& args, int stdinFd, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

Server startServer(std::vector<std::string> args) {
  int toServer[2], fromServer[2];
  if (::pipe2(toServer, O_CLOEXEC) || ::pipe2(fromServer, O_CLOEXEC)) throw std::runtime_error("pipe");
  Server s;
  s.pid = spawn(args, toServer[0], fromServer[1]);
  ::close(toServer[0]);
  ::close(fromServer[1]);
  s.in = toServer[1];
  s.out = fromServer[0];
  return s;
}

std::string roundTrip(Server& s, const std::string& line) {
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(s.in, line.data() + done, line.size() - done);
    if (n <= 0) throw std::runtime_error("server input closed");
    done += static_cast<size_t>(n);
  }
  for (;;) {
    size_t newline = s.pending.find('\n');
    if (newline != std::string::npos) {
      std::string response = s.pending.substr(0, newline);
      s.pending.erase(0, newline + 1);
      return response;
    }
    char buffer[65536];
    ssize_t n = ::read(s.out, buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("server output ended");
    s.pending.append(buffer, static_cast<size_t>(n));
  }
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Stats {
  double perSecond, p50, p99;  // latencies in ms
};

Stats measure(int count, const std::function<void()>& once) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(count));
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  return {count / total, at(0.50), at(0.99)};
}

void print(const char* name, int count, const Stats& s) {
  std::printf("%-34s %7d requests  %9.1f req/s  p50 %8.3f ms  p99 %8.3f ms\n", name, count, s.perSecond, s.p50, s.p99);
}

std::string request(int id, const std::string& method, const std::string& params = "") {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"";
  if (!params.empty()) line += ",\"params\":" + params;
  return line + "}\n";
}

// Bytes of the text content of each tool result an agent reads about the first recording of the
// library, against the budget. Transcription results are left out: they need a speech model.
int reportSizes(Server& server) {
  constexpr size_t kBudget = 40 * 1024;
  int id = 0;
  auto callTool = [&](const nlohmann::json& params) {
    auto response = nlohmann::json::parse(roundTrip(server, request(++id, "tools/call", params.dump())));
    const auto& result = response.at("result");
    if (result.at("isError").get<bool>()) throw std::runtime_error(result.dump());
    return result;
  };
  auto list = callTool({{"name", "recordings_list"}, {"arguments", nlohmann::json::object()}});
  std::string recordingID = list.at("structuredContent").at("recordings").at(0).at("id");
  std::string day = list.at("structuredContent").at("recordings").at(0).at("recordedDays").at(0);
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"recordings_list", nlohmann::json::object()},
      {"recordings_list", {{"date", day}}},
      {"recording_get", {{"recordingID", recordingID}}},
      {"recording_get", {{"recordingID", recordingID}, {"date", day}}},
      {"recording_export", {{"recordingID", recordingID}}},
  };
  std::printf("%-58s %10s %8s\n", "result", "text bytes", "budget");
  bool within = true;
  for (const auto& [name, arguments] : calls) {
    auto result = callTool({{"name", name}, {"arguments", arguments}});
    size_t bytes = result.at("content").at(0).at("text").get<std::string>().size();
    within = within && bytes <= kBudget;
    std::printf("%-58s %10zu %7.0f%%\n", (name + " " + arguments.dump()).substr(0, 58).c_str(), bytes,
                100.0 * static_cast<double>(bytes) / kBudget);
  }
  std::printf("budget: %zu bytes per result; %s\n", kBudget, within ? "every result within it" : "OVER BUDGET");
  return within ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool sizes = argc == 7 && std::string(argv[1]) == "--sizes";
  if (sizes) {
    --argc;
    ++argv;
  }
  if (argc != 6) {
    std::fprintf(stderr, "usage: sonvella-mcp-bench [--sizes] AGENT LIBRARY STATE CLIENT CREDENTIAL\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> service = {"--library", argv[2], "--state", argv[3], "--client", argv[4],
                                            "--credential", argv[5]};
  std::vector<std::string> serveArgs = {argv[1], "serve"};
  serveArgs.insert(serveArgs.end(), service.begin(), service.end());
  Server server = startServer(serveArgs);
  if (sizes) {
    int status = reportSizes(server);
    ::close(server.in);
    ::waitpid(server.pid, nullptr, 0);
    return status;
  }

  int id = 0;
  std::string listCall = R"({"name":"recordings_list","arguments":{"limit":25}})";
  std::string first = roundTrip(server, request(++id, "tools/call", listCall));
  if (first.find("\"isError\":false") == std::string::npos) {
    std::fprintf(stderr, "recordings_list failed: %s\n", first.c_str());
    return 1;
  }
  auto ping = [&] { roundTrip(server, request(++id, "ping")); };
  auto toolsList = [&] { roundTrip(server, request(++id, "tools/list")); };
  auto recordingsList = [&] { roundTrip(server, request(++id, "tools/call", listCall)); };
  print("serve: ping", 5000, measure(5000, ping));
  print("serve: tools/list", 5000, measure(5000, toolsList));
  print("serve: recordings_list (limit 25)", 30, measure(30, recordingsList));

  std::vector<std::string> listArgs = {argv[1], "list"};
  listArgs.insert(listArgs.end(), service.begin(), service.end());
  Stats anchor = measure(30, [&] {
    pid_t pid = spawn(listArgs, -1, -1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("list failed");
  });
  print("anchor: one `list` process per call", 30, anchor);

  // Memory: 100,000 more requests of every kind that keeps no state, sampled as they go.
  std::printf("resident memory of serve (KiB) after N requests of ping/tools/list/initialize:\n");
  long warm = residentKiB(server.pid);
  std::printf("  %7d  %ld\n", 0, warm);
  long last = warm;
  for (int n = 1; n <= 100000; ++n) {
    switch (n % 3) {
      case 0: ping(); break;
      case 1: toolsList(); break;
      default: roundTrip(server, request(++id, "initialize", R"({"protocolVersion":"2025-06-18"})"));
    }
    if (n % 20000 == 0) {
      last = residentKiB(server.pid);
      std::printf("  %7d  %ld\n", n, last);
    }
  }
  for (int n = 1; n <= 100; ++n) recordingsList();
  std::printf("  after 100 more recordings_list: %ld\n", residentKiB(server.pid));
  std::printf("growth over 100,000 requests: %ld KiB\n", last - warm);

  ::close(server.in);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
