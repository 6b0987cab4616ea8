#include "metrics/server_info.h"

namespace metrics {

std::string LabelURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t scheme = url.find("://");
  size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t path = url.find('/', authority);
  std::string_view host = url.substr(authority, path == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : path - authority);
  size_t at = host.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += host.substr(at + 1);
  if (path != std::string_view::npos) out += url.substr(path);
  return out;
}

}  // namespace metrics
