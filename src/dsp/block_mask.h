// Coefficient masks of a block for the entropy coders of both directions:
// portable and SSE2 forms, and the tables from storage to zigzag order.
// The coders inline these into their per-block loops; the kernel table's
// Masks field names the form a coder's rows are built with.
#ifndef VRJ_DSP_BLOCK_MASK_H
#define VRJ_DSP_BLOCK_MASK_H

#include <cstdint>

#include "common/internal.h"
#include "dsp/kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if VRJ_ENC_BMI
#include <immintrin.h>
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

// Bits 0..n-1 (n up to 64).
VRJ_HOT_INLINE std::uint64_t vrj_below(int n) {
    return n >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1;
}

// Bits ss to se (0 <= ss <= se <= 63).
inline std::uint64_t vrj_band_mask(int ss, int se) {
    return ((~std::uint64_t(0)) >> (63 - se)) & ((~std::uint64_t(0)) << ss);
}

// Turns a mask by storage position into one by zigzag index: byte i of the
// storage mask (positions 8i..8i+7) looks up its share in T[i].
struct VrJZigzagMaskTbl {
    std::uint64_t T[8][256];
    constexpr explicit VrJZigzagMaskTbl(const int* order) : T() {
        int zz[64] = {};
        for (int k = 0; k < 64; ++k) zz[order[k] & 63] = k;
        for (int i = 0; i < 8; ++i)
            for (int v = 0; v < 256; ++v)
                for (int j = 0; j < 8; ++j)
                    if (v >> j & 1) T[i][v] |= std::uint64_t(1) << zz[8 * i + j];
    }
    std::uint64_t operator()(std::uint64_t m) const {
        return T[0][m & 0xFF] | T[1][(m >> 8) & 0xFF] | T[2][(m >> 16) & 0xFF] |
               T[3][(m >> 24) & 0xFF] | T[4][(m >> 32) & 0xFF] | T[5][(m >> 40) & 0xFF] |
               T[6][(m >> 48) & 0xFF] | T[7][m >> 56];
    }
};
extern const VrJZigzagMaskTbl vrj_zigzag_masks;    // for vrj_zigzag
extern const VrJZigzagMaskTbl vrj_zigzag_t_masks;  // for vrj_zigzag_t

// A natural-order mask in zigzag order.
inline std::uint64_t vrj_zigzag_mask(std::uint64_t nat) { return vrj_zigzag_masks(nat); }

// ---------------------------------------------------------------------------
// Decoder: the non-zero coefficients of a spectral band, by zigzag index
// ---------------------------------------------------------------------------

// Bit k set for each zigzag index k in Ss..Se whose coefficient blk[order[k]]
// is non-zero: one test per index.
VRJ_HOT_INLINE std::uint64_t nonzero_mask_portable(const short* blk, const int* order, int ss,
                                                   int se) {
    std::uint64_t zz = 0;
    for (int k = ss; k <= se; ++k) zz |= static_cast<std::uint64_t>(blk[order[k]] != 0) << k;
    return zz;
}

#if defined(__SSE2__)
// The same mask for the order table tbl was built from: the 64 coefficients
// are compared with zero in storage order and the result is remapped.
VRJ_HOT_INLINE std::uint64_t nonzero_mask_sse2(const short* blk, const VrJZigzagMaskTbl& tbl,
                                               int ss, int se) {
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t m = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 16 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 16 * i + 8));
        const __m128i z = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        m |= static_cast<std::uint64_t>(~_mm_movemask_epi8(z) & 0xFFFF) << (16 * i);
    }
    return tbl(m) & vrj_below(se + 1) & ~vrj_below(ss);
}
#endif

// What a decoder passes to nonzero_mask for its order table and the table's
// mask form: the remapping table for the SSE2 form, null for the portable
// one (also for an order that is not one of the library's two).
inline const VrJZigzagMaskTbl* nonzero_mask_tbl(const int* order, VrJMaskForm form) {
#if defined(__SSE2__)
    if (form == VrJMasks_Sse2) {
        if (order == vrj_zigzag) return &vrj_zigzag_masks;
        if (order == vrj_zigzag_t) return &vrj_zigzag_t_masks;
    }
#else
    (void)order;
    (void)form;
#endif
    return nullptr;
}

// The form chosen once per scan through tbl; the branch per block always goes
// the same way.
VRJ_HOT_INLINE std::uint64_t nonzero_mask(const short* blk, const int* order,
                                          const VrJZigzagMaskTbl* tbl, int ss, int se) {
#if defined(__SSE2__)
    if (tbl) return nonzero_mask_sse2(blk, *tbl, ss, se);
#else
    (void)tbl;
#endif
    return nonzero_mask_portable(blk, order, ss, se);
}

// ---------------------------------------------------------------------------
// Encoder: masks of a block in natural order, bit i for position i
// ---------------------------------------------------------------------------

// Nonzero: |c| >> al is not 0. One: |c| >> al is exactly 1 (one may be null).
// |c| is taken as unsigned, so -32768 counts as 32768.
inline void vrj_block_masks_portable(const short* b, int al, std::uint64_t* nonzero,
                                     std::uint64_t* one) {
    std::uint64_t z = 0, o = 0;
    for (int i = 0; i < 64; ++i) {
        const int a = (b[i] < 0 ? -b[i] : b[i]) >> al;
        z |= static_cast<std::uint64_t>(a != 0) << i;
        o |= static_cast<std::uint64_t>(a == 1) << i;
    }
    *nonzero = z;
    if (one) *one = o;
}

// Bit i set when b[i] is not 0.
inline std::uint64_t vrj_nonzero_mask_portable(const short* b) {
    std::uint64_t m = 0;
    for (int i = 0; i < 64; ++i) m |= static_cast<std::uint64_t>(b[i] != 0) << i;
    return m;
}

#if defined(__SSE2__)
inline void vrj_block_masks_sse2(const short* b, int al, std::uint64_t* nonzero,
                                 std::uint64_t* one) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i shift = _mm_cvtsi32_si128(al);
    const __m128i* p = reinterpret_cast<const __m128i*>(b);
    std::uint64_t z = 0, o = 0;
    for (int i = 0; i < 4; ++i) {
        __m128i a = _mm_loadu_si128(p + 2 * i);
        __m128i c = _mm_loadu_si128(p + 2 * i + 1);
        // |x| as unsigned 16 bits (-32768 gives 32768), then >> al.
        const __m128i sa = _mm_srai_epi16(a, 15), sc = _mm_srai_epi16(c, 15);
        a = _mm_srl_epi16(_mm_sub_epi16(_mm_xor_si128(a, sa), sa), shift);
        c = _mm_srl_epi16(_mm_sub_epi16(_mm_xor_si128(c, sc), sc), shift);
        const __m128i isZero = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(c, zero));
        const __m128i isOne = _mm_packs_epi16(_mm_cmpeq_epi16(a, ones), _mm_cmpeq_epi16(c, ones));
        z |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(isZero)))
             << (16 * i);
        o |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(isOne)))
             << (16 * i);
    }
    *nonzero = ~z;
    if (one) *one = o;
}

inline std::uint64_t vrj_nonzero_mask_sse2(const short* b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i* p = reinterpret_cast<const __m128i*>(b);
    std::uint64_t z = 0;
    for (int i = 0; i < 4; ++i) {
        // Saturating packs keep zero and non-zero apart.
        const __m128i v =
            _mm_packs_epi16(_mm_loadu_si128(p + 2 * i), _mm_loadu_si128(p + 2 * i + 1));
        z |= static_cast<std::uint64_t>(
                 static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))))
             << (16 * i);
    }
    return ~z;
}
#endif

#if defined(__aarch64__)
// Bit i set for each non-zero b[i]: the bytes of the non-zero flags, each
// weighted by its bit, summed in groups of eight by three pairwise adds.
inline std::uint64_t vrj_nonzero_mask_neon(const short* b) {
    static const std::uint8_t bits[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t w = vld1q_u8(bits);
    uint8x16_t m[4];
    for (int i = 0; i < 4; ++i) {
        // Saturating narrowing keeps zero and non-zero apart.
        const int8x16_t v =
            vcombine_s8(vqmovn_s16(vld1q_s16(b + 16 * i)), vqmovn_s16(vld1q_s16(b + 16 * i + 8)));
        m[i] = vandq_u8(vtstq_s8(v, v), w);
    }
    const uint8x16_t s = vpaddq_u8(vpaddq_u8(m[0], m[1]), vpaddq_u8(m[2], m[3]));
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(s, s)), 0);
}
#endif

// The encoders' row coders are templates over one of these, instantiated
// for each form; the kernel table's Masks field picks the instantiation.
struct VrJMasksPortable {
    enum { Prepared = 0 };  // no Prepare (see the encoder's BMI masks)
    static std::uint64_t Nonzero(const short* b) { return vrj_nonzero_mask_portable(b); }
    static void Block(const short* b, int al, std::uint64_t* nonzero, std::uint64_t* one) {
        vrj_block_masks_portable(b, al, nonzero, one);
    }
};

#if defined(__SSE2__)
struct VrJMasksSse2 {
    enum { Prepared = 0 };
    static std::uint64_t Nonzero(const short* b) { return vrj_nonzero_mask_sse2(b); }
    static void Block(const short* b, int al, std::uint64_t* nonzero, std::uint64_t* one) {
        vrj_block_masks_sse2(b, al, nonzero, one);
    }
};
#endif

#if defined(__aarch64__)
// The encoders' Neon rows: the Neon non-zero mask (the progressive coders'
// masks stay portable).
struct VrJMasksNeon {
    enum { Prepared = 0 };
    static std::uint64_t Nonzero(const short* b) { return vrj_nonzero_mask_neon(b); }
    static void Block(const short* b, int al, std::uint64_t* nonzero, std::uint64_t* one) {
        vrj_block_masks_portable(b, al, nonzero, one);
    }
};
#endif

#if VRJ_ENC_BMI
// The masks of the encoders' BMI rows (compiled for AVX2 as well; the kernel
// table gives them only with AVX2): the SSE2 masks, and for the sequential
// coder each coefficient's value bits and size at once.
template <int Negative>
struct VrJMasksBmiT : VrJMasksSse2 {
    enum { Prepared = 1 };
    // v[i] = b[i] + (b[i] >> 15) (c - 1 for negative c) and adj[i] = the
    // size of b[i] (0 to 16), plus Negative for negative b[i], for the 16
    // positions of each pair of rows that holds a non-zero coefficient
    // (nonzero: bit i for b[i], as Nonzero gives it); the coder reads no
    // other entries.
    __attribute__((target("avx2"))) static void Prepare(const short* b, short* v,
                                                        unsigned short* adj,
                                                        std::uint64_t nonzero) {
        // Bit length of a nibble, and of a high nibble (4 more unless 0).
        const __m256i lo4 = _mm256_setr_epi8(0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 0, 1,
                                             2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4);
        const __m256i hi4 = _mm256_setr_epi8(0, 5, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 0, 5,
                                             6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8);
        const __m256i nib = _mm256_set1_epi8(0x0F);
        const __m256i low = _mm256_set1_epi16(0x00FF);
        const __m256i eight = _mm256_set1_epi16(8);
        const __m256i neg = _mm256_set1_epi16(Negative);
        for (int i = 0; i < 64; i += 16) {
            if (((nonzero >> i) & 0xFFFF) == 0) continue;  // most of a photo's high rows
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
            const __m256i sign = _mm256_srai_epi16(x, 15);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + i), _mm256_add_epi16(x, sign));
            // |x| as unsigned 16 bits (-32768 gives 32768, size 16); the
            // size of each byte, then of the whole.
            const __m256i a = _mm256_abs_epi16(x);
            const __m256i bytes = _mm256_max_epu8(
                _mm256_shuffle_epi8(lo4, _mm256_and_si256(a, nib)),
                _mm256_shuffle_epi8(hi4, _mm256_and_si256(_mm256_srli_epi16(a, 4), nib)));
            const __m256i hi = _mm256_srli_epi16(bytes, 8);
            const __m256i hiSize = _mm256_add_epi16(
                hi, _mm256_andnot_si256(_mm256_cmpeq_epi16(hi, _mm256_setzero_si256()), eight));
            const __m256i size = _mm256_max_epi16(_mm256_and_si256(bytes, low), hiSize);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(adj + i),
                                _mm256_add_epi16(size, _mm256_and_si256(sign, neg)));
        }
    }
};
#endif

#endif
