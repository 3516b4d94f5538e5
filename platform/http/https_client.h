#pragma once
// The one HTTPS client (libcurl): every request and answer of the CloudKit client, the sign-in and
// the speech model download goes through it. https only, certificates checked against the
// system's store (or a given CA file), bounded in time and size, stoppable.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace sonvella::http {

// Why a transfer failed. The message names what went wrong, never the address: addresses can
// carry credentials in their query.
class TransferError : public std::runtime_error {
 public:
  enum class Kind {
    notHttps,   // the address is not https; nothing was contacted
    connect,    // no connection (name, refused, connect timeout)
    tls,        // the secure connection failed: certificate or handshake
    stalled,    // no byte moved for stallTimeout
    tooSlow,    // the answer arrived slower than the minimum rate
    cut,        // the answer stopped before its end
    oversized,  // the answer is larger than the request's limit
    tooLong,    // the whole transfer took longer than the request's time limit
    other,
  };
  TransferError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct ClientOptions {
  // CA certificates to trust instead of the system's store (a local test server's certificate).
  std::optional<std::filesystem::path> certificateAuthorities;
  std::chrono::seconds connectTimeout{30};
  // No byte in either direction for this long ends a transfer (waiting for an answer included).
  std::chrono::seconds stallTimeout{60};
  // Once the answer's body flows, every rateWindow must bring at least minimumBytesPerSecond on
  // average: a peer trickling a byte every few seconds never trips the stall watch. 4 KiB/s over
  // 30 s is far below any link that can carry audio and ends a trickle within about 30 s.
  std::int64_t minimumBytesPerSecond = 4096;
  std::chrono::seconds rateWindow{30};
};

struct Request {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // A POST body: these bytes, or `uploadSize` bytes read from `uploadFd`.
  std::string body;
  int uploadFd = -1;
  std::int64_t uploadSize = 0;
  // The answer body goes to `onBody` piece by piece (an exception thrown there ends the transfer
  // and is rethrown by perform()) or, without one, into Response::body.
  std::function<void(std::string_view)> onBody;
  // Each answer header as it arrives, before any body byte: name as sent, value trimmed. An
  // exception thrown here ends the transfer and is rethrown by perform().
  std::function<void(std::string_view name, std::string_view value)> onHeader;
  // Most answer bytes accepted (after decompression); more is TransferError oversized.
  std::int64_t limit = 64 << 20;
  // Ask for gzip/deflate; the body handed on is decoded.
  bool acceptCompressed = false;
  // The whole transfer, connection included, ends as TransferError tooLong after this; zero: no
  // limit beyond the stall and rate watches.
  std::chrono::milliseconds timeLimit{0};
};

struct Response {
  long status = 0;
  std::string body;           // unless the request had onBody
  std::int64_t received = 0;  // body bytes after decoding
  std::string location;       // a redirect's absolute target; redirects are never followed
};

// One connection cache: keep hosts whose connections must not be shared on separate clients.
// Not thread-safe: the owner serialises perform().
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  // Performs one request. Throws TransferError for a failed transfer, TaskCancellation on a stop,
  // and rethrows what a callback threw. Any HTTP status is an answer, not an error.
  Response perform(const Request& request, std::stop_token stop = {});

 private:
  struct Transfer;
  ClientOptions options_;
  void* handle_ = nullptr;
};

// True for an absolute https address with a host.
bool isHttpsAddress(const std::string& address);
// The lower-case scheme and host of an address; nullopt when it does not parse.
std::optional<std::pair<std::string, std::string>> schemeAndHost(const std::string& address);
// Seconds from an HTTP Retry-After value: a number of seconds or an HTTP date (from `now`);
// nullopt when it is neither.
std::optional<double> retryAfterSeconds(std::string_view value,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Percent-encodes every byte but letters, digits and "-._~".
std::string percentEncode(std::string_view text);

}  // namespace sonvella::http
