// One read-only region of zeros for bands known to be empty, and the test that a band lies in it.
#ifndef VRJ_COMMON_ZERO_BLOCKS_H
#define VRJ_COMMON_ZERO_BLOCKS_H

#include <cstddef>
#include <cstring>

// The region holds at least the widest band of any frame (65535 samples
// across, eight components of 4 x 4). It is mapped once per process without
// write access, so its pages take no memory of their own and nothing can
// change them: a consumer that finds a band in it may skip reading it.
// Null where count values do not fit or the mapping fails.
const short* vrj_zero_blocks(std::size_t count);

// Whether the count values from p lie inside that region (and so are zero).
bool vrj_in_zero_blocks(const short* p, std::size_t count);

// Whether a block's 64 values are 0.
inline bool vrj_block_zero(const short* b) {
    short any = 0;
    for (int k = 0; k < 64; ++k) any = static_cast<short>(any | b[k]);
    return any == 0;
}

// Bands of at least this many values (4 MiB, frames thousands of MCUs wide)
// are cleared and copied block by block, writing only blocks that change:
// the pages of a fresh band that only zeros reach stay untouched, which
// keeps a huge frame of few data within the memory its data takes. Smaller
// bands lie in the caches, where the plain forms are faster.
constexpr std::size_t kVrjSparseBandValues = std::size_t(2) << 20;

// Sets n blocks to zero; sparse: only those that are not.
inline void vrj_clear_blocks(short* p, std::size_t n, bool sparse) {
    if (!sparse) return void(std::memset(p, 0, n * 64 * sizeof(short)));
    for (std::size_t b = 0; b < n; ++b, p += 64)
        if (!vrj_block_zero(p)) std::memset(p, 0, 64 * sizeof(short));
}

// Copies n blocks; sparse: a block of zeros over zeros is not written.
inline void vrj_copy_blocks(short* dst, const short* src, std::size_t n, bool sparse) {
    if (!sparse) return void(std::memcpy(dst, src, n * 64 * sizeof(short)));
    for (std::size_t b = 0; b < n; ++b, dst += 64, src += 64)
        if (!vrj_block_zero(src) || !vrj_block_zero(dst)) std::memcpy(dst, src, 64 * sizeof(short));
}

#endif
