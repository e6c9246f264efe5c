// The compressor's RGB to YCbCr row converter in SSE2 lanes, shared by the
// SSE2 and AVX2 forms (rgb_to_ycc_sse2.cpp, rgb_to_ycc_avx2.cpp). Each
// including source compiles its own copy with its own instruction set.
#ifndef VRJ_DSP_RGB_TO_YCC_SSE2_INL_H
#define VRJ_DSP_RGB_TO_YCC_SSE2_INL_H

#if defined(__aarch64__)
#include "dsp/sse2_neon-inl.h"  // the Neon forms compile this source
#else
#include <emmintrin.h>
#endif

#include <cstddef>

namespace {

typedef __m128i V;

inline V k16(int k) { return _mm_set1_epi16(static_cast<short>(k)); }
inline V load8(const unsigned char* p) { return _mm_loadl_epi64(reinterpret_cast<const V*>(p)); }
inline void store(short* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }

struct Ycc {
    V y, cb, cr;
};

// Eight pixels (24 bytes at p, nothing read beyond) to Y, Cb, Cr in 16-bit lanes.
//
// Deinterleaving: every 8-byte load holds two pixels at bytes 0-2 and 3-5;
// shifting the second one up by a byte inside the 64-bit half puts each
// pixel into a 32-bit lane of its own as 0x00BBGGRR.
//
// Arithmetic, with d1 = R - G and d2 = B - G (-255..255): the table entries
// are rewritten so that every intermediate fits 16 bits; the floor shifts
// stay exact because the part split off is a multiple of the divisor:
//   YRG  = ((306 d1 + 128) >> 8) + 2 = d1 + ((50 d1 + 128) >> 8) + 2
//   YBG  = (117 d2 + 128) >> 8
//   CbRG = ((256 - 173 d1) >> 9) + 1 = ((128 - 86 d1 - ((d1 + 1) >> 1)) >> 8) + 1
//          (floor(m / 512) = floor(floor(m / 2) / 256), floor(-d1 / 2) = -((d1 + 1) >> 1))
//   CrBG = ((256 - 83 d2) >> 9) + 1
// The division by 4 truncates toward zero; the sums divided by 2 are at
// least 2 for every input, so a shift does. The tests compare every RGB
// triple with the portable form.
// The deinterleaving of convert8: eight pixels' R, G and B in 16-bit lanes.
inline void load_rgb8(const unsigned char* p, V& r, V& g, V& b) {
#if defined(__aarch64__)
    const uint8x8x3_t px = vld3_u8(p);  // Neon deinterleaves the 24 bytes as it loads them
    r = vreinterpretq_s32_u16(vmovl_u8(px.val[0]));
    g = vreinterpretq_s32_u16(vmovl_u8(px.val[1]));
    b = vreinterpretq_s32_u16(vmovl_u8(px.val[2]));
#else
    const V even = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
    const V odd = _mm_set_epi32(0x00FFFFFF, 0, 0x00FFFFFF, 0);
    const V wa = _mm_unpacklo_epi64(load8(p), load8(p + 6));
    const V wb = _mm_unpacklo_epi64(load8(p + 12), _mm_srli_epi64(load8(p + 16), 16));
    const V xa = _mm_or_si128(_mm_and_si128(wa, even), _mm_and_si128(_mm_slli_epi64(wa, 8), odd));
    const V xb = _mm_or_si128(_mm_and_si128(wb, even), _mm_and_si128(_mm_slli_epi64(wb, 8), odd));
    const V lo8 = _mm_set1_epi32(0xFF);
    r = _mm_packs_epi32(_mm_and_si128(xa, lo8), _mm_and_si128(xb, lo8));
    g = _mm_packs_epi32(_mm_srli_epi16(xa, 8), _mm_srli_epi16(xb, 8));
    b = _mm_packs_epi32(_mm_srli_epi32(xa, 16), _mm_srli_epi32(xb, 16));
#endif
}

inline Ycc convert8(const unsigned char* p) {
    V r, g, b;
    load_rgb8(p, r, g, b);
    const V d1 = _mm_sub_epi16(r, g), d2 = _mm_sub_epi16(b, g);
    const V c128 = k16(128);
    V s = _mm_add_epi16(d1, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(d1, k16(50)), c128), 8));
    s = _mm_add_epi16(s, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(d2, k16(117)), c128), 8));
    s = _mm_add_epi16(s, k16(2));
    s = _mm_add_epi16(s, _mm_and_si128(_mm_srai_epi16(s, 15), k16(3)));  // truncating / 4
    Ycc o;
    o.y = _mm_add_epi16(g, _mm_srai_epi16(s, 2));

    const V cbrg = _mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(c128, _mm_mullo_epi16(d1, k16(86))),
                                                _mm_srai_epi16(_mm_add_epi16(d1, k16(1)), 1)),
                                  8);
    o.cb = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(cbrg, d2), k16(257)), 1);
    const V crbg = _mm_srai_epi16(_mm_sub_epi16(k16(256), _mm_mullo_epi16(d2, k16(83))), 9);
    o.cr = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(crbg, d1), k16(257)), 1);
    return o;
}

// The accurate conversion (rgb_to_ycc.cpp) in 32-bit lanes: madd on pairs
// of 16-bit lanes, each constant that does not fit 16 bits split in two
// (38470 = 65536 - 27066, with G x 65536 from an unpack; 32768 = 2 x 16384).
inline V pair16(int a, int b) {
    return _mm_set1_epi32(
        static_cast<int>((static_cast<unsigned>(b) << 16) | (static_cast<unsigned>(a) & 0xFFFFu)));
}

// (madd(a, b pairs) + madd(c, d pairs) + e + add) >> Shift, packed to 16 bits.
template <int Shift>
inline V dot2(V a, V b, V kab, V c, V d, V kcd, V e, V f, V add) {
#if defined(__aarch64__)
    // Neon multiplies and accumulates the 16-bit lanes without pairing them.
    const int16x8_t ka = vreinterpretq_s16_s32(kab), kc = vreinterpretq_s16_s32(kcd);
    const int16x4_t k0 = vdup_laneq_s16(ka, 0), k1 = vdup_laneq_s16(ka, 1);
    const int16x4_t k2 = vdup_laneq_s16(kc, 0), k3 = vdup_laneq_s16(kc, 1);
    const int16x8_t x = vreinterpretq_s16_s32(a), y = vreinterpretq_s16_s32(b);
    const int16x8_t z = vreinterpretq_s16_s32(c), w = vreinterpretq_s16_s32(d);
    const int32x4_t lo = vmlal_s16(
        vmlal_s16(
            vmlal_s16(vmlal_s16(vaddq_s32(_mm_unpacklo_epi16(e, f), add), vget_low_s16(x), k0),
                      vget_low_s16(y), k1),
            vget_low_s16(z), k2),
        vget_low_s16(w), k3);
    const int32x4_t hi = vmlal_high_s16(
        vmlal_high_s16(vmlal_high_s16(vmlal_high_s16(vaddq_s32(_mm_unpackhi_epi16(e, f), add), x,
                                                     vcombine_s16(k0, k0)),
                                      y, vcombine_s16(k1, k1)),
                       z, vcombine_s16(k2, k2)),
        w, vcombine_s16(k3, k3));
    return vreinterpretq_s32_s16(
        vcombine_s16(vqmovn_s32(vshrq_n_s32(lo, Shift)), vqmovn_s32(vshrq_n_s32(hi, Shift))));
#else
    const V lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), kab),
                                             _mm_madd_epi16(_mm_unpacklo_epi16(c, d), kcd)),
                               _mm_add_epi32(_mm_unpacklo_epi16(e, f), add));
    const V hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), kab),
                                             _mm_madd_epi16(_mm_unpackhi_epi16(c, d), kcd)),
                               _mm_add_epi32(_mm_unpackhi_epi16(e, f), add));
    return _mm_packs_epi32(_mm_srai_epi32(lo, Shift), _mm_srai_epi32(hi, Shift));
#endif
}

// Samples with 4 fractional bits, as the portable form's.
inline V accurate_y(V r, V g, V b) {
    const V zero = _mm_setzero_si128();
    // The pair (b, 1) x (7471, 2048) carries the rounding constant.
    return dot2<12>(r, g, pair16(19595, -27066), b, k16(1), pair16(7471, 2048), zero, g, zero);
}

// Cb and Cr from sums of 2^Sh pixels (Sh = 0: one pixel).
template <int Sh>
inline void accurate_chroma(V r, V g, V b, V& cb, V& cr) {
    const V zero = _mm_setzero_si128();
    const V add = _mm_set1_epi32((128 << (16 + Sh)) + (1 << (11 + Sh)));
    const V half = pair16(16384, 16384);
    cb = dot2<12 + Sh>(r, g, pair16(-11059, -21709), b, b, half, zero, zero, add);
    cr = dot2<12 + Sh>(g, b, pair16(-27439, -5329), r, r, half, zero, zero, add);
}

inline Ycc convert8_accurate(const unsigned char* p) {
    V r, g, b;
    load_rgb8(p, r, g, b);
    Ycc o;
    o.y = accurate_y(r, g, b);
    accurate_chroma<0>(r, g, b, o.cb, o.cr);
    return o;
}

// The whole-level form (rgb_to_ycc.cpp): levels rounded to nearest.
inline V whole_y(V r, V g, V b) {
    const V zero = _mm_setzero_si128();
    return dot2<16>(r, g, pair16(19595, -27066), b, zero, pair16(7471, 0), zero, g,
                    _mm_set1_epi32(32768));
}

inline void whole_chroma(V r, V g, V b, V& cb, V& cr) {
    const V zero = _mm_setzero_si128();
    const V add = _mm_set1_epi32((128 << 16) + 32767);
    const V half = pair16(16384, 16384);
    cb = dot2<16>(r, g, pair16(-11059, -21709), b, b, half, zero, zero, add);
    cr = dot2<16>(g, b, pair16(-27439, -5329), r, r, half, zero, zero, add);
}

// Whole levels with 4 fractional bits.
inline Ycc convert8_whole(const unsigned char* p) {
    V r, g, b;
    load_rgb8(p, r, g, b);
    Ycc o;
    o.y = _mm_slli_epi16(whole_y(r, g, b), 4);
    whole_chroma(r, g, b, o.cb, o.cr);
    o.cb = _mm_slli_epi16(o.cb, 4);
    o.cr = _mm_slli_epi16(o.cr, 4);
    return o;
}

inline void rgb_row_whole_simd(const unsigned char* src, unsigned n, short* y, short* cb,
                               short* cr) {
    for (unsigned x = 0; x < n; x += 8, src += 24) {
        const Ycc o = convert8_whole(src);
        store(y + x, o.y);
        store(cb + x, o.cb);
        store(cr + x, o.cr);
    }
}

inline void rgb11_row_whole_simd(const unsigned char* src, unsigned mcus, short* band, int stride) {
    for (unsigned m = 0; m < mcus; ++m, src += 24, band += stride) {
        const Ycc o = convert8_whole(src);
        store(band, o.y);
        store(band + 64, o.cb);
        store(band + 128, o.cr);
    }
}

template <bool Accurate>
inline Ycc convert8_any(const unsigned char* p) {
    return Accurate ? convert8_accurate(p) : convert8(p);
}

template <bool Accurate>
inline void rgb_row_simd(const unsigned char* src, unsigned n, short* y, short* cb, short* cr) {
    for (unsigned x = 0; x < n; x += 8, src += 24) {
        const Ycc o = convert8_any<Accurate>(src);
        store(y + x, o.y);
        store(cb + x, o.cb);
        store(cr + x, o.cr);
    }
}

// Pixel row y of 8 x 8 pixel MCUs, blocks 0 Y, 1 Cb, 2 Cr (band at row y of
// the first Y block).
template <bool Accurate>
inline void rgb11_row_simd(const unsigned char* src, unsigned mcus, short* band, int stride) {
    for (unsigned m = 0; m < mcus; ++m, src += 24, band += stride) {
        const Ycc o = convert8_any<Accurate>(src);
        store(band, o.y);
        store(band + 64, o.cb);
        store(band + 128, o.cr);
    }
}

}  // namespace

#endif
