// The JSON writer of the script `json` module: turns a Lua value straight into
// JSON text, without an intermediate document.
//
//   nil                     null
//   boolean                 true / false
//   number                  an integral value below 2^53 in magnitude as a
//                           whole number (every digit), any other finite value
//                           as Lua's tostring prints it ("%.14g")
//   string                  a JSON string (quote, backslash and control
//                           characters escaped; bytes that are not UTF-8 become
//                           U+FFFD)
//   table, keys 1..n        an array, in index order
//   table, string keys      an object, keys in byte order
//   empty table             []
//
// Everything else fails: NaN and infinities, functions, userdata, threads, a
// table whose positive integer keys are not 1..n (sparse), a table with both
// string and number keys, any other key (booleans, tables, numbers that are
// not positive integers), a table reached a second time anywhere in the value
// (a cycle or a shared sub-table), and nesting deeper than kMaxDepth tables.
// Metatables are ignored: tables are read with raw access.
//
// Memory: the text is built in a native buffer whose capacity is charged to
// the state's memory limit (scriptmod/script_memory.h) as it grows, so a value
// whose text is far larger than the value (one long string referenced many
// times) fails with "not enough memory" once text and state pass the limit.
// The buffer is kept between calls only up to a few MiB (Trim), and stays
// charged while kept.
//
// Thread-safety: uses only `L`, which belongs to the calling thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct lua_State;

namespace scriptmod {
class ScriptMemory;
}

namespace luamods::json {

// Tables nested deeper than this are refused, by the writer and the reader.
inline constexpr int kMaxDepth = 1000;

// Writes JSON texts, reusing its buffers from one text to the next (large
// texts then do not fault in fresh memory every time). One per interpreter
// state; not for concurrent use.
class Writer {
 public:
  // `memory` (may be null: nothing is charged) is charged for the text's
  // buffer; it must outlive the writer.
  explicit Writer(scriptmod::ScriptMemory* memory = nullptr);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes the JSON text of the value at stack index `idx` and returns true;
  // the text is then text(). On failure returns false with the reason, naming
  // where in the value it lies (e.g. "cannot encode a function at
  // $.hooks[2]"), in `*error`; `*out_of_memory` tells whether the failure is
  // the memory limit's refusal ("not enough memory"). Leaves the stack as it
  // was. May raise a Lua memory error (which unwinds as a C++ exception in
  // our Lua build).
  bool Write(lua_State* L, int idx, std::string* error, bool* out_of_memory);

  // The text of the last successful Write, until the next Write or Trim.
  std::string_view text() const;

  // Releases buffers that grew beyond a few MiB.
  void Trim();

 private:
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
};

}  // namespace luamods::json
