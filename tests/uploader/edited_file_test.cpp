// A job whose file was edited after its upload began, with the engine uploading to a real
// vod-service, real widgets offscreen and a real data.db: under the user's file key it is refused
// instead of resuming into the old version's bytes, across a restart; without one it uploads
// whole as it is now.
#include "quilloncloud/status_codes.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"

#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using namespace uploader_test;

constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr size_t kBlock = 65536;
constexpr size_t kSize = 20 * kBlock + 100;

class EditedFileTest : public ServiceWindowFixture {
  protected:
    // One connection and small blocks: the third block refused leaves the first two held.
    std::unique_ptr<CUploaderDialog> Window(const QString& file_key) {
        auto window = WindowOnService({"--fail-block", "3:500"},
                                      "retry_count = 0\nupload_block_size = 65536\n"
                                      "connections_per_task = 1\n");
        window->user_info().file_key = file_key;
        return window;
    }

    bool UploadAlone(CUploaderDialog& window, int row) {
        window.list()->selectRow(row);
        window.RunCommand(CUploaderDialog::kCmdRetry);
        return WaitUntil([&] { return !window.run().busy(); }, kRunLimit);
    }

    static std::string ReadBytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // What the job's URL serves.
    std::string Download(const QString& url) {
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--max-time"),
                                            QStringLiteral("30"), url});
        EXPECT_TRUE(curl.waitForFinished(40000));
        return curl.readAllStandardOutput().toStdString();
    }

    // A tag editor's rewrite of the first 4 KiB, the size and the modification time kept.
    static void EditInPlace(const std::string& path, char fill = 'T') {
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.write(std::string(4096, fill).data(), 4096);
        file.close();
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

}  // namespace

TEST_F(EditedFileTest, UnderTheUsersFileKeyAnEditedFileIsRefusedAcrossARestart) {
    std::string path;
    std::string began;
    {
        auto window = Window(QStringLiteral("card-A"));
        path = AddMedia(*window, {kSize}).front().toStdString();
        window->ToggleRun();
        ASSERT_TRUE(WaitUntil([&] { return !window->is_running(); }, kRunLimit));
        ASSERT_EQ(StateOf(*window, 0), JOB_FAILED);  // part-way: two blocks held
        began = window->model()->job(0)->identity;
        EXPECT_FALSE(began.empty());
    }
    EditInPlace(path);

    auto window = Window(QStringLiteral("card-A"));
    const UploadJob* job = window->model()->job(0);
    EXPECT_EQ(job->identity, began) << "remembered in data.db";
    const std::string log_before = service_->log();
    ASSERT_TRUE(UploadAlone(*window, 0));
    EXPECT_EQ(StateOf(*window, 0), JOB_FAILED);
    EXPECT_EQ(job->error, quilloncloudpublish::status_file_changed);
    EXPECT_EQ(service_->log(), log_before) << "nothing is sent for a refused job";
    const QString tip = window->model()->ToolTipText(0, UploadListModel::kProgressColumn);
    EXPECT_TRUE(tip.startsWith(QStringLiteral(
        "<b>错误码:</b> -1010<br><b>错误信息:</b> file changed since its upload began")))
        << tip.toStdString();
    EXPECT_TRUE(tip.contains(UploadListModel::FailureAdvice(-1010, {}).toHtmlEscaped()))
        << tip.toStdString();
    EXPECT_EQ(job->identity, began) << "a refusal keeps what began";

    // As the advice says: without the key (or with another) the file uploads as it is now.
    window->user_info().file_key.clear();
    ASSERT_TRUE(UploadAlone(*window, 0));
    ASSERT_EQ(StateOf(*window, 0), JOB_SUCCEEDED);
    EXPECT_NE(job->identity, began);
    EXPECT_TRUE(Download(job->url) == ReadBytes(path)) << job->url.toStdString();
}

TEST_F(EditedFileTest, WithoutAFileKeyTwoCardsClipsAndAnEditedFileEachUploadAsThemselves) {
    auto window = Window(QString());
    std::filesystem::create_directories(dir() / "card1");
    std::filesystem::create_directories(dir() / "card2");
    const auto one = dir() / "card1" / "C0001.MP4";
    const auto two = dir() / "card2" / "C0001.MP4";
    WriteFile(one, kSize);
    WriteFile(two, kSize);
    EditInPlace(two.string());  // other bytes, same name, size and modification time
    {
        struct stat info {};
        ASSERT_EQ(::stat(one.c_str(), &info), 0);
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, two.c_str(), times, 0), 0);
    }
    ASSERT_TRUE(window->AddJob(Q(one)));
    ASSERT_TRUE(window->AddJob(Q(two)));
    window->ToggleRun();  // the first fails part-way, the second uploads whole
    ASSERT_TRUE(WaitUntil([&] { return !window->is_running(); }, kRunLimit));
    ASSERT_EQ(StateOf(*window, 0), JOB_FAILED);
    ASSERT_EQ(StateOf(*window, 1), JOB_SUCCEEDED);
    EditInPlace(one.string(), 'U');
    ASSERT_TRUE(UploadAlone(*window, 0));
    ASSERT_EQ(StateOf(*window, 0), JOB_SUCCEEDED);
    EXPECT_NE(window->model()->job(0)->url, window->model()->job(1)->url);
    EXPECT_TRUE(Download(window->model()->job(0)->url) == ReadBytes(one));
    EXPECT_TRUE(Download(window->model()->job(1)->url) == ReadBytes(two));
}

TEST_F(EditedFileTest, UnderOneFileKeyTheSecondCardsClipIsRefusedRatherThanGivenTheFirstsUrl) {
    auto window = Window(QStringLiteral("shoot-1"));
    std::filesystem::create_directories(dir() / "card1");
    std::filesystem::create_directories(dir() / "card2");
    const auto one = WriteFile(dir() / "card1" / "C0001.MP4", 5000);
    const auto two = WriteFile(dir() / "card2" / "C0001.MP4", 5000);
    EditInPlace(two.string());  // other bytes, same name and size
    ASSERT_TRUE(window->AddJob(Q(one)));
    ASSERT_TRUE(window->AddJob(Q(two)));
    window->ToggleRun();
    ASSERT_TRUE(WaitUntil([&] { return !window->is_running(); }, kRunLimit));
    ASSERT_EQ(StateOf(*window, 0), JOB_SUCCEEDED);
    EXPECT_TRUE(Download(window->model()->job(0)->url) == ReadBytes(one));
    EXPECT_EQ(StateOf(*window, 1), JOB_FAILED);
    EXPECT_EQ(window->model()->job(1)->error, quilloncloudpublish::status_file_changed);
    EXPECT_TRUE(window->model()->job(1)->url.isEmpty());
}
