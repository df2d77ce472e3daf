// Marks a pixel loop to be built twice, plain and for AVX2, and taken per processor at load
// time; one definition, so every such loop is built the same way. GCC only, and plain under the
// sanitizers.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZZ_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZZ_WIDE_CLONES
#endif
