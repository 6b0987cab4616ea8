#include "luamods/json_encode.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <lua.hpp>
#include <string_view>
#include <vector>

#include "scriptmod/script_memory.h"
#include "util/text.h"

namespace luamods::json {
namespace {

// Integral numbers up to this magnitude are written with every digit.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
// A failure's path shows at most this many steps from the outside in.
constexpr size_t kPathSteps = 32;
// Buffers beyond this size are released by Trim.
constexpr size_t kKeptBytes = 4 << 20;

// The tables seen so far in one encode, by address: an open-addressing set
// that only grows until it is cleared.
class PointerSet {
 public:
  void Clear() {
    std::fill(slots_.begin(), slots_.end(), nullptr);
    size_ = 0;
  }
  size_t Bytes() const { return slots_.capacity() * sizeof(const void*); }
  void Release() {
    std::vector<const void*>().swap(slots_);
    size_ = 0;
  }

  // Adds `p`; false when it was there already.
  bool Insert(const void* p) {
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash(p) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == p) return false;
      if (slots_[i] == nullptr) {
        slots_[i] = p;
        ++size_;
        return true;
      }
    }
  }

 private:
  static size_t Hash(const void* p) {
    uint64_t v = reinterpret_cast<uintptr_t>(p);
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    return static_cast<size_t>(v);
  }
  void Grow() {
    std::vector<const void*> old(std::max<size_t>(16, slots_.size() * 2), nullptr);
    old.swap(slots_);
    size_ = 0;
    for (const void* p : old) {
      if (p != nullptr) Insert(p);
    }
  }

  std::vector<const void*> slots_;  // size is a power of two (or zero)
  size_t size_ = 0;
};

// One step of the way from the encoded value to a failure.
struct Step {
  bool is_index;
  size_t index;
  std::string_view key;  // points into a key string of a live table
};

bool IsIdentifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// A member of an object: its name and, unless it is a table (looked up again
// when its turn comes), its value.
struct Member {
  uint64_t prefix;  // the key's first 8 bytes, big-endian, zero-padded
  std::string_view key;
  int type;               // the value's Lua type
  double number;          // a number, or a boolean as 0 or 1
  std::string_view text;  // a string
};

// Up to 8 bytes from `p` (`n` of them when fewer), big-endian and padded with
// zeros: comparing two such words compares the bytes in order.
uint64_t Word(const char* p, size_t n) {
  uint64_t v = 0;
  if (n >= 8) {
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  }
  for (size_t i = 0; i < 8; ++i) v = v << 8 | (i < n ? static_cast<unsigned char>(p[i]) : 0);
  return v;
}

uint64_t KeyPrefix(std::string_view key) { return Word(key.data(), key.size()); }

// Byte order of the keys, 8 bytes at a time (the first 8 are the prefix).
bool MemberLess(const Member& a, const Member& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  const size_t n = std::min(a.key.size(), b.key.size());
  for (size_t i = 8; i < n; i += 8) {
    const uint64_t x = Word(a.key.data() + i, n - i);
    const uint64_t y = Word(b.key.data() + i, n - i);
    if (x != y) return x < y;
  }
  return a.key.size() < b.key.size();
}

// The text being written. Its buffer's capacity is charged to the state's
// memory limit (when there is one): every append first makes room through
// Reserve, which charges the growth before the buffer grows; a JSON string
// whose escapes make it longer than its bytes may grow the buffer on its
// own, and Sync charges that afterwards.
class Output {
 public:
  explicit Output(scriptmod::ScriptMemory* memory) : memory_(memory) {}
  ~Output() { Release(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  const std::string& text() const { return text_; }
  void Clear() { text_.clear(); }

  // Room for `n` more bytes; false when the limit refuses it.
  bool Reserve(size_t n) {
    if (text_.size() + n <= text_.capacity()) return true;
    const size_t want = std::max(text_.size() + n, 2 * text_.capacity());
    if (memory_ != nullptr && want > charged_) {
      if (!memory_->Charge(want - charged_)) return false;
      charged_ = want;
    }
    text_.reserve(want);
    return Sync();
  }

  // Charges (or gives back) the difference between the buffer's capacity and
  // what is charged; false when the limit refuses a growth.
  bool Sync() {
    if (memory_ == nullptr) return true;
    const size_t cap = text_.capacity();
    if (cap > charged_) {
      if (!memory_->Charge(cap - charged_)) return false;
    } else if (cap < charged_) {
      memory_->Discharge(charged_ - cap);
    }
    charged_ = cap;
    return true;
  }

  bool Put(char c) {
    if (!Reserve(1)) return false;
    text_.push_back(c);
    return true;
  }
  bool Put(std::string_view s) {
    if (!Reserve(s.size())) return false;
    text_.append(s);
    return true;
  }
  bool PutString(std::string_view s) {
    if (!Reserve(s.size() + 2)) return false;
    util::AppendJsonString(&text_, s);
    return Sync();
  }

  // Frees the buffer and gives back its charge.
  void Release() {
    std::string().swap(text_);
    Sync();
  }

 private:
  scriptmod::ScriptMemory* memory_;
  std::string text_;
  size_t charged_ = 0;
};

class Encoder {
 public:
  Encoder(lua_State* L, Output& out, PointerSet& seen, std::vector<Member>& members)
      : L_(L), out_(out), seen_(seen), members_(members) {}

  // Writes the value on top of the stack, `depth` tables deep, and leaves it
  // there. On failure the stack above that value is left as it is.
  bool Value(int depth) {
    switch (lua_type(L_, -1)) {
      case LUA_TNIL:
        return Put("null");
      case LUA_TBOOLEAN:
        return Put(lua_toboolean(L_, -1) ? "true" : "false");
      case LUA_TNUMBER:
        return Number(lua_tonumber(L_, -1));
      case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L_, -1, &len);
        return PutString(std::string_view(s, len));
      }
      case LUA_TTABLE:
        return Table(depth + 1);
      default:
        return Fail(std::string("cannot encode a ") + luaL_typename(L_, -1));
    }
  }

  // The failure's reason and where it lies.
  std::string Message() const {
    if (out_of_memory_ || steps_.empty()) return reason_;
    std::string path = "$";
    const size_t shown = std::min(steps_.size(), kPathSteps);
    for (size_t i = 0; i < shown; ++i) {
      const Step& s = steps_[steps_.size() - 1 - i];
      if (s.is_index) {
        path += "[" + std::to_string(s.index) + "]";
      } else if (IsIdentifier(s.key)) {
        path += ".";
        path += s.key;
      } else {
        path += "[";
        util::AppendJsonString(&path, s.key);
        path += "]";
      }
    }
    if (shown < steps_.size()) path += "...";
    return reason_ + " at " + path;
  }

  // Whether the failure is the memory limit's refusal.
  bool out_of_memory() const { return out_of_memory_; }

 private:
  bool Fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  bool OutOfMemory() {
    out_of_memory_ = true;
    return Fail("not enough memory");
  }
  bool Put(char c) { return out_.Put(c) || OutOfMemory(); }
  bool Put(std::string_view s) { return out_.Put(s) || OutOfMemory(); }
  bool PutString(std::string_view s) { return out_.PutString(s) || OutOfMemory(); }

  bool Number(double v) {
    if (!std::isfinite(v)) return Fail("cannot encode NaN or infinity");
    char buf[40];
    std::to_chars_result r;
    if (std::fabs(v) <= kExactIntegers && v == std::trunc(v)) {
      r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    } else {
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 14);
    }
    return Put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }

  // The table on top of the stack, the `depth`-th one down from the value.
  bool Table(int depth) {
    if (depth > kMaxDepth) {
      return Fail("cannot encode tables nested deeper than " + std::to_string(kMaxDepth) +
                  " levels");
    }
    if (!seen_.Insert(lua_topointer(L_, -1))) {
      return Fail("cannot encode a table reached twice (a cycle or a shared table)");
    }
    if (!lua_checkstack(L_, 4)) return Fail("cannot encode: out of stack space");

    // Classify the keys: all strings (an object) or all positive integers.
    // An object's members are taken in this pass, with their values unless
    // they are tables.
    const size_t base = members_.size();
    size_t count = 0;
    double max = 0;
    lua_pushnil(L_);
    while (lua_next(L_, -2) != 0) {
      const int type = lua_type(L_, -2);
      if (type == LUA_TSTRING) {
        if (count != 0) return Fail("cannot encode a table with mixed key types");
        size_t len = 0;
        const char* s = lua_tolstring(L_, -2, &len);
        members_.push_back(TakeMember(std::string_view(s, len)));
      } else if (type == LUA_TNUMBER) {
        if (members_.size() != base) return Fail("cannot encode a table with mixed key types");
        const double k = lua_tonumber(L_, -2);
        if (!(k >= 1 && k <= kExactIntegers && k == std::trunc(k))) {
          char buf[40];
          auto r = std::to_chars(buf, buf + sizeof buf, k, std::chars_format::general, 14);
          return Fail("cannot encode a table with the number key " + std::string(buf, r.ptr));
        }
        ++count;
        max = std::max(max, k);
      } else {
        return Fail(std::string("cannot encode a table with a key of type ") +
                    luaL_typename(L_, -2));
      }
      lua_pop(L_, 1);
    }

    if (members_.size() == base) return Array(depth, count, max);
    return Object(depth, base);
  }

  // The member whose value is on top of the stack.
  Member TakeMember(std::string_view key) {
    Member m{KeyPrefix(key), key, lua_type(L_, -1), 0, {}};
    switch (m.type) {
      case LUA_TNUMBER:
        m.number = lua_tonumber(L_, -1);
        break;
      case LUA_TBOOLEAN:
        m.number = lua_toboolean(L_, -1);
        break;
      case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L_, -1, &len);
        m.text = std::string_view(s, len);
        break;
      }
      default:
        break;
    }
    return m;
  }

  bool Array(int depth, size_t count, double max) {
    if (max != static_cast<double>(count)) {
      return Fail("cannot encode a sparse array (keys must be 1 to n)");
    }
    if (!Put('[')) return false;
    for (size_t i = 1; i <= count; ++i) {
      if (i > 1 && !Put(',')) return false;
      lua_rawgeti(L_, -1, static_cast<int>(i));
      if (!Value(depth)) {
        steps_.push_back({true, i, {}});
        return false;
      }
      lua_pop(L_, 1);
    }
    return Put(']');
  }

  bool Object(int depth, size_t base) {
    const size_t end = members_.size();
    std::sort(members_.begin() + static_cast<ptrdiff_t>(base), members_.end(), MemberLess);
    if (!Put('{')) return false;
    for (size_t i = base; i < end; ++i) {
      const Member m = members_[i];  // nested tables add members after `end`
      if (i > base && !Put(',')) return false;
      if (!PutString(m.key) || !Put(':')) return false;
      if (!MemberValue(m, depth)) {
        steps_.push_back({false, 0, m.key});
        return false;
      }
    }
    if (!Put('}')) return false;
    members_.resize(base);
    return true;
  }

  bool MemberValue(const Member& m, int depth) {
    switch (m.type) {
      case LUA_TNUMBER:
        return Number(m.number);
      case LUA_TBOOLEAN:
        return Put(m.number != 0 ? "true" : "false");
      case LUA_TSTRING:
        return PutString(m.text);
      case LUA_TTABLE: {
        lua_pushlstring(L_, m.key.data(), m.key.size());
        lua_rawget(L_, -2);
        if (!Value(depth)) return false;
        lua_pop(L_, 1);
        return true;
      }
      default:
        return Fail(std::string("cannot encode a ") + lua_typename(L_, m.type));
    }
  }

  lua_State* L_;
  Output& out_;
  PointerSet& seen_;
  // The members of the objects being written, outermost first. Their strings
  // belong to tables on the stack, so they stay alive and in place.
  std::vector<Member>& members_;
  std::string reason_;
  bool out_of_memory_ = false;
  std::vector<Step> steps_;  // innermost first
};

}  // namespace

struct Writer::Buffers {
  explicit Buffers(scriptmod::ScriptMemory* memory) : out(memory) {}
  Output out;
  PointerSet seen;
  std::vector<Member> members;
};

Writer::Writer(scriptmod::ScriptMemory* memory) : buffers_(std::make_unique<Buffers>(memory)) {}
Writer::~Writer() = default;

bool Writer::Write(lua_State* L, int idx, std::string* error, bool* out_of_memory) {
  // A Lua error may have ended the last call half way.
  buffers_->out.Clear();
  buffers_->members.clear();
  buffers_->seen.Clear();
  const int top = lua_gettop(L);
  lua_pushvalue(L, idx);
  Encoder encoder(L, buffers_->out, buffers_->seen, buffers_->members);
  const bool ok = encoder.Value(0);
  if (!ok) *error = encoder.Message();
  *out_of_memory = !ok && encoder.out_of_memory();
  lua_settop(L, top);
  return ok;
}

std::string_view Writer::text() const { return buffers_->out.text(); }

void Writer::Trim() {
  if (buffers_->out.text().capacity() > kKeptBytes) buffers_->out.Release();
  if (buffers_->members.capacity() * sizeof(Member) > kKeptBytes) {
    std::vector<Member>().swap(buffers_->members);
  }
  if (buffers_->seen.Bytes() > kKeptBytes) buffers_->seen.Release();
}

}  // namespace luamods::json
