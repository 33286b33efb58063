// The engine's one cache: read-only values kept across calls, least recently
// used first out, within a byte budget and a bound on the number of entries.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel {

// Values are built by the caller's function on a miss and shared as
// shared_ptr<const Value>, so an entry evicted while a call still uses it
// lives on until that call lets go.  A value larger than a quarter of the
// budget is built for its caller alone and never kept: one such value would
// otherwise push out most of what is cached.  Safe to use from several
// threads; values are built outside the lock, so two threads that miss the
// same key at once both build it (which costs time, never correctness), and
// the first one stored is the one kept and returned from then on.
template <class Key, class Value>
class lru_cache {
public:
    using value_ptr = std::shared_ptr<const Value>;
    using bytes_fn = std::size_t (*)(const Value&);

    lru_cache(std::size_t budget_bytes, std::size_t max_entries, bytes_fn bytes_of)
        : budget_bytes_(budget_bytes), max_entries_(max_entries), bytes_of_(bytes_of) {}

    lru_cache(const lru_cache&) = delete;
    lru_cache& operator=(const lru_cache&) = delete;

    // The value for `key`, from the cache or else from make(), which returns
    // a value_ptr (or anything convertible to one).
    template <class Make>
    value_ptr get(const Key& key, Make&& make) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (const value_ptr* hit = find(key)) return *hit;
        }

        value_ptr value = std::forward<Make>(make)();
        const std::size_t size = bytes_of_(*value);
        if (size > budget_bytes_ / 4) return value;

        std::lock_guard<std::mutex> guard(lock_);
        if (const value_ptr* hit = find(key)) return *hit;  // another thread was quicker
        entries_.emplace_front(key, value);
        index_.emplace(key, entries_.begin());
        bytes_ += size;
        while (bytes_ > budget_bytes_ || entries_.size() > max_entries_) {
            bytes_ -= bytes_of_(*entries_.back().second);
            index_.erase(entries_.back().first);
            entries_.pop_back();
        }
        return value;
    }

    // The keys held, most recently used first, and the bytes they take.
    std::vector<Key> keys() const {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Key> held;
        for (const entry& e : entries_) held.push_back(e.first);
        return held;
    }
    std::size_t bytes() const {
        std::lock_guard<std::mutex> guard(lock_);
        return bytes_;
    }

private:
    using entry = std::pair<Key, value_ptr>;

    // Moves a held key to the front; the lock must be held.
    const value_ptr* find(const Key& key) {
        const auto found = index_.find(key);
        if (found == index_.end()) return nullptr;
        entries_.splice(entries_.begin(), entries_, found->second);
        return &found->second->second;
    }

    const std::size_t budget_bytes_;
    const std::size_t max_entries_;
    const bytes_fn bytes_of_;

    mutable std::mutex lock_;
    std::list<entry> entries_;  // most recently used first
    std::map<Key, typename std::list<entry>::iterator> index_;
    std::size_t bytes_ = 0;
};

}  // namespace quorvel
