/*
 * Binds the archive lister and the entry stream to Lua. A listing runs inside one call: the sink
 * turns entries into Lua tables while the lister walks the archive, and the list is returned only
 * if the walk ends well. An entry reader lives longer, as a userdata that owns an input and a
 * stream, and whose environment table keeps the Lua source object alive. Before a read, the input
 * is bound again to that source on the current stack. Reads come from Lua through the read method,
 * or from other modules through the native-reader hook, and both end in the same stream. Memory
 * held outside Lua is charged to the state for as long as a call or a reader holds it.
 */
#include "luapolicy/archive_module.h"

#include <cmath>
#include <lua.hpp>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "luamods/alloc_guard.h"
#include "luamods/script_stop.h"
#include "luapolicy/archive_entry_stream.h"
#include "luapolicy/archive_list.h"
#include "luapolicy/charge.h"
#include "luapolicy/lua_input.h"
#include "scriptmod/module_support.h"
#include "scriptmod/native_reader.h"

namespace luapolicy {
namespace {

// Registry name of the metatable. It is what tells an entry reader from other userdata, and it
// also appears as the expected type in argument errors.
constexpr char kMetatable[] = "archive.entry";
// What libarchive allocates for one reader (its read-ahead, the zip and 7z
// decoders' buffers, our 64 KiB blocks), charged to the state's memory limit
// for each reader that a call may hold (one per depth) and for each open
// entry reader.
constexpr size_t kReaderCharge = 512 * 1024;
// Entry readers read through each other at most this deep.
constexpr int kMaxChain = 8;
// The most that one read of an entry reader returns as a string.
constexpr size_t kMaxRead = size_t{1} << 30;

// The test handed to the lister and the stream. It is an empty function when the state has no
// stop, which callees must check for before calling it. Otherwise it holds a bare pointer to the
// state's stop, so it must not outlive the state.
std::function<bool()> StopTest(lua_State* L) {
  luamods::ScriptStop* stop = luamods::StopOf(L);
  if (stop == nullptr) return {};
  return [stop] { return stop->GraceOver(); };
}

// Starts from the defaults and overwrites only the keys that the table has, so {depth = 1} leaves
// the other five limits as they were. Raises an argument error at the first bad key or value.
ArchiveLimits CheckLimits(lua_State* L, int arg) {
  ArchiveLimits limits;
  if (lua_isnoneornil(L, arg)) return limits;
  luaL_checktype(L, arg, LUA_TTABLE);
  lua_pushnil(L);
  while (lua_next(L, arg) != 0) {
    // Only a real string key is converted: lua_tostring would change a numeric key in place, and
    // lua_next would then lose its position in the table.
    const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
    const bool number = lua_type(L, -1) == LUA_TNUMBER;
    const double v = number ? lua_tonumber(L, -1) : 0;
    const std::string k = key != nullptr ? key : "";
    if (k != "entries" && k != "bytes" && k != "ratio" && k != "depth" && k != "read" &&
        k != "seconds") {
      lua_pushfstring(L, "unknown limit '%s'", key != nullptr ? key : luaL_typename(L, -2));
      luaL_argerror(L, arg, lua_tostring(L, -1));
    }
    // Written as !(v >= 0) so that NaN is refused along with negative numbers. Zero passes, and
    // numeric strings do not, since the type was tested above.
    if (!number || !(v >= 0) || std::isinf(v)) {
      lua_pushfstring(L, "limit '%s' must be a number, 0 or more", key);
      luaL_argerror(L, arg, lua_tostring(L, -1));
    }
    // Converting a double of 2^64 (about 1.845e19) or more to uint64_t is undefined, so values
    // from 1.8e19 up become UINT64_MAX. Fractions are cut: 1.9 gives 1.
    auto whole = [v] { return v >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(v); };
    if (k == "entries") limits.entries = whole();
    if (k == "bytes") limits.bytes = whole();
    if (k == "ratio") limits.ratio = v;
    // Clamped before the cast, because a double beyond the range of int has no defined conversion.
    if (k == "depth") limits.depth = v > 1000 ? 1000 : static_cast<int>(v);
    if (k == "read") limits.read = whole();
    // 1e9 seconds are 1e18 nanoseconds, which still fit a signed 64-bit count, so a deadline made
    // from the value has room.
    if (k == "seconds") limits.seconds = v > 1e9 ? 1e9 : v;
    lua_pop(L, 1);
  }
  return limits;
}

// One reader for the input and one for each depth below it, with the depth capped at kMaxChain.
// The default depth of 3 gives 4 readers, 2 MiB; a depth of 20 is counted as 8 and gives 9
// readers, 4.5 MiB.
size_t ListingCharge(const ArchiveLimits& limits) {
  const int readers = (limits.depth < kMaxChain ? limits.depth : kMaxChain) + 1;
  return kReaderCharge * static_cast<size_t>(readers);
}

// Puts each entry into the list table at `list` as a table.
class LuaSink : public EntrySink {
 public:
  // `list` and `held` are stack slots of two tables.
  LuaSink(lua_State* L, int list, int held) : L_(L), list_(list), held_(held) {}

  // Userdata that the script's limit counts, kept in the table `held` until
  // the call returns.
  uint8_t* Hold(size_t size) override {
    // May raise a memory error. Storing the userdata in the held table pops it and anchors it, so
    // the collector cannot free the block while the lister still reads from it.
    void* p = lua_newuserdata(L_, size);
    lua_rawseti(L_, held_, static_cast<int>(lua_objlen(L_, held_)) + 1);
    return static_cast<uint8_t*>(p);
  }
  // Builds the table on top of the stack and leaves the stack as it found it. Unknown values are
  // left out, so the script sees nil for them.
  void Entry(int64_t index, const ArchiveEntry& e) override {
    // Ten is the number of fields set below when all of them are known, so the table need not
    // grow.
    lua_createtable(L_, 0, 10);
    lua_pushlstring(L_, e.name.data(), e.name.size());
    lua_setfield(L_, -2, "name");
    if (e.size >= 0) {
      // Pushed as a lua_Number, not a lua_Integer, which is only 32 bits wide on some platforms; a
      // double holds sizes exactly up to 2^53.
      lua_pushnumber(L_, static_cast<lua_Number>(e.size));
      lua_setfield(L_, -2, "size");
    }
    if (e.csize >= 0) {
      lua_pushnumber(L_, static_cast<lua_Number>(e.csize));
      lua_setfield(L_, -2, "csize");
    }
    lua_pushstring(L_, e.type);
    lua_setfield(L_, -2, "type");
    lua_pushboolean(L_, e.encrypted);
    lua_setfield(L_, -2, "encrypted");
    lua_pushboolean(L_, e.unsafe);
    lua_setfield(L_, -2, "unsafe");
    lua_pushinteger(L_, e.depth);
    lua_setfield(L_, -2, "depth");
    // The lister counts entries from 0 and Lua from 1, so parent 0 becomes 1, the same shift as
    // for the list index below.
    if (e.parent >= 0) {
      lua_pushnumber(L_, static_cast<lua_Number>(e.parent + 1));
      lua_setfield(L_, -2, "parent");
    }
    if (!e.target.empty()) {
      lua_pushlstring(L_, e.target.data(), e.target.size());
      lua_setfield(L_, -2, "target");
    }
    if (e.has_mtime) {
      lua_pushnumber(L_, static_cast<lua_Number>(e.mtime));
      lua_setfield(L_, -2, "mtime");
    }
    // Stored by index and not appended, since entries come out of order: for a nested archive at
    // index 0, list[2] (an entry inside it) is set before list[1].
    lua_rawseti(L_, list_, static_cast<int>(index + 1));
  }

 private:
  lua_State* L_;
  int list_;
  int held_;
};

// After a call that the stop ended: ends the run (the grace is over).
int Stopped(lua_State* L) {
  luamods::CheckStop(L);
  return scriptmod::PushFailure(L, "stopped");
}

// archive.list(f_or_path [, limits])
int List(lua_State* L) {
  luaL_checkstack(L, 4 * kMaxChain + 8, "archive.list");
  std::string error;
  std::unique_ptr<LuaInput> input = OpenLuaInput(L, 1, &error);
  // The limits are checked before a failed input is reported, so a bad limits table raises even
  // when the archive cannot be opened.
  const ArchiveLimits limits = CheckLimits(L, 2);
  if (input == nullptr) return scriptmod::PushFailure(L, error);
  // Fixes the stack at the two arguments, so that the list lands in slot 3 and the held blocks in
  // slot 4. The sink keeps these slot numbers, and they must stay valid until the lister returns.
  lua_settop(L, 2);
  ScopedCharge charge(L, ListingCharge(limits));
  lua_newtable(L);
  lua_newtable(L);
  LuaSink sink(L, lua_gettop(L) - 1, lua_gettop(L));
  const ListResult r = ListArchive(input.get(), limits, &sink, StopTest(L));
  // An error that the input recorded while it was being read is raised here, once the lister has
  // returned, and it takes precedence over the outcome.
  RaiseMisuse(L, *input);
  switch (r.outcome) {
    case ListOutcome::kOk:
      // Drops the table of held blocks, which leaves the list on top as the single result.
      lua_pop(L, 1);
      return 1;
    case ListOutcome::kStopped:
      return Stopped(L);
    case ListOutcome::kLimit:
    case ListOutcome::kFailed:
      break;
  }
  return scriptmod::PushFailure(L, r.message);
}

// An entry reader: its source's input and the stream. The source object
// (a path's input needs none) is its environment's [1].
struct Box {
  LuaInput* input;
  EntryStream* stream;
  int chain;     // entry readers beneath this one
  bool charged;  // kReaderCharge is charged while the stream lives
};

// Frees what the box owns and leaves it in the closed state. The stream goes first because it
// reads from the input. Since pointers and flag are reset, a second call does nothing: an explicit
// close followed by collection gives the charge back once.
void CloseBox(lua_State* L, Box* box) {
  delete box->stream;
  box->stream = nullptr;
  delete box->input;
  box->input = nullptr;
  if (box->charged) Discharge(L, kReaderCharge);
  box->charged = false;
}

Box* CheckBox(lua_State* L) {
  Box* box = scriptmod::TestBox<Box>(L, 1, kMetatable);
  if (box == nullptr) luaL_typerror(L, 1, kMetatable);
  return box;
}

// Binds the box's input to its source (pushed; the caller pops one value more).
void BindSource(lua_State* L, int idx, Box* box) {
  lua_getfenv(L, idx);
  lua_rawgeti(L, -1, 1);
  box->input->Rebind(L, lua_gettop(L));
}

// Builds the reader in an order that keeps each resource owned at every step: the userdata with
// its metatable, then the environment, the charge, the input and last the stream. Whatever the box
// holds is then reachable by the collector if a later step raises.
int Open(lua_State* L) {
  luaL_checkstack(L, 4 * kMaxChain + 8, "archive.open");
  std::string error;
  std::unique_ptr<LuaInput> input = OpenLuaInput(L, 1, &error);
  const std::string name = scriptmod::CheckString(L, 2);
  const ArchiveLimits limits = CheckLimits(L, 3);
  if (input == nullptr) return scriptmod::PushFailure(L, error);
  int chain = 0;
  // A path or file gives chain 0, an entry reader one more than its own. Chain 8 is still accepted
  // and 9 refused, which bounds how deeply one read can recurse through the sources beneath it.
  if (Box* under = scriptmod::TestBox<Box>(L, 1, kMetatable)) chain = under->chain + 1;
  if (chain > kMaxChain)
    return scriptmod::PushFailure(L, "archive: entries opened inside entries too deep");
  lua_settop(L, 3);
  Box* box = scriptmod::NewBox<Box>(L);
  luaL_getmetatable(L, kMetatable);
  lua_setmetatable(L, -2);
  // The environment table refers to the source object, so a file or outer entry reader that the
  // script no longer holds is not collected while this reader needs it.
  lua_createtable(L, 1, 0);
  lua_pushvalue(L, 1);
  lua_rawseti(L, -2, 1);
  lua_setfenv(L, -2);
  box->chain = chain;
  // Charged before the stream is made, so that a state short of memory refuses before libarchive
  // allocates.
  box->charged = ChargeOrRaise(L, kReaderCharge);
  box->input = input.release();
  box->input->Rebind(L, 1);
  EntryStream::Failure failure = EntryStream::Failure::kNone;
  box->stream =
      EntryStream::Open(box->input, name, limits, StopTest(L), &failure, &error).release();
  if (box->stream == nullptr) {
    // Copied before CloseBox deletes the input that holds the text. The box is closed at once, so
    // its charge is not kept until the next collection.
    const std::string misuse = box->input->misuse();
    CloseBox(L, box);
    if (!misuse.empty()) luaL_error(L, "%s", misuse.c_str());
    if (failure == EntryStream::Failure::kStopped) return Stopped(L);
    return scriptmod::PushFailure(L, error);
  }
  return 1;
}

// Fills a Lua buffer piece by piece until the wanted count, the end or a failure. A failure
// discards the bytes already gathered and returns nil and the message.
int Read(lua_State* L) {
  Box* box = CheckBox(L);
  size_t want = kMaxRead;
  if (lua_type(L, 2) == LUA_TNUMBER) {
    const lua_Number n = lua_tonumber(L, 2);
    // Anything below 1 asks for 0 bytes and yields an empty string. NaN fails both comparisons and
    // so gets kMaxRead, like a number that is too large.
    want = n < 1 ? 0 : n < static_cast<lua_Number>(kMaxRead) ? static_cast<size_t>(n) : kMaxRead;
  } else if (!lua_isnoneornil(L, 2)) {
    const char* how = luaL_checkstring(L, 2);
    if (how[0] != '*' || how[1] != 'a') luaL_argerror(L, 2, "invalid format");
  }
  if (box->stream == nullptr) return scriptmod::PushFailure(L, "archive entry is closed");
  lua_settop(L, 1);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  size_t got_total = 0;
  std::string failure;
  bool stopped = false;
  while (got_total < want) {
    char* p = luaL_prepbuffer(&b);
    const size_t ask = want - got_total < LUAL_BUFFERSIZE ? want - got_total : LUAL_BUFFERSIZE;
    // The Lua buffer keeps finished pieces on the stack, so the two values pushed here must be
    // popped again before luaL_addsize or the next luaL_prepbuffer.
    BindSource(L, 1, box);
    util::Result<size_t> got = box->stream->Read(reinterpret_cast<uint8_t*>(p), ask);
    lua_pop(L, 2);
    if (!got.ok()) {
      failure = got.status().message();
      stopped = box->stream->stopped();
      break;
    }
    if (got.value() == 0) break;
    luaL_addsize(&b, got.value());
    got_total += got.value();
  }
  luaL_pushresult(&b);
  RaiseMisuse(L, *box->input);
  if (stopped) return Stopped(L);
  if (!failure.empty()) return scriptmod::PushFailure(L, failure);
  // Nothing read although something was wanted means the end, which is nil for "*a" as well. A
  // request for 0 bytes skips this and returns the empty string.
  if (got_total == 0 && want > 0) {
    lua_pushnil(L);
    return 1;
  }
  return 1;
}

int Size(lua_State* L) {
  Box* box = CheckBox(L);
  if (box->stream == nullptr || box->stream->size() < 0) {
    lua_pushnil(L);
  } else {
    lua_pushnumber(L, static_cast<lua_Number>(box->stream->size()));
  }
  return 1;
}

int Close(lua_State* L) {
  CloseBox(L, CheckBox(L));
  lua_pushboolean(L, 1);
  return 1;
}

// Finalizer: takes the userdata without a type check and closes it, which does nothing when the
// script has already closed the reader.
int Collect(lua_State* L) {
  CloseBox(L, static_cast<Box*>(lua_touserdata(L, 1)));
  return 0;
}

int ToString(lua_State* L) {
  Box* box = CheckBox(L);
  lua_pushfstring(L, box->stream != nullptr ? "archive entry (%p)" : "archive entry (closed)", box);
  return 1;
}

const luaL_Reg kMethods[] = {
    {"read", luamods::GuardAlloc<Read>}, {"size", Size}, {"close", Close}, {nullptr, nullptr}};

void PushDefaults(lua_State* L) {
  const ArchiveLimits d;
  lua_createtable(L, 0, 6);
  lua_pushnumber(L, static_cast<lua_Number>(d.entries));
  lua_setfield(L, -2, "entries");
  lua_pushnumber(L, static_cast<lua_Number>(d.bytes));
  lua_setfield(L, -2, "bytes");
  lua_pushnumber(L, d.ratio);
  lua_setfield(L, -2, "ratio");
  lua_pushnumber(L, d.depth);
  lua_setfield(L, -2, "depth");
  lua_pushnumber(L, static_cast<lua_Number>(d.read));
  lua_setfield(L, -2, "read");
  lua_pushnumber(L, d.seconds);
  lua_setfield(L, -2, "seconds");
}

}  // namespace

bool IsEntryReader(lua_State* L, int idx) {
  Box* box = scriptmod::TestBox<Box>(L, idx, kMetatable);
  return box != nullptr && box->stream != nullptr;
}

namespace {

bool EntryIsOpen(lua_State* L, int idx) { return IsEntryReader(L, idx); }

scriptmod::NativeRead ReadEntryNative(lua_State* L, int idx, char* out, size_t size) {
  scriptmod::NativeRead r;
  util::Result<size_t> got = ReadEntryReader(L, idx, reinterpret_cast<uint8_t*>(out), size);
  if (got.ok()) {
    r.count = got.value();
  } else {
    r.outcome = scriptmod::NativeRead::Outcome::kFailed;
    r.message = got.status().message();
  }
  return r;
}

const scriptmod::NativeReader kEntryReader{EntryIsOpen, ReadEntryNative};

}  // namespace

util::Result<size_t> ReadEntryReader(lua_State* L, int idx, uint8_t* data, size_t size) {
  // Makes a relative index absolute before BindSource pushes onto the stack: with 5 values, -1
  // becomes 5. Pseudo-indices, at LUA_REGISTRYINDEX and below, stay as they are.
  if (idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(L) + idx + 1;
  Box* box = scriptmod::TestBox<Box>(L, idx, kMetatable);
  if (box == nullptr || box->stream == nullptr)
    return util::Result<size_t>::Error("archive entry is closed");
  BindSource(L, idx, box);
  util::Result<size_t> got = box->stream->Read(data, size);
  lua_pop(L, 2);
  return got;
}

int OpenArchive(lua_State* L) {
  scriptmod::PushTypeMetatable(L, kMetatable, kMethods, Collect);
  // Registered on the metatable at the top of the stack. The reader's table of functions is a
  // constant of static lifetime, so its address stays valid for every state.
  scriptmod::RegisterNativeReader(L, -1, &kEntryReader);
  lua_pushcfunction(L, ToString);
  lua_setfield(L, -2, "__tostring");
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushcfunction(L, luamods::GuardAlloc<List>);
  lua_setfield(L, -2, "list");
  lua_pushcfunction(L, luamods::GuardAlloc<Open>);
  lua_setfield(L, -2, "open");
  PushDefaults(L);
  lua_setfield(L, -2, "limits");
  return 1;
}

}  // namespace luapolicy
