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
    };
    for (const auto& c : cases) {
        auto a = serve_content(dir_, c.request);
        EXPECT_EQ(a.response.status, c.status) << c.request;
        EXPECT_EQ(text(a.response.payload), c.body) << c.request;
        EXPECT_EQ(a.response.content_type.substr(0, c.type.size()), c.type) << c.request;
        EXPECT_EQ(a.response.accepted, c.status == 200) << c.request;
        EXPECT_EQ(decode_direct_message_response(a.encoded).value(), a.response) << c.request;
    }
}

TEST_F(ContentServer, AFileWhoseAnswerCannotBeDeliveredIs413) {
    // Bytes of 24 and more take two bytes each on the wire: 6 MiB of them
    // make an answer over the 10 MiB a requester reads.
    write("big.bin", std::string(6 * 1024 * 1024, 'x'));
    auto a = serve_content(dir_, "big.bin");
    EXPECT_EQ(a.response.status, 413);
    EXPECT_FALSE(a.response.accepted);
    EXPECT_LE(a.encoded.size(), kMaxResponseBytes);
    // Small bytes take one: 9 MiB of zeros still fit.
    write("zeros.bin", std::string(9 * 1024 * 1024, '\0'));
    auto z = serve_content(dir_, "zeros.bin");
    EXPECT_EQ(z.response.status, 200);
    EXPECT_LE(z.encoded.size(), kMaxResponseBytes);
}

}  // namespace
}  // namespace orvi::core
