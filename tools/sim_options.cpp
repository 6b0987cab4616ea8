/*
 * Turns the command line and the TRANSFER_SIM_PASS variable into a checked Options value, and
 * holds the help text. CLI11 does the splitting and the range checks on single options; rules that
 * join several options are checked by hand after parsing. Values go straight into Options where
 * the types match and through wider local variables otherwise, to be copied over at the end.
 * Failures come back as error results with a message for the user.
 */
#include "sim_options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>

namespace sim {
namespace {

bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  // Without this check an empty text would pass as 0, since strtoll then stops at once on the
  // terminator.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno only on failure, so a value left over from an earlier call would make a
  // good number look out of range.
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

// The text is kept by hand: a new option or a changed default in ParseOptions must be repeated
// here.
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
  --read-timeout S        a request whose line, headers or body stalls S seconds
                          is answered 400 and its connection closed (default 30)
  --compress              gzip answers for clients that accept it
  --exit-when-done        stop once no file is "to_be_validated" any more
  --state-file FILE       write the final state as JSON to FILE when stopping
  --persist FILE          keep the files, statuses, leases and histories in FILE:
                          read at the start when it exists (instead of --files and
                          --dir), written when stopping, as a server keeps its database
  --quiet                 print nothing but the listening line and errors
  --verbose               print one line per request on standard error
  --help                  show this text
Stops on SIGTERM or SIGINT. Send request bodies as Content-Type: application/json
(form-encoded bodies over 8 KiB are refused by the HTTP layer).
)";
}

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080. `*host` and `*port`
// are written only once everything has been accepted.
util::Status SplitListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return util::Status::Error("--listen wants HOST:PORT, got \"" + text + "\"");
  }
  std::string h = text.substr(0, colon);
  if (h.front() == '[') {
    // The size test refuses "[]", which has no address between the brackets.
    if (h.back() != ']' || h.size() < 3) return util::Status::Error("bad address " + text);
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    // Without brackets the split is ambiguous: "::1:8080" could be an address with a port or an
    // address alone.
    return util::Status::Error("write an IPv6 address in brackets: [" + h + "]:PORT");
  }
  int64_t p = 0;
  // Port 0 is valid and asks for a free port; a missing port, as in "localhost:", fails in
  // ParseInt.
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
  const char* env_pass = std::getenv("TRANSFER_SIM_PASS");
  // Set before parsing, so that --pass on the command line overrides the variable.
  if (env_pass != nullptr) o.server.pass = env_pass;

  // `number` binds int64_t variables, so these start from the defaults in Options and are copied
  // back after parsing.
  int64_t threads = o.server.threads;
  int64_t read_timeout = o.server.read_timeout_s;
  int64_t file_size = o.server.gen.file_size;
  int64_t session_size = o.server.gen.files_per_session;
  double lease_s = static_cast<double>(o.lease_ms) / 1000;
  std::string listen = "127.0.0.1:0";
  constexpr int64_t kFar = int64_t(1) << 40;

  // The usage text is ours (Usage()); CLI11 only parses.
  CLI::App app("transfer-sim");
  // Removes CLI11's built-in help flag, which would otherwise clash with the -h,--help registered
  // below as an ordinary flag.
  app.set_help_flag();
  auto text = [&](const char* name, std::string* into) {
    // A CLI11 validator returns an empty string to accept and an error text to refuse, so these
    // options reject an empty value.
    app.add_option(name, *into)->check(CLI::Validator(
        [](std::string& v) { return v.empty() ? std::string("empty") : std::string(); }, "TEXT"));
  };
  auto number = [&](const char* name, int64_t* into, int64_t min, int64_t max) {
    app.add_option(name, *into)->check(CLI::Range(min, max));
  };
  auto flag = [&](const char* name, bool* into) {
    // Makes the flags refuse an attached value such as --quiet=false.
    app.add_flag(name, *into)->disable_flag_override();
  };
  text("--listen", &listen);
  text("--tls-cert", &o.server.tls_cert);
  text("--tls-key", &o.server.tls_key);
  text("--user", &o.server.user);
  // Registered without the check in `text`, so an empty password is allowed and can blank out the
  // one from the environment.
  app.add_option("--pass", o.server.pass);
  number("--files", &o.files, 0, 100'000'000);
  text("--dir", &o.dir);
  number("--file-size", &file_size, 0, kFar);
  number("--session-size", &session_size, 1, 1'000'000);
  text("--path-prefix", &o.server.gen.path_prefix);
  number("--end-date-offset", &o.end_date_offset_s, -kFar, kFar);
  number("--end-date-spread", &o.end_date_spread_s, -kFar, kFar);
  app.add_option("--lease", lease_s)->check(CLI::Range(0.0, 1e9));
  number("--page-limit", &o.page_limit, 1, 1'000'000);
  number("--threads", &threads, 1, 1024);
  number("--read-timeout", &read_timeout, 1, 3600);
  text("--state-file", &o.state_file);
  text("--persist", &o.persist_file);
  flag("--compress", &o.server.compress);
  flag("--exit-when-done", &o.exit_when_done);
  flag("--quiet", &o.quiet);
  flag("--verbose", &o.server.verbose);
  flag("-h,--help", &o.help);

  std::vector<std::string> reversed(args.rbegin(), args.rend());  // as CLI11 takes them
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return R::Error(std::string(e.what()) + " (see --help)");
  }
  // Returns before the cross-checks, so --help works beside an incomplete pair such as a lone
  // --tls-cert. An unknown option still fails first, in parse.
  if (o.help) return o;

  // Rounds to whole milliseconds: 1.5 gives 1500, and 0.0004 gives 0, which means no leases.
  o.lease_ms = static_cast<int64_t>(std::llround(lease_s * 1000));
  if (util::Status s = SplitListen(listen, &o.server.host, &o.server.port); !s.ok()) return s;
  // True when exactly one of the two is empty.
  if (o.server.tls_cert.empty() != o.server.tls_key.empty()) {
    return R::Error("--tls-cert and --tls-key go together");
  }
  // Applies only when the variable is unset, so a password exported in the environment does not
  // stop a run without --user.
  if (o.server.user.empty() && !o.server.pass.empty() && env_pass == nullptr) {
    return R::Error("--pass needs --user");
  }
  // Basic authentication sends "user:password" and splits at the first colon, so a user name
  // containing one could never match.
  if (!o.server.user.empty() && o.server.user.find(':') != std::string::npos) {
    return R::Error("--user must not contain ':'");
  }
  // The casts can't lose anything, because the ranges above cap these values at 1024 and 3600.
  o.server.threads = static_cast<int>(threads);
  o.server.read_timeout_s = static_cast<int>(read_timeout);
  o.server.gen.file_size = file_size;
  o.server.gen.files_per_session = session_size;
  // Files added later through POST /sim/files take the same offset by default.
  o.server.ended_ago_s = o.end_date_offset_s;
  // --quiet wins over --verbose, whatever their order.
  if (o.quiet) o.server.verbose = false;
  return o;
}

}  // namespace sim
