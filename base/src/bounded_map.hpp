// A map from text keys that stays within a number of entries and a number
// of bytes, forgetting the entry written longest ago when a new one would
// go over either.
//
// For what the node learns from outside (names, labels of peers): without a
// bound, anyone who can make the node learn something can make it keep that
// forever, and a stream of lookups of made-up names grows memory without
// end. What is forgotten is learnt again when needed. Not thread-safe.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace base {

template <class Value>
class BoundedMap {
public:
    BoundedMap(std::size_t max_entries, std::size_t max_bytes)
        : max_entries_(max_entries), max_bytes_(max_bytes) {}

    // Stores `value` under `key` as the newest entry, replacing what was
    // there; `bytes` is what the entry is counted for (its key included by
    // the caller). An entry larger than the whole budget is not kept.
    void insert_or_assign(std::string key, Value value, std::size_t bytes) {
        erase(key);
        if (bytes > max_bytes_ || max_entries_ == 0) return;
        while (entries_.size() >= max_entries_ || bytes_ + bytes > max_bytes_) {
            const std::string oldest = order_.front();
            erase(oldest);
        }
        order_.push_back(key);
        bytes_ += bytes;
        entries_.emplace(std::move(key), Entry{std::move(value), bytes, std::prev(order_.end())});
    }

    // The value under `key`, or null. Valid until the next change.
    const Value* find(std::string_view key) const {
        auto it = entries_.find(std::string(key));
        return it == entries_.end() ? nullptr : &it->second.value;
    }

    void erase(const std::string& key) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        bytes_ -= it->second.bytes;
        order_.erase(it->second.at);
        entries_.erase(it);
    }

    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    struct Entry {
        Value value;
        std::size_t bytes;
        std::list<std::string>::iterator at;
    };

    std::size_t max_entries_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::list<std::string> order_;  // oldest first
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace base
