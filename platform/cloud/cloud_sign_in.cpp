#include "platform/cloud/cloud_sign_in.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "foundation/cancellation.h"
#include "foundation/digest.h"
#include "platform/cloud/cloudkit_web_services_json.h"

namespace sonvella::cloud {

namespace {

constexpr size_t kRequestLimit = 16 * 1024;
// The most one connection may take to send its request head.
constexpr auto kConnectionTimeout = std::chrono::seconds(5);

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A "%" without two hex digits after it stays as it is, and "+" does not become a space. "%2B"
// gives 2 * 16 + 11 = 43, which is "+".
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Scheme, authority (host:port) and path of a link, split by hand so custom schemes parse too.
struct LinkParts {
  std::string scheme;
  std::string authority;
  std::string path;
};

std::optional<LinkParts> splitLink(const std::string& link) {
  auto colon = link.find("://");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  LinkParts parts;
  parts.scheme = lower(link.substr(0, colon));
  std::string rest = link.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  parts.authority = lower(rest.substr(0, slash));
  parts.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (parts.authority.find('@') != std::string::npos) return std::nullopt;  // no user part in a callback
  return parts;
}

[[noreturn]] void refuseAddress() {
  throw SignInTextError(SignInTextError::Case::otherAddress,
                        "the sign-in came back to an address that is not this app's callback; refused");
}

bool isTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '_' || c == '-' || c == '.' || c == '~';
}

bool isTokenText(std::string_view text) {
  return !text.empty() && text.size() <= 4096 && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

// The raw value of "name=value" anywhere in `text`, where the name starts the text or follows a
// separator ("?", "&", "#", "/", ":", a space...); the value ends at the next separator.
std::optional<std::string_view> parameterIn(std::string_view text, std::string_view name) {
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    size_t end = at + name.size();
    if (end >= text.size() || text[end] != '=') continue;
    if (at > 0) {
      char before = text[at - 1];
      if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '-' || before == '.')
        continue;  // the tail of a longer name
    }
    size_t valueEnd = text.find_first_of("&#?; \t\r\n\"'<>", end + 1);
    return text.substr(end + 1, valueEnd == std::string_view::npos ? std::string_view::npos : valueEnd - end - 1);
  }
  return std::nullopt;
}

[[noreturn]] void refuseMalformed() {
  throw SignInTextError(SignInTextError::Case::malformedToken,
                        "the pasted token holds characters a web auth token never has; not stored");
}

// The result is a view of the caller's text, which must outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> webAuthTokenIn(std::string_view text) {
  // The documented name first: a callback may carry both, and then ckSession is something else.
  for (std::string_view name : {std::string_view("ckWebAuthToken"), std::string_view("ckSession")}) {
    auto raw = parameterIn(text, name);
    if (!raw || raw->empty()) continue;
    std::string value = percentDecode(*raw);
    if (!isTokenText(value)) refuseMalformed();
    return value;
  }
  // A bare token is one word of plain ASCII that is no link and no other "name=value" (padding
  // "=" may end a token); anything else is text without a token.
  if (text.empty() || text.find_first_of(" \t\r\n?&#") != std::string_view::npos ||
      text.find("://") != std::string_view::npos ||
      std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::nullopt;
  if (auto equals = text.find('='); equals != std::string_view::npos && equals > 0 &&
                                    text.find_first_not_of('=', equals) != std::string_view::npos &&
                                    std::all_of(text.begin(), text.begin() + static_cast<long>(equals), [](char c) {
                                      return std::isalpha(static_cast<unsigned char>(c)) != 0;
                                    }))
    return std::nullopt;
  // Copied from the address bar: percent-decoded only when it was left encoded.
  std::string value = text.find('%') == std::string_view::npos ? std::string(text) : percentDecode(text);
  if (!isTokenText(value)) refuseMalformed();
  return value;
}

// Items are split before they are decoded, so an encoded "&" or "=" stays inside its value. The
// first item of that name wins; "?a" and "?a=" both give an empty string, while nullopt means
// there is no such item.
std::optional<std::string> queryItem(const std::string& link, const std::string& name) {
  auto start = link.find('?');
  if (start == std::string::npos) return std::nullopt;
  std::string_view query(link);
  query = query.substr(start + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto end = query.find('&');
    std::string_view item = query.substr(0, end);
    auto equals = item.find('=');
    if (percentDecode(item.substr(0, equals)) == name)
      return equals == std::string_view::npos ? std::string() : percentDecode(item.substr(equals + 1));
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

CloudSignIn::CloudSignIn(CloudKitWebServicesDatabase& database) : database_(database) {}

std::string CloudSignIn::callbackScheme() const { return "cloudkit-" + database_.configuration().containerID; }

std::optional<std::string> CloudSignIn::signInURL(std::stop_token stop) {
  try {
    try {
      database_.currentUserRecordName(stop);
      return std::nullopt;
    } catch (const CloudError& error) {
      if (error.kind() == CloudErrorKind::webAccessNotAllowed) {
        // The stored token belongs to an account without web access: the person may have
        // switched it on since, so drop it and ask the service for a fresh sign-in.
        FileLockGuard onToken(database_.tokenStore().lock());
        database_.tokenStore().remove();
      } else if (error.kind() != CloudErrorKind::authenticationRequired || error.signInURL()) {
        throw;
      }
      // A refused token (forgotten by the client) named no sign-in page: ask again without it.
    }
    database_.currentUserRecordName(stop);
    return std::nullopt;
  } catch (const CloudError& error) {
    if (error.kind() != CloudErrorKind::authenticationRequired) throw;
    if (!error.signInURL() || error.signInURL()->empty()) throw webAccessNotAllowedError();
    const std::string& url = *error.signInURL();
    auto parts = splitLink(url);
    if (!parts || parts->scheme != "https")
      throw CloudError(CloudErrorKind::invalidResponse, "the service named a sign-in page that is not https; refused");
    return url;
  }
}

std::string CloudSignIn::complete(const std::string& pasted, std::stop_token stop) {
  std::string_view text = trimmed(pasted);
  // A link in the text must be this app's callback (or the open loopback receiver), and only that
  // link is read.
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
    auto start = text.find_last_of(" \t\r\n", scheme);
    start = start == std::string_view::npos ? 0 : start + 1;
    auto end = text.find_first_of(" \t\r\n", scheme);
    text = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto parts = splitLink(std::string(text));
    if (!parts) refuseAddress();
    bool ours = parts->scheme == lower(callbackScheme());
    if (!ours && loopbackURL_) {
      auto loopback = splitLink(*loopbackURL_);
      ours = loopback && parts->scheme == loopback->scheme && parts->authority == loopback->authority &&
             parts->path == loopback->path;
    }
    if (!ours) refuseAddress();
  }
  auto token = webAuthTokenIn(text);
  if (!token) {
    // Only the sign-in page's explicit refusal means the account keeps its data off the web.
    if (parameterIn(text, "ckError") || parameterIn(text, "error")) throw webAccessNotAllowedError();
    throw SignInTextError(SignInTextError::Case::noToken, "the text holds no ckWebAuthToken or ckSession token");
  }
  return store(*token, stop);
}

// The token is written before it is tried. Only webAccessNotAllowed removes it again; after
// another failure, such as a lost network, it stays stored and the error still reaches the caller.
std::string CloudSignIn::store(const std::string& token, std::stop_token stop) {
  {
    FileLockGuard onToken(database_.tokenStore().lock());
    database_.tokenStore().write(
        {token, false,
         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()});
  }
  try {
    return database_.currentUserRecordName(stop);
  } catch (const CloudError& error) {
    // A token the account cannot use stays no sign-in.
    if (error.kind() == CloudErrorKind::webAccessNotAllowed) {
      FileLockGuard onToken(database_.tokenStore().lock());
      database_.tokenStore().remove();
    }
    throw;
  }
}

CloudSignIn::LoopbackReceiver::LoopbackReceiver() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw CloudError(CloudErrorKind::networkFailure, "cannot open the sign-in listener");
  // Handed to the member at once: if a later step throws, this object's destructor does not run,
  // but its finished members are still destroyed.
  socket_.reset(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below for the callback
  // address.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw CloudError(CloudErrorKind::networkFailure, "cannot open the sign-in listener");
  // 16 random bytes become 32 hex digits, so the path is 34 characters with its slashes.
  path_ = "/" + hexEncode(reinterpret_cast<const unsigned char*>(secureRandomBytes(16).data()), 16) + "/";
  callbackURL_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + path_;
}

// Serves connections until one asks for path_, then returns the full link with its query. A stop,
// the overall timeout or a failed poll ends it with a throw. After a success the listening socket
// is gone, so each receiver delivers one link.
std::string CloudSignIn::LoopbackReceiver::receive(std::stop_token stop, std::chrono::seconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  // Waits for `fd` to be readable in short slices, so a stop or the overall deadline is seen
  // within a fifth of a second whatever a peer does; false when `until` passed first.
  auto readable = [&](int fd, Clock::time_point until) {
    for (;;) {
      throwIfStopped(stop);
      auto now = Clock::now();
      // The overall deadline ends the whole wait, while `until` gives up one client only, so this
      // test comes first.
      if (now >= deadline)
        throw CloudError(CloudErrorKind::networkFailure, "the browser did not come back from the sign-in in time");
      if (now >= until) return false;
      pollfd wait{fd, POLLIN, 0};
      int ready = ::poll(&wait, 1, 200);
      // An interrupted poll is no failure: like a slice that ran out, it goes round again and
      // rechecks the stop and both deadlines.
      if (ready < 0 && errno != EINTR) throw CloudError(CloudErrorKind::networkFailure, "the sign-in listener failed");
      if (ready > 0) return true;
    }
  };
  for (;;) {
    if (!readable(socket_.get(), Clock::time_point::max())) continue;
    files::UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) continue;
    // One connection at a time, one request head each, bounded in size and in total time: a peer
    // sending a byte now and then cannot hold the listener past its own deadline.
    const auto connectionDeadline = Clock::now() + kConnectionTimeout;
    std::string head;
    char buffer[2048];
    bool complete = false;
    // The size is tested before each read, so head can pass the limit by less than one buffer: at
    // most 16383 + 2048 = 18431 bytes.
    while (head.size() < kRequestLimit && readable(client.get(), connectionDeadline)) {
      ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Zero means the peer closed before the blank line; the connection is then dropped without
      // an answer.
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
      if (head.find("\r\n\r\n") != std::string::npos) {
        complete = true;
        break;
      }
    }
    if (!complete) continue;
    auto lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    std::string target;
    // In "GET /p?x HTTP/1.1" the last space is at 8, so 8 - 4 = 4 characters give "/p?x". Other
    // methods leave the target empty, which cannot match.
    if (line.rfind("GET ", 0) == 0) target = line.substr(4, line.rfind(' ') > 4 ? line.rfind(' ') - 4 : 0);
    // Only the end of the target or a "?" may follow the path, so a browser's request for an icon
    // gets the 404 and the wait goes on.
    bool match = target.compare(0, path_.size(), path_) == 0 &&
                 (target.size() == path_.size() || target[path_.size()] == '?');
    std::string page = match ? "<!doctype html><meta charset=utf-8><title>Sonvella</title><p>已登录，可以关闭此窗口。</p>"
                             : "not found";
    std::string answer = std::string(match ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                         "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close"
                         "\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\n\r\n" + page;
    // Non-blocking: a peer that does not read gets what fits in the socket buffer.
    ::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    if (match) {
      socket_.reset();  // one-shot: nobody else may deliver a token here
      // callbackURL_ ends with path_, so this leaves scheme, host and port; the target brings the
      // path back along with the query.
      std::string origin = callbackURL_.substr(0, callbackURL_.size() - path_.size());
      return origin + target;
    }
  }
}

}  // namespace sonvella::cloud
