#pragma once
// What the reader of records (record_reader.inl) is built from: its limits, its nesting
// budget, the protocol of its sinks, and the readers it reads with.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "tovik_mask/core/model/byte_reader.hpp"
#include "tovik_mask/core/model/usual_points.hpp"
#include "tovik_mask/core/model/usual_rows.hpp"
#include "tovik_mask/core/model/mask_model.hpp"
#include "tovik_mask/core/model/read_failure.hpp"

namespace tovik_mask::detail {

inline constexpr std::uint16_t kNestingBudget = 1024;

// Reservation caps for a declared count (about 1 MiB each): a count the input cannot back
// costs no more than this before the input runs out.
inline constexpr std::uint64_t kMaxReservedRows = 43'690;
inline constexpr std::uint64_t kMaxReservedPoints = 262'144;

inline constexpr std::uint64_t kMaxCoordinate = 65'535;

// Opening a container takes a unit, closing it gives the unit back; the unit that would
// leave nothing refuses, so at most kNestingBudget - 1 containers are open at once.
class NestingBudget {
public:
    bool take() noexcept {
        --left_;
        return left_ != 0;
    }
    void give() noexcept { ++left_; }

private:
    std::uint16_t left_ = kNestingBudget;
};

enum class KeyKind : std::uint8_t { names_data, ignored, refused };

// What a sink wants done with the change points that follow.
enum class PointsWanted {
    written,  // handed to its point_writer()
    checked,  // only checked against its column_limit(); refuse() at the first beyond it
    skipped,  // read and judged, nothing more (after a refusal)
};

// The readers that take many elements at once, for kernels that have none: everything is
// read one at a time. A kernel's own readers (`Ahead`) read as far ahead as they can and
// leave the rest to be read one at a time.
struct OneAtATime {
    // Checks the leading points against `width`; false at one beyond it.
    static bool check_columns(UsualPoints&, std::uint64_t) noexcept { return true; }
    // Reads the leading points, for their bytes to be judged.
    static void skip_points(UsualPoints&) noexcept {}
    // Checks the leading points of a row of many against `width`; false at one beyond it.
    static bool check_long_row(UsualPoints&, std::uint64_t) noexcept { return true; }
};

}  // namespace tovik_mask::detail
