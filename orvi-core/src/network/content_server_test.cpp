#include "orvi-core/src/network/content_server.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace orvi::core {
namespace {

namespace fs = std::filesystem;

class ContentServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("orvi-site-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "docs");
        write("index.html", "<h1>home</h1>");
        write("about.html", "about");
        write("docs/guide.txt", "guide");
        write("a..b.html", "dots");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& name, const std::string& body) {
        std::ofstream(dir_ / name, std::ios::binary) << body;
    }
    static std::string text(const p2p::Bytes& b) { return std::string(b.begin(), b.end()); }
    fs::path dir_;
};

TEST_F(ContentServer, AnswersByPath) {
    struct Case {
        std::string request;
        std::uint16_t status;
        std::string body;
        std::string type;
    };
    const Case cases[] = {
        {"/", 200, "<h1>home</h1>", "text/html"},
        {"", 200, "<h1>home</h1>", "text/html"},
        {"//about.html", 200, "about", "text/html"},
        {"docs/guide.txt", 200, "guide", "text/plain"},
        {"docs/", 404, "<h1>404 - Not Found</h1>", "text/html"},
        {"docs", 404, "<h1>404 - Not Found</h1>", "text/html"},
        {"missing.html", 404, "<h1>404 - Not Found</h1>", "text/html"},
        {"a..b.html", 403, "403 Forbidden", "text/plain"},
        {"/../notes.txt", 403, "403 Forbidden", "text/plain"},
        {"\xef\xbf\xbd.html", 404, "<h1>404 - Not Found</h1>", "text/html"},
        {std::string("x\0y", 3), 404, "<h1>404 - Not Found</h1>", "text/html"},
        {std::string("index.html\0junk", 15), 404, "<h1>404 - Not Found</h1>", "text/html"},
    };
    for (const auto& c : cases) {
        auto a = serve_content(dir_, c.request);
        EXPECT_EQ(a.status, c.status) << c.request;
        auto r = decode_direct_message_response(a.encoded).value();
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_EQ(text(r.payload), c.body) << c.request;
        EXPECT_EQ(r.content_type.substr(0, c.type.size()), c.type) << c.request;
        EXPECT_EQ(r.accepted, c.status == 200) << c.request;
        EXPECT_EQ(a.file_size, c.status == 200 ? c.body.size() : 0) << c.request;
    }
}

TEST_F(ContentServer, AFileWhoseAnswerCannotBeDeliveredIs413) {
    // Bytes of 24 and more take two bytes each on the wire: 6 MiB of them
    // make an answer over the 10 MiB a requester reads.
    write("big.bin", std::string(6 * 1024 * 1024, 'x'));
    auto a = serve_content(dir_, "big.bin");
    EXPECT_EQ(a.status, 413);
    const auto refused = decode_direct_message_response(a.encoded).value();
    EXPECT_EQ(refused, (DirectMessageResponse{false, {'4', '1', '3', ' ', 'P', 'a', 'y', 'l', 'o', 'a', 'd', ' ',
                                                      'T', 'o', 'o', ' ', 'L', 'a', 'r', 'g', 'e'},
                                              "text/plain", 413}));
    // Small bytes take one: 9 MiB of zeros still fit, and so does a file of
    // many read chunks that mixes both kinds.
    write("zeros.bin", std::string(9 * 1024 * 1024, '\0'));
    auto z = serve_content(dir_, "zeros.bin");
    EXPECT_EQ(z.status, 200);
    EXPECT_LE(z.encoded.size(), kMaxResponseBytes);
    EXPECT_EQ(decode_direct_message_response(z.encoded).value().payload.size(), 9u * 1024 * 1024);
    std::string mixed(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<char>(i % 97 < 60 ? i % 24 : 'a' + i % 26);
    write("mixed.bin", mixed);
    auto m = serve_content(dir_, "mixed.bin");
    ASSERT_EQ(m.status, 200);
    EXPECT_EQ(text(decode_direct_message_response(m.encoded).value().payload), mixed);
    // Just over the limit once encoded: the file itself is under it.
    write("edge.bin", std::string(kMaxResponseBytes - 40, '\0'));
    EXPECT_EQ(serve_content(dir_, "edge.bin").status, 413);
    write("fits.bin", std::string(kMaxResponseBytes - 100, '\0'));
    EXPECT_EQ(serve_content(dir_, "fits.bin").status, 200);
    // Over the limit before encoding: refused without reading.
    write("huge.bin", std::string(kMaxResponseBytes + 1, '\0'));
    EXPECT_EQ(serve_content(dir_, "huge.bin").status, 413);
}

}  // namespace
}  // namespace orvi::core
