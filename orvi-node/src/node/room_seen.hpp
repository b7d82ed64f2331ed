// Remembers the room messages this node has recently shown, so that each is
// shown and relayed once.
//
// Room messages carry no identifier and every node relays them to its other
// peers, so among three or more nodes in a ring copies come back over every
// path. A message is known by its room, the name it is shown under and its
// text; a copy seen again within the window is dropped. The same person
// repeating the same text in the same room within the window is dropped too,
// which is the price of a wire format without identifiers.
//
// Bounded: at most `capacity` entries, each a fixed-size digest; the oldest
// go first. Owned by the node, which checks what arrives and marks the room
// messages it writes itself, so that their copies coming back over the
// ring are not shown as new. Not thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string_view>
#include <utility>

namespace orvi {

class RoomSeenCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kDefaultWindow = std::chrono::seconds(30);
    static constexpr std::size_t kDefaultCapacity = 65536;

    explicit RoomSeenCache(Clock::duration window = kDefaultWindow,
                           std::size_t capacity = kDefaultCapacity)
        : window_(window), capacity_(capacity == 0 ? 1 : capacity) {}

    // True when this message was not seen within the window; it then counts
    // as seen from `now` on.
    bool first_sighting(std::string_view room, std::string_view sender, std::string_view text,
                        Clock::time_point now = Clock::now());

    std::size_t size() const { return seen_.size(); }

private:
    using Digest = std::array<std::uint8_t, 16>;
    static Digest digest(std::string_view room, std::string_view sender, std::string_view text);
    void expire(Clock::time_point now);

    Clock::duration window_;
    std::size_t capacity_;
    std::map<Digest, Clock::time_point> seen_;
    std::deque<std::pair<Clock::time_point, Digest>> order_;  // oldest first
};

}  // namespace orvi
