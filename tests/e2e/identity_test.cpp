// Look-alike files and files edited between runs: uploader-cli, a real process, against a real
// vod-service. Whatever ends OK must download as the file itself, never as another file's bytes
// or a mix of two versions.
#include "command_output.h"
#include "engine_harness.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <sstream>

using namespace e2e;

namespace {

// Pseudo-random bytes from a seed of their own: make_file seeds by size, and these files share
// a size.
std::filesystem::path make_seeded_file(const std::filesystem::path& dir, const std::string& name,
                                       size_t size, uint64_t seed) {
    std::filesystem::create_directories(dir);
    std::string bytes(size, '\0');
    std::mt19937_64 random(seed);
    for (char& c : bytes)
        c = static_cast<char>(random());
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), std::streamsize(size));
    return dir / name;
}

// Camera clocks and a copy to two cards give equal modification times; equal to the nanosecond
// is the hardest case.
void copy_mtime(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat info {};
    ASSERT_EQ(::stat(from.c_str(), &info), 0);
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
}

// What a tag editor does: bytes rewritten in place, the size kept.
void rewrite_in_place(const std::filesystem::path& path, uint64_t offset, size_t count) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    const std::string tag(count, 'T');
    file.write(tag.data(), std::streamsize(count));
}

struct outcome_line {
    std::string outcome, path, rest;
};

outcome_line parse(const std::string& line) {
    outcome_line out;
    std::istringstream words(line);
    words >> out.outcome >> out.path;
    std::getline(words >> std::ws, out.rest);
    return out;
}

class LookAlikeFiles : public ::testing::Test {
  protected:
    void SetUp() override { write_settings(); }

    void write_settings() {
        // One connection and small blocks: a block refused by --fail-block leaves the earlier
        // blocks held, a partial upload.
        std::ofstream(settings()) << "upload_request_url = " << service.upload_url()
                                  << "\nupload_block_size = 65536\nconnections_per_task = 1\n";
    }

    // Runs uploader-cli with its state folder in this test's folder; standard error is kept.
    qcp_test::command_result run(std::vector<std::string> args) {
        std::string command = "env -u UPLOADER_ACCESS_KEY -u UPLOADER_SECRET_KEY XDG_STATE_HOME='" +
                              state.path().string() +
                              "' UPLOADER_ACCESS_KEY=" + qcp_test::VodServiceProcess::kAccessKey +
                              " UPLOADER_SECRET_KEY=" + qcp_test::VodServiceProcess::kSecretKey +
                              " '" + std::string(QCP_BIN_DIR) + "/uploader-cli' --settings '" +
                              settings() + "' --retries 0";
        for (const std::string& arg : args)
            command += " '" + arg + "'";
        command += " 2>'" + (files.path() / "stderr").string() + "'";
        return qcp_test::run_command(command);
    }
    std::string errors() const { return read_file(files.path() / "stderr"); }

    // A run that fails part-way: the service refuses the third block it is sent.
    void upload_partly(const std::vector<std::string>& args) {
        service.restart(std::vector<std::string>{"--fail-block", "3:500"});
        write_settings();
        const qcp_test::command_result r = run(args);
        ASSERT_EQ(r.lines.size(), 1u);
        EXPECT_EQ(parse(r.lines[0]).outcome, "FAILED") << r.lines[0];
        service.restart(std::vector<std::string>{});
        write_settings();
    }

    // Each line OK and its URL serving exactly its file; the URLs.
    std::vector<std::string> expect_ok(const qcp_test::command_result& r,
                                       const std::vector<std::filesystem::path>& expected) {
        std::vector<std::string> urls;
        EXPECT_EQ(r.exit_code, 0) << errors();
        EXPECT_EQ(r.lines.size(), expected.size());
        for (size_t i = 0; i < r.lines.size() && i < expected.size(); ++i) {
            const outcome_line line = parse(r.lines[i]);
            EXPECT_EQ(line.outcome, "OK") << r.lines[i] << "\n" << errors();
            EXPECT_EQ(line.path, expected[i].string());
            EXPECT_TRUE(download(line.rest) == read_file(expected[i])) << r.lines[i];
            urls.push_back(line.rest);
        }
        return urls;
    }

    std::string settings() const { return (files.path() / "setting.ini").string(); }

    qcp_test::VodServiceProcess service;
    qcp_test::TempDir files{"look-alike"};
    qcp_test::TempDir state{"cli-state"};
};

constexpr size_t kClipSize = 40 * 65536 + 1234;  // 41 blocks

}  // namespace

TEST_F(LookAlikeFiles, TwoCardsClipsOfOneNameAndSizeEachUploadAsThemselves) {
    const auto card1 = make_seeded_file(files.path() / "card1", "C0001.MP4", kClipSize, 1);
    const auto card2 = make_seeded_file(files.path() / "card2", "C0001.MP4", kClipSize, 2);
    copy_mtime(card1, card2);
    const auto urls = expect_ok(run({card1.string(), card2.string()}), {card1, card2});
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_NE(urls[0], urls[1]);

    // One card's clip partly uploaded, then the other's whole, then the first resumed: neither
    // takes the other's bytes.
    const auto part1 = make_seeded_file(files.path() / "card1", "C0002.MP4", kClipSize, 3);
    const auto part2 = make_seeded_file(files.path() / "card2", "C0002.MP4", kClipSize, 4);
    copy_mtime(part1, part2);
    upload_partly({part1.string()});
    const uint64_t held_before = logged_block_bytes(service.log());
    EXPECT_GT(held_before, 0u);
    expect_ok(run({part2.string()}), {part2});
    EXPECT_EQ(logged_block_bytes(service.log()) - held_before, kClipSize)
        << "the second card's clip is sent whole";
    expect_ok(run({part1.string()}), {part1});

    // Under one file key the user gives, the two cards' clips are one session on the service:
    // the second is refused rather than given the first one's URL.
    const qcp_test::command_result keyed =
        run({"--file-key", "shoot-1", card1.string(), card2.string()});
    ASSERT_EQ(keyed.lines.size(), 2u);
    expect_ok({0, {keyed.lines[0]}}, {card1});
    EXPECT_EQ(keyed.lines[1],
              "FAILED " + card2.string() + " -1010 file changed since its upload began");
}

TEST_F(LookAlikeFiles, AFileEditedInPlaceBetweenRunsNeverEndsAsAMix) {
    struct edit_case {
        const char* name;
        uint64_t offset;       // where 4 KiB are rewritten
        bool keep_mtime;       // the editor puts the modification time back
        const char* file_key;  // the user's, or none
    };
    const edit_case cases[] = {
        {"at the start, no file key", 0, false, ""},
        {"at the start, modification time kept, no file key", 0, true, ""},
        {"near the end, modification time kept, no file key", kClipSize - 5000, true, ""},
        {"at the start, with a file key", 0, false, "my-key"},
        {"at the start, modification time kept, with a file key", 0, true, "my-key"},
    };
    int n = 0;
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto clip =
            make_seeded_file(files.path() / std::to_string(n), "clip.mp4", kClipSize, 10 + n);
        // A key per case: the same key for another clip.mp4 of this size is another file in
        // that session, refused as well.
        const std::string user_key = *c.file_key ? c.file_key + std::to_string(n) : "";
        const std::string other_key = "other-key-" + std::to_string(n);
        ++n;
        std::vector<std::string> key;
        if (!user_key.empty())
            key = {"--file-key", user_key};
        std::vector<std::string> args = key;
        args.push_back(clip.string());
        upload_partly(args);
        const auto before = std::filesystem::last_write_time(clip);
        rewrite_in_place(clip, c.offset, 4096);
        if (c.keep_mtime)
            std::filesystem::last_write_time(clip, before);

        if (user_key.empty()) {
            // A key of its own: a fresh session, the whole file sent as it is now.
            expect_ok(run(args), {clip});
            continue;
        }
        // The user's key leads back to the old session: refused, with the reason, nothing sent.
        const std::string log_before = service.log();
        const qcp_test::command_result refused = run(args);
        EXPECT_EQ(refused.exit_code, 1);
        ASSERT_EQ(refused.lines.size(), 1u);
        EXPECT_EQ(refused.lines[0],
                  "FAILED " + clip.string() + " -1010 file changed since its upload began");
        EXPECT_NE(errors().find("use another file key, or none"), std::string::npos) << errors();
        EXPECT_EQ(service.log(), log_before) << "a refused file sends nothing";
        // Refused again on the next run; another key, or none, uploads the file as it is.
        EXPECT_EQ(run(args).exit_code, 1);
        expect_ok(run({"--file-key", other_key, clip.string()}), {clip});
        expect_ok(run({clip.string()}), {clip});
    }
}

TEST_F(LookAlikeFiles, AnUnchangedFileResumesAcrossRunsAndTheStateFileSaysWhatBegan) {
    const auto clip = make_seeded_file(files.path(), "clip.mp4", kClipSize, 99);
    for (const std::string key : {"", "my-key"}) {
        SCOPED_TRACE("file key '" + key + "'");
        std::vector<std::string> args;
        if (!key.empty())
            args = {"--file-key", key};
        args.push_back(clip.string());
        upload_partly(args);
        const uint64_t sent_before = logged_block_bytes(service.log());
        expect_ok(run(args), {clip});
        EXPECT_LT(logged_block_bytes(service.log()) - sent_before, kClipSize) << "it resumed";
    }
    // One line per session begun, in the state folder, readable by the user only.
    const auto file = state.path() / "quilloncloud-uploader" / "uploads";
    std::istringstream lines(read_file(file));
    std::string line;
    int entries = 0;
    while (std::getline(lines, line))
        entries += !line.empty() && line[0] != '#';
    EXPECT_EQ(entries, 1) << "only uploads under the user's key need remembering";
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A state folder that cannot be written: the uploads go on, with one warning.
    std::filesystem::remove_all(state.path() / "quilloncloud-uploader");
    std::ofstream(state.path() / "quilloncloud-uploader") << "not a folder";
    const auto other = make_seeded_file(files.path(), "other.mp4", 5000, 7);
    expect_ok(run({"--file-key", "my-key", other.string(), clip.string()}), {other, clip});
    const std::string warned = errors();
    EXPECT_NE(warned.find("uploads begun are not remembered"), std::string::npos) << warned;
    EXPECT_EQ(warned.find("not remembered"), warned.rfind("not remembered")) << warned;
}

TEST_F(LookAlikeFiles, TheStateFileIsWrittenAgainWithTheUploadsUsedLastOnceItGrowsLong) {
    const auto folder = state.path() / "quilloncloud-uploader";
    std::filesystem::create_directories(folder);
    {
        std::ofstream old(folder / "uploads");
        for (int i = 0; i < 20500; ++i)
            old << "session" << i % 15000 << " v1 1 2 3 4\n";
    }
    const auto clip = make_seeded_file(files.path(), "clip.mp4", 5000, 8);
    expect_ok(run({"--file-key", "k", clip.string()}), {clip});
    std::istringstream lines(read_file(folder / "uploads"));
    std::vector<std::string> kept;
    for (std::string line; std::getline(lines, line);)
        kept.push_back(line.substr(0, line.find(' ')));
    ASSERT_EQ(kept.size(), 10001u);
    // The sessions used last, once each, in the order they were used; then this upload's.
    EXPECT_EQ(kept[0], "session10500");
    EXPECT_EQ(kept[9999], "session5499");
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "session5499"), 1);
}
