// The eight-lane MD5 against OpenSSL's one message at a time, on one core: eight blocks of the
// uploader's default size, digested once by md5_hex_many in one pass and once by eight
// EVP_Digest calls, alternating, the same bytes in memory for both.
//
// bench_md5_lanes [ROUNDS]  ->  "md5_lanes lanes=L blocks=8 block_bytes=N rounds=R
//                                openssl_s=A lanes_s=B pair_s=C lanes_vs_openssl=X
//                                pair_vs_openssl=Y"
// (ROUNDS 20 unless given). Seconds are the thread's CPU time of the fastest round of each, so a
// round that lost the core to another process counts for nothing; the two-lane pair is shown
// beside them. Pin it to one core (taskset -c) for the row.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "qcp_common/digest.h"

using namespace quilloncloudpublish;

namespace {

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The thread's CPU seconds `work` took.
template <typename Work>
double cpu_seconds_of(Work&& work) {
    const double start = thread_cpu_seconds();
    work();
    return thread_cpu_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    constexpr size_t kBlocks = 8;
    constexpr size_t kBlockBytes = 2 * 1024 * 1024;
    std::mt19937 random(43);
    std::vector<std::string> blocks(kBlocks, std::string(kBlockBytes, '\0'));
    for (auto& block : blocks)
        for (char& byte : block)
            byte = static_cast<char>(random());
    const std::vector<std::string_view> views(blocks.begin(), blocks.end());

    // Each check keeps the compiler from dropping the work and catches a wrong digest.
    std::vector<std::string> reference;
    for (const auto& block : blocks)
        reference.push_back(md5_hex(block));
    bool same = true;
    const auto openssl_round = [&] {
        for (size_t i = 0; i < kBlocks; ++i) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_Digest(blocks[i].data(), blocks[i].size(), digest, &length, EVP_md5(), nullptr);
            same = same && length == 16;
        }
    };
    const auto lanes_round = [&](md5_lanes lanes) {
        return [&, lanes] { same = same && md5_hex_many(views, lanes) == reference; };
    };
    double openssl_s = 1e30, lanes_s = 1e30, pair_s = 1e30;
    // Alternating, so that a slow minute of the machine hits all three alike.
    for (int i = 0; i < rounds; ++i) {
        openssl_s = std::min(openssl_s, cpu_seconds_of(openssl_round));
        lanes_s = std::min(lanes_s, cpu_seconds_of(lanes_round(md5_best_lanes())));
        pair_s = std::min(pair_s, cpu_seconds_of(lanes_round(md5_lanes::two_scalar)));
    }
    if (!same) {
        std::fprintf(stderr, "bench_md5_lanes: a digest differs from OpenSSL's\n");
        return 1;
    }
    std::printf(
        "md5_lanes lanes=%s blocks=%zu block_bytes=%zu rounds=%d openssl_s=%.4f lanes_s=%.4f "
        "pair_s=%.4f lanes_vs_openssl=%.3f pair_vs_openssl=%.3f\n",
        md5_best_lanes() == md5_lanes::eight_avx2 ? "eight_avx2" : "two_scalar", kBlocks,
        kBlockBytes, rounds, openssl_s, lanes_s, pair_s, openssl_s / lanes_s, openssl_s / pair_s);
    return 0;
}
