#include "sim_options.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace sim {
namespace {

bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Seconds, possibly with a fraction, into milliseconds.
bool ParseSecondsMs(const std::string& text, int64_t* out_ms) {
  if (text.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v) || v < 0 || v > 1e9) return false;
  *out_ms = static_cast<int64_t>(std::llround(v * 1000));
  return true;
}

}  // namespace

std::string Usage() {
  return R"(usage: transfer-sim [options]

A transfer server for tests: lists "to_be_validated" files on
  POST /services/rest/transfers/v1/files/stats and takes status updates on
  PUT /services/rest/transfers/v1/files; /sim/* shows its state and injects faults.
Prints "listening on HOST:PORT" on standard output once it accepts connections.

  --listen HOST:PORT      address to listen on (default 127.0.0.1:0: a free port)
  --tls-cert FILE         serve HTTPS with this PEM certificate ...
  --tls-key FILE          ... and this PEM private key
  --user USER             require HTTP basic authentication as USER ...
  --pass PASS             ... with this password (or set TRANSFER_SIM_PASS)
  --files N               hold N generated files (paths that do not exist)
  --dir DIR               hold the regular files under DIR, with their real paths
                          and sizes; with --files N, first write N files into DIR
  --file-size BYTES       size of generated and written files (default 1024)
  --session-size N        files per transfer session (default 10)
  --path-prefix PATH      parent of generated paths (default /srv/transfers)
  --end-date-offset S     the files ended S seconds before the start (default 60;
                          negative: they end in the future)
  --end-date-spread S     spread the end dates evenly over S more seconds (default 0)
  --lease S               seconds a listed file stays leased to the validator that
                          listed it, not listed again (default 60; 0: no leases)
  --page-limit N          most files one query lists (default 1000)
  --threads N             worker threads, one per open connection (default 32)
  --compress              gzip answers for clients that accept it
  --exit-when-done        stop once no file is "to_be_validated" any more
  --state-file FILE       write the final state as JSON to FILE when stopping
  --quiet                 print nothing but the listening line and errors
  --verbose               print one line per request on standard error
  --help                  show this text
Stops on SIGTERM or SIGINT. Send request bodies as Content-Type: application/json
(form-encoded bodies over 8 KiB are refused by the HTTP layer).
)";
}

util::Status SplitListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return util::Status::Error("--listen wants HOST:PORT, got \"" + text + "\"");
  }
  std::string h = text.substr(0, colon);
  if (h.front() == '[') {
    if (h.back() != ']' || h.size() < 3) return util::Status::Error("bad address " + text);
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return util::Status::Error("write an IPv6 address in brackets: [" + h + "]:PORT");
  }
  int64_t p = 0;
  if (!ParseInt(text.substr(colon + 1), 0, 65535, &p)) {
    return util::Status::Error("bad port in --listen " + text);
  }
  *host = h;
  *port = static_cast<int>(p);
  return util::Status::Ok();
}

util::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  using R = util::Result<Options>;
  Options o;
  if (const char* pass = std::getenv("TRANSFER_SIM_PASS")) o.server.pass = pass;
  o.server.ended_ago_s = o.end_date_offset_s;

  // Options that take a value, and what to do with it.
  using Setter = std::function<bool(const std::string&)>;
  auto int_into = [](int64_t* dst, int64_t min, int64_t max) -> Setter {
    return [=](const std::string& v) { return ParseInt(v, min, max, dst); };
  };
  auto text_into = [](std::string* dst) -> Setter {
    return [=](const std::string& v) {
      *dst = v;
      return !v.empty();
    };
  };
  int64_t threads = o.server.threads;
  int64_t file_size = o.server.gen.file_size;
  int64_t session_size = o.server.gen.files_per_session;
  std::string listen = "127.0.0.1:0";
  std::map<std::string, Setter> valued = {
      {"--listen", text_into(&listen)},
      {"--tls-cert", text_into(&o.server.tls_cert)},
      {"--tls-key", text_into(&o.server.tls_key)},
      {"--user", text_into(&o.server.user)},
      {"--pass",
       [&](const std::string& v) {
         o.server.pass = v;
         return true;
       }},
      {"--files", int_into(&o.files, 0, 100'000'000)},
      {"--dir", text_into(&o.dir)},
      {"--file-size", int_into(&file_size, 0, int64_t(1) << 40)},
      {"--session-size", int_into(&session_size, 1, 1'000'000)},
      {"--path-prefix", text_into(&o.server.gen.path_prefix)},
      {"--end-date-offset", int_into(&o.end_date_offset_s, -(int64_t(1) << 40), int64_t(1) << 40)},
      {"--end-date-spread", int_into(&o.end_date_spread_s, -(int64_t(1) << 40), int64_t(1) << 40)},
      {"--lease", [&](const std::string& v) { return ParseSecondsMs(v, &o.lease_ms); }},
      {"--page-limit", int_into(&o.page_limit, 1, 1'000'000)},
      {"--threads", int_into(&threads, 1, 1024)},
      {"--state-file", text_into(&o.state_file)},
  };
  std::map<std::string, bool*> flags = {
      {"--compress", &o.server.compress},
      {"--exit-when-done", &o.exit_when_done},
      {"--quiet", &o.quiet},
      {"--verbose", &o.server.verbose},
      {"--help", &o.help},
      {"-h", &o.help},
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inline_value = false;
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    if (auto f = flags.find(name); f != flags.end() && !inline_value) {
      *f->second = true;
      continue;
    }
    auto v = valued.find(name);
    if (v == valued.end()) return R::Error("unknown option " + args[i] + " (see --help)");
    if (!inline_value) {
      if (i + 1 >= args.size()) return R::Error(name + " needs a value");
      value = args[++i];
    }
    if (!v->second(value)) return R::Error("bad value for " + name + ": \"" + value + "\"");
  }
  if (o.help) return o;

  if (util::Status s = SplitListen(listen, &o.server.host, &o.server.port); !s.ok()) return s;
  if (o.server.tls_cert.empty() != o.server.tls_key.empty()) {
    return R::Error("--tls-cert and --tls-key go together");
  }
  if (o.server.user.empty() && !o.server.pass.empty() && !std::getenv("TRANSFER_SIM_PASS")) {
    return R::Error("--pass needs --user");
  }
  if (!o.server.user.empty() && o.server.user.find(':') != std::string::npos) {
    return R::Error("--user must not contain ':'");
  }
  o.server.threads = static_cast<int>(threads);
  o.server.gen.file_size = file_size;
  o.server.gen.files_per_session = session_size;
  o.server.ended_ago_s = o.end_date_offset_s;
  if (o.quiet) o.server.verbose = false;
  return o;
}

}  // namespace sim
