// JSON readers of the records over the pull reader: member names matched
// ignoring case, unknown members skipped, null or a missing member leaves the
// field at zero, a value of the wrong JSON type fails the whole document.
#include <cstdint>
#include <string>

#include "api/json_reader.h"
#include "api/record_members.h"
#include "api/records.h"
#include "util/text.h"

namespace api {

namespace internal {

// Walks name letter by letter while k moves by the bytes the matching key letter takes, so the two
// lengths may differ: a key spelled with U+212A for its k is two bytes longer than the name and
// still matches.
bool NameMatches(std::string_view key, std::string_view name) {
  size_t k = 0;
  for (const char want : name) {
    if (k >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      // Only the key is lowered, so a table name with a capital letter would never match.
      if (util::ToLowerAscii(static_cast<char>(c)) != want) return false;
      ++k;
      continue;
    }
    // Non-ASCII letters whose case folding is an ASCII letter.
    const std::string_view rest = key.substr(k);
    // starts_with also checks the length, so a sequence cut short at the end of the key is a
    // mismatch and not a read past the end.
    if (want == 'k' && rest.starts_with("\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
      k += 3;
    } else if (want == 's' && rest.starts_with("\xC5\xBF")) {  // U+017F LONG S
      k += 2;
    } else if (want == 'i' && (rest.starts_with("\xC4\xB0") || rest.starts_with("\xC4\xB1"))) {
      k += 2;  // U+0130 / U+0131, dotted capital I and dotless small i
    } else {
      return false;
    }
  }
  // Rejects a key that goes on after the name: "sizes" against "size" stops at k = 4 of 5.
  return k == key.size();
}

}  // namespace internal

namespace {

using internal::Member;
using internal::NameMatches;
using internal::StringList;
using json::Kind;
using json::Reader;

// Linear search in table order. The result points into the constant table, so it stays valid;
// nullptr means the name is unknown and the caller decides what to do with the value.
template <typename T, size_t N>
const Member<T>* FindMember(std::string_view key, const Member<T> (&members)[N]) {
  for (const Member<T>& m : members) {
    if (NameMatches(key, m.name)) return &m;
  }
  return nullptr;
}

bool ReadStringList(Reader& r, StringList* list, std::string_view name) {
  // A member that occurs twice replaces the earlier list instead of adding to it.
  list->clear();
  return r.ReadArray([&] {
    // The element is added before its type is known, so a null element stays as an empty string:
    // ["a",null] gives two entries, "a" and "".
    std::string& s = list->emplace_back();
    switch (r.Peek()) {
      case Kind::kString:
        return r.ReadString(&s);
      case Kind::kNull:
        return r.ReadNull();
      default:
        return r.TypeError(name, "string");
    }
  });
}

// Reads the value of one table member into rec.
template <typename T>
bool ReadMember(Reader& r, T* rec, const Member<T>& m) {
  // The kind is checked before each read so that a mismatch is reported with the member name and
  // the expected type.
  const Kind kind = r.Peek();
  if (kind == Kind::kNull) {
    // null leaves a scalar as it is and empties a list.
    if (m.field.index() == internal::kList) (rec->*std::get<internal::kList>(m.field)).clear();
    // For a scalar that occurs twice this means {"size":5,"size":null} keeps 5.
    return r.ReadNull();
  }
  // The index picks both the case and the std::get alternative, so MemberType must keep the order
  // of the types in Member::field.
  switch (m.field.index()) {
    case internal::kInt:
      if (kind != Kind::kNumber) return r.TypeError(m.name, "int64");
      // 12.5 and 1e3 are numbers too and get past the kind check; ReadInt64 has to refuse them, as
      // well as values outside int64.
      return r.ReadInt64(&(rec->*std::get<internal::kInt>(m.field)), m.name);
    case internal::kString:
      if (kind != Kind::kString) return r.TypeError(m.name, "string");
      return r.ReadString(&(rec->*std::get<internal::kString>(m.field)));
    case internal::kBool:
      if (kind != Kind::kBool) return r.TypeError(m.name, "bool");
      return r.ReadBool(&(rec->*std::get<internal::kBool>(m.field)));
    case internal::kList:
      if (kind != Kind::kArray) return r.TypeError(m.name, "[]string");
      return ReadStringList(r, &(rec->*std::get<internal::kList>(m.field)), m.name);
  }
  return false;
}

// Reads an object (or null) made only of table members.
template <typename T, size_t N>
bool ReadFlat(Reader& r, T* rec, const Member<T> (&members)[N], std::string_view name,
              std::string_view type) {
  switch (r.Peek()) {
    case Kind::kNull:
      // rec keeps its values, so a null element of a file list becomes a record with all fields at
      // their defaults.
      return r.ReadNull();
    case Kind::kObject:
      return r.ReadObject([&](std::string_view key) {
        const Member<T>* m = FindMember(key, members);
        // An unknown member must still be consumed, or the reader would not stand at the next key.
        return m ? ReadMember(r, rec, *m) : r.Skip();
      });
    default:
      return r.TypeError(name, type);
  }
}

// Reads a file list of at most `max_files` records; a longer one fails and
// sets *too_many.
bool ReadStatistics(Reader& r, std::vector<FileTransferStatistic>* files, std::string_view name,
                    size_t max_files = SIZE_MAX, bool* too_many = nullptr) {
  switch (r.Peek()) {
    case Kind::kNull:
      // Unlike a scalar, a list is emptied by null, even when an earlier duplicate had filled it.
      files->clear();
      return r.ReadNull();
    case Kind::kArray:
      files->clear();
      return r.ReadArray([&] {
        // Tested before the record is added, so the list never grows past the limit. With
        // max_files 2 the third element finds size 2 and fails before any of it is read; a list of
        // exactly two passes.
        if (files->size() >= max_files) {
          if (too_many != nullptr) *too_many = true;
          return r.Fail(std::string(name) + ": more than " + std::to_string(max_files) + " files");
        }
        // The pointer from emplace_back holds for the whole call because reading one record does
        // not add to files.
        return ReadFlat(r, &files->emplace_back(), internal::kStatisticMembers, name,
                        "FileTransferStatistic");
      });
    default:
      return r.TypeError(name, "[]FileTransferStatistic");
  }
}

bool ReadResult(Reader& r, FileTransferStatisticsResult* result, size_t max_files, bool* too_many) {
  constexpr std::string_view kName = "file_transfer_statistics_result";
  switch (r.Peek()) {
    case Kind::kNull:
      return r.ReadNull();
    case Kind::kObject:
      return r.ReadObject([&](std::string_view key) {
        // The table holds the scalar members only. A vector of records is not one of the
        // Member::field types, so the file list is matched by name below.
        if (const auto* m = FindMember(key, internal::kResultMembers)) {
          return ReadMember(r, result, *m);
        }
        if (NameMatches(key, "file_transfer_statistics")) {
          return ReadStatistics(r, &result->FileTransferStatistics, "file_transfer_statistics",
                                max_files, too_many);
        }
        return r.Skip();
      });
    default:
      return r.TypeError(kName, "FileTransferStatisticsResult");
  }
}

bool ReadValidatorId(Reader& r, std::string* id) {
  // Null keeps the id as it is, which is empty unless the member came earlier in the same object.
  switch (r.Peek()) {
    case Kind::kNull:
      return r.ReadNull();
    case Kind::kString:
      return r.ReadString(id);
    default:
      return r.TypeError("validator_id", "string");
  }
}

bool ReadValidation(Reader& r, Validation* v) {
  switch (r.Peek()) {
    case Kind::kNull:
      return r.ReadNull();
    case Kind::kObject:
      return r.ReadObject([&](std::string_view key) {
        // validator_id is the only member known here; others are skipped whatever their type.
        return NameMatches(key, "validator_id") ? ReadValidatorId(r, &v->ValidatorId) : r.Skip();
      });
    default:
      return r.TypeError("validation", "Validation");
  }
}

// Reads a whole document whose top level is an object (or null) with
// `on_member`, then requires the end of the input. On failure *out is reset.
template <typename T, typename F>
util::Status ReadDocument(std::string_view text, T* out, std::string_view type, F&& on_member) {
  Reader r(text);
  // Members are read into a local value, so *out is not touched until the outcome is known and a
  // half-read document never reaches the caller.
  T value{};
  bool ok;
  switch (r.Peek()) {
    case Kind::kNull:
      ok = r.ReadNull();
      break;
    case Kind::kObject:
      ok = r.ReadObject([&](std::string_view key) { return on_member(r, &value, key); });
      break;
    default:
      ok = r.TypeError("", type);
  }
  // Finish runs only after a good read, and it is what fails text after the top-level value, as in
  // "{} {}".
  if (ok) ok = r.Finish();
  if (!ok) {
    *out = T{};
    return util::Status::Error(r.error());
  }
  *out = std::move(value);
  return util::Status::Ok();
}

}  // namespace

util::Status FromJson(std::string_view text, ApiResponse* out) {
  // SIZE_MAX is a size no vector reaches, so the list is in effect unlimited.
  return FromJson(text, out, SIZE_MAX, nullptr);
}

util::Status FromJson(std::string_view text, ApiResponse* out, size_t max_files, bool* too_many) {
  // Set by ReadStatistics through the lambda. A local flag lets the reader code run the same way
  // when the caller passes no too_many.
  bool over = false;
  util::Status s =
      ReadDocument(text, out, "ApiResponse", [&](Reader& r, ApiResponse* v, std::string_view key) {
        return NameMatches(key, "file_transfer_statistics_result")
                   ? ReadResult(r, &v->FileTransferStatisticsResult, max_files, &over)
                   : r.Skip();
      });
  // Written on success and on failure alike, so a caller can tell a list that is too long from
  // other errors without parsing the message.
  if (too_many != nullptr) *too_many = over;
  return s;
}

util::Status FromJson(std::string_view text, FileTransferStatistics* out) {
  return ReadDocument(text, out, "FileTransferStatistics",
                      [](Reader& r, FileTransferStatistics* v, std::string_view key) {
                        if (NameMatches(key, "validator_id")) {
                          return ReadValidatorId(r, &v->ValidatorId);
                        }
                        // No limit is passed, so the SIZE_MAX default applies to this list.
                        if (NameMatches(key, "files")) return ReadStatistics(r, &v->Files, "files");
                        return r.Skip();
                      });
}

util::Status FromJson(std::string_view text, ApiFilter* out) {
  return ReadDocument(text, out, "ApiFilter", [](Reader& r, ApiFilter* v, std::string_view key) {
    if (NameMatches(key, "validation")) return ReadValidation(r, &v->Validation);
    if (NameMatches(key, "file_transfer_filter")) {
      return ReadFlat(r, &v->FileTransferFilter, internal::kFilterMembers, "file_transfer_filter",
                      "FileTransferFilter");
    }
    return r.Skip();
  });
}

}  // namespace api
