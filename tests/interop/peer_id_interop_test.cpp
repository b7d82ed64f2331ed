// Our peer IDs for fixed Ed25519 seeds must equal js-libp2p's.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

namespace {

// Runs cmd through the shell and returns all it wrote to stdout. If popen fails the result is
// empty, which the size check below reports as a failure. The exit status is ignored.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

TEST(PeerIdInterop, MatchesJsLibp2pForFixedSeeds) {
    const std::string seeds[] = {
        std::string(64, '0'),
        std::string(64, 'f'),
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
        "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
    };
    // ORVI_INTEROP_DIR and ORVI_NODEJS must be defined as string literals by the build. Each seed
    // becomes one script argument.
    std::string cmd = std::string("cd '") + ORVI_INTEROP_DIR + "' && '" + ORVI_NODEJS +
                      "' peer_ids.mjs";
    for (const auto& s : seeds) cmd += " " + s;
    std::istringstream lines(run(cmd));
    std::map<std::string, std::string> js;
    std::string seed, id;
    while (lines >> seed >> id) js[seed] = id;
    ASSERT_EQ(js.size(), std::size(seeds)) << "js-libp2p peer did not answer: " << cmd;

    for (const auto& s : seeds) {
        std::array<std::uint8_t, 32> raw{};
        // Each pair of hex digits becomes one byte, so 64 characters fill the 32 bytes. For
        // example, "9d" becomes 157.
        for (std::size_t i = 0; i < 32; ++i) raw[i] = std::stoi(s.substr(2 * i, 2), nullptr, 16);
        auto kp = p2p::Ed25519Keypair::from_seed(raw);
        EXPECT_EQ(p2p::PeerId::from_public_key(kp.public_key()).to_base58(), js[s]) << s;
    }
}

}  // namespace
