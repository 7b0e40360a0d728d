// Opens the region compiled for AVX-512 (no include guard: each use opens one); closed by
// kernels/avx512/end.hpp. Every function defined in between is compiled for AVX-512 alone.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2")
#endif
