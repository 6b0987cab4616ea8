/*
 * Offers a file transfer record to Lua in two ways that must agree. FileRecordValue describes it
 * as a generic Record for the converter, while PushFileTransferStatistic writes the table straight
 * onto the stack through the typed Set helpers. Both list the same names in the same order and
 * size the table alike, so a field added to one must be added to the other and counted in
 * kFileRecordFields.
 */
#include "luaconv/file_record.h"

#include <lua.hpp>
#include <string>
#include <utility>

namespace luaconv {
namespace {

constexpr int kFileRecordFields = 17;

// The raw sets below use literal keys: N counts the terminating NUL.
template <size_t N>
void SetNumber(lua_State* L, const char (&key)[N], int64_t v) {
  // For "Path", N is 5 and four bytes are pushed; with the NUL included, scripts looking up "Path"
  // would find nothing.
  lua_pushlstring(L, key, N - 1);
  // Goes through a double, as the generic converter does, so integers beyond 2^53 round the same
  // way on both paths.
  lua_pushnumber(L, static_cast<lua_Number>(v));
  lua_rawset(L, -3);
}

template <size_t N>
void SetString(lua_State* L, const char (&key)[N], const std::string& v) {
  lua_pushlstring(L, key, N - 1);
  // Pushed with its length, so a NUL byte inside the text does not cut it short.
  lua_pushlstring(L, v.data(), v.size());
  lua_rawset(L, -3);
}

template <size_t N>
void SetBool(lua_State* L, const char (&key)[N], bool v) {
  lua_pushlstring(L, key, N - 1);
  lua_pushboolean(L, v ? 1 : 0);
  lua_rawset(L, -3);
}

// The empty second member is the lua key, which makes the converter fall back to the field's name.
Field MakeField(const char* name, Any value) { return Field{name, "", std::move(value), true}; }

}  // namespace

Any FileRecordValue(const api::FileTransferStatistic& f) {
  Record r;
  r.type = "FileTransferStatistic";
  r.fields.reserve(kFileRecordFields);
  r.fields.push_back(MakeField("BytesContiguous", f.BytesContiguous));
  r.fields.push_back(MakeField("ByteLost", f.ByteLost));
  r.fields.push_back(MakeField("BytesWritten", f.BytesWritten));
  r.fields.push_back(MakeField("BytesProcessed", f.BytesProcessed));
  r.fields.push_back(MakeField("Elapsed", f.Elapsed));
  r.fields.push_back(MakeField("ErrorCode", f.ErrorCode));
  r.fields.push_back(MakeField("FileId", f.FileId));
  r.fields.push_back(MakeField("LocalId", f.LocalId));
  r.fields.push_back(MakeField("NewFile", f.NewFile));
  r.fields.push_back(MakeField("Path", f.Path));
  r.fields.push_back(MakeField("SessionUuid", f.SessionUuid));
  r.fields.push_back(MakeField("Size", f.Size));
  r.fields.push_back(MakeField("StartOffset", f.StartOffset));
  r.fields.push_back(MakeField("Status", f.Status));
  r.fields.push_back(MakeField("ErrorDescription", f.ErrorDescription));
  r.fields.push_back(MakeField("ServerId", f.ServerId));
  r.fields.push_back(MakeField("ServerName", f.ServerName));
  return Any(std::move(r));
}

void PushFileTransferStatistic(lua_State* L, const api::FileTransferStatistic& f) {
  // Three slots cover the table plus the key and value of one raw set; each helper removes its
  // pair again, so the need does not grow with the fields.
  luaL_checkstack(L, 3, "converting the file record");
  lua_createtable(L, 0, kFileRecordFields);
  // Any integer type up to int64_t is accepted here, but the generic path turns 8-bit and 16-bit
  // integers into nil, so a field of such a type would appear in one table only.
  SetNumber(L, "BytesContiguous", f.BytesContiguous);
  SetNumber(L, "ByteLost", f.ByteLost);
  SetNumber(L, "BytesWritten", f.BytesWritten);
  SetNumber(L, "BytesProcessed", f.BytesProcessed);
  SetNumber(L, "Elapsed", f.Elapsed);
  SetNumber(L, "ErrorCode", f.ErrorCode);
  SetString(L, "FileId", f.FileId);
  SetNumber(L, "LocalId", f.LocalId);
  SetBool(L, "NewFile", f.NewFile);
  SetString(L, "Path", f.Path);
  SetString(L, "SessionUuid", f.SessionUuid);
  SetNumber(L, "Size", f.Size);
  SetNumber(L, "StartOffset", f.StartOffset);
  SetString(L, "Status", f.Status);
  SetString(L, "ErrorDescription", f.ErrorDescription);
  SetNumber(L, "ServerId", f.ServerId);
  SetString(L, "ServerName", f.ServerName);
}

}  // namespace luaconv
