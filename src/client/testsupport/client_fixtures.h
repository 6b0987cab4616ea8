// Test support for the client's tests: the captured log as text, a
// loopback HTTP(S) server that records what it receives, and a test CA with a
// server certificate made with the OpenSSL API.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conf/config.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace testsupport {

// The whole captured log as written, for searches and failure messages.
inline std::string RawLog(const LogCapture& log) {
  std::ifstream in(log.path());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a test server received.
struct Received {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  int remote_port = 0;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

// A loopback HTTP or HTTPS server on its own thread. Every request is recorded
// and answered by `handler` (by default 200 with an empty JSON result).
class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  TestServer() : server_(std::make_unique<httplib::Server>()) { Start(); }
  // HTTPS with the given certificate and key files.
  TestServer(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
    Start();
  }
  // HTTPS with a TLS set-up of the test's own (certificate, key, versions).
  explicit TestServer(const std::function<bool(SSL_CTX&)>& setup)
      : server_(std::make_unique<httplib::SSLServer>(setup)) {
    Start();
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<Received> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  int port() const { return port_; }
  std::string Url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  void Start() {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back({req.method, req.path, req.body, req.headers, req.remote_port});
        h = handler_;
      }
      if (h) {
        h(req, res);
      } else {
        res.set_content("{}", "application/json");
      }
    };
    const std::string any = ".*";
    server_->Get(any, route);
    server_->Post(any, route);
    server_->Put(any, route);
    server_->Delete(any, route);
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only works on a running server: wait until the loop runs.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Received> requests_;
};

// A test CA and a server certificate for 127.0.0.1 and localhost signed by it,
// written as PEM files into `dir`: <name>-ca.pem, <name>-server.pem,
// <name>-server-key.pem.
struct TestPki {
  std::string ca_pem;
  std::string cert_file;
  std::string key_file;
  std::string ca_file;

  // `rsa_server`: the server's key is RSA (for RSA key exchange), not EC.
  static TestPki Make(const TempDir& dir, const std::string& name, bool rsa_server = false) {
    TestPki pki;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = rsa_server ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    X509* ca = NewCert(ca_key, nullptr, nullptr, (name + " Test CA").c_str(), true, 1);
    X509* server = NewCert(server_key, ca, ca_key, "localhost", false, 2);
    pki.ca_pem = Pem(ca);
    pki.ca_file = dir.File(name + "-ca.pem");
    pki.cert_file = dir.File(name + "-server.pem");
    pki.key_file = dir.File(name + "-server-key.pem");
    dir.Write(name + "-ca.pem", pki.ca_pem);
    dir.Write(name + "-server.pem", Pem(server));
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, server_key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    dir.Write(name + "-server-key.pem", std::string(data, static_cast<size_t>(len)));
    BIO_free(b);
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(server_key);
    return pki;
  }

 private:
  static void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static X509* NewCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, bool ca,
                       long serial) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : n);
    if (ca) {
      AddExt(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
      AddExt(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
      AddExt(x, issuer, NID_subject_key_identifier, "hash");
    } else {
      AddExt(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
      AddExt(x, issuer, NID_ext_key_usage, "serverAuth");
      AddExt(x, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      AddExt(x, issuer, NID_authority_key_identifier, "keyid");
    }
    X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
    return x;
  }
  static std::string Pem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(len));
    BIO_free(b);
    return s;
  }
};

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    saved_.push_back({name, old != nullptr, old ? old : ""});
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

}  // namespace testsupport
