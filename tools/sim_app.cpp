/*
 * Runs the simulator from the command line to the exit status. The main thread fills the store
 * from a snapshot or from files, binds the server, hands serving to a second thread and then waits
 * for a stop signal or for the pending files to run out. Shutdown goes in a fixed order: stop the
 * server, join its thread, then write the snapshot and the state. A failure before serving ends
 * the run at once, while a failed write at the end only changes the exit status.
 */
#include "sim_app.h"

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_files.h"
#include "sim_options.h"
#include "sim_server.h"
#include "sim_store.h"
#include "sim_time.h"

namespace sim {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// With a directory, `files` above 0 first writes that many into it, and the scan then takes
// whatever it holds. Without one, the files are generated in memory. With neither, an empty list
// is added.
util::Status LoadFiles(const Options& o, FileStore* store) {
  // The clock is in milliseconds, the end dates in seconds.
  const int64_t end_date = SystemNowMs() / 1000 - o.end_date_offset_s;
  std::vector<NewFile> files;
  if (!o.dir.empty()) {
    if (o.files > 0) {
      util::Status written = WriteFiles(o.dir, o.files, 1, o.server.gen);
      if (!written.ok()) return written;
    }
    auto scanned = ScanDirectory(o.dir, end_date, o.end_date_spread_s);
    if (!scanned.ok()) return scanned.status();
    files = std::move(scanned).value();
  } else if (o.files > 0) {
    int64_t first = store->ReserveSequence(o.files);
    files = GenerateFiles(o.files, first, end_date, o.end_date_spread_s, o.server.gen);
  }
  auto added = store->Add(std::move(files));
  return added.ok() ? util::Status::Ok() : added.status();
}

// Writes beside the target and renames over it, so a reader of `path` finds the old text or the
// complete new one, never half a file.
util::Status WriteStateFile(const std::string& path, const nlohmann::json& state) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    // By default dump throws on a string that is not valid UTF-8; the replace handler writes
    // U+FFFD instead.
    out << state.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    // Closed before the test because buffered output may fail only when it is flushed.
    out.close();
    if (!out) return util::Status::Error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return util::Status::Error("cannot rename " + tmp + " to " + path);
  }
  return util::Status::Ok();
}

// Fills `store` from the snapshot in `path`; *restored is false when there is
// no such file yet (a first start).
util::Status RestoreSnapshot(const std::string& path, FileStore* store, bool* restored) {
  std::ifstream in(path);
  *restored = static_cast<bool>(in);
  if (!*restored) return util::Status::Ok();
  // The false turns exceptions off: bad input comes back as a discarded value, which the next line
  // makes into a Status.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return util::Status::Error(path + " is not JSON");
  util::Status done = store->Restore(doc);
  if (!done.ok()) return util::Status::Error(path + ": " + done.message());
  return done;
}

// An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and 8080 give
// "[::1]:8080".
std::string ListenText(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

int RunSimulator(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseOptions(args);
  if (!parsed.ok()) {
    std::fprintf(stderr, "transfer-sim: %s\n", parsed.status().message().c_str());
    return kExitUsage;
  }
  const Options& o = parsed.value();
  if (o.help) {
    std::fputs(Usage().c_str(), stdout);
    return kExitOk;
  }

  // Signals are taken by sigtimedwait below; every thread made from here on
  // inherits the mask. A peer that goes away must not kill the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Declared before the server, which receives its address, so that it is destroyed after it.
  FileStore store(StoreOptions{o.lease_ms, o.page_limit}, SystemNowMs);
  bool restored = false;
  if (!o.persist_file.empty()) {
    util::Status read = RestoreSnapshot(o.persist_file, &store, &restored);
    if (!read.ok()) {
      std::fprintf(stderr, "transfer-sim: %s\n", read.message().c_str());
      return kExitFailure;
    }
  }
  // A restored snapshot replaces loading altogether: the directory and file count options then
  // have no effect on the store.
  if (util::Status loaded = restored ? util::Status::Ok() : LoadFiles(o, &store); !loaded.ok()) {
    std::fprintf(stderr, "transfer-sim: %s\n", loaded.message().c_str());
    return kExitFailure;
  }
  SimServer server(o.server, &store, SystemNowMs);
  // Comes before the thread starts, so a failure can return with nothing to join, and before the
  // line that prints the port.
  if (util::Status bound = server.Bind(); !bound.ok()) {
    std::fprintf(stderr, "transfer-sim: %s\n", bound.message().c_str());
    return kExitFailure;
  }
  std::thread serving([&server] { server.Run(); });
  std::printf("listening on %s\n", ListenText(o.server.host, server.port()).c_str());
  // Output to a pipe is buffered in full; without the flush, a program waiting for this line might
  // not see it while the server runs.
  std::fflush(stdout);
  if (!o.quiet) {
    std::fprintf(stderr, "transfer-sim: serving %lld files over %s, lease %lld ms%s\n",
                 static_cast<long long>(store.Total()), server.tls() ? "https" : "http",
                 static_cast<long long>(o.lease_ms),
                 o.server.user.empty() ? "" : ", basic authentication");
  }

  const timespec tick{0, 100'000'000};
  for (;;) {
    siginfo_t info;
    // A timeout or an interruption returns -1 and falls through to the completion check, which
    // thus runs about every 100 ms.
    if (sigtimedwait(&stop_signals, &info, &tick) > 0) break;
    // The total is tested too, since an empty store also has nothing pending and would end the run
    // at once.
    if (o.exit_when_done && store.Total() > 0 && store.Pending() == 0) break;
  }
  server.StopAndWait();
  // Needed on the way out: destroying a std::thread that is still joinable terminates the process.
  serving.join();

  int status = kExitOk;
  if (!o.persist_file.empty()) {
    if (util::Status written = WriteStateFile(o.persist_file, store.Snapshot()); !written.ok()) {
      std::fprintf(stderr, "transfer-sim: %s\n", written.message().c_str());
      // No return here, so the state file and the closing line are still written.
      status = kExitFailure;
    }
  }
  nlohmann::json state = server.StateJson(true);
  if (!o.state_file.empty()) {
    if (util::Status written = WriteStateFile(o.state_file, state); !written.ok()) {
      std::fprintf(stderr, "transfer-sim: %s\n", written.message().c_str());
      status = kExitFailure;
    }
  }
  if (!o.quiet) {
    // Only after the state file is written, which keeps the list; the line on stderr goes without
    // it.
    state.erase("files");
    std::fprintf(stderr, "transfer-sim: stopped: %s\n",
                 state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  return status;
}

}  // namespace sim
