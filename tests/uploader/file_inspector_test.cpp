// What the job list learns about files before listing them, on real files: which are listed, in
// what order, with which size, and that icons are looked up once per suffix.
#include "file_inspector.h"
#include "uploader_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using namespace uploader_test;

// Fills in only what a caller knows beforehand; size and icon stay at their defaults, so a right
// value in a listed row must have come from Inspect.
NewJobRow Candidate(const std::filesystem::path& path, JobState state = JOB_WAITING,
                    int error = 0) {
    NewJobRow row;
    row.path = Q(path);
    row.state = state;
    row.error = error;
    return row;
}

// Gives each test its own directory, named by process id and test name, so that test processes
// running at once don't delete each other's files.
class FileInspectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("qcp-inspector-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a killed run with the same process id may have left; mkfifo, for one, fails
        // on a path that already exists.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(FileInspectorTest, ListsOnlyRegularFilesInTheirOrderWithTheirSize) {
    const auto clip = WriteFile(dir_ / "clip.mp4", 1234);
    const auto empty = WriteFile(dir_ / "empty.txt", 0);
    std::filesystem::create_directory(dir_ / "folder.mp4");
    // Asserted because without the pipe its candidate would be just another missing file, and the
    // test would pass without trying one.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.mp4").c_str(), 0600), 0);
    const auto last = WriteFile(dir_ / "last", 70000);

    std::vector<NewJobRow> candidates;
    // A state and error other than the defaults show that Inspect carries them through unchanged.
    candidates.push_back(Candidate(clip, JOB_FAILED, -1001));
    candidates.push_back(Candidate(dir_ / "missing.mp4"));
    candidates.push_back(Candidate(dir_ / "folder.mp4"));
    candidates.push_back(Candidate(dir_ / "pipe.mp4"));  // must not wait for a writer
    candidates.push_back(Candidate(empty));
    candidates.push_back(Candidate(last, JOB_SUCCEEDED));

    FileInspector inspector;
    const std::vector<NewJobRow> listed = inspector.Inspect(std::move(candidates));

    struct Expected {
        QString name;
        uint64_t size;
        JobState state;
        int error;
    } const expected[] = {
        {"clip.mp4", 1234, JOB_FAILED, -1001},
        {"empty.txt", 0, JOB_WAITING, 0},
        {"last", 70000, JOB_SUCCEEDED, 0},
    };
    // Must stop the test on a mismatch: the loop runs to listed.size() and would read past the end
    // of expected if more than three rows came back.
    ASSERT_EQ(listed.size(), std::size(expected));
    for (size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(listed[i].path, Q(dir_) + "/" + expected[i].name);
        EXPECT_EQ(listed[i].file_size, expected[i].size);
        EXPECT_EQ(listed[i].state, expected[i].state);
        EXPECT_EQ(listed[i].error, expected[i].error);
    }
}

TEST_F(FileInspectorTest, IconsAreLookedUpOncePerSuffixInAnyLetterCase) {
    const auto a = WriteFile(dir_ / "a.mp4", 10);
    const auto b = WriteFile(dir_ / "b.MP4", 10);
    const auto c = WriteFile(dir_ / "c.mkv", 10);
    const auto d = WriteFile(dir_ / "noext", 10);
    const auto e = WriteFile(dir_ / ".hidden", 10);  // a leading dot is no suffix

    FileInspector inspector;
    const QIcon first = inspector.IconFor(Q(a), u"a.mp4");
    const QIcon again = inspector.IconFor(Q(b), u"b.MP4");
    // Copies of one QIcon share a cache key. Null icons all have key 0, so where no icon is found
    // only the count below proves anything.
    EXPECT_EQ(first.cacheKey(), again.cacheKey());
    EXPECT_EQ(inspector.cached_icons(), 1);
    inspector.IconFor(Q(c), u"c.mkv");
    inspector.IconFor(Q(d), u"noext");
    inspector.IconFor(Q(e), u".hidden");
    // Five files make three entries: mp4 for a and b, mkv for c, and one shared by noext and
    // .hidden, which have no suffix.
    EXPECT_EQ(inspector.cached_icons(), 3);

    // The icon provider's generic file icon stands in where it knows no better one.
    if (!QFileIconProvider().icon(QFileIconProvider::File).isNull()) {
        EXPECT_FALSE(first.isNull());
    }

    // Inspect fills the icon from the same cache.
    std::vector<NewJobRow> one;
    one.push_back(Candidate(dir_ / "c.mkv"));
    const auto listed = inspector.Inspect(std::move(one));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].icon.cacheKey(), inspector.IconFor(Q(c), u"c.mkv").cacheKey());
    // Still three, since mkv was cached before Inspect ran; a separate lookup by Inspect under
    // another key would have added a fourth.
    EXPECT_EQ(inspector.cached_icons(), 3);
}

}  // namespace
