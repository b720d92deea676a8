// The block loader's pool of reader threads: how many it may have, that blocks read and digested
// on several threads at once each get their own digest, and that stopping it in the middle of
// work hands over nothing torn and leaves no thread behind. Threading tests: ThreadSanitizer runs
// them too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/block_loader.h"
#include "qcp_common/digest.h"
#include "vod_service_process.h"

using namespace quilloncloudpublish;

namespace {

// Bytes that differ from file to file and from block to block, so that a digest handed to the
// wrong block cannot match by chance.
std::string file_bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * (7 + 2 * seed) + i / 251 + seed * 31) & 0xFF);
    return bytes;
}

std::string write_file(const qcp_test::TempDir& dir, const std::string& name,
                       const std::string& bytes) {
    const std::string path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The threads of this process now.
size_t process_threads() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < until; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

struct a_file {
    std::string path;
    std::string bytes;
};

}  // namespace

TEST(BlockLoaderPool, ThreadsFollowTheCores) {
    struct row {
        unsigned cores;
        size_t threads;
    };
    // Two cores keep the one reader they always had; beyond that one core stays with the network
    // thread, and four readers are the most.
    for (const row& r : {row{0, 1}, row{1, 1}, row{2, 1}, row{3, 2}, row{4, 3}, row{5, 4},
                         row{8, 4}, row{15, 4}, row{256, 4}}) {
        SCOPED_TRACE(r.cores);
        EXPECT_EQ(block_loader_threads(r.cores), r.threads);
    }
    const unsigned cores = usable_cores();
    EXPECT_GE(cores, 1u);
    EXPECT_LE(cores, std::max(1u, std::thread::hardware_concurrency()));
}

TEST(BlockLoaderPool, EveryBlockGetsItsOwnDigestFromManyConnectionsAndFiles) {
    // Three files, each read by six connections (owners) that queue their blocks a few at a
    // time, as connections ask for their read-ahead; block sizes differ from file to file. The
    // first block's handler holds its thread until every other block is in: only a pool can
    // finish them meanwhile.
    qcp_test::TempDir dir("qcp-pool");
    std::vector<a_file> files;
    const std::vector<uint64_t> block_sizes = {64 * 1024, 96 * 1024 + 7, 128 * 1024};
    for (unsigned f = 0; f < block_sizes.size(); ++f) {
        const std::string bytes = file_bytes(block_sizes[f] * 24 + 1000, f);
        files.push_back({write_file(dir, "f" + std::to_string(f) + ".bin", bytes), bytes});
    }
    struct handed {
        size_t file;
        std::shared_ptr<loaded_block> block;
        std::thread::id thread;
    };
    std::mutex lock;
    std::vector<handed> blocks;
    size_t expected_blocks = 0;
    std::promise<void> held, others_done;
    std::atomic<bool> release{false};
    block_loader loader(4);
    std::vector<std::shared_ptr<int>> owners;
    const auto keep = [&](size_t file) {
        return [&, file](std::shared_ptr<loaded_block> block) {
            std::lock_guard guard(lock);
            blocks.push_back({file, std::move(block), std::this_thread::get_id()});
            if (blocks.size() == expected_blocks)
                others_done.set_value();
        };
    };
    auto holder = std::make_shared<int>(0);
    loader.load(files[0].path, {0, 1024}, holder, [&](std::shared_ptr<loaded_block>) {
        held.set_value();
        for (int i = 0; i < 5000 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    {
        std::lock_guard guard(lock);
        expected_blocks = files.size() * 25;  // 24 whole blocks and a short one per file
    }
    // Each connection owns four blocks of its file and asks for them two at a time, as it asks
    // for its read-ahead; the connections' asks interleave.
    for (size_t f = 0; f < files.size(); ++f)
        for (int c = 0; c < 6; ++c)
            owners.push_back(std::make_shared<int>(0));
    for (uint64_t step = 0; step < 2; ++step) {
        for (size_t f = 0; f < files.size(); ++f) {
            const uint64_t size = block_sizes[f];
            for (uint64_t c = 0; c < 6; ++c) {
                const uint64_t first = c * 4 + step * 2;
                loader.load_each(files[f].path, {{first * size, size}, {(first + 1) * size, size}},
                                 owners[f * 6 + c], keep(f));
            }
        }
    }
    // The file's tail past 24 blocks: the short last block.
    for (size_t f = 0; f < files.size(); ++f) {
        const uint64_t offset = block_sizes[f] * 24;
        loader.load(files[f].path, {offset, files[f].bytes.size() - offset}, owners[f * 6],
                    keep(f));
    }
    const bool finished =
        others_done.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release = true;
    ASSERT_TRUE(finished) << "the other threads did not read the blocks while one was held";
    EXPECT_GT(loader.threads(), 1u);
    std::lock_guard guard(lock);
    std::set<std::pair<size_t, uint64_t>> seen;
    std::set<std::thread::id> threads;
    for (const handed& h : blocks) {
        const loaded_block& block = *h.block;
        SCOPED_TRACE(testing::Message() << "file " << h.file << " offset " << block.range.offset);
        EXPECT_TRUE(seen.insert({h.file, block.range.offset}).second) << "handed over twice";
        ASSERT_TRUE(block.ok);
        ASSERT_EQ(static_cast<uint64_t>(block.size), block.range.length);
        const std::string expected =
            files[h.file].bytes.substr(block.range.offset, block.range.length);
        EXPECT_EQ(block.md5, md5_hex(expected.data(), expected.size()));
        EXPECT_EQ(std::string(block.data.get(), expected.size()), expected);
        threads.insert(h.thread);
    }
    EXPECT_EQ(seen.size(), expected_blocks);
    EXPECT_GT(threads.size(), 1u);
}

TEST(BlockLoaderPool, StoppedInTheMiddleOfWorkHandsNothingTornAndLeavesNoThread) {
    // Many connections' reads queued on a pool of four, and the loader destroyed while blocks
    // are being read, digested and handed over. Every block handed over is whole and rightly
    // digested, none twice and none after the loader is gone; the blocks outlive it; no thread
    // of it is left; and the reads it dropped are all read by a loader started afterwards, as a
    // resumed upload asks for them again.
    qcp_test::TempDir dir("qcp-pool");
    constexpr uint64_t kBlock = 256 * 1024;
    constexpr uint64_t kBlocks = 96;
    const std::string bytes = file_bytes(kBlock * kBlocks, 5);
    const std::string path = write_file(dir, "f.bin", bytes);
    std::vector<std::shared_ptr<int>> owners;
    for (int i = 0; i < 12; ++i)
        owners.push_back(std::make_shared<int>(0));
    std::mutex lock;
    std::map<uint64_t, std::shared_ptr<loaded_block>> handed;
    int handed_twice = 0;
    const auto keep = [&](std::shared_ptr<loaded_block> block) {
        std::lock_guard guard(lock);
        if (!handed.emplace(block->range.offset, block).second)
            ++handed_twice;
    };
    const auto handed_count = [&] {
        std::lock_guard guard(lock);
        return handed.size();
    };
    // A sanitizer's runtime starts a thread of its own with the first thread a test starts.
    { block_loader first(1); }
    const size_t threads_before = process_threads();
    {
        block_loader loader(4);
        for (uint64_t b = 0; b < kBlocks; b += 2)
            loader.load_each(path, {{b * kBlock, kBlock}, {(b + 1) * kBlock, kBlock}},
                             owners[(b / 2) % owners.size()], keep);
        ASSERT_TRUE(wait_until([&] { return handed_count() >= 4; }, std::chrono::seconds(10)));
    }
    const size_t after_stop = handed_count();
    EXPECT_EQ(process_threads(), threads_before) << "a reader thread outlived its loader";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(handed_count(), after_stop) << "a block was handed over after the loader was gone";
    {
        block_loader again(4);
        std::lock_guard guard(lock);
        for (uint64_t b = 0; b < kBlocks; ++b)
            if (handed.count(b * kBlock) == 0)
                again.load(path, {b * kBlock, kBlock}, owners[0], keep);
    }
    // The second loader was destroyed right after queueing: ask once more for what it dropped.
    {
        block_loader last(4);
        {
            std::lock_guard guard(lock);
            for (uint64_t b = 0; b < kBlocks; ++b)
                if (handed.count(b * kBlock) == 0)
                    last.load(path, {b * kBlock, kBlock}, owners[0], keep);
        }
        ASSERT_TRUE(
            wait_until([&] { return handed_count() == kBlocks; }, std::chrono::seconds(20)));
    }
    std::lock_guard guard(lock);
    EXPECT_EQ(handed_twice, 0);
    for (const auto& [offset, block] : handed) {
        SCOPED_TRACE(offset);
        ASSERT_TRUE(block->ok);
        ASSERT_EQ(block->size, static_cast<int32_t>(kBlock));
        EXPECT_EQ(block->md5, md5_hex(bytes.data() + offset, kBlock));
        EXPECT_EQ(std::memcmp(block->data.get(), bytes.data() + offset, kBlock), 0);
    }
}
