#include "orvi-node/src/web/pages.hpp"

#include <gtest/gtest.h>

namespace orvi::web {
namespace {

// The pages are compiled in from their HTML files byte for byte: whole
// documents, UTF-8 intact, nothing cut off.
TEST(ChatPages, EmbeddedWhole) {
    struct Case {
        std::string_view page;
        std::string_view title;
    };
    for (const Case& c : {Case{basic_chat_page(), "<title>ORVI Chat</title>"},
                          Case{messenger_page(),
                               "<title>ORVI Chat \xE2\x80\x94 Powered by ORVI Protocol</title>"}}) {
        EXPECT_TRUE(c.page.starts_with("<!DOCTYPE html>"));
        EXPECT_NE(c.page.find(c.title), std::string_view::npos) << c.title;
        EXPECT_NE(c.page.find("<meta charset=\"UTF-8\">"), std::string_view::npos);
        EXPECT_TRUE(c.page.ends_with("</html>\n"));
        EXPECT_EQ(c.page.find('\0'), std::string_view::npos);
    }
}

}  // namespace
}  // namespace orvi::web
