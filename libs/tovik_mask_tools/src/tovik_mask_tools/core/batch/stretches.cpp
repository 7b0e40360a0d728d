#include "tovik_mask_tools/core/batch/stretches.hpp"

#include <algorithm>

namespace tovik_mask_tools {

std::size_t stretch_end(std::span<const std::span<const std::byte>> records, std::size_t begin,
                        std::uint64_t mask_bytes, unsigned threads,
                        std::uint64_t work_per_thread) noexcept {
    constexpr std::uint64_t input_weight = 4;
    const std::uint64_t budget = std::uint64_t{std::max(threads, 1u)} * work_per_thread;
    const std::size_t fewest = std::size_t{std::max(threads, 1u)} * 4;
    const std::size_t end = records.size();
    std::size_t k = begin;
    for (std::uint64_t work = 0; k < end && (k - begin < fewest || work < budget); ++k) {
        // Saturating: a stretch only ends sooner.
        const std::uint64_t cost = input_weight * records[k].size() + mask_bytes;
        work = cost > UINT64_MAX - work ? UINT64_MAX : work + cost;
    }
    return k;
}

}  // namespace tovik_mask_tools
