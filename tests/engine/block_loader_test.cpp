// Blocks read ahead of their turn: what a read yields at the edges of a file, and when the
// loader thread hands a block over or drops it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation_fixtures.h"
#include "net/block_loader.h"
#include "net/http_file_uploader.h"
#include "qcp_common/digest.h"

using namespace quilloncloudpublish;

namespace {

// Byte i is (i * 7 + i / 251) mod 256. Without i / 251 the pattern would repeat after 256 bytes,
// and the blocks at 0 and 4096 would hold the same data; with it, byte 0 is 0 and byte 4096 is 16,
// so a read from the wrong offset shows.
std::string pattern_bytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// A read into a buffer that starts off a cache line costs the kernel three times the CPU.
bool on_a_page(const char* buffer) {
    return reinterpret_cast<uintptr_t>(buffer) % 4096 == 0;
}

}  // namespace

TEST(LoadBlock, ReadsAndDigestsWhatTheFileHolds) {
    qcp_test::scratch_dir dir;
    const std::string bytes = pattern_bytes(10000);
    const std::string path = dir.write("f.bin", bytes);
    struct row {
        byte_range range;
        size_t expected_size;
    };
    // The third range ends exactly at the file's end (8192 + 1808 = 10000) and must still count as
    // whole; the last covers the file in one block whose size is no multiple of a page.
    for (const row& r : {row{{0, 4096}, 4096}, row{{4096, 4096}, 4096}, row{{8192, 1808}, 1808},
                         row{{0, 10000}, 10000}}) {
        SCOPED_TRACE(r.range.offset);
        const auto block = load_block(path, r.range);
        ASSERT_TRUE(block->ok);
        EXPECT_EQ(block->range, r.range);
        ASSERT_EQ(static_cast<size_t>(block->size), r.expected_size);
        const std::string expected = bytes.substr(r.range.offset, r.expected_size);
        EXPECT_EQ(std::string(block->data.get(), r.expected_size), expected);
        EXPECT_EQ(block->md5, r.expected_size ? md5_hex(expected.data(), expected.size()) : "");
        EXPECT_EQ(block->file_size, 10000);
        EXPECT_TRUE(on_a_page(block->data.get()));
    }
}

TEST(LoadBlock, ARangeTheFileNoLongerReachesIsRefusedWhole) {
    // The file shrank under the upload: sending the bytes that are left under the range's
    // Content-Range would leave the service a hole it never learns of.
    qcp_test::scratch_dir dir;
    const std::string path = dir.write("f.bin", pattern_bytes(10000));
    // The first range would end at 12288 and has only 1808 of its 4096 bytes left; the second
    // starts right at the end and has none.
    for (const byte_range range : {byte_range{8192, 4096}, byte_range{10000, 4096}}) {
        SCOPED_TRACE(range.offset);
        const auto block = load_block(path, range);
        EXPECT_FALSE(block->ok);
        EXPECT_TRUE(block->changed);
        EXPECT_FALSE(block->data);
        EXPECT_TRUE(block->md5.empty());
    }
}

TEST(LoadBlock, AMissingFileIsNotOk) {
    qcp_test::scratch_dir dir;
    const auto block = load_block(dir.file("gone.bin"), {0, 1024});
    EXPECT_FALSE(block->ok);
    EXPECT_EQ(block->size, 0);
    EXPECT_FALSE(block->data);
}

TEST(BlockLoader, HandsBlocksOverInOrderOnItsOwnThread) {
    qcp_test::scratch_dir dir;
    const std::string path = dir.write("f.bin", pattern_bytes(8 * 1024));
    // Must live until the last block is handed over, since the loader drops the reads of an owner
    // that is gone.
    auto owner = std::make_shared<int>(0);
    std::mutex lock;
    std::vector<uint64_t> offsets;
    std::vector<std::thread::id> threads;
    std::promise<void> all_done;
    {
        // One thread hands over in the order queued; a pool may not.
        block_loader loader(1);
        for (uint64_t i = 0; i < 8; ++i) {
            // The callback runs on the loader's thread and reaches these locals by reference, so
            // they are declared ahead of the loader and outlive it.
            loader.load(path, {i * 1024, 1024}, owner, [&](std::shared_ptr<loaded_block> block) {
                std::lock_guard guard(lock);
                offsets.push_back(block->range.offset);
                threads.push_back(std::this_thread::get_id());
                if (offsets.size() == 8)
                    all_done.set_value();
            });
        }
        // A bounded wait turns a lost block into a failed test instead of a hang.
        ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
    }
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 1024, 2048, 3072, 4096, 5120, 6144, 7168}));
    for (const auto& id : threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST(BlockLoader, BlocksReadTogetherAreDigestedAsEachAlone) {
    // Reads queued together are digested side by side, up to eight in one pass: nine whole
    // blocks (more than one pass holds), then the file's short last one, one past the end
    // (refused, nothing to digest) or a read that fails.
    qcp_test::scratch_dir dir;
    constexpr size_t kWhole = 9;
    const std::string bytes = pattern_bytes(kWhole * 4096 + 1808);
    const std::string path = dir.write("f.bin", bytes);
    const std::string missing = dir.file("gone.bin");
    auto owner = std::make_shared<int>(0);
    struct row {
        std::string last_path;
        byte_range last;
    };
    // The file holds 38672 bytes (9 * 4096 + 1808). The first row's last block ends right there,
    // the second's would end at 40960, and the third names a file that does not exist.
    for (const row& r : {row{path, {kWhole * 4096, 1808}}, row{path, {kWhole * 4096, 4096}},
                         row{missing, {4096, 4096}}}) {
        SCOPED_TRACE(r.last.offset);
        std::mutex lock;
        std::vector<std::shared_ptr<loaded_block>> blocks;
        std::promise<void> all;
        // Counts ten blocks, the nine whole ones and the last, and so relies on a refused or
        // failed read calling back too. The read that holds the thread has its own callback and is
        // not counted.
        const auto keep = [&](std::shared_ptr<loaded_block> block) {
            std::lock_guard guard(lock);
            blocks.push_back(std::move(block));
            if (blocks.size() == kWhole + 1)
                all.set_value();
        };
        {
            block_loader loader(1);
            // Hold the thread so that the reads wait in the queue together.
            std::promise<void> entered, release;
            loader.load(path, {0, 1024}, owner, [&](std::shared_ptr<loaded_block>) {
                entered.set_value();
                release.get_future().wait();
            });
            // Once the first callback runs, the thread has taken that read and stays blocked in
            // it; reads queued earlier than this might be taken along with it.
            entered.get_future().wait();
            for (size_t i = 0; i < kWhole; ++i)
                loader.load(path, {i * 4096, 4096}, owner, keep);
            loader.load(r.last_path, r.last, owner, keep);
            // Comes after the tenth read is queued, so that the thread finds all ten waiting.
            release.set_value();
            ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)),
                      std::future_status::ready);
        }
        // blocks[i] is the i-th range because one thread hands over in queue order, even for
        // blocks digested in one pass.
        for (size_t i = 0; i < kWhole; ++i) {
            ASSERT_TRUE(blocks[i]->ok) << i;
            EXPECT_EQ(blocks[i]->md5, md5_hex(bytes.substr(i * 4096, 4096))) << i;
        }
        const loaded_block& last = *blocks[kWhole];
        // The path has to be tested as well: the missing file's range ends at 8192, well inside
        // the size of the file that exists.
        if (r.last.end() > bytes.size() || r.last_path == missing) {
            EXPECT_FALSE(last.ok);
            EXPECT_TRUE(last.md5.empty());
        } else {
            ASSERT_TRUE(last.ok);
            EXPECT_EQ(last.md5, md5_hex(bytes.substr(r.last.offset)));
        }
    }
}

TEST(BlockLoader, LoadEachQueuesTheRangesInOrder) {
    qcp_test::scratch_dir dir;
    const std::string bytes = pattern_bytes(6 * 1024);
    const std::string path = dir.write("f.bin", bytes);
    auto owner = std::make_shared<int>(0);
    std::mutex lock;
    std::vector<std::shared_ptr<loaded_block>> blocks;
    std::promise<void> all;
    {
        block_loader loader;
        // One callback serves the three ranges and is called once for each, so the third call
        // completes the promise.
        loader.load_each(path, {{0, 2048}, {2048, 2048}, {4096, 2048}}, owner,
                         [&](std::shared_ptr<loaded_block> block) {
                             std::lock_guard guard(lock);
                             blocks.push_back(std::move(block));
                             if (blocks.size() == 3)
                                 all.set_value();
                         });
        ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(blocks[i]->ok);
        EXPECT_EQ(blocks[i]->range.offset, i * 2048);
        EXPECT_EQ(blocks[i]->md5, md5_hex(bytes.substr(i * 2048, 2048)));
    }
}

TEST(BlockLoader, DropsTheReadsOfAnOwnerThatIsGone) {
    qcp_test::scratch_dir dir;
    const std::string path = dir.write("f.bin", pattern_bytes(4096));
    block_loader loader(1);
    // Hold the thread in a first read so the next ones are still queued when the owner goes.
    std::promise<void> entered, release;
    auto keeper = std::make_shared<int>(0);
    loader.load(path, {0, 1024}, keeper, [&](std::shared_ptr<loaded_block>) {
        entered.set_value();
        release.get_future().wait();
    });
    entered.get_future().wait();
    // The test's only shared_ptr to this owner. If the loader held one of its own for a queued
    // read, the reset below would not make the owner go away.
    auto gone = std::make_shared<int>(0);
    bool dropped_ran = false;
    loader.load(path, {1024, 1024}, gone,
                [&](std::shared_ptr<loaded_block>) { dropped_ran = true; });
    std::promise<void> last;
    // Queued behind the read under test on the one thread: when this block arrives, the turn of
    // the dropped one has passed, and the plain bool can be read without a race.
    loader.load(path, {2048, 1024}, keeper,
                [&](std::shared_ptr<loaded_block>) { last.set_value(); });
    // The owner must go while the thread is still held; after the release its read might already
    // have been handed over.
    gone.reset();
    release.set_value();
    ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(dropped_ran);
}

TEST(BlockLoader, DestructionDropsQueuedReadsAndWaitsForTheCurrentOne) {
    qcp_test::scratch_dir dir;
    const std::string path = dir.write("f.bin", pattern_bytes(4096));
    // Stays alive throughout, so reads that do not run were dropped by the destruction and not for
    // want of an owner.
    auto owner = std::make_shared<int>(0);
    std::promise<void> entered;
    std::atomic<bool> first_finished{false};
    std::atomic<int> queued_ran{0};
    {
        block_loader loader(1);
        loader.load(path, {0, 1024}, owner, [&](std::shared_ptr<loaded_block>) {
            entered.set_value();
            // Keeps the callback busy while the destructor starts, so a destructor that did not
            // wait would leave first_finished false at the check.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            first_finished = true;
        });
        for (int i = 0; i < 3; ++i)
            loader.load(path, {1024, 1024}, owner,
                        [&](std::shared_ptr<loaded_block>) { ++queued_ran; });
        // Makes sure the first read is the current one; still queued, it could be dropped with the
        // others.
        entered.get_future().wait();
    }
    EXPECT_TRUE(first_finished);
    EXPECT_EQ(queued_ran, 0);
}

TEST(BlockBuffers, ReuseFreedBuffersOfTheSameSizeAndKeepOnlyAFew) {
    auto buffers = std::make_shared<block_buffers>(2);
    char* first_address = nullptr;
    {
        block_buffer first = buffers->take(4096);
        first_address = first.get();
        EXPECT_TRUE(on_a_page(first_address));
    }
    EXPECT_EQ(buffers->kept(), 1u);
    {
        block_buffer again = buffers->take(4096);
        EXPECT_EQ(again.get(), first_address) << "a freed buffer of that size is taken again";
        EXPECT_EQ(buffers->kept(), 0u);
    }
    {
        // Five buffers are out at once, so five come back when the vector goes: two are kept and
        // three released.
        std::vector<block_buffer> many;
        for (int i = 0; i < 5; ++i)
            many.push_back(buffers->take(4096));
    }
    EXPECT_EQ(buffers->kept(), 2u) << "no more than the limit is kept";
    // Another block size: the kept buffers of the old size go, one per new buffer taken.
    { block_buffer other = buffers->take(8192); }
    // Taking 8192 bytes dropped one of the two old buffers, and its own return brings the count
    // from 1 back to 2.
    EXPECT_EQ(buffers->kept(), 2u);
    block_buffer other = buffers->take(8192);
    EXPECT_EQ(buffers->kept(), 1u);
}

TEST(BlockBuffers, ABufferMayOutliveItsLoader) {
    qcp_test::scratch_dir dir;
    const std::string bytes = pattern_bytes(4096);
    const std::string path = dir.write("f.bin", bytes);
    std::shared_ptr<loaded_block> kept;
    {
        block_loader loader;
        auto owner = std::make_shared<int>(0);
        std::promise<std::shared_ptr<loaded_block>> handed;
        loader.load(path, {0, 4096}, owner,
                    [&](std::shared_ptr<loaded_block> block) { handed.set_value(block); });
        // Carries the block out of the scope in which the loader is destroyed.
        kept = handed.get_future().get();
    }
    ASSERT_TRUE(kept->ok);
    EXPECT_EQ(std::string(kept->data.get(), 4096), bytes);
    kept.reset();  // returns the buffer to a pool only the block still holds
}
