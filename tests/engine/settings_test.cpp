#include "base/settings.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/helpers.h"
#include "foundation_fixtures.h"

namespace qcp = quilloncloudpublish;

namespace {

const std::string default_upload_url = "http://vod.quilloncloud.example/upload";

class SettingsTest : public testing::Test {
  protected:
    qcp::settings from(const std::string& bytes) {
        return qcp::settings(dir.write("setting.ini", bytes));
    }
    qcp_test::scratch_dir dir;
};

TEST_F(SettingsTest, DefaultsWithoutFile) {
    const qcp::settings s(dir.file("setting.ini"));
    EXPECT_EQ(s.ini_path(), dir.file("setting.ini"));
    EXPECT_EQ(s.upload_request_url(), default_upload_url);
    EXPECT_EQ(s.delete_request_url(), "http://vod.quilloncloud.example/delete");
    EXPECT_EQ(s.query_request_url(), "http://vod.quilloncloud.example/query");
    EXPECT_EQ(s.change_request_url(), "http://vod.quilloncloud.example/changeproperty");
    EXPECT_EQ(s.connections_per_task(), 3);
    EXPECT_EQ(s.upload_block_size(), 2097152);
    EXPECT_EQ(s.connect_timeout(), 30);
    EXPECT_EQ(s.low_speed_time(), 60);
}

TEST_F(SettingsTest, ValuesAreReadAndClamped) {
    const struct {
        const char* line;
        int32_t connections, block_size, connect_timeout, low_speed_time;
    } cases[] = {
        {"upload_block_size=512", 3, 1024, 30, 60},
        {"upload_block_size=8388608", 3, 4194304, 30, 60},
        {"upload_block_size=4194304", 3, 4194304, 30, 60},
        {"upload_block_size=1024", 3, 1024, 30, 60},
        {"upload_block_size=-1", 3, 1024, 30, 60},
        {"upload_block_size=0x100000", 3, 2097152, 30, 60},
        {"upload_block_size= 4096", 3, 4096, 30, 60},  // the line is trimmed around "="
        {"upload_block_size=99999999999", 3, 4194304, 30, 60},
        {"connections_per_task=0", 1, 2097152, 30, 60},
        {"connections_per_task=-5", 1, 2097152, 30, 60},
        {"connections_per_task=16", 16, 2097152, 30, 60},
        {"connections_per_task=64", 64, 2097152, 30, 60},
        {"connections_per_task=65", 64, 2097152, 30, 60},
        // Thousands of connections would exhaust the descriptors before a byte is sent.
        {"connections_per_task=100000", 64, 2097152, 30, 60},
        {"connections_per_task=", 3, 2097152, 30, 60},
        {"connect_timeout=5", 3, 2097152, 5, 60},
        {"connect_timeout=0", 3, 2097152, 1, 60},
        {"low_speed_time=2", 3, 2097152, 30, 2},
        {"low_speed_time=-3", 3, 2097152, 30, 1},
        // Zero switches libcurl's stall detection off: a stalled block would hang for ever.
        {"low_speed_time=0", 3, 2097152, 30, 1},
        {"connect_timeout=-1", 3, 2097152, 1, 60},
        {"low_speed_time=abc", 3, 2097152, 30, 60},
    };
    for (const auto& c : cases) {
        const qcp::settings s = from(std::string(c.line) + "\n");
        EXPECT_EQ(s.connections_per_task(), c.connections) << c.line;
        EXPECT_EQ(s.upload_block_size(), c.block_size) << c.line;
        EXPECT_EQ(s.connect_timeout(), c.connect_timeout) << c.line;
        EXPECT_EQ(s.low_speed_time(), c.low_speed_time) << c.line;
    }
}

TEST_F(SettingsTest, LowSpeedLimitHasAFloorOfOneByte) {
    const struct {
        const char* text;
        int32_t low_speed_limit;
    } cases[] = {
        {"", 1024},  // a drip of a byte now and then is a stall, not a transfer
        {"low_speed_limit=100\n", 100},
        {"low_speed_limit=0\n", 1},
        {"low_speed_limit=-5\n", 1},
        {"low_speed_limit=fast\n", 1024},
    };
    for (const auto& c : cases)
        EXPECT_EQ(from(c.text).low_speed_limit(), c.low_speed_limit) << c.text;
}

TEST_F(SettingsTest, RetryCountAndDelay) {
    const struct {
        const char* text;
        int32_t count, delay_ms;
    } cases[] = {
        {"", 3, 1000},
        {"retry_count=0\n", 0, 1000},  // never retry: the behaviour without retries
        {"retry_count=7\nretry_delay=2\n", 7, 2000},
        {"retry_count=-1\n", 0, 1000},
        {"retry_count=1000\n", 100, 1000},
        {"retry_count=many\n", 3, 1000},
        {"retry_delay=0.25\n", 3, 250},
        {"retry_delay=0\n", 3, 0},
        {"retry_delay=600\n", 3, 60000},
        {"retry_delay=-1\n", 3, 1000},
        {"retry_delay=1e3\n", 3, 1000},
        {"retry_delay=\n", 3, 1000},
    };
    for (const auto& c : cases) {
        const qcp::settings s = from(c.text);
        EXPECT_EQ(s.retry_count(), c.count) << c.text;
        EXPECT_EQ(s.retry_delay_ms(), c.delay_ms) << c.text;
    }
}

TEST_F(SettingsTest, UploadRateLimit) {
    const struct {
        const char* text;
        int64_t rate;
    } cases[] = {
        {"", 0},  // no limit unless asked
        {"max_upload_rate=0\n", 0},
        {"max_upload_rate = 1500\n", 1500},
        {"max_upload_rate=512K\n", 512 * 1024},
        {"max_upload_rate=4m\n", 4 * 1024 * 1024},
        {"max_upload_rate=999999999999M\n", 999999999999LL * 1024 * 1024},
        {"max_upload_rate=1.5M\n", 0},  // not a rate: the default stays
        {"max_upload_rate=-1\n", 0},
        {"max_upload_rate=4MB\n", 4 * 1024 * 1024},  // every unit is a power of 1024
        {"max_upload_rate = 5 MiB\n", 5 * 1024 * 1024},
        {"max_upload_rate=5 kb\n", 5 * 1024},
        {"max_upload_rate=4GB\n", 0},
        {"max_upload_rate=K\n", 0},
        {"max_upload_rate=1000000000000\n", 0},  // more digits than a rate has
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from(c.text).max_upload_rate(), c.rate) << c.text;
    }
}

TEST_F(SettingsTest, RatesAreWrittenSoThatTheyReadBackTheSame) {
    const struct {
        int64_t rate;
        const char* text;
    } cases[] = {
        {0, "0"},
        {-5, "0"},
        {1000, "1000"},
        {1024, "1K"},
        {1536, "1536"},
        {512 * 1024, "512K"},
        {4 * 1024 * 1024, "4M"},
        {4 * 1024 * 1024 + 1024, "4097K"},
        {999999999999LL * 1024 * 1024, "999999999999M"},
        {999999999999LL * 1024, "999999999999K"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qcp::format_byte_rate(c.rate), c.text) << c.rate;
        if (c.rate >= 0) {
            EXPECT_EQ(qcp::parse_upload_rate(c.text), c.rate) << c.text;
        }
    }
}

TEST_F(SettingsTest, ValuesAreTheOnesInForce) {
    const auto values = from(
                            "connections_per_task=0\nretry_delay=0.25\nmax_upload_rate=2048\n"
                            "proxy=http://p:1\nunknown=x\n")
                            .values();
    const std::map<std::string, std::string> expected = {
        {"upload_request_url", default_upload_url},
        {"delete_request_url", "http://vod.quilloncloud.example/delete"},
        {"query_request_url", "http://vod.quilloncloud.example/query"},
        {"change_request_url", "http://vod.quilloncloud.example/changeproperty"},
        {"connections_per_task", "1"},  // clamped
        {"upload_block_size", "2097152"},
        {"connect_timeout", "30"},
        {"low_speed_time", "60"},
        {"low_speed_limit", "1024"},
        {"retry_count", "3"},
        {"retry_delay", "0.250"},
        {"max_upload_rate", "2K"},
        {"ca_bundle", ""},
        {"proxy", "http://p:1"},
    };
    EXPECT_EQ(values, expected);
    // Every value reads back as itself.
    std::string text;
    for (const auto& [key, value] : values)
        text += key + "=" + value + "\n";
    EXPECT_EQ(from(text).values(), expected);
}

// Counts the opens of one file, as the kernel reports them.
class open_counter {
    // The kernel folds an event into the one before it when both are alike: the closes between
    // the opens keep each open an event of its own.
    static constexpr uint32_t watched = IN_OPEN | IN_CLOSE_NOWRITE;

  public:
    explicit open_counter(const std::string& path)
        : _handle(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (_handle < 0 || ::inotify_add_watch(_handle, path.c_str(), watched) < 0)
            throw std::runtime_error("inotify: " + path);
    }
    ~open_counter() { ::close(_handle); }
    open_counter(const open_counter&) = delete;
    open_counter& operator=(const open_counter&) = delete;

    // The opens since the last call.
    int taken() {
        int opens = 0;
        alignas(inotify_event) char buffer[4096];
        for (int round = 0; round < 1000; ++round) {
            const ssize_t n = ::read(_handle, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opens += (event->mask & IN_OPEN) ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

  private:
    int _handle;
};

TEST_F(SettingsTest, OneLoadReadsTheFileOnceForAllItsKeys) {
    // Read once, the values of one load come from one save of the file, however a front end
    // rewrites it meanwhile.
    const std::string path = dir.write(
        "setting.ini", "retry_count = 7\nconnect_timeout = 5\nretry_delay = soon\nproxy = x\n");
    open_counter opens(path);
    const qcp::settings s(path, {{"low_speed_time", "9"}});
    EXPECT_EQ(opens.taken(), 1);
    EXPECT_EQ(s.retry_count(), 7);
    EXPECT_EQ(s.low_speed_time(), 9);
    EXPECT_EQ(s.problems().size(), 1u);
}

TEST_F(SettingsTest, ReloadGivesNewValuesAndLeavesHeldOnesAlone) {
    qcp::settings::destroy_instance();
    qcp::settings::set_ini_path(dir.write("setting.ini", "connections_per_task=2\n"));
    const std::shared_ptr<const qcp::settings> held = qcp::settings::current();
    dir.write("setting.ini", "connections_per_task=6\n");
    EXPECT_EQ(qcp::settings::current()->connections_per_task(), 2) << "read once";
    qcp::settings::reload();
    EXPECT_EQ(qcp::settings::current()->connections_per_task(), 6);
    EXPECT_EQ(held->connections_per_task(), 2) << "a task building from the old ones keeps them";
    qcp::settings::destroy_instance();
    qcp::settings::set_ini_path("");
}

TEST_F(SettingsTest, CertificatesAndProxy) {
    const qcp::settings none = from("");
    EXPECT_EQ(none.ca_bundle(), "");
    EXPECT_EQ(none.proxy(), "");  // the environment's proxy variables decide
    const qcp::settings set = from(
        "ca_bundle = /etc/company/ca.pem\r\nproxy = http://user:secret@proxy.example:3128\r\n");
    EXPECT_EQ(set.ca_bundle(), "/etc/company/ca.pem");
    EXPECT_EQ(set.proxy(), "http://user:secret@proxy.example:3128");
}

TEST_F(SettingsTest, OverridesWinOverTheFileByTheSameRules) {
    const std::string path =
        dir.write("setting.ini", "retry_count = 5\nconnections_per_task = 4\n");
    const qcp::settings s(path, {{"retry_count", " 1 "}, {"upload_block_size", "10"}});
    EXPECT_EQ(s.retry_count(), 1);
    EXPECT_EQ(s.connections_per_task(), 4);
    EXPECT_EQ(s.upload_block_size(), 1024);  // clamped like a value from the file
}

TEST_F(SettingsTest, ConnectionsMayBeAutoAndANumberStillMeansThatMany) {
    const struct {
        const char* file;
        std::map<std::string, std::string> overrides;
        bool automatic;
        int32_t count;
        const char* written;
    } cases[] = {
        {"", {}, false, 3, "3"},  // a missing key is the default, not auto
        {"connections_per_task = auto\n", {}, true, 3, "auto"},
        {"connections_per_task =  AUTO \n", {}, true, 3, "auto"},
        {"connections_per_task = 5\n", {}, false, 5, "5"},
        {"connections_per_task = 0\n", {}, false, 1, "1"},
        {"connections_per_task = automatic\n", {}, false, 3, "3"},  // not a value: ignored
        {"connections_per_task = auto\n", {{"connections_per_task", "2"}}, false, 2, "2"},
        {"connections_per_task = 4\n", {{"connections_per_task", "auto"}}, true, 4, "auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const qcp::settings s(dir.write("setting.ini", c.file), c.overrides);
        EXPECT_EQ(s.connections_auto(), c.automatic);
        EXPECT_EQ(s.connections_per_task(), c.count);
        EXPECT_EQ(s.values().at("connections_per_task"), c.written);
    }
}

TEST_F(SettingsTest, UrlsFromFileAndEmptyKeepsDefault) {
    const qcp::settings s = from(
        "upload_request_url=\r\n"
        "delete_request_url = http://127.0.0.1:8080/delete \r\n"
        "query_request_url=whatever, not checked\r\n");
    EXPECT_EQ(s.upload_request_url(), default_upload_url);
    EXPECT_EQ(s.delete_request_url(), "http://127.0.0.1:8080/delete");
    EXPECT_EQ(s.query_request_url(), "whatever, not checked");
    EXPECT_EQ(s.change_request_url(), "http://vod.quilloncloud.example/changeproperty");
}

TEST_F(SettingsTest, DirectoryNamedSettingIniIsIgnored) {
    std::filesystem::create_directory(dir.path() / "setting.ini");
    const qcp::settings s(dir.file("setting.ini"));
    EXPECT_EQ(s.upload_request_url(), default_upload_url);
    EXPECT_EQ(s.connections_per_task(), 3);
}

TEST_F(SettingsTest, SingletonUsesConfiguredPathUntilDestroyed) {
    qcp::settings::destroy_instance();
    qcp::settings::set_ini_path(dir.write("setting.ini", "connections_per_task=7\n"));
    const std::shared_ptr<const qcp::settings> first = qcp::settings::current();
    EXPECT_EQ(first, qcp::settings::current());
    EXPECT_EQ(first->connections_per_task(), 7);

    // Read once: a later change of the file shows only after the singleton is recreated.
    dir.write("setting.ini", "connections_per_task=9\n");
    EXPECT_EQ(qcp::settings::current()->connections_per_task(), 7);
    qcp::settings::destroy_instance();
    EXPECT_EQ(qcp::settings::current()->connections_per_task(), 9);

    // Naming a file drops what was read: the next look reads the file named.
    const std::string other = dir.write("other.ini", "connections_per_task=4\n");
    qcp::settings::set_ini_path(other);
    EXPECT_EQ(qcp::settings::current()->connections_per_task(), 4);
    EXPECT_EQ(qcp::settings::current()->ini_path(), other);

    qcp::settings::destroy_instance();
    qcp::settings::set_ini_path("");
    EXPECT_EQ(qcp::settings::current()->ini_path(), qcp::settings::default_ini_path());
    qcp::settings::destroy_instance();
}

TEST_F(SettingsTest, LookupBesideTheProgramThenInTheUsersConfigurationFolder) {
    const std::string program = dir.path() / "bin";
    const std::string config = dir.path() / "config";
    const std::string home = dir.path() / "home";
    std::filesystem::create_directories(program);
    const std::string beside = program + "/setting.ini";
    const std::string per_user = config + "/quilloncloud-uploader/setting.ini";
    const std::string home_config = home + "/.config/quilloncloud-uploader/setting.ini";
    const struct {
        const char* what;
        bool file_beside;
        std::string program_directory;
        const char* config_home;
        const char* home;
        std::string expected;
    } cases[] = {
        {"portable copy wins", true, program, config.c_str(), home.c_str(), beside},
        {"installed", false, program, config.c_str(), home.c_str(), per_user},
        {"XDG_CONFIG_HOME unset", false, program, nullptr, home.c_str(), home_config},
        {"XDG_CONFIG_HOME empty", false, program, "", home.c_str(), home_config},
        {"XDG_CONFIG_HOME relative", false, program, "config", home.c_str(), home_config},
        {"nothing known of the user", false, program, nullptr, nullptr, beside},
        {"unknown program directory", false, "", config.c_str(), nullptr, per_user},
        {"nothing known at all", false, "", nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        if (c.file_beside)
            dir.write("bin/setting.ini", "connections_per_task=2\n");
        else
            std::filesystem::remove(beside);
        EXPECT_EQ(qcp::settings::default_ini_path(c.program_directory, c.config_home, c.home),
                  c.expected)
            << c.what;
    }
    // A folder of that name beside the program is no settings file.
    std::filesystem::create_directory(beside);
    EXPECT_EQ(qcp::settings::default_ini_path(program, config.c_str(), home.c_str()), per_user);
}

TEST_F(SettingsTest, SingletonReadsTheUsersConfigurationFolder) {
    // A build tree set up by run.sh has a setting.ini beside the test program, and that wins.
    const std::string beside = qcp::module_directory() + "setting.ini";
    const bool portable = qcp::file_exists(beside);
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string restore = saved ? saved : "";
    std::filesystem::create_directories(dir.path() / "quilloncloud-uploader");
    const std::string path =
        dir.write("quilloncloud-uploader/setting.ini", "connections_per_task=5\n");
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    qcp::settings::destroy_instance();
    qcp::settings::set_ini_path("");
    EXPECT_EQ(qcp::settings::current()->ini_path(), portable ? beside : path);
    if (!portable) {
        EXPECT_EQ(qcp::settings::current()->connections_per_task(), 5);
    }
    qcp::settings::destroy_instance();
    if (saved)
        ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace

TEST_F(SettingsTest, EachValueThatCannotBeTakenIsNamedWithTheValueUsedInstead) {
    const struct {
        std::string line;
        std::string problem;  // empty: the value is taken as it stands
    } cases[] = {
        {"connections_per_task = banana",
         "connections_per_task = banana: neither a whole number nor auto; 3 is used instead"},
        {"connections_per_task = 0",
         "connections_per_task = 0: outside 1 to 64; 1 is used instead"},
        {"connections_per_task = AUTO", ""},
        {"connections_per_task = 100000",
         "connections_per_task = 100000: outside 1 to 64; 64 is used instead"},
        {"upload_block_size = 4M",
         "upload_block_size = 4M: not a whole number; 2097152 is used "
         "instead"},
        {"upload_block_size = 99999999",
         "upload_block_size = 99999999: outside 1024 to 4194304; 4194304 is used instead"},
        {"connect_timeout = -5", "connect_timeout = -5: below 1; 1 is used instead"},
        {"low_speed_limit = 0", "low_speed_limit = 0: below 1; 1 is used instead"},
        {"retry_count = 3", ""},
        {"retry_delay = soon",
         "retry_delay = soon: not a number of seconds; 1.000 is used instead"},
        {"retry_delay = 600", "retry_delay = 600: above 60 seconds; 60 is used instead"},
        {"max_upload_rate = 4 GB",
         "max_upload_rate = 4 GB: not a rate such as 512K or 4M; 0 is used instead"},
        {"proxy = whatever", ""},  // texts are the front end's to check
    };
    for (const auto& c : cases) {
        const qcp::settings s = from(c.line + "\n");
        const std::vector<std::string> expected =
            c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem};
        EXPECT_EQ(s.problems(), expected) << c.line;
    }
    // A value the command line gives is read by the same rules, and a good one leaves none.
    const qcp::settings s(dir.write("setting.ini", "retry_count = x\n"), {{"retry_count", "2"}});
    EXPECT_EQ(s.retry_count(), 2);
    EXPECT_EQ(s.problems(),
              std::vector<std::string>{"retry_count = x: not a whole number; 3 is used instead"});
}
