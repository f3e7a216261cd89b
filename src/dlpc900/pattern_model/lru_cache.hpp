#pragma once
// A bounded least-recently-used map shared by every thread that renders. Values are handed out
// by copy (they are shared pointers to immutable data), so nothing a caller holds is ever changed
// or freed under it when the entry ages out.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace dlpc900::pattern_model {

template <class Key, class Value, class Hash = std::hash<Key>>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<Value> get(const Key& key) {
    std::lock_guard lock(mutex_);  // guards order_ and index_
    auto it = index_.find(&key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Two threads may compute the same key at once; the later insertion simply replaces the entry.
  void put(const Key& key, Value value) {
    std::lock_guard lock(mutex_);  // guards order_ and index_
    auto it = index_.find(&key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(&order_.front().first, order_.begin());
    while (order_.size() > capacity_) {
      index_.erase(&order_.back().first);
      order_.pop_back();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);  // guards order_
    return order_.size();
  }

 private:
  using Entry = std::pair<Key, Value>;
  // The index points at the keys inside the list (list nodes never move), so a key such as a
  // megabyte of payload text is stored once.
  struct KeyPtrHash {
    std::size_t operator()(const Key* k) const { return Hash()(*k); }
  };
  struct KeyPtrEqual {
    bool operator()(const Key* a, const Key* b) const { return *a == *b; }
  };
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<const Key*, typename std::list<Entry>::iterator, KeyPtrHash, KeyPtrEqual>
      index_;
};

}  // namespace dlpc900::pattern_model
