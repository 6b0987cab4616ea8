// The read buffer that digest.file and magic.file borrow: one per state, kept
// in its registry as a userdata, so the script's memory limit counts it. Made
// on first use; a call uses it only while it runs (no call nests in another).
//
// Thread-safety: works on the calling state only.
#pragma once

#include <cstddef>
#include <cstdint>

struct lua_State;

namespace luapolicy {

inline constexpr size_t kScratchSize = 256 * 1024;

// The state's buffer of kScratchSize bytes. May raise Lua's memory error.
uint8_t* ScratchBuffer(lua_State* L);

}  // namespace luapolicy
