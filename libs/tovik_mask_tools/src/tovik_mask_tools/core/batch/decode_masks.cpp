/*
 * Decodes a batch of mask records into one contiguous output buffer, using several threads.
 * decode_masks checks the size, splits the records into runs and hands those to run_parts, which
 * calls the BatchDecoding object with run numbers. The runs share the first-fault state, so the
 * reported fault is the one with the lowest index, whichever thread meets its fault first. Masks
 * after a known fault may be left undecoded.
 */
#include "tovik_mask_tools/core/batch/decode_masks.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <new>

#include "tovik_mask/core/engine/decode_engine.hpp"
#include "tovik_mask/core/mask/grid.hpp"
#include "tovik_mask/core/mask/rescale.hpp"
#include "tovik_mask_tools/core/batch/worker_pool.hpp"

namespace tovik_mask_tools {
namespace {

using tovik_mask::DecodeOutcome;
using tovik_mask::MaskLayout;
using tovik_mask::run_block;

constexpr std::uint64_t u32_limit = std::uint64_t{1} << 32;
// Larger than any record index, so the comparisons with first_fault_ need no special case for a
// batch without faults.
constexpr std::size_t no_fault = std::numeric_limits<std::size_t>::max();

tovik_mask::CellKind engine_kind(CellKind kind) noexcept {
    switch (kind) {
        case CellKind::quotient: return tovik_mask::CellKind::quotient;
        case CellKind::level: return tovik_mask::CellKind::level;
        case CellKind::is_set: return tovik_mask::CellKind::is_set;
    }
    return tovik_mask::CellKind::quotient;
}

// Relies on decode_masks having had the size accepted by mask_size first.
MaskLayout layout_of(const MaskBatch& batch) {
    if (!batch.scale) return MaskLayout::unresized(batch.width, batch.height);
    return MaskLayout::resized(batch.width, batch.height,
                               tovik_mask::resize_sizes(batch.width, batch.height, *batch.scale));
}

// One batch. The records are taken in runs of consecutive ones, each run by one thread in
// rising order, so that what a mask written in place spills past its end lands in the next
// mask of the run, which is written whole afterwards. A run's last masks, whose spill would
// leave the run, are written without room after them (the engine takes a line for them).
class BatchDecoding {
public:
    BatchDecoding(const MaskBatch& batch, unsigned threads)
        : batch_{batch}, layout_{layout_of(batch)}, kind_{engine_kind(batch.kind)},
          mask_bytes_{layout_.rows() * layout_.columns() * tovik_mask::cell_bytes(kind_)} {
        const std::size_t count = batch.records.size();
        // With 4 threads, 100 records make 16 runs and 10 records make 10, so no run is empty. One
        // thread takes everything as a single run.
        runs_ = threads <= 1 ? std::min<std::size_t>(count, 1)
                             : std::min<std::size_t>(count, std::size_t{threads} * 4);
    }

    std::size_t runs() const noexcept { return runs_; }

    void operator()(std::size_t r) noexcept {
        const std::size_t count = batch_.records.size();
        // Each run ends where the next begins, so no record is missed or taken twice: 10 records
        // in 4 runs split at 0, 2, 5, 7 and 10.
        const std::size_t begin = r * count / runs_;
        const std::size_t end = (r + 1) * count / runs_;
        // Reused by the masks of this run, and local so that threads do not share it.
        tovik_mask::DecodeLines lines;
        auto* const out = static_cast<std::byte*>(batch_.out);
        const std::uint64_t cells = layout_.rows() * layout_.columns();
        for (std::size_t k = begin; k < end; ++k) {
            // Records before the known fault are still decoded, as one of them may fail and take
            // its place. A stale relaxed read costs only needless decoding, because note_fault
            // compares again under the lock.
            if (k > first_fault_.load(std::memory_order_relaxed)) return;
            // What a mask writes past its end stays inside the run when enough masks follow.
            const bool room_after = (end - k - 1) * cells >= run_block;
            const tovik_mask::MaskOutput output{out + k * mask_bytes_, tovik_mask::Prefill::nothing,
                                                room_after};
            try {
                const DecodeOutcome outcome =
                    tovik_mask::decode_mask(batch_.records[k], layout_, kind_, output, lines);
                if (outcome == DecodeOutcome::undecodable) note_fault(k, RecordFault::Kind::undecodable);
                if (outcome == DecodeOutcome::misfit) note_fault(k, RecordFault::Kind::misfit);
            } catch (const std::bad_alloc&) {
                // This operator is noexcept, so an allocation failure that escaped would end the
                // process; it is recorded against the record instead.
                note_fault(k, RecordFault::Kind::out_of_memory);
            }
        }
    }

    // Reads fault_ without the lock, so it must be called only after the runs have finished;
    // decode_masks calls it once run_parts has returned.
    std::optional<RecordFault> fault() const noexcept {
        if (first_fault_.load() == no_fault) return std::nullopt;
        return fault_;
    }

private:
    void note_fault(std::size_t k, RecordFault::Kind kind) noexcept {
        std::lock_guard lock{fault_lock_};
        // Keeps the lowest index: after a fault at 7, one at 3 replaces it, while a later one at 5
        // is ignored.
        if (k >= first_fault_.load(std::memory_order_relaxed)) return;
        fault_ = RecordFault{.index = k, .kind = kind};
        first_fault_.store(k, std::memory_order_relaxed);
    }

    // Held by reference, so the batch must outlive this object.
    const MaskBatch& batch_;
    // layout_ and kind_ must stay declared before mask_bytes_, whose initialiser reads them,
    // because members are initialised in declaration order.
    MaskLayout layout_;
    tovik_mask::CellKind kind_;
    std::uint64_t mask_bytes_;
    std::size_t runs_ = 0;
    std::atomic<std::size_t> first_fault_{no_fault};
    std::mutex fault_lock_;
    RecordFault fault_;
};

}  // namespace

std::variant<MaskSize, SizeRefusal> mask_size(std::uint64_t width, std::uint64_t height,
                                              std::optional<float> scale) noexcept {
    if (!tovik_mask::shape_fits(height, width)) return SizeRefusal::shape_too_large;
    if (!scale) return MaskSize{height, width};
    // This limit applies only when a scale is given, even a scale of 1; an unscaled mask has to
    // pass only the shape check.
    if (width >= u32_limit || height >= u32_limit) return SizeRefusal::resize_too_large;
    return MaskSize{tovik_mask::scaled_size(height, *scale), tovik_mask::scaled_size(width, *scale)};
}

std::optional<RecordFault> decode_masks(const MaskBatch& batch, unsigned threads) noexcept {
    const std::variant<MaskSize, SizeRefusal> size = mask_size(batch.width, batch.height, batch.scale);
    // No fault is also the answer when the size is refused and nothing is decoded, so a caller
    // that must tell the two apart has to ask mask_size.
    if (!std::holds_alternative<MaskSize>(size) || batch.records.empty()) return std::nullopt;
    try {
        BatchDecoding decoding{batch, threads};
        run_parts(decoding.runs(), threads, decoding);
        return decoding.fault();
    } catch (const std::bad_alloc&) {
        // Reached when setting up the batch or its threads runs out of memory; no record is to
        // blame, so index 0 is given.
        return RecordFault{.index = 0, .kind = RecordFault::Kind::out_of_memory};
    }
}

}  // namespace tovik_mask_tools
