/*
 * Converts a byte mask to floats by looking each cell up in a table, into a newly allocated
 * buffer.
 */
#include "tovik_mask/core/engine/float_grid.hpp"

#include "tovik_mask/core/common/internal_failure.hpp"
#include "tovik_mask/core/mask/quotients.hpp"

namespace tovik_mask {

FloatGrid to_float_grid(const MaskGrid& grid) {
    constexpr std::uint64_t max_float_bytes = (std::uint64_t{1} << 63) - 4;
    const std::size_t count = grid.size();
    // Dividing the limit avoids overflow in the test; it comes to 2^61 - 1 cells.
    if (count > max_float_bytes / sizeof(float)) fail("capacity overflow");
    FloatGrid out{grid.rows(), grid.columns(), allocate_uninitialised<float>(count), count};
    const std::uint8_t* in = grid.data();
    float* values = out.values.get();
    for (std::size_t k = 0; k < count; ++k) values[k] = quotients[in[k]];
    return out;
}

}  // namespace tovik_mask
