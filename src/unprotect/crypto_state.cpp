#include "unprotect/crypto_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "util/system_error.h"

namespace unprotect {
namespace {

// A fresh engine record: the spare (a record of an earlier file, wiped) when
// there is one. At over 128 KiB a record is larger than the allocator's mmap
// threshold, so each new one would be mapped and faulted in page by page,
// its wipe at the close touching every page again.
kqcrypto_state* NewRecord(scriptmod::SpareBlock* spare) {
  size_t capacity = 0;
  void* kept = spare != nullptr ? spare->Take(sizeof(kqcrypto_state), &capacity) : nullptr;
  if (kept == nullptr) return kqcrypto_file_decrypt_init();
  auto* state = static_cast<kqcrypto_state*>(kept);
  kqcrypto_file_decrypt_init_in(state);
  return state;
}

// Closes the engine's record (secrets wiped) and gives its memory to the
// spare, or frees it without one.
void CloseRecord(kqcrypto_state** state, scriptmod::SpareBlock* spare) {
  if (*state == nullptr) return;
  if (spare == nullptr) {
    kqcrypto_file_decrypt_close(state);
    return;
  }
  kqcrypto_file_decrypt_release(*state);
  spare->Give(*state, sizeof(kqcrypto_state));
  *state = nullptr;
}

// Appended to a protected file's name, the name of its side file.
constexpr char kSideSuffix[] = ".qln-meta";

}  // namespace

util::Result<std::unique_ptr<CryptoState>> CryptoState::Open(const std::string& file_name,
                                                             const std::string& passphrase,
                                                             scriptmod::SpareBlock* spare) {
  // The engine takes zero-terminated strings; a passphrase with a zero byte
  // in it was never set by anyone and must not match a shorter one.
  if (passphrase.find('\0') != std::string::npos) {
    return util::Result<std::unique_ptr<CryptoState>>::Error(kMsgBadPassphrase);
  }
  if (file_name.find('\0') != std::string::npos) {
    return util::Result<std::unique_ptr<CryptoState>>::Error(
        "File " + file_name + " open failure: " + util::ErrnoText(EINVAL));
  }
  kqcrypto_state* record = NewRecord(spare);
  if (record == nullptr) return util::Result<std::unique_ptr<CryptoState>>::Error(kMsgNoMemory);
  // From here the record is the reader's, closed with it on every way out.
  std::unique_ptr<CryptoState> reader(new CryptoState(record, spare));
  int errnoval = 0;
  int rc = kqcrypto_file_decrypt_open(passphrase.c_str(), file_name.c_str(), record, &errnoval);
  switch (rc) {
    case e_kqcrypto_ok:
      return reader;
    case e_kqcrypto_badpassphrase:
      return util::Result<std::unique_ptr<CryptoState>>::Error(kMsgBadPassphrase);
    case e_kqcrypto_corrupt:
      return util::Result<std::unique_ptr<CryptoState>>::Error("File is corrupt: " + file_name);
    case e_kqcrypto_fileread:
      return util::Result<std::unique_ptr<CryptoState>>::Error(
          "File " + file_name + " open failure: " + util::ErrnoText(errnoval));
    default:
      return util::Result<std::unique_ptr<CryptoState>>::Error("Internal error: " + file_name);
  }
}

CryptoState::~CryptoState() { Close(); }

void CryptoState::Close() {
  CloseRecord(&cstate_, spare_);
  std::vector<uint8_t>().swap(buffer_);
  surplus_at_ = surplus_end_ = 0;
}

std::vector<uint8_t>& CryptoState::Buffer(size_t size) {
  if (buffer_.size() != size) {
    std::vector<uint8_t>().swap(buffer_);
    buffer_.resize(size);
  }
  return buffer_;
}

int CryptoState::DecryptSome(std::vector<uint8_t>& buffer, size_t* produced) {
  *produced = 0;
  if (cstate_ == nullptr) return e_kqcrypto_arginval;
  return kqcrypto_file_decrypt_some(cstate_, buffer.data(), buffer.size(), produced);
}

std::string CryptoState::DecryptError() const {
  return cstate_ == nullptr ? kMsgClosed : kqcrypto_file_decrypt_error(cstate_);
}

util::Result<size_t> CryptoState::Read(std::vector<uint8_t>& buffer) {
  return ReadInto(buffer.data(), buffer.size());
}

size_t CryptoState::TakeSurplus(uint8_t* data, size_t size) {
  const size_t n = std::min(size, surplus_end_ - surplus_at_);
  if (n > 0) std::memcpy(data, surplus_.data() + surplus_at_, n);
  surplus_at_ += n;
  return n;
}

util::Result<size_t> CryptoState::ReadAny(uint8_t* data, size_t size) {
  if (cstate_ == nullptr) return util::Result<size_t>::Error(kMsgClosed);
  if (size >= surplus_.size() || surplus_at_ < surplus_end_) return ReadInto(data, size);
  size_t produced = 0;
  if (kqcrypto_file_decrypt_some(cstate_, surplus_.data(), surplus_.size(), &produced) != 0) {
    return util::Result<size_t>::Error(DecryptError());
  }
  if (produced == 0) return util::Result<size_t>::Error(kMsgEof);
  surplus_at_ = 0;
  surplus_end_ = produced;
  return TakeSurplus(data, size);
}

util::Result<size_t> CryptoState::ReadInto(uint8_t* data, size_t size) {
  if (cstate_ == nullptr) return util::Result<size_t>::Error(kMsgClosed);
  if (size_t kept = TakeSurplus(data, size); kept > 0) return kept;
  size_t produced = 0;
  if (kqcrypto_file_decrypt_some(cstate_, data, size, &produced) != 0) {
    return util::Result<size_t>::Error(DecryptError());
  }
  if (produced == 0) return util::Result<size_t>::Error(kMsgEof);
  return produced;
}

Transfer CryptoState::DecryptAll(Writer& writer) {
  Transfer t;
  if (cstate_ == nullptr) {
    t.status = util::Status::Error(kMsgClosed);
    return t;
  }
  std::vector<uint8_t>& buffer = Buffer(kWholeFileBuffer);
  if (const size_t kept = TakeSurplus(buffer.data(), buffer.size()); kept > 0) {
    util::Status error;
    if (writer.Write(buffer.data(), kept, &error) < kept) {
      t.total = kept;
      t.status = error.ok() ? util::Status::Error("Short write") : error;
      return t;
    }
    t.total = kept;
  }
  for (;;) {
    size_t produced = 0;
    if (DecryptSome(buffer, &produced) != 0) {
      t.status = util::Status::Error(DecryptError());
      return t;
    }
    if (produced == 0) return t;
    util::Status error;
    size_t taken = writer.Write(buffer.data(), produced, &error);
    if (taken < produced) {
      t.total += produced;
      t.status = error.ok() ? util::Status::Error("Short write") : error;
      return t;
    }
    t.total += produced;
  }
}

uint64_t CryptoState::Size() const {
  uint64_t size = 0;
  if (cstate_ != nullptr && kqcrypto_buf_decrypt_true_size(cstate_, &size) != 0) size = 0;
  return size;
}

uint64_t CryptoState::Position() const { return cstate_ == nullptr ? 0 : cstate_->file_offset; }

util::Status CryptoState::Seek(uint64_t offset) {
  if (cstate_ == nullptr) return util::Status::Error(kMsgClosed);
  if (offset % file_crypto_chunksize != 0) return util::Status::Error(kMsgUnaligned);
  const uint64_t old_offset = cstate_->file_offset;
  const uint64_t old_left = cstate_->file_size_left;
  if (kqcrypto_state_set_offset(cstate_, offset) != 0) return util::Status::Error(kMsgOutOfRange);
  int e = 0;
  if (kq_file_seek(cstate_->file, offset, &e) != 0) {
    // The data file did not move: keep the engine where it was too.
    cstate_->file_offset = old_offset;
    cstate_->file_size_left = old_left;
    return util::Status::Error("Cannot seek in file: " + util::ErrnoText(e));
  }
  return util::Status::Ok();
}

void CryptoState::DiscardPending() {
  surplus_at_ = surplus_end_ = 0;
  if (cstate_ != nullptr) cstate_->delivered = cstate_->got;
}

Transfer CryptoState::DecryptFile(const std::string& in_path, const std::string& out_path,
                                  const std::string& passphrase, scriptmod::SpareBlock* spare) {
  Transfer t;
  auto reader = Open(in_path, passphrase, spare);
  if (!reader.ok()) {
    t.status = reader.status();
    return t;
  }
  // Writing the plaintext over the protected file, or over its side file,
  // would destroy what is being read: refused whatever name leads there.
  struct stat data {};
  const bool have_data = fstat(reader.value()->cstate_->file, &data) == 0;
  struct stat side {};
  const bool have_side = stat((in_path + kSideSuffix).c_str(), &side) == 0;
  auto refuse_input = [&](const struct stat& out) -> util::Status {
    auto same = [&out](const struct stat& in) {
      return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
    };
    if (have_data && same(data)) {
      return util::Status::Error("Output file " + out_path + " is the input file " + in_path);
    }
    if (have_side && same(side)) {
      return util::Status::Error("Output file " + out_path + " is the metadata file of " + in_path);
    }
    return util::Status::Ok();
  };
  // The name is checked before anything is created, and the file opened
  // again before it is truncated.
  if (struct stat existing{}; stat(out_path.c_str(), &existing) == 0) {
    t.status = refuse_input(existing);
    if (!t.status.ok()) return t;
  }
  auto out = FileWriter::Create(out_path, refuse_input);
  if (!out.ok()) {
    t.status = out.status();
    return t;
  }
  t = reader.value()->DecryptAll(*out.value());
  util::Status flushed = out.value()->Flush();
  util::Status closed = out.value()->Close();
  reader.value()->Close();
  if (t.status.ok()) t.status = flushed.ok() ? closed : flushed;
  return t;
}

}  // namespace unprotect
