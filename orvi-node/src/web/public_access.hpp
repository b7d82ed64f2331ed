// What the web interface reads from the system once at start when it is
// reachable beyond loopback: its access token and the names it is known by.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/src/result.hpp"

namespace orvi::web {

// The access token file in the data directory.
inline constexpr std::string_view kAccessTokenFile = "web-access-token";

// The access token: 32 random bytes as 64 lower-case hex digits, kept in
// `data_dir`/web-access-token (mode 0600) across restarts. A file that is
// missing, not a regular file of this user, readable or writable by group
// or others, or that does not hold a token is replaced by a new token: a
// secret others could read is no secret. An error when no token can be
// written.
base::Result<std::string> load_or_create_access_token(const std::filesystem::path& data_dir);

// The machine's own names as Host headers carry them: the addresses of its
// interfaces, then its host name (IPv6 in brackets; link-local IPv6, which a
// Host header cannot name without its zone, left out). Loopback is not
// listed: it is always allowed.
std::vector<std::string> machine_host_names();

}  // namespace orvi::web
