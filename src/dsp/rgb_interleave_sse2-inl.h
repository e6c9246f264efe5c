// Interleaving 16 pixels of R, G and B bytes into R G B R G B ... in SSE2,
// or with pshufb where the including source defines VRJ_INTERLEAVE_PSHUFB
// (SSSE3). Shared by the band converters and the decoding options' row
// converters; each including source compiles its own copy.
#ifndef VRJ_DSP_RGB_INTERLEAVE_SSE2_INL_H
#define VRJ_DSP_RGB_INTERLEAVE_SSE2_INL_H

#if defined(__aarch64__)
#include "dsp/sse2_neon-inl.h"  // the Neon forms compile this source
#else
#include <emmintrin.h>
#endif
#if defined(VRJ_INTERLEAVE_PSHUFB)
#include <tmmintrin.h>
#endif

namespace {

typedef __m128i V;

// One interleaving step for element width W bits: from X, Y, Z (element
// sequences x0 x1 ..., y0 ..., z0 ...) it forms the 2W-bit sequences
// P = (x0 y0)(x2 y2)..., Q = (z0 x1)(z2 x3)..., S = (y1 z1)(y3 z3)..., so that
// P0 Q0 S0 P1 Q1 S1 ... is x0 y0 z0 x1 y1 z1 ... again, now in 2W-bit units.
template <int W>
inline void weave(V x, V y, V z, V& p, V& q, V& s) {
    V lo, yup, ydown;
    if constexpr (W == 8) {
        lo = _mm_set1_epi16(0x00FF);
        yup = _mm_slli_epi16(y, 8);
        ydown = _mm_srli_epi16(y, 8);
    } else if constexpr (W == 16) {
        lo = _mm_set1_epi32(0xFFFF);
        yup = _mm_slli_epi32(y, 16);
        ydown = _mm_srli_epi32(y, 16);
    } else {
        static_assert(W == 32, "element width");
        lo = _mm_set1_epi64x(0xFFFFFFFF);
        yup = _mm_slli_epi64(y, 32);
        ydown = _mm_srli_epi64(y, 32);
    }
    p = _mm_or_si128(_mm_and_si128(x, lo), yup);
    q = _mm_or_si128(_mm_and_si128(z, lo), _mm_andnot_si128(lo, x));
    s = _mm_or_si128(ydown, _mm_andnot_si128(lo, z));
}

// 16 pixels of R, G and B bytes as 48 interleaved bytes R G B R G B ...;
// with full false only the first 8 pixels (24 bytes) are written.
#if defined(VRJ_INTERLEAVE_PSHUFB)
// Output byte k of chunk c is byte (16c + k) / 3 of R, G or B; -1 gives 0.
inline V gather3(V r, V g, V b, V mr, V mg, V mb) {
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, mr), _mm_shuffle_epi8(g, mg)),
                        _mm_shuffle_epi8(b, mb));
}

inline void store_rgb(unsigned char* out, V r, V g, V b, bool full = true) {
    _mm_storeu_si128(
        reinterpret_cast<V*>(out),
        gather3(r, g, b, _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5),
                _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1),
                _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1)));
    const V c1 =
        gather3(r, g, b, _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1),
                _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10),
                _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1));
    if (full) {
        _mm_storeu_si128(reinterpret_cast<V*>(out + 16), c1);
        _mm_storeu_si128(
            reinterpret_cast<V*>(out + 32),
            gather3(r, g, b,
                    _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1),
                    _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1),
                    _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15)));
    } else {
        _mm_storel_epi64(reinterpret_cast<V*>(out + 16), c1);
    }
}
#elif defined(__aarch64__)
inline void store_rgb(unsigned char* out, V r, V g, V b, bool full = true) {
    const uint8x16_t r8 = vreinterpretq_u8_s32(r), g8 = vreinterpretq_u8_s32(g),
                     b8 = vreinterpretq_u8_s32(b);
    if (full) {
        vst3q_u8(out, uint8x16x3_t{{r8, g8, b8}});
    } else {
        vst3_u8(out, uint8x8x3_t{{vget_low_u8(r8), vget_low_u8(g8), vget_low_u8(b8)}});
    }
}
#else
inline void store_rgb(unsigned char* out, V r, V g, V b, bool full = true) {
    V p1, q1, s1, p2, q2, s2, t, u, w;
    weave<8>(r, g, b, p1, q1, s1);
    weave<16>(p1, q1, s1, p2, q2, s2);
    weave<32>(p2, q2, s2, t, u, w);
    // 64-bit units t0 u0 w0 t1 u1 w1.
    _mm_storeu_si128(reinterpret_cast<V*>(out), _mm_unpacklo_epi64(t, u));
    if (full) {
        _mm_storeu_si128(reinterpret_cast<V*>(out + 16),
                         _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(t), _mm_castsi128_pd(w))));
        _mm_storeu_si128(reinterpret_cast<V*>(out + 32), _mm_unpackhi_epi64(u, w));
    } else {
        _mm_storel_epi64(reinterpret_cast<V*>(out + 16), w);
    }
}
#endif

}  // namespace

#endif
