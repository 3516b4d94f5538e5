#pragma once
// A running sonvella-cloud-server for tests and benchmarks: a test certificate made with the
// openssl command line, the server started on a random port over a cloud database file, and the
// browser step of the sign-in done by a plain HTTPS request that reads the redirect.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/run_process.h"

namespace sonvella::testing {

struct TestCertificate {
  std::filesystem::path certificate;
  std::filesystem::path key;

  // One self-signed certificate for 127.0.0.1 in `folder`, made once per folder.
  static TestCertificate make(const std::filesystem::path& folder) {
    TestCertificate made{folder / "cert.pem", folder / "key.pem"};
    if (std::filesystem::exists(made.certificate)) return made;
    std::filesystem::create_directories(folder);
    auto result = runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", made.key.string(), "-out",
                              made.certificate.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1"});
    if (result.status != 0) throw std::runtime_error("openssl could not make a test certificate: " + result.err);
    return made;
  }
};

class CloudServerProcess {
 public:
  // Starts the server with `extra` options and waits for its address. The API token and the
  // sign-in secret go through the server's environment, never its command line.
  CloudServerProcess(const std::filesystem::path& serverBinary, const std::filesystem::path& databaseFile,
                     const TestCertificate& certificate, const std::string& apiToken, const std::string& containerID,
                     const std::vector<std::string>& extra = {})
      : certificate_(certificate), apiToken_(apiToken), signInSecret_(makeSecret()) {
    std::vector<std::string> arguments = {serverBinary.string(), "--database",   databaseFile.string(),
                                          "--certificate",       certificate.certificate.string(),
                                          "--key",               certificate.key.string(),
                                          "--container",         containerID};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<std::string> environment = {"SONVELLA_CLOUD_SERVER_API_TOKEN=" + apiToken,
                                            "SONVELLA_CLOUD_SERVER_SIGN_IN_SECRET=" + signInSecret_};
    for (char** variable = environ; *variable; ++variable)
      if (!std::string_view(*variable).starts_with("SONVELLA_CLOUD_SERVER_")) environment.emplace_back(*variable);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + arguments[0]);
    }
    std::string line;
    pollfd wait{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&wait, 1, 20000) > 0) {
      char buffer[256];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("the cloud server did not start");
    }
    origin_ = line.substr(0, line.find('\n'));
    port_ = std::stoi(origin_.substr(origin_.rfind(':') + 1));
  }
  ~CloudServerProcess() { stop(); }
  CloudServerProcess(const CloudServerProcess&) = delete;
  CloudServerProcess& operator=(const CloudServerProcess&) = delete;

  const std::string& origin() const { return origin_; }

  // Sets fault switches; returns them all as they are now.
  nlohmann::json control(const nlohmann::json& switches) {
    auto client = connect();
    auto result = client->Post(("/control?ckAPIToken=" + escape(apiToken_)).c_str(), switches.dump(), "application/json");
    if (!result || result->status != 200) throw std::runtime_error("the control request failed");
    return nlohmann::json::parse(result->body);
  }

  // The secret /signin asks for, as the person who started the server would add it.
  const std::string& signInSecret() const { return signInSecret_; }

  // The browser's part of the sign-in: opens `signInURL` (with the secret) and returns where it
  // is redirected.
  std::string followSignIn(const std::string& signInURL) {
    std::string path = signInURL.substr(signInURL.find('/', std::string("https://").size()));
    path += (path.find('?') == std::string::npos ? "?" : "&") + std::string("secret=") + signInSecret_;
    auto client = connect();
    auto result = client->Get(path.c_str());
    if (!result || result->status != 302) throw std::runtime_error("the sign-in page did not redirect");
    return result->get_header_value("Location");
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  std::unique_ptr<httplib::SSLClient> connect() {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    client->set_ca_cert_path(certificate_.certificate.c_str());
    client->enable_server_certificate_verification(true);
    client->set_follow_location(false);
    return client;
  }

  static std::string escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out.push_back(static_cast<char>(c));
      else {
        char buffer[4];
        std::snprintf(buffer, sizeof buffer, "%%%02X", c);
        out += buffer;
      }
    }
    return out;
  }

  static std::string makeSecret() {
    static const char* digits = "0123456789abcdef";
    std::string secret;
    std::random_device random;
    for (int i = 0; i < 32; ++i) secret.push_back(digits[random() % 16]);
    return secret;
  }

  TestCertificate certificate_;
  std::string apiToken_;
  std::string signInSecret_;
  pid_t pid_ = -1;
  std::string origin_;
  int port_ = 0;
};

}  // namespace sonvella::testing
