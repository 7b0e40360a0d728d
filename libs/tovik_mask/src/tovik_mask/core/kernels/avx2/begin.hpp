// Opens the region compiled for AVX2 (no include guard: each use opens one); closed by
// kernels/avx2/end.hpp. Every function defined in between is compiled for AVX2 alone.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
