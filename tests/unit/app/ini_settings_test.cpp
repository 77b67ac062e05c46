#include "app/ini_settings.h"
#include "app/gateway_front.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ordrelay {
namespace {

namespace fs = std::filesystem;

class IniSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ini_settings_test.XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
        path_ = (dir_ / "Ordrelay" / "Ordrelay.ini").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    void writeFile(const std::string& content) {
        fs::create_directories(fs::path(path_).parent_path());
        std::ofstream(path_, std::ios::binary) << content;
    }
    std::string readFile() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(IniSettingsTest, MissingFileGivesDefaults) {
    IniSettings settings(path_);
    EXPECT_EQ(settings.readText("Settings", "Host", "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(settings.readInt("Settings", "Port", 7496), 7496);
    EXPECT_TRUE(settings.readBytes("ListView_x_1", "Width").empty());
}

TEST_F(IniSettingsTest, HandTypedValuesReadBackAsTyped) {
    writeFile(
        "\xEF\xBB\xBF; written by hand\r\n"
        "[settings]\r\n"
        "IgnoreList=2109, 2104\r\n"
        "  host =  10.0.0.5  \r\n"
        "this line is garbage\r\n"
        "# another comment\r\n"
        "Port=7497\r\n"
        "Port=1111\r\n"
        "Quoted=\"  keep blanks \"\r\n"
        "Empty=\r\n"
        "Path=C:\\temp\\new\r\n"
        "[Other]\r\n"
        "MaxErrors=3\r\n");
    IniSettings s(path_);
    EXPECT_EQ(s.readText("Settings", "IgnoreList", "2109"), "2109, 2104");
    EXPECT_EQ(s.readText("Settings", "Host", ""), "10.0.0.5");
    EXPECT_EQ(s.readInt("Settings", "Port", 0), 7497) << "the first of two entries wins";
    EXPECT_EQ(s.readText("Settings", "Quoted", ""), "  keep blanks ");
    EXPECT_EQ(s.readText("Settings", "Empty", "default"), "");
    EXPECT_EQ(s.readText("Settings", "Path", ""), "C:\\temp\\new") << "no escapes outside quotes";
    EXPECT_EQ(s.readInt("Settings", "MaxErrors", 0), 0) << "entries belong to their own section";
    EXPECT_EQ(s.readInt("Other", "MaxErrors", 0), 3);
}

TEST_F(IniSettingsTest, ASectionReadsAsATableInFileOrder) {
    writeFile("[Settings]\nHost=h\n[alertsymbols]\n; chart symbols\nES1!=ES-GLOBEX-FUT-USD-202703\n"
              "  NQ1! = NQ-GLOBEX-FUT-USD-202703 \nnot an entry\n[Other]\nX=1\n");
    IniSettings settings(path_);
    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(settings.readSection("AlertSymbols"),
              (Entries{{"ES1!", "ES-GLOBEX-FUT-USD-202703"}, {"NQ1!", "NQ-GLOBEX-FUT-USD-202703"}}));
    EXPECT_TRUE(settings.readSection("Missing").empty());
}

TEST_F(IniSettingsTest, IntegersAreReadLenientlyWithDefaultForNoNumber) {
    struct Case {
        const char* stored;
        int expected;
    };
    const Case cases[] = {
        {"7497", 7497}, {"  42abc", 42}, {"-5", -5}, {"+8", 8}, {"abc", 7496},
        {"", 7496},     {"-", 7496},     {"99999999999", 7496}, {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1}, {"2147483648", 7496},
    };
    for (const Case& c : cases) {
        writeFile(std::string("[Settings]\nPort=") + c.stored + "\n");
        EXPECT_EQ(IniSettings(path_).readInt("Settings", "Port", 7496), c.expected) << "stored: " << c.stored;
    }
}

TEST_F(IniSettingsTest, WriteKeepsEverythingElseInTheFile) {
    const std::string before =
        "; Ordrelay settings\n"
        "[Settings]\n"
        "Host=old.example\n"
        "# port below\n"
        "Port=7496\n"
        "garbage line kept\n"
        "\n"
        "[Unknown]\n"
        "Foo = bar, baz\n";
    writeFile(before);
    IniSettings s(path_);
    ASSERT_TRUE(s.writeText("Settings", "host", "new.example"));
    ASSERT_TRUE(s.writeInt("Settings", "MaxErrors", 50));
    ASSERT_TRUE(s.writeBytes("ListView_Ordrelay 1.3.8_1001", "Width", {0x64, 0, 0, 0}));
    EXPECT_EQ(readFile(),
              "; Ordrelay settings\n"
              "[Settings]\n"
              "Host=new.example\n"
              "# port below\n"
              "Port=7496\n"
              "MaxErrors=50\n"
              "garbage line kept\n"
              "\n"
              "[Unknown]\n"
              "Foo = bar, baz\n"
              "\n"
              "[ListView_Ordrelay 1.3.8_1001]\n"
              "Width=64000000\n");
    EXPECT_EQ(s.readText("Unknown", "Foo", ""), "bar, baz");
    // Nothing left beside the file.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(IniSettingsTest, CrlfFileStaysCrlf) {
    writeFile("[Settings]\r\nHost=a\r\n");
    IniSettings s(path_);
    ASSERT_TRUE(s.writeText("Settings", "Port", "1"));
    EXPECT_EQ(readFile(), "[Settings]\r\nHost=a\r\nPort=1\r\n");
}

TEST_F(IniSettingsTest, AnyTextRoundTrips) {
    IniSettings s(path_);  // the folder does not exist yet
    const std::string values[] = {
        " 2104,abc, 2109 ,0,-5,2104", "2109, 2104", "2109, 2104 ", " 2109", "", "\"quoted\"",
        "line\nbreak\r\n", "\ttab ", "back\\slash\\", "\"", "a \"b\" c", "semi;colon # not a comment",
        std::string("nul\0byte", 8),
    };
    for (const std::string& v : values) {
        ASSERT_TRUE(s.writeText("Settings", "IgnoreList", v));
        EXPECT_EQ(s.readText("Settings", "IgnoreList", "x"), v);
    }
    ASSERT_TRUE(s.writeText("Settings", "IgnoreList", "2109, 2104"));
    EXPECT_NE(readFile().find("IgnoreList=2109, 2104\n"), std::string::npos) << "plain text is stored plain";
}

TEST_F(IniSettingsTest, ByteArraysAreHexAndBadHexReadsAsMissing) {
    IniSettings s(path_);
    std::vector<std::uint8_t> bytes{0x00, 0x01, 0x7f, 0x80, 0xff, 0x10};
    ASSERT_TRUE(s.writeBytes("L", "Order", bytes));
    EXPECT_EQ(s.readBytes("L", "Order"), bytes);
    EXPECT_NE(readFile().find("Order=00017f80ff10\n"), std::string::npos);

    ASSERT_TRUE(s.writeBytes("L", "Order", {}));
    EXPECT_TRUE(s.readBytes("L", "Order").empty());

    writeFile("[L]\nA=0A 0b\nB=abc\nC=zz\n");
    EXPECT_EQ(s.readBytes("L", "A"), (std::vector<std::uint8_t>{0x0a, 0x0b}));
    EXPECT_TRUE(s.readBytes("L", "B").empty());
    EXPECT_TRUE(s.readBytes("L", "C").empty());
}

TEST_F(IniSettingsTest, GarbledFileGivesDefaultsAndSurvivesAWrite) {
    std::string garbage;
    for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 7) % 256);
    writeFile(garbage);
    IniSettings s(path_);
    EXPECT_EQ(s.readInt("Settings", "Port", 7496), 7496);
    ASSERT_TRUE(s.writeInt("Settings", "Port", 7497));
    EXPECT_EQ(s.readInt("Settings", "Port", 7496), 7497);
}

TEST_F(IniSettingsTest, UnwritableLocationFailsCleanly) {
    writeFile("");
    // A file where the folder should be.
    IniSettings s((fs::path(path_) / "Ordrelay.ini").string());
    EXPECT_FALSE(s.writeText("Settings", "Host", "x"));
    EXPECT_EQ(s.readText("Settings", "Host", "d"), "d");
    // Names that cannot be stored.
    IniSettings good(path_);
    EXPECT_FALSE(good.writeText("Sec]tion", "Host", "x"));
    EXPECT_FALSE(good.writeText("Settings", "Ho=st", "x"));
    EXPECT_FALSE(good.writeText("Settings", "", "x"));
}

TEST_F(IniSettingsTest, SomethingElseAtThePathNeitherHangsNorIsReplaced) {
    fs::create_directories(fs::path(path_).parent_path());
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);  // opening it for reading would block
    IniSettings fifo(path_);
    EXPECT_EQ(fifo.readInt("Settings", "Port", 7496), 7496);
    EXPECT_FALSE(fifo.writeInt("Settings", "Port", 1));
    EXPECT_TRUE(fs::is_fifo(path_));
    fs::remove(path_);

    fs::create_symlink("/dev/zero", path_);  // never ends
    IniSettings device(path_);
    EXPECT_EQ(device.readText("Settings", "Host", "d"), "d");
    EXPECT_FALSE(device.writeText("Settings", "Host", "x"));
    fs::remove(path_);

    fs::create_directory(path_);
    IniSettings folder(path_);
    EXPECT_EQ(folder.readText("Settings", "Host", "d"), "d");
    EXPECT_FALSE(folder.writeText("Settings", "Host", "x"));
}

TEST_F(IniSettingsTest, WritesThroughASymlinkedFile) {
    fs::create_directories(fs::path(path_).parent_path());
    fs::path real = dir_ / "real.ini";
    std::ofstream(real) << "[Settings]\nHost=a\n";
    fs::create_symlink(real, path_);
    IniSettings s(path_);
    ASSERT_TRUE(s.writeText("Settings", "Host", "b"));
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(IniSettings(real.string()).readText("Settings", "Host", ""), "b");
}

TEST(IniSettingsPath, FollowsXdgConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    std::string savedValue = saved ? saved : "";
    ::setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/home/u", 1);
    std::string home = std::getenv("HOME");

    ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
    EXPECT_EQ(IniSettings::defaultPath(), "/x/conf/Ordrelay/Ordrelay.ini");
    ::setenv("XDG_CONFIG_HOME", "relative/conf", 1);
    EXPECT_EQ(IniSettings::defaultPath(), home + "/.config/Ordrelay/Ordrelay.ini");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(IniSettings::defaultPath(), home + "/.config/Ordrelay/Ordrelay.ini");

    if (saved) ::setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1);
}

TEST_F(IniSettingsTest, TheGatewaysCallsPerSecondIsReadStrictlyAndABadValueIsSaid) {
    struct Case {
        const char* stored;  // null: no entry
        double expected;
        bool said;
    };
    const Case cases[] = {
        {nullptr, 20, false}, {"50", 50, false}, {"1", 1, false}, {"900000", 100000, false},
        {"0", 20, true},      {"-5", 20, true},  {"50x", 20, true}, {"fast", 20, true},
    };
    for (const Case& c : cases) {
        writeFile(c.stored ? std::string("[Gateway]\nCallsPerSecond=") + c.stored + "\n" : "[Gateway]\n");
        const GatewayConfig config = ReadGatewayConfig(IniSettings(path_), "");
        EXPECT_EQ(config.limits.callsPerSecond, c.expected) << (c.stored ? c.stored : "(none)");
        if (c.said) {
            ASSERT_EQ(config.settingProblems.size(), 1u) << c.stored;
            EXPECT_EQ(config.settingProblems[0], std::string("[Gateway] CallsPerSecond=") + c.stored +
                                                     ": expected a whole number of 1 or more; 20 is used");
        } else {
            EXPECT_TRUE(config.settingProblems.empty()) << (c.stored ? c.stored : "(none)");
        }
    }
}

}  // namespace
}  // namespace ordrelay
