// The control interface: byte notations and command answers.
#include <gtest/gtest.h>

#include "twsim/control.h"
#include "twsim/server.h"

namespace twsim {
namespace {

TEST(Control, EscapedAndHexBytes) {
    struct Case {
        std::string text;
        bool ok;
        std::string bytes;
    };
    const std::vector<Case> escaped = {
        {"4\\0" "2\\0" "-1\\01100\\0lost\\0", true, std::string("4\0" "2\0" "-1\0" "1100\0lost\0", 17)},
        {"a\\n\\r\\t\\\\b", true, "a\n\r\t\\b"},
        {"\\x00\\xff\\x7F", true, std::string("\0\xff\x7f", 3)},
        {"", true, ""},
        {"bad\\", false, ""},
        {"\\q", false, ""},
        {"\\x4", false, ""},
        {"\\xg0", false, ""},
    };
    for (const Case& c : escaped) {
        std::string out, error;
        EXPECT_EQ(decodeEscaped(c.text, out, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    const std::vector<Case> hex = {
        {"3400 3200", true, std::string("4\0" "2\0", 4)},
        {"ff", true, "\xff"},
        {"", true, ""},
        {"f", false, ""},
        {"zz", false, ""},
        {"3 4", false, ""},
    };
    for (const Case& c : hex) {
        std::string out, error;
        EXPECT_EQ(decodeHex(c.text, out, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

TEST(Control, WordsSplitOnBlanksAndKeepTheRest) {
    std::string rest = "  error 0  -1 1100 Connectivity  lost ";
    EXPECT_EQ(nextWord(rest), "error");
    EXPECT_EQ(nextWord(rest), "0");
    EXPECT_EQ(nextWord(rest), "-1");
    EXPECT_EQ(nextWord(rest), "1100");
    EXPECT_EQ(rest, "Connectivity  lost ");
}

TEST(Control, EveryCommandEndsWithOkOrError) {
    Server server(ServerOptions{});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"price IBM 101.25", "ok"},
        {"price IBM 0", "error: "},
        {"price IBM abc", "error: "},
        {"price IBM 1e999", "error: "},
        {"price", "error: "},
        {"walk off", "ok"},
        {"walk sideways", "error: "},
        {"version 37", "ok"},
        {"version x", "error: "},
        {"error all -1 1100 Connectivity between IB and TWS has been lost.", "ok"},
        {"error all x 1100 t", "error: "},
        {"raw all 4\\0", "ok"},
        {"raw all \\z", "error: "},
        {"rawhex all 3400", "ok"},
        {"split 0", "ok"},
        {"stall all 100", "ok"},
        {"stall all -1", "error: "},
        {"stall all 99999999999999999", "error: "},
        {"drop 3", "ok"},
        {"drop", "error: "},
        {"drop zero", "error: TARGET must be a client id or all"},
        {"split 0x", "error: TARGET"},
        {"refuse maybe", "error: "},
        {"", "error: "},
        {"launch rockets", "error: unknown command launch"},
        {"book", "ok"},
        {"clients", "ok"},
        {"ibreset 60", "ok"},
        {"ibreset 0.5 --data-lost", "ok"},
        {"ibreset 1 --data-kept", "error: usage: ibreset"},
        {"ibreset -1", "error: "},
        {"ibreset 604801", "error: "},
        {"compete 1e400", "error: "},
        {"compete 2", "ok"},
        {"restart 0.25", "ok"},
        {"relogin 10800", "ok"},
        {"relogin", "error: usage: relogin"},
        {"refuse off", "ok"},
        {"portreset", "ok"},
        {"portreset now", "error: "},
        {"calendar", "error: no calendar"},
    };
    for (const auto& [line, answer] : cases) {
        const std::vector<std::string> out = server.execute(line);
        ASSERT_FALSE(out.empty()) << line;
        EXPECT_EQ(out.back().rfind(answer, 0), 0u) << line << " -> " << out.back();
    }
    const std::vector<std::string> help = server.execute("help");
    EXPECT_GT(help.size(), 10u);
    EXPECT_EQ(help.back(), "ok");
}

}  // namespace
}  // namespace twsim
