/*
 * Keys each room message by a 16-byte BLAKE2b digest of its room, sender and text. seen_ maps each
 * digest to its newest sighting, and order_ lists sightings oldest first. expire trims order_ by
 * age and capacity. first_sighting expires old entries, checks the digest, then records it.
 */
#include "orvi-node/src/node/room_seen.hpp"

#include <sodium.h>

namespace orvi {

RoomSeenCache::Digest RoomSeenCache::digest(std::string_view room, std::string_view sender,
                                            std::string_view text) {
    // Each field is preceded by its length so that no two triples share an
    // input ("ab"+"c" differs from "a"+"bc").
    crypto_generichash_state st;
    // Uses no key and a 16-byte output, the size of Digest.
    crypto_generichash_init(&st, nullptr, 0, sizeof(Digest));
    for (std::string_view part : {room, sender, text}) {
        const std::uint64_t n = part.size();
        std::uint8_t len[8];
        // Each length is written as 8 bytes, least significant first.
        for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
        crypto_generichash_update(&st, len, sizeof len);
        crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(part.data()),
                                  part.size());
    }
    Digest out{};
    crypto_generichash_final(&st, out.data(), out.size());
    return out;
}

void RoomSeenCache::expire(Clock::time_point now) {
    while (!order_.empty() &&
           (now - order_.front().first >= window_ || order_.size() > capacity_)) {
        auto it = seen_.find(order_.front().second);
        // Only the newest sighting of a digest owns its map entry.
        if (it != seen_.end() && it->second == order_.front().first) seen_.erase(it);
        order_.pop_front();
    }
}

bool RoomSeenCache::first_sighting(std::string_view room, std::string_view sender,
                                   std::string_view text, Clock::time_point now) {
    const Digest d = digest(room, sender, text);
    expire(now);
    auto it = seen_.find(d);
    // An entry whose age has reached the window counts as unseen; expire(now) has usually dropped
    // it already.
    if (it != seen_.end() && now - it->second < window_) return false;
    seen_.insert_or_assign(d, now);
    order_.emplace_back(now, d);
    // Trims back to capacity straight after the new entry: with capacity 10, the 11th sighting
    // drops the oldest.
    if (order_.size() > capacity_) expire(now);
    return true;
}

}  // namespace orvi
