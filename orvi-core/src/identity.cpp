/*
 * Loads the node's Ed25519 key file or creates it. load_or_generate uses stat to choose: when the
 * path exists, read_key_file reads at most one byte past the 64-byte size and
 * Ed25519Keypair::from_bytes parses it. Otherwise the data directory is created, a keypair is
 * generated, write_key_file stores it owner-only and fsyncs it, and then chmod sets 0600. On both
 * paths the local copy of the secret is wiped with sodium_memzero, and the NodeIdentity
 * constructor derives the peer ID.
 */
#include "orvi-core/src/identity.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/src/log.hpp"
#include "base/src/utf8.hpp"

namespace orvi::core {
namespace {

// A 32-byte secret seed followed by the 32-byte public key.
constexpr std::size_t kKeyFileSize = 64;

// Closes a file descriptor on scope exit.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads at most max_len bytes of the file; a longer file reports max_len + 1
// bytes so the caller can tell it is too long without reading all of it.
base::Result<std::size_t> read_key_file(const std::filesystem::path& path, std::uint8_t* buf,
                                        std::size_t max_len) {
    // Fd closes the descriptor on every return below; a failed open leaves -1, which is not
    // closed.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return base::Error::from_errno(errno);
    std::size_t got = 0;
    // buf must hold max_len + 1 bytes. Short reads continue until EOF or that limit, so with
    // max_len 64 a 100-byte file yields 65, the same as a 65-byte one.
    while (got < max_len + 1) {
        ssize_t n = ::read(f.fd, buf + got, max_len + 1 - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error::from_errno(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

base::Result<void> write_key_file(const std::filesystem::path& path,
                                  const std::array<std::uint8_t, 64>& bytes) {
    // Created owner-only from the start: the secret is never readable by
    // others, not even between creation and the permission change.
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (f.fd < 0) return base::Error::from_errno(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error::from_errno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync runs before success is reported, so the key is on disk before the identity is used.
    if (::fsync(f.fd) != 0) return base::Error::from_errno(errno);
    return {};
}

}  // namespace

base::Result<NodeIdentity> NodeIdentity::load_or_generate(const std::filesystem::path& data_dir) {
    auto log = base::log::get("orvi_core::identity");
    std::filesystem::path key_path = data_dir / "identity.key";

    struct stat st{};
    // Any path that stat finds is treated as the key file, a directory included; reading a
    // directory then fails with "Failed to read identity key".
    if (::stat(key_path.c_str(), &st) == 0) {
        log->info("Loading existing identity from {}", base::debug_quoted(key_path.string()));
        // One byte more than a key file holds, to notice a longer file.
        std::array<std::uint8_t, kKeyFileSize + 1> buf{};
        auto got = read_key_file(key_path, buf.data(), kKeyFileSize);
        if (!got) return std::move(got).error().context("Failed to read identity key");
        p2p::BytesView bytes(buf.data(), *got);
        auto kp = p2p::Ed25519Keypair::from_bytes(bytes);
        // Wiped before the result is checked, so the copy of the secret is cleared on the error
        // path too.
        sodium_memzero(buf.data(), buf.size());
        if (!kp) {
            // A file longer than 64 bytes gets its own cause instead of from_bytes's error.
            auto cause = *got > kKeyFileSize
                             ? base::Error("Ed25519 keypair must be 64 bytes, got more")
                             : kp.error();
            return cause.context("Failed to deserialize identity key");
        }
        NodeIdentity id(std::move(*kp), key_path);
        log->info("Node identity: {}", id.peer_id().to_base58());
        return id;
    }

    log->info("Generating new node identity");
    std::error_code ec;
    // An empty data_dir skips this step, and the key file is then named relative to the working
    // directory; a directory that already exists is not an error.
    if (!data_dir.empty()) std::filesystem::create_directories(data_dir, ec);
    if (ec) {
        return base::Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")")
            .context("Failed to create data directory");
    }
    auto kp = p2p::Ed25519Keypair::generate();
    auto bytes = kp.to_bytes();
    auto written = write_key_file(key_path, bytes);
    sodium_memzero(bytes.data(), bytes.size());
    if (!written) return std::move(written).error().context("Failed to write identity key");
    // The 0600 given to open is reduced by the umask and applies only when the file is created;
    // chmod sets the mode exactly.
    if (::chmod(key_path.c_str(), 0600) != 0) return base::Error::from_errno(errno);

    NodeIdentity id(std::move(kp), key_path);
    log->info("Node identity: {}", id.peer_id().to_base58());
    return id;
}

}  // namespace orvi::core
