#include "client/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/testsupport/client_fixtures.h"

namespace client {
namespace {

using testsupport::LogCapture;
using testsupport::RawLog;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TestPki;
using testsupport::TestServer;

HttpClientOptions Options(std::string url) {
  HttpClientOptions o;
  o.url = std::move(url);
  return o;
}

util::Status Post(HttpClient& c, HttpAnswer* answer) {
  return c.Do("POST", "/services/rest/transfers/v1/files/stats", "{}", answer);
}

class HttpClientTlsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  TestPki pki_ = TestPki::Make(dir_, "good");
  TestPki other_ = TestPki::Make(dir_, "other");
  TestServer server_{pki_.cert_file, pki_.key_file};
};

TEST_F(HttpClientTlsTest, RootCertificatePool) {
  dir_.Write("bundle.pem", "junk before\n" + other_.ca_pem + "\nmore junk\n" + pki_.ca_pem);
  dir_.Write("nothing.pem", "no certificate in here\n");
  dir_.Write("broken.pem",
             "-----BEGIN CERTIFICATE-----\nnot base64 !!!\n-----END CERTIFICATE-----\n");
  const std::string missing = dir_.File("missing.pem");
  const std::string none;
  struct Case {
    const char* name;
    std::string system_roots;  // empty: the real system roots
    std::vector<std::string> roots;
    bool insecure;
    bool want_ok;
  };
  const Case cases[] = {
      {"our CA", none, {pki_.ca_file}, false, true},
      {"CA inside a bundle with junk", none, {dir_.File("bundle.pem")}, false, true},
      {"unreadable file skipped", none, {missing, pki_.ca_file}, false, true},
      {"another CA only", none, {other_.ca_file}, false, false},
      {"no roots: system roots do not know the test CA", none, {}, false, false},
      {"no roots: system roots that know it", pki_.ca_file, {}, false, true},
      {"only unreadable files: system roots", pki_.ca_file, {missing}, false, true},
      {"a pool replaces the system roots", pki_.ca_file, {other_.ca_file}, false, false},
      {"pool without usable certificate trusts nothing",
       pki_.ca_file,
       {dir_.File("nothing.pem"), dir_.File("broken.pem")},
       false,
       false},
      {"insecure skips verification", none, {}, true, true},
      {"insecure with an empty pool", none, {dir_.File("nothing.pem")}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions o = Options(server_.Url("https"));
    o.root_certificate_paths = c.roots;
    o.insecure = c.insecure;
    o.system_roots_path = c.system_roots;
    HttpClient client(o);
    HttpAnswer answer;
    const util::Status s = Post(client, &answer);
    EXPECT_EQ(s.ok(), c.want_ok) << s.message();
    EXPECT_EQ(answer.status, c.want_ok ? 200 : 0);
    if (c.want_ok) {
      EXPECT_EQ(answer.body, "{}");
    }
  }
}

TEST_F(HttpClientTlsTest, ConcurrentHttpsCalls) {
  HttpClientOptions o = Options(server_.Url("https"));
  o.root_certificate_paths = {pki_.ca_file};
  HttpClient client(o);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        HttpAnswer answer;
        if (Post(client, &answer).ok() && answer.status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

// A server that speaks only TLS 1.0 or 1.1 (with RSA key exchange, which needs
// no legacy signature) gets no request, whatever the trust settings; the same
// server allowing TLS 1.2 gets it.
TEST(HttpClientTest, TlsBelowOnePointTwoIsRefused) {
  TempDir dir;
  const TestPki pki = TestPki::Make(dir, "rsa", true);
  struct Case {
    int max_version;
    bool insecure;
    bool want_ok;
  };
  const Case cases[] = {
      {TLS1_VERSION, false, false},
      {TLS1_1_VERSION, false, false},
      {TLS1_1_VERSION, true, false},
      {TLS1_2_VERSION, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_version) + (c.insecure ? " insecure" : ""));
    TestServer server([&](SSL_CTX& ctx) {
      SSL_CTX_set_security_level(&ctx, 0);
      SSL_CTX_set_min_proto_version(&ctx, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(&ctx, c.max_version);
      return SSL_CTX_set_cipher_list(&ctx, "AES128-SHA:@SECLEVEL=0") == 1 &&
             SSL_CTX_use_certificate_file(&ctx, pki.cert_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_use_PrivateKey_file(&ctx, pki.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
    });
    HttpClientOptions o = Options(server.Url("https"));
    o.root_certificate_paths = {pki.ca_file};
    o.insecure = c.insecure;
    o.user = "user";
    o.password = "secret";
    o.credentials = true;
    HttpClient client(o);
    HttpAnswer answer;
    const util::Status s = Post(client, &answer);
    EXPECT_EQ(s.ok(), c.want_ok) << s.message();
    EXPECT_EQ(server.Requests().size(), c.want_ok ? 1u : 0u);
    if (!c.want_ok) {
      EXPECT_NE(s.message().find(
                    "tls: the server offers neither TLS 1.2 nor TLS 1.3 (TLS 1.0 and 1.1 are "
                    "refused)"),
                std::string::npos)
          << s.message();
    }
  }
}

// The same floor holds towards an HTTPS proxy: a proxy that speaks only TLS
// 1.0 or 1.1 carries nothing, whatever the trust settings; one that allows
// TLS 1.2 carries the request to the server.
TEST(HttpClientTest, AnHttpsProxyBelowTlsOnePointTwoIsRefused) {
  TempDir dir;
  const TestPki pki = TestPki::Make(dir, "rsa", true);
  struct Case {
    int max_version;
    bool insecure;
    bool want_ok;
  };
  const Case cases[] = {
      {TLS1_VERSION, false, false},
      {TLS1_1_VERSION, false, false},
      {TLS1_1_VERSION, true, false},
      {TLS1_2_VERSION, false, true},
      {TLS1_3_VERSION, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_version) + (c.insecure ? " insecure" : ""));
    TestServer server;
    TestServer proxy([&](SSL_CTX& ctx) {
      SSL_CTX_set_security_level(&ctx, 0);
      SSL_CTX_set_min_proto_version(&ctx, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(&ctx, c.max_version);
      return SSL_CTX_set_cipher_list(&ctx, "AES128-SHA:@SECLEVEL=0") == 1 &&
             SSL_CTX_use_certificate_file(&ctx, pki.cert_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_use_PrivateKey_file(&ctx, pki.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
    });
    HttpClientOptions o = Options(server.Url());
    o.proxy = proxy.Url("https");
    o.root_certificate_paths = {pki.ca_file};
    o.insecure = c.insecure;
    HttpClient client(o);
    HttpAnswer answer;
    const util::Status s = Post(client, &answer);
    EXPECT_EQ(s.ok(), c.want_ok) << s.message();
    EXPECT_EQ(proxy.Requests().size(), c.want_ok ? 1u : 0u);
    EXPECT_TRUE(server.Requests().empty());  // the proxy answers for it
  }
}

TEST_F(HttpClientTlsTest, UnreadableCertificateFileIsReported) {
  LogCapture log;
  HttpClientOptions o = Options(server_.Url("https"));
  o.root_certificate_paths = {dir_.File("missing.pem"), pki_.ca_file};
  HttpClient client(o);
  bool found = false;
  for (const auto& e : log.Entries()) {
    const std::string msg = e.value("msg", "");
    if (msg.find("ERROR open " + dir_.File("missing.pem") + ": no such file or directory") ==
        std::string::npos) {
      continue;
    }
    found = true;
    EXPECT_EQ(e.value("level", ""), "debug");
    EXPECT_EQ(e.value("source", ""), "libcurl");
  }
  EXPECT_TRUE(found) << RawLog(log);
}

TEST_F(HttpClientTlsTest, FifoAmongTheRootCertificatesIsSkippedWithoutBlocking) {
  const std::string fifo = dir_.File("roots.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  LogCapture log;
  HttpClientOptions o = Options(server_.Url("https"));
  o.root_certificate_paths = {fifo, pki_.ca_file};
  std::unique_ptr<HttpClient> client;
  std::atomic<bool> made{false};
  std::thread make([&] {
    client = std::make_unique<HttpClient>(o);
    made = true;
  });
  // A reader blocked on the FIFO goes on once a writer has opened it.
  bool blocked = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!made) {
    if (std::chrono::steady_clock::now() > deadline) {
      blocked = true;
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  make.join();
  EXPECT_FALSE(blocked) << "the client waited for a writer of the FIFO";
  EXPECT_TRUE(log.Has("ERROR read " + fifo + ": not a regular file", "debug")) << RawLog(log);
  HttpAnswer answer;
  EXPECT_TRUE(Post(*client, &answer).ok());
}

TEST_F(HttpClientTlsTest, HttpsCredentialsGiveNoWarning) {
  LogCapture log;
  HttpClientOptions o = Options(server_.Url("https"));
  o.root_certificate_paths = {pki_.ca_file};
  o.credentials = true;
  o.user = "u";
  o.password = "p";
  HttpClient client(o);
  HttpAnswer answer;
  ASSERT_TRUE(Post(client, &answer).ok());
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Basic dTpw");
  EXPECT_FALSE(log.Has("WARNING"));
}

std::string Gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(HttpClientTest, GzipAnswerIsDecoded) {
  const std::string text =
      R"({"file_transfer_statistics_result":{"result_count":0}})" + std::string(5000, ' ');
  TestServer server;
  server.SetHandler([&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(Gzip(text), "application/octet-stream");
  });
  HttpClient client(Options(server.Url()));
  HttpAnswer answer;
  ASSERT_TRUE(Post(client, &answer).ok());
  EXPECT_EQ(answer.body, text);
  EXPECT_NE(server.Requests().back().Header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST(HttpClientTest, WholeBodyIsReadWhateverTheStatus) {
  const std::string big(3 << 20, 'x');
  TestServer server;
  server.SetHandler([&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(big, "text/plain");
  });
  HttpClient client(Options(server.Url()));
  HttpAnswer answer;
  ASSERT_TRUE(Post(client, &answer).ok());
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.status_line, "500 Internal Server Error");
  EXPECT_EQ(answer.body.size(), big.size());
}

TEST(HttpClientTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  TestServer server, proxy;
  ScopedEnv env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.Set(name, proxy.Url());
  }
  env.Set("no_proxy", "");
  env.Set("NO_PROXY", "");
  HttpClient client(Options(server.Url()));
  HttpAnswer answer;
  ASSERT_TRUE(Post(client, &answer).ok());
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST(HttpClientTest, ConfiguredProxyCarriesEveryRequest) {
  TestServer server, proxy;
  ScopedEnv env;
  env.Set("no_proxy", "*");  // ignored: a configured proxy takes every host
  env.Set("NO_PROXY", "*");
  HttpClientOptions o = Options(server.Url());
  o.proxy = proxy.Url();
  HttpClient client(o);
  HttpAnswer answer;
  ASSERT_TRUE(Post(client, &answer).ok());
  EXPECT_TRUE(server.Requests().empty());
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpClientTest, ProxyValues) {
  TestServer server, proxy;
  enum Route { kDirect, kViaProxy, kFails };
  struct Case {
    std::string proxy;
    std::string want_log;  // "ERROR ..." on the client's log at start; empty: none
    Route want;
    std::string want_error;  // part of the request's error (kFails)
  };
  const std::string port = std::to_string(proxy.port());
  const Case cases[] = {
      // Not a URL: reported, then no proxy at all.
      {"http://user:pa55word@[::1", "ERROR parse proxy URL: ", kDirect, ""},
      {"127.0.0.1:" + port, "ERROR parse proxy URL: ", kDirect, ""},
      {"proxyhost", "ERROR parse proxy URL: missing protocol scheme", kDirect, ""},
      // A URL that cannot be a proxy: reported, and never bypassed.
      {"ftp://user:pa55word@127.0.0.1:" + port,
       "ERROR proxyconnect: unsupported proxy scheme \"ftp\"", kFails,
       "proxyconnect: unsupported proxy scheme \"ftp\""},
      {"localhost:" + port, "ERROR proxyconnect: unsupported proxy scheme \"localhost\"", kFails,
       "unsupported proxy scheme"},
      {"http://", "", kFails, ""},
      {"socks5h://127.0.0.1:1", "", kFails, ""},
      // Usable.
      {"http://127.0.0.1:" + port, "", kViaProxy, ""},
      {"HTTP://127.0.0.1:" + port, "", kViaProxy, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    LogCapture log;
    HttpClientOptions o = Options(server.Url());
    o.proxy = c.proxy;
    HttpClient client(o);
    if (c.want_log.empty()) {
      EXPECT_FALSE(log.Has("ERROR ", "debug")) << RawLog(log);
    } else {
      EXPECT_TRUE(log.Has(c.want_log, "debug")) << RawLog(log);
    }
    const size_t direct = server.Requests().size();
    const size_t proxied = proxy.Requests().size();
    HttpAnswer answer;
    const util::Status s = Post(client, &answer);
    EXPECT_EQ(s.ok(), c.want != kFails) << s.message();
    EXPECT_NE(s.message().find(c.want_error), std::string::npos) << s.message();
    EXPECT_EQ(server.Requests().size(), direct + (c.want == kDirect ? 1 : 0));
    EXPECT_EQ(proxy.Requests().size(), proxied + (c.want == kViaProxy ? 1 : 0));
    EXPECT_EQ(RawLog(log).find("pa55word"), std::string::npos);
    EXPECT_EQ(s.message().find("pa55word"), std::string::npos);
  }
}

TEST(HttpClientTest, DebugDumpsMaskSecrets) {
  TestServer server;
  server.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "token=s3cr3t-cookie; Path=/");
    res.set_content(R"({"a":[1,2],"b":{}})", "application/json");
  });
  LogCapture log;
  HttpClientOptions o = Options(server.Url());
  o.debug = true;
  o.credentials = true;
  o.user = "user";
  o.password = "hunter2";
  HttpClient client(o);
  HttpAnswer answer;
  ASSERT_TRUE(client.Do("PUT", "/x", R"({"validator_id":"v","files":[]})", &answer).ok());
  ASSERT_TRUE(client.Do("PUT", "/x", "{}", &answer).ok());  // now with the cookie

  std::vector<std::string> dumps;
  for (const auto& e : log.Entries()) {
    EXPECT_EQ(e.value("level", ""), "debug");
    EXPECT_EQ(e.value("source", ""), "libcurl");
    dumps.push_back(e.value("msg", ""));
  }
  // Warning, request, answer for each call.
  ASSERT_EQ(dumps.size(), 6u) << RawLog(log);
  EXPECT_NE(dumps[0].find("WARNING - Using Basic Auth in HTTP mode is not secure."),
            std::string::npos);
  const std::string& request = dumps[1];
  EXPECT_EQ(request.rfind("LIBCURL ", 0), 0u);
  EXPECT_NE(request.find("PUT  /x  HTTP/1.1"), std::string::npos) << request;
  EXPECT_NE(request.find("HOST   : 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  EXPECT_NE(request.find("\tAccept: application/json\n\tAccept-Encoding:"), std::string::npos)
      << request;
  EXPECT_NE(request.find("\tAuthorization: Basic ***\n"), std::string::npos) << request;
  EXPECT_NE(request.find("{\n   \"validator_id\": \"v\",\n   \"files\": []\n}"), std::string::npos)
      << request;
  const std::string& response = dumps[2];
  EXPECT_NE(response.find("STATUS       : 200 OK"), std::string::npos) << response;
  EXPECT_NE(response.find("\tSet-Cookie: token=***; Path=/\n"), std::string::npos) << response;
  EXPECT_NE(response.find("{\n   \"a\": [\n      1,\n      2\n   ],\n   \"b\": {}\n}"),
            std::string::npos)
      << response;
  EXPECT_NE(dumps[4].find("\tCookie: token=***\n"), std::string::npos) << dumps[4];
  // No secret anywhere in the log.
  const std::string raw = RawLog(log);
  for (const char* secret : {"hunter2", "dXNlcjpodW50ZXIy", "s3cr3t-cookie"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(server.Requests().back().Header("Cookie"), "token=s3cr3t-cookie");
}

TEST(HttpClientTest, ErrorsHideThePasswordOfTheUrl) {
  int port;
  {
    TestServer gone;
    port = gone.port();
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  HttpClient client(Options("http://user:pa55@" + host + "/base/"));
  HttpAnswer answer;
  const util::Status s = Post(client, &answer);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(
      s.message().rfind(
          "Post \"http://user:***@" + host + "/base/services/rest/transfers/v1/files/stats\": ", 0),
      0u)
      << s.message();
  EXPECT_EQ(s.message().find("pa55"), std::string::npos);
}

TEST(HttpClientTest, AnswersOverTheCapsFailTheRequest) {
  // A gzip bomb: a small compressed body that decodes to far more than the cap.
  const std::string bomb = Gzip("[" + std::string(64 << 20, ' ') + "]");
  ASSERT_LT(bomb.size(), 1u << 20);
  const std::string many_headers(4096, 'h');
  struct Case {
    const char* name;
    int64_t cap;  // 0: the default
    std::function<void(httplib::Response&)> answer;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"gzip bomb over the default cap", 0,
       [&](httplib::Response& res) {
         res.set_header("Content-Encoding", "gzip");
         res.set_content(bomb, "application/json");
       },
       "answer body larger than 8388608 bytes"},
      {"plain body over a small cap", 1000,
       [](httplib::Response& res) { res.set_content(std::string(1001, 'x'), "text/plain"); },
       "answer body larger than 1000 bytes"},
      {"plain body at the cap", 1000,
       [](httplib::Response& res) { res.set_content(std::string(1000, 'x'), "text/plain"); }, ""},
      {"headers over their cap", 0,
       [&](httplib::Response& res) {
         for (int i = 0; i < 300; ++i) res.set_header("X-Pad-" + std::to_string(i), many_headers);
       },
       "header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.SetHandler([&](const httplib::Request&, httplib::Response& res) { c.answer(res); });
    HttpClientOptions o = Options(server.Url());
    if (c.cap > 0) o.max_answer_bytes = c.cap;
    HttpClient client(o);
    HttpAnswer answer;
    const util::Status s = Post(client, &answer);
    if (c.want_error.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
      continue;
    }
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.want_error), std::string::npos) << s.message();
    EXPECT_TRUE(answer.body.empty());
  }
}

TEST(HttpClientTest, StatusLineCarriesTheReasonOfTheServer) {
  TestServer server;
  server.SetHandler([](const httplib::Request&, httplib::Response& res) { res.status = 418; });
  HttpClient client(Options(server.Url()));
  HttpAnswer answer;
  ASSERT_TRUE(Post(client, &answer).ok());
  EXPECT_EQ(answer.status, 418);
  EXPECT_EQ(answer.status_line, "418 I'm a teapot");
}

}  // namespace
}  // namespace client
