// EndDateIndex: the listable files of the simulator, ordered by (end date,
// position), with the count of keys up to a bound in O(log n).
// Thread-safety: none; the owner locks.
#pragma once

#include <cstdint>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <functional>
#include <limits>
#include <utility>

namespace sim {

class EndDateIndex {
 public:
  using Key = std::pair<int64_t, uint32_t>;  // (end date, file position)

  void Insert(int64_t end_date, uint32_t index) { tree_.insert({end_date, index}); }
  void Erase(int64_t end_date, uint32_t index) { tree_.erase({end_date, index}); }
  bool Contains(int64_t end_date, uint32_t index) const {
    return tree_.find({end_date, index}) != tree_.end();
  }
  size_t size() const { return tree_.size(); }

  // Number of keys whose end date is at most `max_end_date`.
  size_t CountUpTo(int64_t max_end_date) const {
    return tree_.order_of_key({max_end_date, std::numeric_limits<uint32_t>::max()}) +
           (tree_.find({max_end_date, std::numeric_limits<uint32_t>::max()}) != tree_.end());
  }

  auto begin() const { return tree_.begin(); }
  auto end() const { return tree_.end(); }

 private:
  __gnu_pbds::tree<Key, __gnu_pbds::null_type, std::less<Key>, __gnu_pbds::rb_tree_tag,
                   __gnu_pbds::tree_order_statistics_node_update>
      tree_;
};

}  // namespace sim
