/*
 * Gives Lua scripts a client for clamd: a module table whose open makes userdata clients, and
 * whose verdict classes what a scan returned. A client holds only an address, a timeout and a
 * closed flag; each command builds its own Limits and its own Connection, so nothing is kept
 * between calls. Ping and version share Exchange, while scan streams the file in length-prefixed
 * chunks and then reads one answer line. The module table is the environment of each client, which
 * is how a later change of TIMEOUT or SCAN_TIMEOUT reaches the next command.
 */
#include "luaclamd/clamd_module.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <lua.hpp>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "luaclamd/clamd_address.h"
#include "luaclamd/clamd_verdict.h"
#include "luaclamd/clamd_wire.h"
#include "luamods/alloc_guard.h"
#include "luamods/script_stop.h"
#include "luamods/socket_stream.h"
#include "scriptmod/module_support.h"
#include "scriptmod/native_reader.h"

namespace luaclamd {
namespace {

using luamods::Deadline;

constexpr char kType[] = "clamd.client";
constexpr double kDefaultTimeout = 60;
// A command's whole limit when SCAN_TIMEOUT is not set: this many TIMEOUTs.
constexpr double kScanTimeoutFactor = 10;
// The file is read and sent in chunks of this size...
constexpr size_t kChunk = 64 * 1024;
// ... and reported every this many bytes, as icap reports its 1 MiB blocks.
constexpr uint64_t kReportEvery = 1 << 20;

struct Client {
  Address address;
  double timeout = 0;  // 0: the module's TIMEOUT
  bool closed = false;
};

struct Box {
  Client* client;
};

// A client already finalised has a null pointer and is refused like a wrong type, so methods can
// use the result without a check.
Client* CheckClient(lua_State* L) {
  Box* box = scriptmod::TestBox<Box>(L, 1, kType);
  if (box == nullptr || box->client == nullptr) luaL_typerror(L, 1, kType);
  return box->client;
}

// A positive number field of the module table (the object's environment).
double ModuleNumber(lua_State* L, const char* name, double fallback) {
  lua_getfenv(L, 1);
  lua_getfield(L, -1, name);
  // A numeric string does not count as a number here; together with the test below, zero, a
  // negative value, NaN and infinity all give the fallback.
  double v = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : fallback;
  lua_pop(L, 2);
  return v > 0 && std::isfinite(v) ? v : fallback;
}

// The limits of one command: each wait at most `timeout` seconds, all of
// them together at most `total`, and the script's stop.
class Limits {
 public:
  explicit Limits(lua_State* L) : stop_(luamods::StopOf(L)) {
    Client* c = CheckClient(L);
    timeout_ = c->timeout > 0 ? c->timeout : ModuleNumber(L, "TIMEOUT", kDefaultTimeout);
    // With nothing set this is 10 * 60 = 600 seconds; a client opened with a timeout of 5 gets 50.
    total_ = ModuleNumber(L, "SCAN_TIMEOUT", kScanTimeoutFactor * timeout_);
    // Capped at 1e7 seconds so that the conversion to clock ticks cannot overflow; total_ itself
    // keeps its value for the message in Fail.
    end_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(std::min(total_, 1e7)));
  }

  // The deadline of the next wait.
  Deadline Step() const {
    double left = std::chrono::duration<double>(end_ - Clock::now()).count();
    // Whichever limit is nearer wins: with a timeout of 60 and 12 seconds left, the wait is 12.
    // Once the total is used up, the wait is still given 1 ms and not a negative time.
    return Deadline::After(std::max(std::min(timeout_, left), 1e-3)).WithStop(stop_);
  }
  bool TotalOver() const { return Clock::now() >= end_; }

  // Pushes the failure of a step (nil and a message); ends the run at the
  // stop.
  int Fail(lua_State* L, const WireResult& r) const {
    if (r.code == WireResult::Code::kStopped) luamods::EndRunAtStop(L);
    if (r.code == WireResult::Code::kTimeout && TotalOver()) {
      char text[96];
      std::snprintf(text, sizeof text, "clamd scan took longer than %g seconds", total_);
      return scriptmod::PushFailure(L, text);
    }
    return scriptmod::PushFailure(L, r.message);
  }

 private:
  using Clock = std::chrono::steady_clock;
  luamods::ScriptStop* stop_;
  double timeout_ = kDefaultTimeout;
  double total_ = kDefaultTimeout * kScanTimeoutFactor;
  Clock::time_point end_;
};

// Runs one command that has a one-line answer: connects, sends `command`,
// reads the line into *line. Returns 0, or what Fail pushed.
int Exchange(lua_State* L, std::string_view command, std::string* line) {
  Limits limits(L);
  Connection conn;
  WireResult r = conn.Connect(CheckClient(L)->address, limits.Step());
  if (!r.ok()) return limits.Fail(L, r);
  bool answered = false;
  std::string_view piece = command;
  r = conn.Send(std::span<const std::string_view>(&piece, 1), limits.Step(), false, &answered);
  if (r.ok()) r = conn.ReadAnswer(limits.Step(), line);
  if (!r.ok()) return limits.Fail(L, r);
  return 0;
}

// The file being scanned, at stack index `idx`: read natively when its type
// has a native reader, else by its read method.
class FileSource {
 public:
  FileSource(lua_State* L, int idx) : L_(L), idx_(idx) {
    reader_ = scriptmod::FindOpenNativeReader(L, idx);
  }

  // Reads at most `n` (> 0) bytes into `out`; *got is 0 at the end. Returns
  // false with *error set when the read failed. Raises for a file that
  // cannot be read at all (a closed Lua file), as its own read does.
  bool Read(char* out, size_t n, size_t* got, std::string* error) {
    *got = 0;
    if (reader_ != nullptr) {
      scriptmod::NativeRead r = scriptmod::ReadNative(L_, idx_, reader_, out, n);
      switch (r.outcome) {
        case scriptmod::NativeRead::Outcome::kOk:
          *got = r.count;
          return true;
        case scriptmod::NativeRead::Outcome::kFailed:
          *error = r.message;
          return false;
        case scriptmod::NativeRead::Outcome::kMisuse:
          luaL_error(L_, "%s", r.message.c_str());
      }
      return false;
    }
    // Bytes left from an earlier read go out first; the read method is called again only when they
    // are used up, since it may return more than was asked.
    if (surplus_at_ >= surplus_.size()) {
      surplus_.clear();
      surplus_at_ = 0;
      lua_getfield(L_, idx_, "read");
      lua_pushvalue(L_, idx_);
      lua_pushinteger(L_, static_cast<lua_Integer>(n));
      lua_call(L_, 2, 2);
      if (lua_type(L_, -2) != LUA_TSTRING) {
        const char* err = lua_isnil(L_, -1) ? nullptr : lua_tostring(L_, -1);
        // Nil with no message or with "EOF" is the end of the file; another message is a failure.
        // It is copied before the pop, after which Lua may free it.
        const bool failed = err != nullptr && std::strcmp(err, "EOF") != 0;
        if (failed) *error = err;
        lua_pop(L_, 2);
        return !failed;
      }
      size_t len = 0;
      const char* s = lua_tolstring(L_, -2, &len);
      surplus_.assign(s, len);
      lua_pop(L_, 2);
    }
    *got = std::min(n, surplus_.size() - surplus_at_);
    std::memcpy(out, surplus_.data() + surplus_at_, *got);
    surplus_at_ += *got;
    return true;
  }

 private:
  lua_State* L_;
  int idx_;
  const scriptmod::NativeReader* reader_ = nullptr;
  std::string surplus_;  // what a read method gave beyond the count asked
  size_t surplus_at_ = 0;
};

// Calls f:NAME(args...) when f has such a method; the results are dropped.
void CallMethodIfAny(lua_State* L, int idx, const char* name, int nargs) {
  lua_getfield(L, idx, name);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1 + nargs);
    return;
  }
  // With two arguments the stack goes from a b f to f a b, then, with the object pushed, to f self
  // a b, the order lua_call wants. `idx` must be absolute, as the pushes would shift a relative
  // one.
  lua_insert(L, -1 - nargs);
  lua_pushvalue(L, idx);
  lua_insert(L, -1 - nargs);
  lua_call(L, nargs + 1, 0);
}

void ReportProgress(lua_State* L, uint64_t bytes) {
  lua_getglobal(L, "update_status");
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushliteral(L, "validating");
  lua_pushnumber(L, static_cast<lua_Number>(bytes));
  lua_call(L, 2, 0);
}

int Scan(lua_State* L) {
  Client* client = CheckClient(L);
  const int type = lua_type(L, 2);
  if (type != LUA_TUSERDATA && type != LUA_TTABLE) luaL_typerror(L, 2, "file");
  lua_settop(L, 2);
  if (client->closed) return scriptmod::PushFailure(L, "closed");
  lua_pushliteral(L, "set");
  lua_pushinteger(L, 0);
  CallMethodIfAny(L, 2, "seek", 2);
  FileSource file(L, 2);

  // The total starts here, after the seek, and then covers connecting, reading the file, the
  // progress calls and the answer.
  Limits limits(L);
  Connection conn;
  WireResult r = conn.Connect(client->address, limits.Step());
  if (!r.ok()) return limits.Fail(L, r);

  // The chunk's length goes in front of its data: one piece per chunk.
  std::unique_ptr<char[]> buffer(new char[4 + kChunk]);
  char* data = buffer.get() + 4;
  static const char kEnd[4] = {0, 0, 0, 0};
  bool first = true;
  bool ended = false;
  bool answered = false;
  uint64_t total = 0;
  uint64_t reported = 0;
  while (!ended && !answered) {
    size_t have = 0;
    while (have < kChunk) {
      size_t got = 0;
      std::string error;
      if (!file.Read(data + have, kChunk - have, &got, &error)) {
        return scriptmod::PushFailure(L, error);
      }
      if (got == 0) {
        ended = true;
        break;
      }
      have += got;
    }
    total += have;
    // A 2.5 MiB file is reported at 1048576 and 2097152 bytes, and the test after this loop adds
    // the 2621440 at its end. A file whose size is a multiple of 1 MiB gets no second report of
    // the same count.
    while (reported + kReportEvery <= total) {
      reported += kReportEvery;
      ReportProgress(L, reported);
    }
    if (ended && reported < total) {
      reported = total;
      ReportProgress(L, total);
    }
    std::string_view pieces[3];
    size_t count = 0;
    // A 100 KiB file takes two sends: the command with 65536 bytes, then 36864 bytes with the end
    // mark. An empty file takes one, of command and end mark; a file under one chunk uses all
    // three pieces.
    if (first) pieces[count++] = "nINSTREAM\n";
    if (have > 0) {
      PutChunkLength(static_cast<uint32_t>(have), buffer.get());
      pieces[count++] = std::string_view(buffer.get(), 4 + have);
    }
    // clamd takes a chunk of length zero as the end of the stream.
    if (ended) pieces[count++] = std::string_view(kEnd, 4);
    first = false;
    // `answered` ends the loop early: clamd may reply before the whole file is sent, for example
    // when its size limit is passed, and further data would be pointless.
    r = conn.Send(std::span<const std::string_view>(pieces, count), limits.Step(), true, &answered);
    if (!r.ok()) return limits.Fail(L, r);
  }
  buffer.reset();
  if (ended) CallMethodIfAny(L, 2, "close", 0);

  std::string line;
  r = conn.ReadAnswer(limits.Step(), &line);
  if (!r.ok()) return limits.Fail(L, r);
  conn.Close();

  std::string threat;
  std::string_view result = AnswerResult(line, &threat);
  lua_pushinteger(L, 1);
  lua_createtable(L, 0, 4);
  lua_pushlstring(L, line.data(), line.size());
  lua_setfield(L, -2, "reply");
  lua_pushlstring(L, result.data(), result.size());
  lua_setfield(L, -2, "result");
  // The field is left out rather than set to an empty string, so a script can test it directly; an
  // empty string is true in Lua.
  if (!threat.empty()) {
    lua_pushlstring(L, threat.data(), threat.size());
    lua_setfield(L, -2, "threat");
  }
  lua_pushnumber(L, static_cast<lua_Number>(total));
  lua_setfield(L, -2, "bytes");
  return 2;
}

int Ping(lua_State* L) {
  if (CheckClient(L)->closed) return scriptmod::PushFailure(L, "closed");
  std::string line;
  if (int n = Exchange(L, "nPING\n", &line)) return n;
  if (line != "PONG") return scriptmod::PushFailure(L, "unexpected answer to PING: " + line);
  lua_pushboolean(L, 1);
  return 1;
}

int Version(lua_State* L) {
  if (CheckClient(L)->closed) return scriptmod::PushFailure(L, "closed");
  std::string line;
  if (int n = Exchange(L, "nVERSION\n", &line)) return n;
  constexpr std::string_view kEngine = "ClamAV ";
  if (line.compare(0, kEngine.size(), kEngine) != 0) {
    return scriptmod::PushFailure(L, "unexpected answer to VERSION: " + line);
  }
  // "ClamAV ENGINE[/SIGNATURES/DATE]"
  std::string_view rest = std::string_view(line).substr(kEngine.size());
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    // The third part takes all that is left, slashes included. "ClamAV E" fills only the engine,
    // and the empty parts are left out of the table below.
    size_t slash = i < 2 ? rest.find('/') : std::string_view::npos;
    parts[i] = rest.substr(0, slash);
    if (slash == std::string_view::npos) {
      rest = {};
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  lua_pushlstring(L, line.data(), line.size());
  lua_createtable(L, 0, 3);
  const char* names[3] = {"engine", "signatures", "signatures_date"};
  for (int i = 0; i < 3; ++i) {
    if (parts[i].empty()) continue;
    lua_pushlstring(L, parts[i].data(), parts[i].size());
    lua_setfield(L, -2, names[i]);
  }
  return 2;
}

int Close(lua_State* L) {
  CheckClient(L)->closed = true;
  lua_pushboolean(L, 1);
  return 1;
}

int ToString(lua_State* L) {
  Client* c = CheckClient(L);
  lua_pushfstring(L, "clamd %s%s", c->address.text.c_str(), c->closed ? " (closed)" : "");
  return 1;
}

int Collect(lua_State* L) {
  Box* box = static_cast<Box*>(lua_touserdata(L, 1));
  delete box->client;
  // Cleared so that CheckClient refuses the object if it is still reachable during finalisation; a
  // second run deletes null.
  box->client = nullptr;
  return 0;
}

const luaL_Reg kMethods[] = {{"scan", luamods::GuardAlloc<Scan>},
                             {"ping", luamods::GuardAlloc<Ping>},
                             {"version", luamods::GuardAlloc<Version>},
                             {"close", Close},
                             {nullptr, nullptr}};

// open(address [, timeout]); upvalue 1: the module table.
int Open(lua_State* L) {
  std::string text = scriptmod::CheckString(L, 1);
  lua_Number timeout = luaL_optnumber(L, 2, 0);
  util::Result<Address> address = ParseAddress(text);
  if (!address.ok()) return scriptmod::PushFailure(L, address.status().message());
  Box* box = scriptmod::NewBox<Box>(L);
  scriptmod::PushTypeMetatable(L, kType, kMethods, Collect);
  lua_pushcfunction(L, ToString);
  lua_setfield(L, -2, "__tostring");
  lua_setmetatable(L, -2);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_setfenv(L, -2);
  // Allocated after the metatable is set, so that the collector owns it as soon as it is stored;
  // an error raised earlier leaves no client behind. An unusable timeout becomes 0, the module's
  // default.
  box->client = new Client{std::move(address).value(),
                           timeout > 0 && std::isfinite(timeout) ? timeout : 0, false};
  return 1;
}

// verdict(ok, res_or_err) -> kind, detail
int VerdictOf(lua_State* L) {
  // Missing arguments become nil, so a bare verdict() reads as a failed scan with the default
  // text.
  lua_settop(L, 2);
  Verdict v;
  if (!lua_toboolean(L, 1)) {
    v.kind = VerdictKind::kUnscanned;
    const char* why = lua_tostring(L, 2);
    v.detail = why != nullptr ? why : "no answer from clamd";
  } else if (lua_istable(L, 2)) {
    lua_getfield(L, 2, "reply");
    size_t len = 0;
    const char* reply = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
    // The verdict is drawn again from the raw reply, not from `result` or `threat`; the view is
    // valid because the reply stays on the stack.
    v = reply != nullptr ? VerdictOfAnswer(std::string_view(reply, len))
                         : Verdict{VerdictKind::kError, "not a clamd result"};
  } else {
    v = Verdict{VerdictKind::kError, "not a clamd result"};
  }
  std::string_view kind = VerdictKindName(v.kind);
  lua_pushlstring(L, kind.data(), kind.size());
  if (v.detail.empty()) {
    lua_pushnil(L);
  } else {
    lua_pushlstring(L, v.detail.data(), v.detail.size());
  }
  return 2;
}

}  // namespace

int OpenClamd(lua_State* L) {
  lua_createtable(L, 0, 4);
  lua_pushnumber(L, kDefaultTimeout);
  lua_setfield(L, -2, "TIMEOUT");
  // The closure keeps the table itself, so values a script later assigns to it are seen by clients
  // already open.
  lua_pushvalue(L, -1);
  lua_pushcclosure(L, luamods::GuardAlloc<Open>, 1);
  lua_setfield(L, -2, "open");
  lua_pushcfunction(L, luamods::GuardAlloc<VerdictOf>);
  lua_setfield(L, -2, "verdict");
  return 1;
}

}  // namespace luaclamd
