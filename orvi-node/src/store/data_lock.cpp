#include "orvi-node/src/store/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace orvi::store {

base::Result<DataDirLock> DataDirLock::acquire(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::create_directories(dir, ec); ec) {
        return base::Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")")
            .context("Failed to create data directory");
    }
    const std::filesystem::path file = dir / kLockFileName;
    base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && (errno == EACCES || errno == EROFS)) {
        // A directory this user may not write to: an existing lock file
        // can still be locked for reading. Without one there is nothing to
        // share either, as no store can be written there.
        fd = base::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) return DataDirLock(base::UniqueFd());
    }
    if (!fd) {
        return base::Error::from_errno(errno).context(fmt::format("Cannot open the lock file {}", file.string()));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return base::Error(fmt::format(
                "Another orvi-node is already running with the data directory {} (it holds {}). "
                "Stop it, or give this one its own directory with ORVI_DATA_DIR.",
                dir.string(), file.string()));
        }
        return base::Error::from_errno(errno).context(fmt::format("Cannot lock {}", file.string()));
    }
    return DataDirLock(std::move(fd));
}

}  // namespace orvi::store
