// BodyLog: every request body of one kind that the simulator received, in
// order of arrival, kept verbatim with what was answered.
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {

class BodyLog {
 public:
  struct Entry {
    int64_t at_ms = 0;
    std::string body;  // as received
    int answer = 0;    // HTTP status answered; 0 when the connection was closed
    bool applied = false;
    std::string note;  // why it was not applied, when it was not
  };

  // Appends `entry`; returns its position, from 0.
  int64_t Append(Entry entry);
  int64_t size() const;
  // Entries from position `since` on, as a JSON array of objects with the
  // members seq, at_ms, answer, applied, note and body (the text received;
  // bytes that are not UTF-8 become U+FFFD).
  nlohmann::json ToJson(int64_t since) const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

}  // namespace sim
