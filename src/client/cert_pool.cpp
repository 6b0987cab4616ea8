#include "client/cert_pool.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "util/file_io.h"

namespace client {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// Appends the usable certificates of one PEM text to the pool.
void AddCertificates(const std::string& content, RootPool* pool) {
  if (content.empty()) return;
  std::unique_ptr<BIO, BioFree> in(
      BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!in) return;
  for (;;) {
    const long before = static_cast<long>(BIO_pending(in.get()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const int ok = PEM_read_bio(in.get(), &name, &header, &data, &len);
    std::unique_ptr<char, OpenSslFree> name_owner(name), header_owner(header);
    std::unique_ptr<unsigned char, OpenSslFree> data_owner(data);
    if (!ok) {
      // A damaged block is skipped; stop at the end or when nothing moves.
      const bool more = BIO_pending(in.get()) > 0 && BIO_pending(in.get()) < before;
      ERR_clear_error();
      if (more) continue;
      return;
    }
    // Like common TLS stacks: only plain "CERTIFICATE" blocks without headers.
    if (std::strcmp(name, "CERTIFICATE") != 0 || (header && header[0] != '\0')) continue;
    const unsigned char* p = data;
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out || !PEM_write_bio_X509(out.get(), cert.get())) {
      ERR_clear_error();
      continue;
    }
    char* pem = nullptr;
    const long pem_len = BIO_get_mem_data(out.get(), &pem);
    pool->pem.append(pem, static_cast<size_t>(pem_len));
    ++pool->count;
  }
}

}  // namespace

RootPool LoadRootPool(const std::vector<std::string>& paths, const ClientLogger& log) {
  RootPool pool;
  for (const std::string& path : paths) {
    // Only a regular file is read (a FIFO under the name must not block), and
    // the error's system text is in lower case: "open /x: no such file or directory".
    util::Result<std::string> content = util::ReadWholeFile(
        path, {.regular_only = true, .text_case = util::ErrnoCase::kLowerFirst});
    if (!content.ok()) {
      log.Log("ERROR " + content.status().message());
      continue;
    }
    pool.exists = true;
    AddCertificates(content.value(), &pool);
  }
  return pool;
}

}  // namespace client
