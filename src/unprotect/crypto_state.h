// CryptoState: the decrypting reader over one protected file. It wraps one
// kqcrypto engine state, turns the engine's result codes into errors with
// messages, and adds reading everything into a writer and decrypting a file
// into another file.
//
// Thread-safety: an object belongs to one thread (the script worker whose
// interpreter opened it). Distinct objects may be used on distinct threads.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kqcrypto/kqcrypto_dec.h"
#include "scriptmod/spare_block.h"
#include "unprotect/writers.h"
#include "util/status.h"

namespace unprotect {

inline constexpr char kMsgNoMemory[] = "Error allocating memory for decryption";
inline constexpr char kMsgBadPassphrase[] = "Passphrase doesn't match";
inline constexpr char kMsgEof[] = "EOF";
inline constexpr char kMsgClosed[] = "File is closed";
inline constexpr char kMsgUnaligned[] = "Offset must be a multiple of 128 bytes";
inline constexpr char kMsgOutOfRange[] = "Offset out of range";

// Bytes written and the first error of a transfer.
struct Transfer {
  uint64_t total = 0;
  util::Status status;
};

class CryptoState {
 public:
  // The working buffer of DecryptAll: larger than a read chunk, so that every
  // engine call decrypts a whole read chunk straight into it.
  static constexpr size_t kWholeFileBuffer = 1 << 20;

  // Opens the protected file `file_name` with `passphrase` (path first).
  // Errors: "Error allocating memory for decryption", "Passphrase doesn't
  // match", "File is corrupt: PATH", "File PATH open failure: SYSTEM TEXT",
  // "Internal error: PATH". A passphrase holding a zero byte matches nothing.
  // The engine record comes from `spare` (may be null) when it holds one,
  // and goes back to it at the close; `spare` must outlive the reader.
  static util::Result<std::unique_ptr<CryptoState>> Open(const std::string& file_name,
                                                         const std::string& passphrase,
                                                         scriptmod::SpareBlock* spare = nullptr);

  // Opens `in_path` with `passphrase`, creates `out_path` (0666 less the
  // umask, truncated) and writes the whole plaintext to it through a 4,096-byte buffer. The output
  // file is not touched when opening fails, nor when it is the protected file
  // itself or its side file under any name (same device and inode): "Output
  // file OUT is the input file IN" / "... is the metadata file of IN". Returns
  // the bytes written and the first error among decryption, writing and the
  // final flush. `spare` as for Open.
  static Transfer DecryptFile(const std::string& in_path, const std::string& out_path,
                              const std::string& passphrase,
                              scriptmod::SpareBlock* spare = nullptr);

  ~CryptoState();
  CryptoState(const CryptoState&) = delete;
  CryptoState& operator=(const CryptoState&) = delete;

  // Releases the engine state and the buffer; harmless when repeated. Every
  // later call fails with "File is closed" (Size and Position report 0).
  void Close();

  // The working buffer, replaced by a new one of `size` bytes when its
  // length differs.
  std::vector<uint8_t>& Buffer(size_t size);

  // One engine delivery into `buffer` (at least 128 bytes). Returns the
  // count; the error "EOF" once the plaintext has been handed out, or the
  // engine's error text. What ReadAny kept beyond its count comes first.
  util::Result<size_t> Read(std::vector<uint8_t>& buffer);
  // As Read, into `size` (at least 128) bytes at `data`.
  util::Result<size_t> ReadInto(uint8_t* data, size_t size);
  // As ReadInto for any `size` from 1 on: a read below the engine's smallest
  // (128 bytes) decrypts 128 and keeps what it does not hand out for the
  // next read of any kind (the native reader's rule,
  // scriptmod/native_reader.h).
  util::Result<size_t> ReadAny(uint8_t* data, size_t size);

  // The engine's delivery call; the count goes to *produced.
  int DecryptSome(std::vector<uint8_t>& buffer, size_t* produced);
  std::string DecryptError() const;

  // Writes everything not yet handed out to `writer`, through the 1 MiB
  // working buffer.
  Transfer DecryptAll(Writer& writer);

  uint64_t Size() const;
  // The engine's decryption position (plaintext offset up to which read
  // chunks have been decrypted).
  uint64_t Position() const;

  // Moves the decryption position to `offset` and positions the data file
  // there. Refused, changing nothing, when `offset` is not a multiple of 128
  // ("Offset must be a multiple of 128 bytes") or lies beyond the plaintext
  // ("Offset out of range"). What is left of the current read chunk is
  // still handed out first.
  util::Status Seek(uint64_t offset);

  // Drops what is left of the current read chunk (and of a short read), so
  // that the next call decrypts from the decryption position.
  void DiscardPending();

 private:
  CryptoState(kqcrypto_state* cstate, scriptmod::SpareBlock* spare)
      : cstate_(cstate), spare_(spare) {}

  // Hands out up to `size` bytes of what a short read kept; 0 when none.
  size_t TakeSurplus(uint8_t* data, size_t size);

  kqcrypto_state* cstate_;
  scriptmod::SpareBlock* const spare_;  // where the record goes at the close; may be null
  std::vector<uint8_t> buffer_;
  // surplus_[surplus_at_, surplus_end_): decrypted by ReadAny, not yet handed out.
  std::array<uint8_t, file_crypto_chunksize> surplus_{};
  size_t surplus_at_ = 0;
  size_t surplus_end_ = 0;
};

}  // namespace unprotect
