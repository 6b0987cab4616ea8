// Test support: archives written by libarchive's own writer, in memory, so
// the tests make every format they list (and hostile ones) on the spot.
//
// Thread-safety: plain functions.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

struct Member {
  std::string name;
  std::string data;    // the content of a regular file
  uint64_t zeros = 0;  // or this many zero bytes (written in pieces)
  mode_t type = AE_IFREG;
  std::string link;  // a symlink's target
};

inline Member File(std::string name, std::string data = "") {
  return Member{std::move(name), std::move(data), 0, AE_IFREG, ""};
}
inline Member Zeros(std::string name, uint64_t n) {
  return Member{std::move(name), "", n, AE_IFREG, ""};
}
inline Member Dir(std::string name) { return Member{std::move(name), "", 0, AE_IFDIR, ""}; }
inline Member Link(std::string name, std::string target) {
  return Member{std::move(name), "", 0, AE_IFLNK, std::move(target)};
}

// The bytes of an archive of `members` in `format` (libarchive's names:
// "zip", "7zip", "pax", "ustar", "gnutar", "cpio", ...) compressed by
// `filter` ("none", "gzip", "bzip2", "xz", "zstd", ...), with the writer
// `options` ("zip:encryption=zipcrypt", "gzip:compression-level=1") and
// `passphrase` when given. Records a test failure and returns "" when
// libarchive refuses.
inline std::string MakeArchive(const char* format, const char* filter,
                               const std::vector<Member>& members, const char* options = nullptr,
                               const char* passphrase = nullptr) {
  std::string out;
  archive* a = archive_write_new();
  auto fail = [&](const char* step) {
    ADD_FAILURE() << step << ": " << (archive_error_string(a) ? archive_error_string(a) : "?");
    archive_write_free(a);
    return std::string();
  };
  if (archive_write_set_format_by_name(a, format) != ARCHIVE_OK) return fail("format");
  if (std::string(filter) != "none" && archive_write_add_filter_by_name(a, filter) != ARCHIVE_OK) {
    return fail("filter");
  }
  if (options != nullptr && archive_write_set_options(a, options) != ARCHIVE_OK)
    return fail("options");
  if (passphrase != nullptr && archive_write_set_passphrase(a, passphrase) != ARCHIVE_OK)
    return fail("passphrase");
  archive_write_set_bytes_in_last_block(a, 1);
  auto write = [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK) return fail("open");
  const std::string zeros(1 << 20, '\0');
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_mtime(e, 1700000000, 0);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    const uint64_t size = m.type == AE_IFREG ? (m.zeros > 0 ? m.zeros : m.data.size()) : 0;
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    if (archive_write_header(a, e) != ARCHIVE_OK) {
      archive_entry_free(e);
      return fail("header");
    }
    archive_entry_free(e);
    if (m.zeros > 0) {
      for (uint64_t left = m.zeros; left > 0;) {
        const size_t n = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
        archive_write_data(a, zeros.data(), n);
        left -= n;
      }
    } else if (!m.data.empty()) {
      archive_write_data(a, m.data.data(), m.data.size());
    }
  }
  if (archive_write_close(a) != ARCHIVE_OK) return fail("close");
  archive_write_free(a);
  return out;
}

}  // namespace testsupport
