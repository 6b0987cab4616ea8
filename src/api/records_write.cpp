// JSON writers of the records: a hand-written string builder (no document
// tree), members in table order, one line without blanks.
#include <string>

#include "api/json_text.h"
#include "api/record_members.h"
#include "api/records.h"
#include "util/text.h"

namespace api {

namespace {

using internal::Member;
using internal::StringList;

// The caller starts each JSON object with *first true and appends the value straight after this
// call. The comma goes before every key but the first, so a member that is left out leaves no
// stray comma behind.
void AppendKey(std::string* out, std::string_view name, bool* first) {
  if (!*first) out->push_back(',');
  *first = false;
  // Member names are plain lower-case ASCII: no escaping needed.
  out->push_back('"');
  out->append(name);
  out->append("\":");
}

void AppendList(std::string* out, const StringList& list) {
  out->push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out->push_back(',');
    util::AppendJsonString(out, list[i]);
  }
  out->push_back(']');
}

// The table alone decides names, order and omission; the variant index picks the case that applies
// the member pointer to rec. MemberType must keep the order of the types in Member::field, and a
// new type needs its own case here: without one its members would be skipped silently.
template <typename T, size_t N>
void AppendMembers(std::string* out, const T& rec, const Member<T> (&members)[N], bool* first) {
  for (const Member<T>& m : members) {
    switch (m.field.index()) {
      case internal::kInt: {
        const int64_t v = rec.*std::get<internal::kInt>(m.field);
        // This break leaves the switch, not the loop, and comes before the key is written. A
        // record with Size 5 and the rest at zero thus gives {"bytes_processed":0,"size":5}.
        if (m.omit_empty && v == 0) break;
        AppendKey(out, m.name, first);
        json::AppendInt(out, v);
        break;
      }
      case internal::kString: {
        const std::string& v = rec.*std::get<internal::kString>(m.field);
        if (m.omit_empty && v.empty()) break;
        AppendKey(out, m.name, first);
        util::AppendJsonString(out, v);
        break;
      }
      case internal::kBool: {
        const bool v = rec.*std::get<internal::kBool>(m.field);
        if (m.omit_empty && !v) break;
        AppendKey(out, m.name, first);
        out->append(v ? "true" : "false");
        break;
      }
      case internal::kList: {
        const StringList& v = rec.*std::get<internal::kList>(m.field);
        if (m.omit_empty && v.empty()) break;
        AppendKey(out, m.name, first);
        AppendList(out, v);
        break;
      }
    }
  }
}

void AppendStatistic(std::string* out, const FileTransferStatistic& f) {
  out->push_back('{');
  // Each record is an object of its own, so the comma state starts afresh here.
  bool first = true;
  AppendMembers(out, f, internal::kStatisticMembers, &first);
  out->push_back('}');
}

void AppendStatistics(std::string* out, const std::vector<FileTransferStatistic>& files) {
  out->push_back('[');
  for (size_t i = 0; i < files.size(); ++i) {
    if (i != 0) out->push_back(',');
    AppendStatistic(out, files[i]);
  }
  out->push_back(']');
}

// A typical record takes about 300 bytes.
constexpr size_t kRecordSizeHint = 320;

}  // namespace

std::string ToJson(const FileTransferStatistic& f) {
  std::string out;
  out.reserve(kRecordSizeHint);
  AppendStatistic(&out, f);
  return out;
}

std::string ToJson(const ApiFilter& filter) {
  std::string out;
  out.reserve(256);
  out.append("{\"validation\":{\"validator_id\":");
  util::AppendJsonString(&out, filter.Validation.ValidatorId);
  // The filter's braces do not depend on its members, so a filter with nothing set still gives an
  // empty object.
  out.append("},\"file_transfer_filter\":{");
  bool first = true;
  AppendMembers(&out, filter.FileTransferFilter, internal::kFilterMembers, &first);
  out.append("}}");
  return out;
}

std::string ToJson(const FileTransferStatistics& body) {
  std::string out;
  // Room for the frame plus a guess per record: 10 files reserve 64 + 10 * 320 = 3264 bytes.
  // Longer strings only make the buffer grow.
  out.reserve(64 + body.Files.size() * kRecordSizeHint);
  out.append("{\"validator_id\":");
  util::AppendJsonString(&out, body.ValidatorId);
  out.append(",\"files\":");
  AppendStatistics(&out, body.Files);
  out.push_back('}');
  return out;
}

std::string ToJson(const ApiResponse& response) {
  const FileTransferStatisticsResult& r = response.FileTransferStatisticsResult;
  std::string out;
  out.reserve(128 + r.FileTransferStatistics.size() * kRecordSizeHint);
  out.append("{\"file_transfer_statistics_result\":{");
  bool first = true;
  AppendMembers(&out, r, internal::kResultMembers, &first);
  // The list shares the comma state of the members before it. None of those is ever omitted, so
  // first is false by now and a comma precedes this key.
  AppendKey(&out, "file_transfer_statistics", &first);
  AppendStatistics(&out, r.FileTransferStatistics);
  out.append("}}");
  return out;
}

}  // namespace api
