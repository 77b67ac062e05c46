/*
 * Tests the start-up pieces: parsing the command line into a run, show-text or bad-usage outcome,
 * and the single-instance lock file with its default location. Each lock test runs in its own
 * fresh temporary folder, which TearDown removes. The runtime-folder test restores XDG_RUNTIME_DIR
 * when it ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/application.h"

namespace ordrelay {
namespace {

namespace fs = std::filesystem;
using Outcome = CommandLine::Outcome;

TEST(CommandLineTest, SwitchesHelpVersionAndErrors) {
    CommandLine plain = ParseCommandLine({});
    EXPECT_EQ(plain.outcome, Outcome::Run);
    EXPECT_TRUE(plain.options.ordinaryStart());
    EXPECT_FALSE(plain.options.headless);

    CommandLine all = ParseCommandLine({"--headless", "--automation", "--embedding"});
    ASSERT_EQ(all.outcome, Outcome::Run);
    EXPECT_TRUE(all.options.headless && all.options.automation && all.options.embedding);
    EXPECT_FALSE(all.options.ordinaryStart());
    EXPECT_FALSE(ParseCommandLine({"--automation"}).options.ordinaryStart());

    EXPECT_EQ(ParseCommandLine({"--version"}).text, "Ordrelay 1.3.8\n");
    // A help switch wins wherever it appears, even after a valid switch and before an unknown one,
    // so the usage text is shown rather than an error.
    for (const char* help : {"--help", "-h"}) {
        CommandLine c = ParseCommandLine({"--headless", help, "--bogus"});
        EXPECT_EQ(c.outcome, Outcome::ShowText) << help;
        EXPECT_EQ(c.text.rfind("Usage: ordrelay", 0), 0u) << help;
    }

    struct Bad {
        std::vector<std::string> args;
        const char* message;
    };
    // Options match exactly: a single-dash spelling or an attached =value is unknown, a plain word
    // is unexpected, and each message quotes the offending word.
    const Bad bad[] = {
        {{"--bogus"}, "ordrelay: unknown option '--bogus' (try 'ordrelay --help')\n"},
        {{"--headless", "-Embedding"}, "ordrelay: unknown option '-Embedding' (try 'ordrelay --help')\n"},
        {{"file.txt"}, "ordrelay: unexpected argument 'file.txt' (try 'ordrelay --help')\n"},
        {{"--headless=1"}, "ordrelay: unknown option '--headless=1' (try 'ordrelay --help')\n"},
    };
    for (const Bad& b : bad) {
        CommandLine c = ParseCommandLine(b.args);
        EXPECT_EQ(c.outcome, Outcome::BadUsage);
        EXPECT_EQ(c.text, b.message);
    }
}

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place and needs a writable, NUL-terminated buffer, so the
        // template is copied into a vector.
        std::string tmpl = (fs::temp_directory_path() / "start_up_test.XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(LockTest, SecondHolderIsRefusedUntilTheFirstGoes) {
    const std::string path = (dir_ / "Velmora_TI_IB.lock").string();
    {
        SingleInstanceLock first;
        ASSERT_TRUE(first.acquire(path));
        EXPECT_TRUE(first.held());
        SingleInstanceLock second;  // its own open file: conflicts like another process
        EXPECT_FALSE(second.acquire(path));
        EXPECT_FALSE(second.held());
    }
    // first and second were destroyed at the closing brace, so the lock must be free again for a
    // new holder.
    SingleInstanceLock third;
    EXPECT_TRUE(third.acquire(path));
    EXPECT_TRUE(third.held());
}

TEST_F(LockTest, NoUsableLockFileMeansGoOnWithoutOne) {
    // A planted symlink is not followed, and a folder that does not exist
    // gives no lock; either way start-up goes on.
    fs::path target = dir_ / "elsewhere";
    fs::create_symlink(target, dir_ / "link.lock");
    SingleInstanceLock viaLink;
    // acquire still reports success so that start-up goes on, but held stays false and nothing is
    // created at the symlink's target.
    EXPECT_TRUE(viaLink.acquire((dir_ / "link.lock").string()));
    EXPECT_FALSE(viaLink.held());
    EXPECT_FALSE(fs::exists(target));

    SingleInstanceLock missing;
    EXPECT_TRUE(missing.acquire((dir_ / "no" / "such" / "x.lock").string()));
    EXPECT_FALSE(missing.held());
}

TEST_F(LockTest, PathFollowsTheRuntimeFolder) {
    // The value is copied at once, because the pointer getenv returns may not survive the setenv
    // calls below.
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedValue = saved ? saved : "";

    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    EXPECT_EQ(SingleInstanceLock::defaultPath(), (dir_ / "Velmora_TI_IB.lock").string());
    // This is the fallback when the runtime folder is unusable: a per-user name in the system
    // temporary folder, keyed by the numeric user id.
    const std::string fallback =
        (fs::temp_directory_path() / ("Velmora_TI_IB-" + std::to_string(::getuid()) + ".lock")).string();
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "missing").c_str(), 1);
    // A folder that does not exist, a relative path and an unset variable all lead to the same
    // fallback.
    EXPECT_EQ(SingleInstanceLock::defaultPath(), fallback);
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(SingleInstanceLock::defaultPath(), fallback);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstanceLock::defaultPath(), fallback);

    if (saved) ::setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
}

}  // namespace
}  // namespace ordrelay
