/*
 * Both functions here add up one cost estimate over records, from their sizes alone: one to decide
 * where a stretch stops, the other how many threads the work can occupy.
 */
#include "tovik_mask_tools/core/batch/stretches.hpp"

#include <algorithm>

namespace tovik_mask_tools {
namespace {

// Saturating: a sum too large to hold only ends a stretch sooner, or uses every thread.
std::uint64_t plus(std::uint64_t work, std::span<const std::byte> record,
                   std::uint64_t mask_bytes) noexcept {
    constexpr std::uint64_t input_weight = 4;
    // Tested by division, since the product itself would wrap around before it could be compared.
    const std::uint64_t input = record.size() > UINT64_MAX / input_weight
                                    ? UINT64_MAX
                                    : input_weight * record.size();
    const std::uint64_t cost = input > UINT64_MAX - mask_bytes ? UINT64_MAX : input + mask_bytes;
    return cost > UINT64_MAX - work ? UINT64_MAX : work + cost;
}

}  // namespace

std::size_t stretch_end(std::span<const std::span<const std::byte>> records, std::size_t begin,
                        std::uint64_t mask_bytes, unsigned threads,
                        std::uint64_t work_per_thread) noexcept {
    const std::uint64_t budget = std::uint64_t{std::max(threads, 1u)} * work_per_thread;
    const std::size_t fewest = std::size_t{std::max(threads, 1u)} * 4;
    const std::size_t end = records.size();
    std::size_t k = begin;
    // Both limits must be reached: with 2 threads, 100 bytes each and records costing 50, the
    // budget is met after 4 records, but the stretch runs to 8.
    for (std::uint64_t work = 0; k < end && (k - begin < fewest || work < budget); ++k)
        work = plus(work, records[k], mask_bytes);
    return k;
}

unsigned useful_threads(std::span<const std::span<const std::byte>> records,
                        std::uint64_t mask_bytes, unsigned threads,
                        std::uint64_t least_work) noexcept {
    // At least 1, as it divides the work below.
    const std::uint64_t share = std::max<std::uint64_t>(least_work, 1);
    std::uint64_t enough = 0;
    if (__builtin_mul_overflow(std::uint64_t{threads}, share, &enough)) enough = UINT64_MAX;
    std::uint64_t work = 0;
    for (const std::span<const std::byte> record : records) {
        work = plus(work, record, mask_bytes);
        if (work >= enough) break;  // every thread is kept busy: no need to count on
    }
    const std::uint64_t kept_busy = work / share;
    // Only full shares count: work of 350 with a share of 100 gives 3 threads, and 60 gives 0,
    // raised to 1.
    return static_cast<unsigned>(std::clamp<std::uint64_t>(kept_busy, 1, std::max(threads, 1u)));
}

}  // namespace tovik_mask_tools
