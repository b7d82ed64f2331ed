#include "base/src/result.hpp"

#include <cstring>

namespace base {

Error Error::from_errno(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return Error(std::string(text) + " (os error " + std::to_string(err) + ")");
}

std::string Error::chain() const {
    std::string out = message_;
    if (!cause_) return out;
    out += "\n\nCaused by:";
    const Error* c = cause_.get();
    // A single cause is indented without a number; several are numbered.
    int count = 0;
    for (const Error* p = c; p; p = p->cause()) ++count;
    int i = 0;
    for (const Error* p = c; p; p = p->cause(), ++i) {
        out += "\n    ";
        if (count > 1) out += std::to_string(i) + ": ";
        out += p->message();
    }
    return out;
}

}  // namespace base
