#include "client/http_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/client_test_util.h"

namespace client {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestPki;
using testing::TestServer;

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
    o.system_roots_for_testing = c.system_roots;
    o.root_certificate_paths = c.roots;
    o.insecure = c.insecure;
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
  EXPECT_TRUE(found) << log.Raw();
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
  struct Case {
    std::string proxy;
    bool want_error;  // "ERROR ..." on the client's log, then no proxy
    bool want_via_proxy;
  };
  const std::string port = std::to_string(proxy.port());
  const Case cases[] = {
      {"http://user:pa55word@[::1", true, false}, {"ftp://127.0.0.1:" + port, true, false},
      {"127.0.0.1:" + port, false, true},  // no scheme: an HTTP proxy
      {"HTTP://127.0.0.1:" + port, false, true},  {"socks5h://127.0.0.1:1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    LogCapture log;
    HttpClientOptions o = Options(server.Url());
    o.proxy = c.proxy;
    HttpClient client(o);
    EXPECT_EQ(log.Has("ERROR ", "debug"), c.want_error) << log.Raw();
    EXPECT_EQ(log.Raw().find("pa55word"), std::string::npos);
    if (!c.want_error && !c.want_via_proxy) continue;
    const size_t direct = server.Requests().size();
    const size_t proxied = proxy.Requests().size();
    HttpAnswer answer;
    EXPECT_TRUE(Post(client, &answer).ok());
    EXPECT_EQ(server.Requests().size(), direct + (c.want_via_proxy ? 0 : 1));
    EXPECT_EQ(proxy.Requests().size(), proxied + (c.want_via_proxy ? 1 : 0));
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
  ASSERT_EQ(dumps.size(), 6u) << log.Raw();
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
  const std::string raw = log.Raw();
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
