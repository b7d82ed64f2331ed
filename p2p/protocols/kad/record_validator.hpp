// Which records a Kademlia node stores, for how long, and which of two it
// keeps. Without a validator a node stores every record it is given (the
// last put wins), which lets any peer overwrite any key; with one, a put
// that fails validate() or is not better() than the live record it would
// replace is refused, and the stream ends without an answer.
//
// Pure: no I/O; the wall-clock time comes in as `now`.
#pragma once

#include <chrono>
#include <optional>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"

namespace p2p::kad {

class RecordValidator {
public:
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~RecordValidator() = default;

    // Whether `value` may be stored under `key` at `now`. When it may: the
    // time it expires (the store drops it then, or after its own record
    // lifetime when that comes first), or nothing for no expiry of its own.
    // The error says why not (logged at debug level by the caller).
    virtual base::Result<std::optional<WallTime>> validate(BytesView key, BytesView value,
                                                           WallTime now) const = 0;

    // Whether `incoming` should replace `stored` under `key`; both passed
    // validate(). Called only while `stored` is live.
    virtual bool better(BytesView key, BytesView incoming, BytesView stored, WallTime now) const = 0;
};

}  // namespace p2p::kad
