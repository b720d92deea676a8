// The file key each upload carries and the rule against resuming into another file's session,
// on real files.
#include "quilloncloud/upload_identity.h"
#include "quilloncloud/status_codes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>

#include "vod_service_process.h"

namespace qcp = quilloncloudpublish;

namespace {

// GoogleTest builds a new fixture object for each test, so each one works in a temporary directory
// of its own. The two helpers that use ASSERT_EQ return void because a fatal assertion leaves its
// function with a plain return.
class UploadIdentity : public ::testing::Test {
  protected:
    // The bytes depend only on size and seed, since the standard fixes the output of mt19937_64:
    // two files of one size with different seeds differ in content alone.
    std::string write(const std::string& name, size_t size, uint64_t seed) {
        const std::string path = (dir.path() / name).string();
        std::string bytes(size, '\0');
        std::mt19937_64 random(seed);
        for (char& c : bytes)
            c = static_cast<char>(random());
        // The stream is a temporary that closes at the end of this statement, so the bytes have
        // reached the file before a caller stats or identifies it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(size));
        return path;
    }
    // A byte rewritten in place, the size kept, and the modification time kept or a second
    // later (the file system's clock may not have moved since the file was written).
    static void overwrite(const std::string& path, size_t at, bool keep_time) {
        // Read before the write below, which moves the modification time; these are the times put
        // back afterwards.
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        // Opening for both reading and writing keeps the existing bytes, where out alone would
        // truncate the file. The temporary stream is flushed and closed at the semicolon, so no
        // later write can disturb the times set next.
        std::fstream(path, std::ios::in | std::ios::out | std::ios::binary)
            .seekp(long(at))
            .put('!');
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        // Index 0 is the access time and index 1 the modification time.
        times[1].tv_sec += keep_time ? 0 : 1;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static void same_time(const std::string& from, const std::string& to) {
        struct stat info {};
        ASSERT_EQ(::stat(from.c_str(), &info), 0);
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
    }

    qcp_test::TempDir dir{"upload-identity"};
};

constexpr size_t kSize = 1000000;

}  // namespace

TEST_F(UploadIdentity, AKeyOfItsOwnPerFileThatStaysWhileTheFileDoesNotChange) {
    const std::string a = write("C0001.MP4", kSize, 1);
    // Must come before the write into it, as opening an output stream creates a file but no
    // directories.
    std::filesystem::create_directory(dir.path() / "card2");
    const std::string b = write("card2/C0001.MP4", kSize, 2);
    // The two files were written at different moments; after this a difference in modification
    // time cannot be what tells them apart.
    same_time(a, b);

    const qcp::upload_identity first = qcp::upload_identity_for(a, "", "");
    ASSERT_EQ(first.status, qcp::status_success) << first.reason;
    // The five characters of "qcp1-" and 32 more.
    EXPECT_EQ(first.file_key.size(), 37u);
    EXPECT_EQ(first.file_key.rfind("qcp1-", 0), 0u) << first.file_key;
    const auto printable = [](const std::string& text) {
        // The bounds leave out the space, control characters and DEL; a byte from 0x80 up fails
        // one of them whether char is signed or not.
        return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    };
    EXPECT_TRUE(printable(first.file_key));
    EXPECT_LT(first.record.size(), 100u);

    // Asked again, or with its own record: the same key, so the upload resumes.
    const qcp::upload_identity again = qcp::upload_identity_for(a, "", first.record);
    EXPECT_EQ(again.status, qcp::status_success);
    EXPECT_EQ(again.file_key, first.file_key);
    EXPECT_EQ(again.record, first.record);

    // Another card's clip of the same name, size and modification time.
    EXPECT_NE(qcp::upload_identity_for(b, "", "").file_key, first.file_key);

    // Changed at either end, with or without a new modification time, or in the middle with
    // one: another key, never a refusal.
    struct change {
        size_t at;
        bool keep_time;
    };
    // The changes add up in one file, at offsets 5, 999995 and 500000, while each result is
    // compared with the identity taken before the first of them.
    for (const change c : {change{5, true}, change{kSize - 5, true}, change{kSize / 2, false}}) {
        SCOPED_TRACE(c.at);
        overwrite(a, c.at, c.keep_time);
        const qcp::upload_identity changed = qcp::upload_identity_for(a, "", first.record);
        EXPECT_EQ(changed.status, qcp::status_success) << changed.reason;
        EXPECT_NE(changed.file_key, first.file_key);
        EXPECT_NE(changed.record, first.record);
    }
}

TEST_F(UploadIdentity, TheUsersKeyIsSentAsItIsAndRefusedForAFileChangedSinceItsUploadBegan) {
    const std::string clip = write("clip.mp4", kSize, 3);
    const qcp::upload_identity began = qcp::upload_identity_for(clip, "my key", "");
    ASSERT_EQ(began.status, qcp::status_success);
    EXPECT_EQ(began.file_key, "my key");
    EXPECT_EQ(qcp::upload_identity_for(clip, "my key", began.record).status, qcp::status_success);

    // Size and modification time stay as they were, so neither can reveal this change.
    overwrite(clip, 100, true);
    const qcp::upload_identity refused = qcp::upload_identity_for(clip, "my key", began.record);
    EXPECT_EQ(refused.status, qcp::status_file_changed);
    EXPECT_NE(refused.reason.find("use another file key, or none"), std::string::npos);
    // A refusal carries no key that a caller could go on to send.
    EXPECT_TRUE(refused.file_key.empty());

    // What the remembered record cannot say anything against.
    const std::string unreadable[] = {"", "v1", "v0 1 2 3 4", began.record + " more",
                                      std::string(5000, 'x')};
    // The clip still holds the changed byte, so success here means the record was set aside, not
    // that it matched. A good record with text after it counts as unreadable too.
    for (const std::string& record : unreadable)
        EXPECT_EQ(qcp::upload_identity_for(clip, "my key", record).status, qcp::status_success)
            << record;
    // Another key, or none, is another session.
    EXPECT_EQ(qcp::upload_identity_for(clip, "other key", began.record).status,
              qcp::status_success);
    EXPECT_EQ(qcp::upload_identity_for(clip, "", began.record).status, qcp::status_success);
}

TEST_F(UploadIdentity, FilesWithoutBytesToUploadAreRefusedWithTheirReason) {
    // Constructing the stream creates the file, and it closes at once with zero bytes.
    std::ofstream(dir.path() / "empty.mp4");
    struct refusal {
        std::string path;
        int32_t status;
        const char* reason;
    };
    // All three share one status, so only the reason text tells them apart.
    const refusal cases[] = {
        {(dir.path() / "missing.mp4").string(), qcp::status_local_file_not_found, "missing"},
        {dir.path().string(), qcp::status_local_file_not_found, "not a regular file"},
        {(dir.path() / "empty.mp4").string(), qcp::status_local_file_not_found, "empty"},
    };
    for (const refusal& c : cases) {
        const qcp::upload_identity result = qcp::upload_identity_for(c.path, "", "");
        EXPECT_EQ(result.status, c.status) << c.path;
        EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
    }
}

TEST(UploadSessionName, DiffersWithEachPartOfWhatTheServiceKeysASessionBy) {
    const std::string base = qcp::upload_session_name("AK", "/a/C0001.MP4", 10, "");
    EXPECT_EQ(base.size(), 32u);
    EXPECT_EQ(qcp::upload_session_name("AK", "/b/C0001.MP4", 10, ""), base) << "the folder";
    // Each name changes one part: access key, file name, size or file key. The last moves a letter
    // across a boundary: "A" with "KC0001.MP4" joins to the same text as "AK" with "C0001.MP4", so
    // plainly joined parts would collide.
    for (const std::string& other : {qcp::upload_session_name("AK2", "/a/C0001.MP4", 10, ""),
                                     qcp::upload_session_name("AK", "/a/C0002.MP4", 10, ""),
                                     qcp::upload_session_name("AK", "/a/C0001.MP4", 11, ""),
                                     qcp::upload_session_name("AK", "/a/C0001.MP4", 10, "k"),
                                     qcp::upload_session_name("A", "/a/KC0001.MP4", 10, "")})
        EXPECT_NE(other, base);
}
