// The facade's settings calls on a real setting.ini: a front end's changes land in the file the
// engine reads, keep everything else in it, and are in force for the next task at once.
#include "quilloncloud/engine.h"
#include "quilloncloud/engine_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/settings.h"
#include "foundation_fixtures.h"
#include "net/async_core.h"

namespace qcp = quilloncloudpublish;

namespace {

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

class SettingsFacadeTest : public testing::Test {
  protected:
    // The settings instance is shared by the whole process, so one loaded by an earlier test must
    // go before this test names its file.
    void SetUp() override { qcp::settings::destroy_instance(); }
    void TearDown() override {
        // -1 removes the rate override. Like the file path and the two instances below, it
        // outlives the fixture, and the next test would otherwise inherit it.
        qcp::set_upload_rate_limit(-1);
        qcp::set_settings_file("");
        qcp::settings::destroy_instance();
        qcp::async_core::destroy_instance();
    }
    qcp_test::scratch_dir dir;
};

TEST_F(SettingsFacadeTest, SavingKeepsTheRestOfTheFileAndIsInForceAtOnce) {
    const std::string path = dir.write("setting.ini",
                                       "# written by hand\r\n"
                                       "upload_request_url = http://old.example/upload\r\n"
                                       "delete_request_url=http://old.example/delete\n"
                                       "; retry_count = 9\r"
                                       "mystery_key = 42\n\r"
                                       "connections_per_task=2");
    qcp::set_settings_file(path);
    EXPECT_EQ(qcp::settings_file_path(), path);
    EXPECT_EQ(qcp::current_settings().at("connections_per_task"), "2");

    std::string error;
    ASSERT_TRUE(qcp::save_settings({{"upload_request_url", "https://new.example:8443/upload"},
                                    {"connections_per_task", "5"},
                                    {"retry_count", "7"}},
                                   error))
        << error;
    // Replaced lines keep their spacing around "=". The last line had no break, so it is given
    // \r\n, the first break in the file, and retry_count is appended with the same. The commented
    // retry_count line is left alone because it is not that key's line.
    EXPECT_EQ(read_bytes(path),
              "# written by hand\r\n"
              "upload_request_url = https://new.example:8443/upload\r\n"
              "delete_request_url=http://old.example/delete\n"
              "; retry_count = 9\r"
              "mystery_key = 42\n\r"
              "connections_per_task=5\r\n"
              "retry_count = 7\r\n");
    // No restart: what the next task reads is the new file.
    const auto now = qcp::current_settings();
    EXPECT_EQ(now.at("upload_request_url"), "https://new.example:8443/upload");
    EXPECT_EQ(now.at("connections_per_task"), "5");
    EXPECT_EQ(now.at("retry_count"), "7");
    EXPECT_EQ(now.at("delete_request_url"), "http://old.example/delete");
    // The typed accessor must agree with the text map after a save.
    EXPECT_EQ(qcp::settings::current()->connections_per_task(), 5);
}

TEST_F(SettingsFacadeTest, SavingCreatesAMissingFileInItsFolder) {
    const std::string path = dir.file("config/quilloncloud-uploader/setting.ini");
    qcp::set_settings_file(path);
    EXPECT_EQ(qcp::current_settings().at("retry_count"), "3");  // defaults without a file
    std::string error;
    ASSERT_TRUE(
        qcp::save_settings({{"retry_count", "0"}, {"proxy", "http://p.example:3128"}}, error))
        << error;
    // Keys the file lacks are written in the order given, ending in \n because there is no earlier
    // break to copy.
    EXPECT_EQ(read_bytes(path), "retry_count = 0\nproxy = http://p.example:3128\n");
    EXPECT_EQ(qcp::current_settings().at("retry_count"), "0");
    EXPECT_EQ(qcp::current_settings().at("proxy"), "http://p.example:3128");
}

TEST_F(SettingsFacadeTest, AFailedSaveChangesNothing) {
    // A directory under the file's name makes the save fail whatever the user's rights, even for
    // root.
    std::filesystem::create_directory(dir.path() / "setting.ini");
    qcp::set_settings_file(dir.file("setting.ini"));
    std::string error;
    EXPECT_FALSE(qcp::save_settings({{"retry_count", "1"}}, error));
    EXPECT_NE(error.find("setting.ini"), std::string::npos) << error;
    EXPECT_EQ(qcp::current_settings().at("retry_count"), "3");

    const std::string path = dir.write("other.ini", "retry_count=2\n");
    qcp::set_settings_file(path);
    // Settings were already read above under the earlier path, so they are reloaded after it
    // changes; the other tests name their file before the first read.
    qcp::reload_settings();
    // Written as it stands, this proxy value would add a second line setting retry_count to 9. The
    // save must be refused, with the file and the settings in force both staying at 2.
    EXPECT_FALSE(qcp::save_settings({{"proxy", "a\nretry_count=9"}}, error));
    EXPECT_EQ(read_bytes(path), "retry_count=2\n");
    EXPECT_EQ(qcp::current_settings().at("retry_count"), "2");
}

TEST_F(SettingsFacadeTest, TheRateLimitFollowsTheSavedSettingUnlessOverridden) {
    const std::string path = dir.write("setting.ini", "max_upload_rate = 1M\n");
    qcp::set_settings_file(path);
    EXPECT_EQ(qcp::upload_rate_limit(), 1024 * 1024);

    std::string error;
    ASSERT_TRUE(qcp::save_settings({{"max_upload_rate", "4M"}}, error)) << error;
    EXPECT_EQ(qcp::upload_rate_limit(), 4 * 1024 * 1024);
    // The budget of running transfers changes with it, without a new task.
    EXPECT_EQ(qcp::async_core::instance().upload_rate().rate(), 4 * 1024 * 1024);

    // From here the override hides the file: 0 is saved while 1000 stays in force, and removing
    // the override with -1 brings out the saved 0.
    qcp::set_upload_rate_limit(1000);
    EXPECT_EQ(qcp::upload_rate_limit(), 1000);
    ASSERT_TRUE(qcp::save_settings({{"max_upload_rate", "0"}}, error)) << error;
    EXPECT_EQ(qcp::upload_rate_limit(), 1000) << "the override still wins";
    qcp::set_upload_rate_limit(-1);
    EXPECT_EQ(qcp::upload_rate_limit(), 0);
    EXPECT_EQ(qcp::async_core::instance().upload_rate().rate(), 0);
}

TEST_F(SettingsFacadeTest, RateTextsAreTheSettingsOwn) {
    EXPECT_EQ(qcp::parse_upload_rate("512k"), 512 * 1024);
    EXPECT_EQ(qcp::parse_upload_rate(" 4M "), 4 * 1024 * 1024);
    EXPECT_EQ(qcp::parse_upload_rate("0"), 0);
    EXPECT_EQ(qcp::parse_upload_rate("5 MB"), 5 * 1024 * 1024);
    EXPECT_EQ(qcp::parse_upload_rate("5KiB"), 5 * 1024);
    for (const char* bad :
         {"", "4GB", "1.5M", "-1", "M", "MB", "1000000000000", "4 M B", "4MBs", "4 MiBi", "4,5M"})
        EXPECT_FALSE(qcp::parse_upload_rate(bad).has_value()) << bad;
}

}  // namespace
