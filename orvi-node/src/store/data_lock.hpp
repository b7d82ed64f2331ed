// One node per data directory. Two processes on one directory would share
// one identity (the network would see one peer ID at two addresses, and
// each would drop the other's connections) and write one store; the second
// must refuse to start before it touches anything.
//
// The lock is an exclusive flock(2) on "orvi.lock" in the directory, held
// for the life of the process: the kernel drops it when the process ends,
// however it ends, so a killed node never leaves a stale lock behind.
#pragma once

#include <filesystem>

#include "base/src/result.hpp"
#include "base/src/unique_fd.hpp"

namespace orvi::store {

inline constexpr std::string_view kLockFileName = "orvi.lock";

class DataDirLock {
public:
    // Creates the directory (0700) when missing, then takes the lock, or
    // says which directory another node holds.
    static base::Result<DataDirLock> acquire(const std::filesystem::path& dir);

private:
    explicit DataDirLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
    base::UniqueFd fd_;
};

}  // namespace orvi::store
