// socket.http from Lua against loopback HTTP servers that answer with bytes
// of the test's choosing.
#include "luamods/http_module.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "luamods/testsupport/socket_fixtures.h"
#include "testing/loopback_server.h"

namespace luamods {
namespace {

using testsupport::LoopbackServer;
using testsupport::LuaSnippets;
using testsupport::ReadUntil;
using testsupport::SendAll;

// What the server saw of one request. All fields stay empty when the connection ends before the
// head is complete.
struct Request {
  std::string line;                            // e.g. "GET /p HTTP/1.1"
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Reads one request from `fd` (the body by its Content-Length).
Request ReadRequest(int fd) {
  Request r;
  std::string got = ReadUntil(fd, "\r\n\r\n");
  size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  // Keeps the line end of the last header, so that every search in the loop below finds one. For
  // "GET / HTTP/1.1\r\nA: b\r\n\r\n", end is 20 and head has 22 bytes; the loop starts at 16,
  // finds the line end at 20 and stops at 22.
  std::string head = got.substr(0, end + 2);
  // Bytes received after the blank line already belong to the body.
  r.body = got.substr(end + 4);
  size_t pos = head.find("\r\n");
  r.line = head.substr(0, pos);
  for (pos += 2; pos < head.size();) {
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Skips the blanks after the colon: in "Accept-Encoding: gzip" the colon is at 15 and the
    // value starts at 17. A repeated header keeps its last value.
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  // Without a Content-Length nothing more is read, so a GET is not waited on for a body.
  size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  char buf[4096];
  while (r.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A client that hangs up early leaves a short body, which the comparison in the test then
    // shows.
    if (n <= 0) break;
    r.body.append(buf, static_cast<size_t>(n));
  }
  return r;
}

// An HTTP server that records each request and sends `answer` (raw bytes),
// then closes the connection.
class HttpServer {
 public:
  explicit HttpServer(std::string answer)
      : server_([this, answer](int fd) {
          Request r = ReadRequest(fd);
          {
            // The request is recorded before the answer goes out, so a test that has its answer
            // finds the request in Requests(). The lock ends with this block and is not held while
            // sending.
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(r);
          }
          SendAll(fd, answer);
          ::close(fd);
        }) {}

  // The URL has no path and no final slash; tests append their own. Another scheme changes only
  // the text, since the server speaks plain HTTP in any case.
  std::string Url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(server_.port());
  }
  // Returns a copy made under the lock, so the caller can inspect it while the server goes on
  // recording.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<Request> requests_;
  LoopbackServer server_;  // last: stops before the members it uses go
};

// Packs the data in one call. The buffer has at least the size that deflateBound gives, so a
// single deflate with Z_FINISH must reach the end of the stream; the result is then cut to the
// bytes really written.
std::string Gzip(const std::string& data) {
  z_stream z{};
  // Window bits of 15 select the largest window; the added 16 asks zlib for a gzip header and
  // trailer instead of its own format.
  EXPECT_EQ(Z_OK,
            deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY));
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// GoogleTest builds a new fixture for each test, so each starts with its own Lua state, where the
// module is the global `http`.
class HttpModuleTest : public ::testing::Test {
 protected:
  HttpModuleTest() {
    testsupport::PreloadSocketModules(lua_);
    lua_.Run("http = require('socket.http')");
  }

  // Runs `code` with the global URL set to `url`.
  std::string Run(const std::string& url, const std::string& code) {
    // The URL is pasted between single quotes, so it must hold no quote, backslash or line break.
    // A NUL or other special byte is added in the Lua code instead.
    lua_.Run("URL = '" + url + "'");
    return lua_.Run(code);
  }

  LuaSnippets lua_;
};

TEST_F(HttpModuleTest, GetReturnsBodyHeadersAndStatus) {
  HttpServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Multi: a\r\nX-Mixed-Case:  v w  \r\n"
      "x-multi: b\r\n\r\nhello");
  // Both spellings of X-Multi end up under one lower-case key in order of arrival, and the
  // spelling h['X-Multi'] finds nothing. The blanks around "v w" are trimmed, the one inside
  // stays.
  EXPECT_EQ("hello|a\nb|v w|5|nil|200|number",
            Run(server.Url(),
                "local body, h, code = http.request(URL .. '/p?q=1')\n"
                "return body, h['x-multi'], h['x-mixed-case'], h['content-length'],"
                " h['X-Multi'], code, type(code)"));
  std::vector<Request> seen = server.Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("GET /p?q=1 HTTP/1.1", seen[0].line);
  // A GET carries no Content-Type, as it has no body.
  EXPECT_EQ(0u, seen[0].headers.count("content-type"));
  EXPECT_EQ("gzip", seen[0].headers["accept-encoding"]);
}

TEST_F(HttpModuleTest, StatusCodesAndNoRedirects) {
  struct Case {
    std::string answer;
    std::string want;  // body|code|location
  };
  // Error statuses come back as ordinary results instead of raising. The 204 ends with its head,
  // and the HTTP/1.0 body ends where the server closes the connection.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", "missing|404|nil"},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", "|500|nil"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "|204|nil"},
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 4\r\n\r\nmove",
       "move|302|/elsewhere"},
      {"HTTP/1.0 200 OK\r\n\r\nuntil close", "until close|200|nil"},
      // An interim answer's headers are not mixed into the final one's.
      {"HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: "
       "2\r\n\r\nok",
       "ok|201|nil|nil"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.answer);
    HttpServer server(tc.answer);
    // Only the interim row wants a fourth value: "ok|201|nil|nil" ends with two nils, while
    // "missing|404|nil" ends with one and gets no extra result.
    std::string extra = tc.want.ends_with("|nil|nil") ? ", h['x-early']" : "";
    EXPECT_EQ(tc.want, Run(server.Url(),
                           "local b, h, code = http.request(URL .. '/x')\n"
                           "return b, code, h.location" +
                               extra));
    // A followed redirect would have come back to this same server as a second request.
    EXPECT_EQ(1u, server.Requests().size());
  }
}

TEST_F(HttpModuleTest, PostSendsTheBodyAsPlainText) {
  struct Case {
    std::string body;  // Lua expression
    std::string want;  // bytes sent
  };
  // The length 9 (4 + 1 + 4) is needed because a string built from the bare literal would stop at
  // the NUL. The empty string must still give a POST, and the numbers arrive as Lua writes them,
  // so 1e20 becomes "1e+20".
  const Case cases[] = {
      {"'a=1&b=2'", "a=1&b=2"},
      {"'zero\\0byte'", std::string("zero\0byte", 9)},
      {"''", ""},
      {"42.5", "42.5"},
      {"1e20", "1e+20"},
      {"string.rep('x', 2000000)", std::string(2000000, 'x')},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    HttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ("ok|200", Run(server.Url(), "local b, h, code = http.request(URL .. '/in', " +
                                              tc.body + ") return b, code"));
    std::vector<Request> seen = server.Requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("POST /in HTTP/1.1", seen[0].line);
    EXPECT_EQ("text/plain", seen[0].headers["content-type"]);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two million bytes.
    EXPECT_TRUE(seen[0].body == tc.want) << seen[0].body.size() << " bytes";
  }
  // nil is no body at all: a GET.
  HttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ("200", Run(server.Url(), "local _, _, code = http.request(URL, nil) return code"));
  // The URL has no path, so the request line must supply the "/".
  EXPECT_EQ("GET / HTTP/1.1", server.Requests().at(0).line);
}

TEST_F(HttpModuleTest, GzipAnswersAreDecoded) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string packed = Gzip(text);
  HttpServer server("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                    std::to_string(packed.size()) + "\r\n\r\n" + packed);
  EXPECT_EQ(std::to_string(text.size()) + "|true|gzip",
            Run(server.Url(),
                "local b, h = http.request(URL)\n"
                "return #b, b:sub(1, 14) == 'line 0\\nline 1\\n', h['content-encoding']"));
}

TEST_F(HttpModuleTest, WebhdfsIsSentAsHttp) {
  HttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nfs!");
  // The second spelling shows that the case of the scheme does not matter.
  for (const char* scheme : {"webhdfs", "WebHDFS"}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ("fs!|200", Run(server.Url(scheme),
                             "local b, h, code ="
                             " http.request(URL .. '/webhdfs/v1/f?op=OPEN')\n"
                             "return b, code"));
  }
  // Only the scheme is replaced; the path that begins with /webhdfs and the query reach the server
  // unchanged.
  EXPECT_EQ("GET /webhdfs/v1/f?op=OPEN HTTP/1.1", server.Requests().at(0).line);
}

TEST_F(HttpModuleTest, ProxyVariablesAreIgnored) {
  HttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  const char* names[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  // Nothing is expected to listen on port 1, so a request sent through such a proxy would fail
  // instead of returning "direct".
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:1", 1);
  std::string out = Run(server.Url(), "return (http.request(URL))");
  // The environment belongs to the whole process, so the variables are removed before later tests
  // run.
  for (const char* name : names) ::unsetenv(name);
  EXPECT_EQ("direct", out);
}

TEST_F(HttpModuleTest, FailuresRaiseTheirText) {
  int refused_port;
  {
    // This server exists only to obtain a port number. It is gone at the end of the block, so a
    // connection to that port is then refused.
    LoopbackServer gone([](int fd) { ::close(fd); });
    refused_port = gone.port();
  }
  struct Case {
    std::string url;
    std::string contains;
  };
  // "onnect" leaves out the first letter to match either case. The ftp and file rows must fail
  // with a text that names the scheme, and the last URL lacks its closing bracket.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(refused_port) + "/", "onnect"},
      {"", "URL"},
      {"not a url", "URL"},
      {"ftp://127.0.0.1/x", "ftp"},
      {"file:///etc/passwd", "file"},
      {"http://[::1", "URL"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    std::string out = Run(tc.url, "local ok, err = pcall(http.request, URL) return ok, err");
    EXPECT_TRUE(out.starts_with("false|")) << out;
    EXPECT_NE(std::string::npos, out.find(tc.contains)) << out;
  }
}

TEST_F(HttpModuleTest, OnlyAUrlStringIsAccepted) {
  // The number 42 is refused although Lua accepts numbers for most string arguments, and a valid
  // body does not rescue a wrong first argument.
  for (const char* args : {"{url = 'http://127.0.0.1/'}", "nil", "42", "true, 'body'"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ("false|http.request() not implemented yet",
              lua_.Run(std::string("return pcall(http.request, ") + args + ")"));
  }
  EXPECT_EQ("false|http.request() not implemented yet", lua_.Run("return pcall(http.request)"));
  // The call sits in a Lua function because the message takes the line and the name 'request' from
  // a Lua caller; pcall calling it directly would supply neither. The body is checked before any
  // connection is tried.
  EXPECT_EQ(
      "false|test:1: bad argument #2 to 'request' (string expected, got table)",
      lua_.Run("return pcall(function() return http.request('http://127.0.0.1:1/', {}) end)"));
}

// A TLS server whose certificate no system root vouches for.
TEST_F(HttpModuleTest, TlsPeersAreVerified) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago to an hour ahead, so that the dates are no reason to refuse it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same, which makes the certificate self-signed. The signature covers
  // the fields above, so signing comes last.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  {
    // The inner block ends the server before the context that its handler uses is freed.
    LoopbackServer server([ctx](int fd) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        // The 38 bytes are 17 for the status line, 19 for the header and 2 for the blank line.
        SSL_write(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 38);
      }
      SSL_free(ssl);
      ::close(fd);
    });
    std::string out = Run("https://127.0.0.1:" + std::to_string(server.port()) + "/",
                          "return pcall(http.request, URL)");
    EXPECT_TRUE(out.starts_with("false|")) << out;
    EXPECT_NE(std::string::npos, out.find("certificate")) << out;
  }
  SSL_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// A URL is never cut at a NUL: the whole URL is refused before anything is sent.
TEST_F(HttpModuleTest, AUrlHoldingANulIsABadUrl) {
  HttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // The doubled backslash leaves the escape to Lua, which makes the NUL. Cut there, the URL would
  // be a valid one for this server and would bring it a request, which the last check rules out.
  std::string out = Run(server.Url(), "return pcall(http.request, URL .. '/a\\0https://evil')");
  EXPECT_EQ("false|URL using bad/illegal format or missing URL", out);
  EXPECT_EQ("false|URL using bad/illegal format or missing URL",
            Run(server.Url(), "return pcall(http.request, URL .. '/a\\0', 'body')"));
  EXPECT_TRUE(server.Requests().empty());
}

// TLS 1.0 and 1.1 (with RSA key exchange, which needs no legacy signature) are
// refused with an error that names the versions, before any request is sent;
// the same server allowing TLS 1.2 is reached (and fails on its certificate,
// which no system root vouches for).
TEST_F(HttpModuleTest, TlsBelowOnePointTwoIsRefused) {
  // The cipher suite chosen below uses RSA key exchange, so the certificate needs an RSA key.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  // One server setup: the highest version it offers, and a word that the client's error must
  // contain.
  struct Case {
    int max_version;
    const char* contains;
  };
  const Case cases[] = {
      {TLS1_VERSION, "TLS 1.2"},
      {TLS1_1_VERSION, "TLS 1.2"},
      {TLS1_2_VERSION, "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_version);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // At a higher security level OpenSSL may itself turn down the old versions, and the test would
    // no longer show that the client refuses them.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, c.max_version);
    // This suite works from TLS 1.0 to 1.2, so the rows differ only in the version cap.
    SSL_CTX_set_cipher_list(ctx, "AES128-SHA:@SECLEVEL=0");
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // Atomic because the server's handler raises it; declared outside the block so that it
    // outlives the server.
    std::atomic<int> handshakes{0};
    {
      LoopbackServer server([ctx, &handshakes](int fd) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          ++handshakes;
          SSL_write(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 38);
        }
        SSL_free(ssl);
        ::close(fd);
      });
      std::string out = Run("https://127.0.0.1:" + std::to_string(server.port()) + "/",
                            "return pcall(http.request, URL)");
      EXPECT_TRUE(out.starts_with("false|")) << out;
      EXPECT_NE(std::string::npos, out.find(c.contains)) << out;
    }
    // Zero holds for the TLS 1.2 row too: the client rejects the certificate before it finishes
    // its side of the handshake, so SSL_accept does not succeed.
    EXPECT_EQ(0, handshakes.load());
    SSL_CTX_free(ctx);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
}

// The whole exchange is limited to 15 seconds: a server that takes the
// request and never answers.
TEST_F(HttpModuleTest, StalledServerFailsAfterFifteenSeconds) {
  LoopbackServer server([](int fd) {
    ReadUntil(fd, "");  // until the client gives up
    ::close(fd);
  });
  // A steady clock is not moved by changes of the system time.
  auto start = std::chrono::steady_clock::now();
  std::string out = Run("http://127.0.0.1:" + std::to_string(server.port()) + "/slow",
                        "return pcall(http.request, URL)");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(out.starts_with("false|")) << out;
  EXPECT_NE(std::string::npos, out.find("timed out")) << out;
  // The lower bound shows that the time limit ended the call and not an earlier failure, with 0.1
  // seconds of tolerance. The upper one is loose, to allow for a busy machine.
  EXPECT_GE(took, 14.9);
  EXPECT_LT(took, 40);
}

}  // namespace
}  // namespace luamods
