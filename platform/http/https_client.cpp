#include "platform/http/https_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>

#include "foundation/cancellation.h"

namespace sonvella::http {

namespace {

using Clock = std::chrono::steady_clock;

void initializeCurl() {
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialized) throw TransferError(TransferError::Kind::other, "cannot start the HTTPS client");
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

TransferError failure(CURLcode code) {
  using Kind = TransferError::Kind;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransferError(Kind::connect, std::string("cannot connect: ") + curl_easy_strerror(code));
    case CURLE_OPERATION_TIMEDOUT: return TransferError(Kind::connect, "the peer did not answer in time");
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2_STREAM:
      return TransferError(Kind::cut, std::string("the answer was cut short: ") + curl_easy_strerror(code));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
      return TransferError(Kind::tls, std::string("the secure connection failed: ") + curl_easy_strerror(code));
    case CURLE_BAD_CONTENT_ENCODING:
      return TransferError(Kind::cut, "the compressed answer does not decode");
    default: return TransferError(Kind::other, std::string("network failure: ") + curl_easy_strerror(code));
  }
}

}  // namespace

struct Client::Transfer {
  const Request* request = nullptr;
  const std::stop_token* stop = nullptr;
  const ClientOptions* options = nullptr;
  Response response;
  // Our own watches: libcurl's low-speed limit averages over a window that an upload already
  // sent keeps above the limit, so a stalled answer to a POST went unnoticed.
  curl_off_t lastMoved = -1;
  Clock::time_point startedAt = Clock::now();
  Clock::time_point lastMovedAt = startedAt;
  std::optional<Clock::time_point> windowStart;  // set by the first answer byte
  std::int64_t windowStartBytes = 0;
  std::optional<TransferError> error;
  std::exception_ptr callbackError;

  static int progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop->stop_requested()) return 1;
    auto now = Clock::now();
    if (t->request->timeLimit.count() > 0 && now - t->startedAt >= t->request->timeLimit) {
      t->error.emplace(TransferError::Kind::tooLong,
                       "the transfer took longer than " + std::to_string(t->request->timeLimit.count()) + " ms");
      return 1;
    }
    if (downloaded + uploaded != t->lastMoved) {
      t->lastMoved = downloaded + uploaded;
      t->lastMovedAt = now;
    } else if (now - t->lastMovedAt >= t->options->stallTimeout) {
      t->error.emplace(TransferError::Kind::stalled,
                       "the peer stalled: no byte moved for " + std::to_string(t->options->stallTimeout.count()) + " s");
      return 1;
    }
    if (t->windowStart && now - *t->windowStart >= t->options->rateWindow) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *t->windowStart).count();
      if (t->response.received - t->windowStartBytes < t->options->minimumBytesPerSecond * seconds) {
        t->error.emplace(TransferError::Kind::tooSlow,
                         "the answer arrived slower than " + std::to_string(t->options->minimumBytesPerSecond) +
                             " bytes per second over " + std::to_string(t->options->rateWindow.count()) + " s");
        return 1;
      }
      t->windowStart = now;
      t->windowStartBytes = t->response.received;
    }
    return 0;
  }

  static size_t write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (!t->windowStart) {
      t->windowStart = Clock::now();
      t->windowStartBytes = t->response.received;
    }
    if (t->response.received + static_cast<std::int64_t>(bytes) > t->request->limit) {
      t->error.emplace(TransferError::Kind::oversized,
                       "the answer is larger than " + std::to_string(t->request->limit) + " bytes; refused");
      return 0;
    }
    t->response.received += static_cast<std::int64_t>(bytes);
    if (t->request->onBody) {
      try {
        t->request->onBody(std::string_view(data, bytes));
      } catch (...) {
        t->callbackError = std::current_exception();
        return 0;
      }
    } else {
      t->response.body.append(data, bytes);
    }
    return bytes;
  }

  static size_t read(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    for (;;) {
      ssize_t n = ::read(t->request->uploadFd, buffer, size * count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return CURL_READFUNC_ABORT;
      return static_cast<size_t>(n);
    }
  }

  static size_t header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    std::string_view line(data, bytes);
    // A new status line starts a new header block (after a 100 Continue, say).
    if (line.starts_with("HTTP/")) return bytes;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    std::string_view name = trimmed(line.substr(0, colon));
    std::string_view value = trimmed(line.substr(colon + 1));
    if (t->request->onHeader) {
      try {
        t->request->onHeader(name, value);
      } catch (...) {
        t->callbackError = std::current_exception();
        return 0;
      }
    }
    return bytes;
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  initializeCurl();
  handle_ = curl_easy_init();
  if (!handle_) throw TransferError(TransferError::Kind::other, "cannot start the HTTPS client");
}

Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

Response Client::perform(const Request& request, std::stop_token stop) {
  if (!isHttpsAddress(request.url)) throw TransferError(TransferError::Kind::notHttps, "only https addresses are used");
  throwIfStopped(stop);
  Transfer transfer;
  transfer.request = &request;
  transfer.stop = &stop;
  transfer.options = &options_;
  CURL* c = static_cast<CURL*>(handle_);
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Debian's libcurl ignores CURL_CA_BUNDLE; a test CA is given explicitly.
  if (options_.certificateAuthorities) curl_easy_setopt(c, CURLOPT_CAINFO, options_.certificateAuthorities->c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connectTimeout.count()));
  if (request.acceptCompressed) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (request.uploadFd >= 0) {
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &Transfer::read);
      curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.uploadSize));
    } else {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_slist_free_all(headers);
    throw std::invalid_argument("unsupported HTTP method " + request.method);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode code = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  if (transfer.callbackError) std::rethrow_exception(transfer.callbackError);
  if (stop.stop_requested()) throw TaskCancellation();
  if (transfer.error) throw *transfer.error;
  if (code != CURLE_OK) throw failure(code);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) transfer.response.location = location;
  return std::move(transfer.response);
}

std::optional<std::pair<std::string, std::string>> schemeAndHost(const std::string& address) {
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  std::pair<std::string, std::string> parts{lower(scheme), ""};
  curl_free(scheme);
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  parts.second = lower(host);
  curl_free(host);
  return parts;
}

std::optional<double> retryAfterSeconds(std::string_view value, std::chrono::system_clock::time_point now) {
  std::string text(trimmed(value));
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    if (text.size() > 9) return 1e9;  // absurd; the caller bounds it
    return std::stod(text);
  }
  time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  double seconds = std::chrono::duration<double>(std::chrono::system_clock::from_time_t(at) - now).count();
  return std::max(0.0, seconds);
}

bool isHttpsAddress(const std::string& address) {
  auto parts = schemeAndHost(address);
  return parts && parts->first == "https" && !parts->second.empty();
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace sonvella::http
