// The HTTPS client against a local TLS peer (cpp-httplib) that misbehaves on purpose: trickles,
// stalls, cuts, oversized and compressed answers.
#include "platform/http/https_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "foundation/cancellation.h"
#include "foundation/uuid.h"
#include "tests/support/cloud_server_process.h"

namespace sonvella::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One TLS peer for the whole suite; each path is one way of answering.
class Peer {
 public:
  explicit Peer(const fs::path& folder)
      : certificate_(testing::TestCertificate::make(folder)),
        server_(certificate_.certificate.c_str(), certificate_.key.c_str()) {
    server_.Get("/plain", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("X-Apple-CloudKit-Web-Auth-Token", "t1");
      r.set_content("hello", "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/plain"); });
    server_.Post("/echo", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(q.body + "|" + q.get_header_value("Accept-Encoding"), "text/plain");
    });
    server_.Get("/gzip", [](const httplib::Request& q, httplib::Response& r) {
      if (q.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) return r.set_content("plain", "text/plain");
      r.set_header("Content-Encoding", "gzip");
      r.set_content(gzip(std::string(100000, 'z')), "text/plain");
    });
    server_.Get("/large", [](const httplib::Request&, httplib::Response& r) { r.set_content(std::string(5000, 'x'), "text/plain"); });
    // The header block arrives, then the body stops halfway and the connection closes.
    server_.Get("/cut", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("X-Apple-CloudKit-Web-Auth-Token", "rotated");
      r.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        return sink.write(std::string(500, 'x').data(), 500);
      });
    });
    // One byte every 300 ms: never still long enough to count as a stall.
    server_.Get("/trickle", [this](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 40 && !stopping_; ++i) {
          if (!sink.write("x", 1)) return false;
          std::this_thread::sleep_for(300ms);
        }
        sink.done();
        return true;
      });
    });
    // Headers, then silence.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& r) {
      for (int i = 0; i < 100 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
      r.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Peer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const fs::path& certificate() const { return certificate_.certificate; }

 private:
  testing::TestCertificate certificate_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_ = false;
};

Request get(const std::string& url, std::int64_t limit = 64 << 20) {
  Request request;
  request.url = url;
  request.limit = limit;
  return request;
}

class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() / ("https-client-" + makeUUID()));
    peer_ = new Peer(*folder_ / "tls");
  }
  static void TearDownTestSuite() {
    delete peer_;
    fs::remove_all(*folder_);
    delete folder_;
  }
  ClientOptions options() const {
    ClientOptions o;
    o.certificateAuthorities = peer_->certificate();
    o.connectTimeout = 5s;
    o.stallTimeout = 1s;
    o.minimumBytesPerSecond = 100;
    o.rateWindow = 1s;
    return o;
  }
  static TransferError::Kind kindOf(Client& client, const Request& request, std::stop_token stop = {}) {
    try {
      client.perform(request, stop);
    } catch (const TransferError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no transfer error";
    return TransferError::Kind::other;
  }

  static fs::path* folder_;
  static Peer* peer_;
};
fs::path* HttpsClientTest::folder_ = nullptr;
Peer* HttpsClientTest::peer_ = nullptr;

TEST_F(HttpsClientTest, AnswersHeadersAndCompressedBodies) {
  Client client(options());
  std::vector<std::string> seen;
  Request plain = get(peer_->url("/plain"));
  plain.onHeader = [&](std::string_view name, std::string_view value) {
    seen.push_back(std::string(name) + "=" + std::string(value));
  };
  Response answer = client.perform(plain);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "hello");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "X-Apple-CloudKit-Web-Auth-Token=t1"), seen.end());
  // A redirect is reported with its absolute target, never followed.
  Response moved = client.perform(get(peer_->url("/moved")));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.location, peer_->url("/plain"));

  Request post = get(peer_->url("/echo"));
  post.method = "POST";
  post.headers = {"Content-Type: application/json"};
  post.body = "{}";
  EXPECT_EQ(client.perform(post).body, "{}|");
  post.acceptCompressed = true;
  EXPECT_EQ(client.perform(post).body, "{}|gzip, deflate");

  Request packed = get(peer_->url("/gzip"));
  packed.acceptCompressed = true;
  EXPECT_EQ(client.perform(packed).body, std::string(100000, 'z'));
  // The limit counts decoded bytes: a small compressed answer cannot grow without bound.
  packed.limit = 50000;
  EXPECT_EQ(kindOf(client, packed), TransferError::Kind::oversized);
  // Without asking, the peer sends it plain.
  EXPECT_EQ(client.perform(get(peer_->url("/gzip"))).body, "plain");
}

TEST_F(HttpsClientTest, BadPeersEndAsTransferErrors) {
  struct Case {
    const char* name;
    Request request;
    ClientOptions options;
    TransferError::Kind kind;
  };
  ClientOptions untrusted = options();
  untrusted.certificateAuthorities.reset();  // the system's store does not know the test CA
  const Case cases[] = {
      {"not https", get("http://127.0.0.1:1/plain"), options(), TransferError::Kind::notHttps},
      {"certificate not trusted", get(peer_->url("/plain")), untrusted, TransferError::Kind::tls},
      {"larger than the limit", get(peer_->url("/large"), 1000), options(),
       TransferError::Kind::oversized},
      {"body cut short", get(peer_->url("/cut")), options(), TransferError::Kind::cut},
      {"answer stalls", get(peer_->url("/stall")), options(), TransferError::Kind::stalled},
      {"answer trickles", get(peer_->url("/trickle")), options(), TransferError::Kind::tooSlow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.options);
    EXPECT_EQ(kindOf(client, c.request), c.kind);
    // The client is usable after any failure.
    EXPECT_EQ(Client(options()).perform(get(peer_->url("/plain"))).body, "hello");
  }
}

TEST_F(HttpsClientTest, HeadersArriveBeforeACutBodyAndCallbackErrorsPassThrough) {
  Client client(options());
  std::optional<std::string> token;
  Request cut = get(peer_->url("/cut"));
  cut.onHeader = [&](std::string_view name, std::string_view value) {
    if (name == "X-Apple-CloudKit-Web-Auth-Token") token = std::string(value);
  };
  EXPECT_EQ(kindOf(client, cut), TransferError::Kind::cut);
  EXPECT_EQ(token, "rotated");

  Request refused = get(peer_->url("/large"));
  refused.onBody = [](std::string_view) { throw std::runtime_error("disk full"); };
  EXPECT_THROW(
      {
        try {
          client.perform(refused);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "disk full");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(HttpsClientTest, AStopEndsAWaitingTransfer) {
  ClientOptions patient = options();
  patient.stallTimeout = 60s;
  Client client(patient);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  EXPECT_THROW(client.perform(get(peer_->url("/stall")), stop.get_token()), TaskCancellation);
  stopper.join();
}

}  // namespace
}  // namespace sonvella::http
