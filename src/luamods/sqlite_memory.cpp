#include "luamods/sqlite_memory.h"

#include <sqlite3.h>

#include <cstdint>

#include "scriptmod/script_context.h"
#include "scriptmod/script_memory.h"

namespace luamods {
namespace {

// What the connection holds on SQLite's heap, in bytes.
size_t HeldBytes(sqlite3* db) {
  size_t total = 0;
  for (int op : {SQLITE_DBSTATUS_CACHE_USED, SQLITE_DBSTATUS_SCHEMA_USED,
                 SQLITE_DBSTATUS_STMT_USED}) {
    int current = 0;
    int highest = 0;
    if (sqlite3_db_status(db, op, &current, &highest, 0) == SQLITE_OK && current > 0) {
      total += static_cast<size_t>(current);
    }
  }
  return total;
}

}  // namespace

void StartCharging(lua_State* L, sqlite3* db, DbCharge* charge) {
  *charge = DbCharge{};
  scriptmod::ScriptContext* context = scriptmod::ContextOf(L);
  if (context == nullptr || context->memory().limit() == 0) return;
  charge->memory = &context->memory();
  charge->db = db;
  const uint64_t limit = context->memory().limit();
  const int current = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
  if (limit < static_cast<uint64_t>(current)) {
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(limit));
  }
  UpdateCharge(charge);
}

bool UpdateCharge(DbCharge* charge) {
  if (charge->memory == nullptr) return true;
  const size_t now = HeldBytes(charge->db);
  if (now > charge->charged) {
    if (!charge->memory->Charge(now - charge->charged)) {
      charge->refused = true;
      return false;
    }
  } else {
    charge->memory->Discharge(charge->charged - now);
  }
  charge->charged = now;
  return true;
}

void SettleAfterRefusal(DbCharge* charge) {
  if (charge->memory == nullptr) return;
  sqlite3_db_release_memory(charge->db);
  // The rollback gave pages back, so this mostly discharges; what it cannot
  // charge stays uncounted until the state, whose limit has refused (and
  // which its worker therefore replaces), closes the connection.
  UpdateCharge(charge);
  charge->refused = false;
}

void StopCharging(DbCharge* charge) {
  if (charge->memory != nullptr) charge->memory->Discharge(charge->charged);
  *charge = DbCharge{};
}

}  // namespace luamods
