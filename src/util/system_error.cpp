#include "util/system_error.h"

#include <cstring>

namespace util {
namespace {

// strerror_r comes in two forms: the GNU one returns the text (which may not
// be in `buf`), the POSIX one an error code with the text in `buf`.
[[maybe_unused]] const char* PickText(const char* gnu_result, const char* /*buf*/) {
  return gnu_result;
}
[[maybe_unused]] const char* PickText(int posix_result, const char* buf) {
  return posix_result == 0 ? buf : "Unknown error";
}

}  // namespace

std::string ErrnoText(int err, ErrnoCase text_case) {
  char buf[256];
  buf[0] = '\0';
  std::string text = PickText(::strerror_r(err, buf, sizeof buf), buf);
  if (text_case == ErrnoCase::kLowerFirst && !text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string CallError(std::string_view op, int err, ErrnoCase text_case) {
  std::string out(op);
  out.append(": ").append(ErrnoText(err, text_case));
  return out;
}

std::string PathError(std::string_view op, std::string_view path, int err, ErrnoCase text_case) {
  std::string out;
  out.reserve(op.size() + path.size() + 40);
  out.append(op).append(" ").append(path).append(": ").append(ErrnoText(err, text_case));
  return out;
}

}  // namespace util
