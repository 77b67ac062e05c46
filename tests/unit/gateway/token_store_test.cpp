/*
 * Checks the token store. Its file keeps each token's name, scope and hash but never the token,
 * and only its owner may read or write the file. A running reader sees a revoke made through
 * another store once it reloads. The command-line front end is tested too: add prints the new
 * token, list shows names and scopes, and revoke removes a name. It exits with 0 on success, 1
 * when the operation fails and 2 on wrong usage.
 */
#include "gateway/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_folder.h"

namespace ordrelay {
namespace {

// Reads a whole file into a string. A file that cannot be opened yields an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TokenStoreTest : public ::testing::Test {
protected:
    testing::TempFolder dir;
    std::string path = dir.file("cfg/Ordrelay/tokens");
};

TEST_F(TokenStoreTest, KeepsOnlyTheHashInAFileOfTheUsersAlone) {
    TokenStore store(path);
    std::string error;
    const auto token = store.add("bot", TokenScope::Trade, &error);
    ASSERT_TRUE(token) << error;
    EXPECT_EQ(token->size(), 5u + 64u);  // "ordr_" and 256 bits in hex

    // Lines hold name, scope and hash separated by spaces, as the search for "bot trade " shows,
    // and the mode must be exactly 0600.
    const std::string file = slurp(path);
    EXPECT_EQ(file.find(token->substr(5)), std::string::npos) << "the token itself must never be stored";
    EXPECT_NE(file.find("bot trade "), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TokenStore reader(path);
    ASSERT_TRUE(reader.load());
    const auto found = reader.find(*token);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "bot");
    EXPECT_EQ(found->scope, TokenScope::Trade);
    // Changing only the last hex digit must already miss, and an empty token finds nothing.
    std::string altered = *token;
    altered.back() = altered.back() == '0' ? '1' : '0';
    EXPECT_FALSE(reader.find(altered));
    EXPECT_FALSE(reader.find(""));
}

// Two adds give different tokens, and reusing a name fails with "exists". Names that are empty or
// hold a space, newline or slash are refused.
TEST_F(TokenStoreTest, TokensAreNewEachTimeAndNamesAreUnique) {
    TokenStore store(path);
    std::string error;
    const auto a = store.add("a", TokenScope::Read, &error);
    const auto b = store.add("b", TokenScope::Read, &error);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_FALSE(store.add("a", TokenScope::Admin, &error));
    EXPECT_NE(error.find("exists"), std::string::npos);
    for (const char* bad : {"", "with space", "line\nbreak", "x/y"}) EXPECT_FALSE(store.add(bad, TokenScope::Read, &error)) << bad;
}

TEST_F(TokenStoreTest, ARevokedTokenIsSeenGoneByARunningReader) {
    TokenStore writer(path);
    std::string error;
    const auto token = writer.add("gone", TokenScope::Read, &error);
    ASSERT_TRUE(token);
    TokenStore running(path);
    ASSERT_TRUE(running.load());
    const auto entry = running.find(*token);
    ASSERT_TRUE(entry);
    // reloadIfChanged is false while the file is as loaded, and true once the revoke has rewritten
    // it.
    EXPECT_FALSE(running.reloadIfChanged());

    ASSERT_TRUE(writer.revoke("gone", &error)) << error;
    EXPECT_TRUE(running.reloadIfChanged());
    EXPECT_FALSE(running.find(*token));
    // An entry found earlier stops counting as well as the token itself. A second revoke of the
    // same name fails.
    EXPECT_FALSE(running.contains(*entry));
    EXPECT_FALSE(writer.revoke("gone", &error));
}

// Read, Trade and Admin are ordered, each allowing the ones below it. Alert is outside that order:
// only Alert allows Alert, and Alert allows nothing else.
TEST_F(TokenStoreTest, ScopesAreOrderedAndAlertStandsApart) {
    EXPECT_TRUE(ScopeAllows(TokenScope::Admin, TokenScope::Read));
    EXPECT_TRUE(ScopeAllows(TokenScope::Trade, TokenScope::Read));
    EXPECT_FALSE(ScopeAllows(TokenScope::Read, TokenScope::Trade));
    EXPECT_FALSE(ScopeAllows(TokenScope::Trade, TokenScope::Admin));
    EXPECT_FALSE(ScopeAllows(TokenScope::Alert, TokenScope::Read));
    EXPECT_FALSE(ScopeAllows(TokenScope::Admin, TokenScope::Alert));
    EXPECT_TRUE(ScopeAllows(TokenScope::Alert, TokenScope::Alert));
}

TEST_F(TokenStoreTest, CommandLine) {
    std::ostringstream out, err;
    EXPECT_EQ(RunTokenCommand({"add", "hook", "--scope", "alert"}, out, err, path), 0) << err.str();
    // add prints the token followed by one newline, which is cut off here.
    const std::string token = out.str().substr(0, out.str().size() - 1);
    EXPECT_EQ(token.rfind("ordr_", 0), 0u);

    out.str("");
    EXPECT_EQ(RunTokenCommand({"list"}, out, err, path), 0);
    // list prints name and scope separated by a tab, and never the token.
    EXPECT_NE(out.str().find("hook\talert"), std::string::npos);
    EXPECT_EQ(out.str().find(token), std::string::npos);

    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Missing or unknown scope, a missing name, an unknown command and no arguments are usage
    // errors (2). Revoking a name that is not there fails with 1. Every case must write to err.
    for (const Case& c : std::vector<Case>{{{"add", "x"}, 2},
                                           {{"add", "x", "--scope", "root"}, 2},
                                           {{"add", "--scope=read"}, 2},
                                           {{"revoke", "nobody"}, 1},
                                           {{"frobnicate"}, 2},
                                           {{}, 2}}) {
        std::ostringstream o, e;
        EXPECT_EQ(RunTokenCommand(c.args, o, e, path), c.status) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_FALSE(e.str().empty());
    }
    out.str("");
    EXPECT_EQ(RunTokenCommand({"revoke", "hook"}, out, err, path), 0);
    TokenStore store(path);
    ASSERT_TRUE(store.load());
    EXPECT_TRUE(store.entries().empty());
}

}  // namespace
}  // namespace ordrelay
