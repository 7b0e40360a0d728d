#pragma once
// What every unit of kernels/ includes before it opens its target region, so that the
// library's and the project's headers are compiled for the baseline, as everywhere else.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tovik_mask/core/kernels/row_kernels.hpp"
#include "tovik_mask/core/mask/grid.hpp"
#include "tovik_mask/core/mask/quotients.hpp"
#include "tovik_mask/core/mask/resized_rows.hpp"
#include "tovik_mask/core/model/record_reader.hpp"
