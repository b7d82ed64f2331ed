// A receive buffer: readable bytes between begin and end of one heap block,
// grown on demand (never zero-filled) and compacted in place. Reads go into
// prepare()'s free space and are made readable with commit().
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "p2p/core/bytes.hpp"

namespace p2p {

class ReadBuffer {
public:
    explicit ReadBuffer(std::size_t initial = 0) { reserve_total(initial); }

    std::uint8_t* data() { return block_.get() + begin_; }
    const std::uint8_t* data() const { return block_.get() + begin_; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    BytesView view() const { return {data(), size()}; }
    std::span<std::uint8_t> span() { return {data(), size()}; }
    std::size_t capacity() const { return capacity_; }

    void consume(std::size_t n) {
        begin_ += std::min(n, size());
        if (begin_ == end_) begin_ = end_ = 0;
    }

    // Free space of at least `min_free` bytes (and at most `max_free` when
    // the block is larger), after moving the readable bytes to the front if
    // needed.
    std::span<std::uint8_t> prepare(std::size_t min_free, std::size_t max_free = SIZE_MAX) {
        if (capacity_ - end_ < min_free) {
            if (begin_ > 0) {
                std::memmove(block_.get(), block_.get() + begin_, size());
                end_ -= begin_;
                begin_ = 0;
            }
            if (capacity_ - end_ < min_free) reserve_total(std::max(end_ + min_free, capacity_ * 2));
        }
        return {block_.get() + end_, std::min(capacity_ - end_, max_free)};
    }
    void commit(std::size_t n) { end_ += n; }

    void append(BytesView b) {
        if (b.empty()) return;
        auto room = prepare(b.size());
        std::memcpy(room.data(), b.data(), b.size());
        commit(b.size());
    }
    Bytes take() {
        Bytes out(data(), data() + size());
        begin_ = end_ = 0;
        return out;
    }

private:
    void reserve_total(std::size_t n) {
        if (n <= capacity_) return;
        std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[n]);
        if (size() > 0) std::memcpy(bigger.get(), data(), size());
        end_ = size();
        begin_ = 0;
        block_ = std::move(bigger);
        capacity_ = n;
    }

    std::unique_ptr<std::uint8_t[]> block_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace p2p
