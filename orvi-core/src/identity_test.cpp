/*
 * Tests NodeIdentity::load_or_generate in a fresh mkdtemp directory for each test, removed in
 * TearDown: generation then reload, peer IDs that depend only on the key bytes, rejected key files
 * that are left as they are, and paths that cannot be read or created.
 */
#include "orvi-core/src/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace orvi::core {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvi-identity-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void write_file(const fs::path& p, const std::string& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    fs::path dir_;
};

TEST_F(IdentityTest, GeneratesThenLoadsTheSameKey) {
    // Neither level exists yet, so generation must create both.
    const fs::path data = dir_ / "a" / "b";
    auto first = NodeIdentity::load_or_generate(data);
    ASSERT_TRUE(first) << first.error().chain();
    const fs::path key = data / "identity.key";
    EXPECT_EQ(first->key_path(), key);

    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // Exactly 64 bytes, and exactly owner read and write in the permission bits.
    EXPECT_EQ(st.st_size, 64);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = read_file(key);
    // The second half of the file is the public key, per the seed-then-public-key layout.
    EXPECT_EQ(bytes.substr(32), std::string(reinterpret_cast<const char*>(
                                                first->keypair().public_key().data()),
                                            32));

    // Loosened permissions are left as they are on load.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    // Loading neither rewrites the file nor restores its mode, so the 0644 set above survives.
    auto second = NodeIdentity::load_or_generate(data);
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(second->peer_id(), first->peer_id());
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(key), bytes);
}

TEST_F(IdentityTest, SameBytesGiveSamePeerIdAnywhere) {
    auto first = NodeIdentity::load_or_generate(dir_ / "one");
    ASSERT_TRUE(first);
    fs::create_directories(dir_ / "two");
    // The key file is copied to another data directory: the peer ID comes from the bytes alone,
    // not from the path.
    fs::copy_file(dir_ / "one" / "identity.key", dir_ / "two" / "identity.key");
    auto second = NodeIdentity::load_or_generate(dir_ / "two");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->peer_id().to_base58(), first->peer_id().to_base58());
}

TEST_F(IdentityTest, BadKeyFilesFailAndAreLeftUntouched) {
    auto good = NodeIdentity::load_or_generate(dir_ / "good");
    ASSERT_TRUE(good);
    std::string valid = read_file(dir_ / "good" / "identity.key");
    std::string mismatched = valid;
    // Byte 63 is the last byte of the public-key half; flipping one bit leaves 64 bytes whose
    // public key does not match the seed.
    mismatched[63] ^= 0x01;

    const std::pair<const char*, std::string> cases[] = {
        {"63 bytes", valid.substr(0, 63)},
        {"65 bytes", valid + "x"},
        {"empty", ""},
        {"halves do not match", mismatched},
    };
    for (const auto& [what, content] : cases) {
        // dir_ itself is the data directory here, and each case overwrites the same key file
        // before loading.
        const fs::path key = dir_ / "identity.key";
        write_file(key, content);
        auto id = NodeIdentity::load_or_generate(dir_);
        ASSERT_FALSE(id) << what;
        // The outer context is the same for every bad file; the specific reason is kept as the
        // cause.
        EXPECT_EQ(id.error().message(), "Failed to deserialize identity key") << what;
        EXPECT_NE(id.error().cause(), nullptr) << what;
        // A bad key file is never replaced by a new identity.
        EXPECT_EQ(read_file(key), content) << what;
    }
}

TEST_F(IdentityTest, UnreadableOrUncreatableFail) {
    // A directory sits at the key path: stat succeeds, so loading is tried and the read fails.
    fs::create_directories(dir_ / "d" / "identity.key");
    auto id = NodeIdentity::load_or_generate(dir_ / "d");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "Failed to read identity key");

    write_file(dir_ / "file", "x");
    // A regular file stands where a parent directory is needed, so create_directories fails.
    auto blocked = NodeIdentity::load_or_generate(dir_ / "file" / "sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "Failed to create data directory");
    ASSERT_NE(blocked.error().cause(), nullptr);
}

}  // namespace
}  // namespace orvi::core
