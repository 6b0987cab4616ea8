/*
 * Takes plaintext in pieces and either gathers it in a string or writes it to a file through a
 * fixed buffer. FileWriter::Create opens the file, Write fills the buffer and Flush empties it.
 * Neither Close nor the destructor flushes, so a caller must Flush, and check its status, before
 * closing. The first failed write is kept in error_ and ends all further output.
 */
#include "unprotect/writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "util/file_io.h"
#include "util/system_error.h"

namespace unprotect {
namespace {

util::Status SystemError(const char* op, const std::string& path, int e) {
  return util::Status::Error(util::PathError(op, path, e));
}

}  // namespace

size_t StringWriter::Write(const uint8_t* data, size_t n, util::Status* error) {
  try {
    data_.append(reinterpret_cast<const char*>(data), n);
  } catch (const std::bad_alloc&) {
    *error = util::Status::Error("Out of memory");
    return 0;
  } catch (const std::length_error&) {
    *error = util::Status::Error("Out of memory");
    return 0;
  }
  return n;
}

util::Result<std::unique_ptr<FileWriter>> FileWriter::Create(const std::string& path,
                                                             const Check& check) {
  // c_str() would end at the zero byte and open a different file.
  if (path.find('\0') != std::string::npos) return SystemError("open", path, EINVAL);
  int fd;
  do {
    // O_TRUNC would empty the file before `check` has seen it, so with a check the cut waits for
    // ftruncate.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (check ? 0 : O_TRUNC), 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", path, errno);
  // Owns the descriptor from here on, so the error returns below close it.
  std::unique_ptr<FileWriter> writer(new FileWriter(fd, path));
  if (check) {
    struct stat st;
    if (fstat(fd, &st) != 0) return SystemError("stat", path, errno);
    if (util::Status ok = check(st); !ok.ok()) return ok;
    // Only a regular file has a length to cut (O_TRUNC ignores the others).
    if (S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(fd, 0) != 0) {
      return SystemError("truncate", path, errno);
    }
  }
  return writer;
}

FileWriter::~FileWriter() { (void)Close(); }

bool FileWriter::WriteOut(const uint8_t* data, size_t n) {
  if (fd_ < 0) {
    error_ = SystemError("write", path_, EBADF);
    return false;
  }
  int err = util::WriteAll(fd_, std::string_view(reinterpret_cast<const char*>(data), n));
  if (err != 0) {
    error_ = SystemError("write", path_, err);
    return false;
  }
  return true;
}

size_t FileWriter::Write(const uint8_t* data, size_t n, util::Status* error) {
  if (!error_.ok()) {
    *error = error_;
    return 0;
  }
  size_t taken = 0;
  // With 4,000 bytes held and n = 5,000, 96 fill the buffer, it is flushed, and the other 4,904 go
  // straight to the file. A piece that fits exactly stays buffered.
  while (n - taken > kBufferSize - used_) {
    if (used_ == 0) {
      // Large pieces go past the buffer.
      if (!WriteOut(data + taken, n - taken)) {
        *error = error_;
        return taken;
      }
      return n;
    }
    size_t fill = kBufferSize - used_;
    memcpy(buffer_ + used_, data + taken, fill);
    used_ += fill;
    taken += fill;
    if (!Flush().ok()) {
      *error = error_;
      return taken - fill;
    }
  }
  memcpy(buffer_ + used_, data + taken, n - taken);
  used_ += n - taken;
  return n;
}

util::Status FileWriter::Flush() {
  if (!error_.ok()) return error_;
  if (used_ > 0 && !WriteOut(buffer_, used_)) return error_;
  used_ = 0;
  return util::Status::Ok();
}

util::Status FileWriter::Close() {
  if (fd_ < 0) return util::Status::Ok();
  int rc = ::close(fd_);
  int e = errno;
  fd_ = -1;
  // On Linux the descriptor is already released after EINTR; closing again could hit a reused
  // number.
  if (rc != 0 && e != EINTR) return SystemError("close", path_, e);
  return util::Status::Ok();
}

}  // namespace unprotect
