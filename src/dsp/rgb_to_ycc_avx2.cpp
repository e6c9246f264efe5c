// The AVX2 forms of the compressor's RGB to YCbCr converters, identical in result to the portable
// forms: the fused 4:2:0 converter, and the SSE2 row converter compiled for AVX2. The kernel
// table takes them only where the processor and the OS have AVX2.
#include <immintrin.h>

#include "common/internal.h"
#include "dsp/kernels.h"
#include "dsp/rgb_to_ycc_sse2-inl.h"

namespace {

typedef __m256i W;

inline W w16(int k) { return _mm256_set1_epi16(static_cast<short>(k)); }

struct Ycc16 {
    W y, cb, cr;
};

// Byte picks for one 128-bit lane: the lane holds bytes 0-15 of its eight
// pixels in x and bytes 8-23 in z; each pick puts one colour's eight bytes
// into 16-bit lanes (index -1 gives a zero byte).
#define VRJ_PICK(a0, a1, a2, a3, a4, a5, a6, a7)                                                 \
    _mm256_setr_epi8(a0, -1, a1, -1, a2, -1, a3, -1, a4, -1, a5, -1, a6, -1, a7, -1, a0, -1, a1, \
                     -1, a2, -1, a3, -1, a4, -1, a5, -1, a6, -1, a7, -1)

// Sixteen pixels (48 bytes at p, nothing read beyond) to Y, Cb, Cr in
// 16-bit lanes: pixels 0-7 in the low lane, 8-15 in the high lane. The
// arithmetic is that of convert8.
inline void load_rgb16(const unsigned char* p, W& r, W& g, W& b) {
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    const W x =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(q)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24)), 1);
    const W z = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), 1);
    // Pixel i's bytes sit at 3i, 3i + 1, 3i + 2 of the lane's 24; those below
    // 16 come from x, the others from z (8 bytes further on).
    r = _mm256_or_si256(_mm256_shuffle_epi8(x, VRJ_PICK(0, 3, 6, 9, 12, 15, -1, -1)),
                        _mm256_shuffle_epi8(z, VRJ_PICK(-1, -1, -1, -1, -1, -1, 10, 13)));
    g = _mm256_or_si256(_mm256_shuffle_epi8(x, VRJ_PICK(1, 4, 7, 10, 13, -1, -1, -1)),
                        _mm256_shuffle_epi8(z, VRJ_PICK(-1, -1, -1, -1, -1, 8, 11, 14)));
    b = _mm256_or_si256(_mm256_shuffle_epi8(x, VRJ_PICK(2, 5, 8, 11, 14, -1, -1, -1)),
                        _mm256_shuffle_epi8(z, VRJ_PICK(-1, -1, -1, -1, -1, 9, 12, 15)));
}

// The tables' terms floor((c d + 2^(k-1)) / 2^k) in one rounding multiply:
// mulhrs(d, m) is floor((d m + 2^14) / 2^15) (its two roundings nest into
// one), so m = c 2^(15-k) gives the term exactly. With d = R - G and
// B - G (-255 ... 255) no product leaves 32 bits.
inline W table_term(W d, int m) { return _mm256_mulhrs_epi16(d, w16(m)); }

inline Ycc16 convert16(const unsigned char* p) {
    W r, g, b;
    load_rgb16(p, r, g, b);
    const W d1 = _mm256_sub_epi16(r, g), d2 = _mm256_sub_epi16(b, g);
    // YRG + YBG - 2: d1 + floor((50 d1 + 128) / 256) + floor((117 d2 + 128) / 256).
    W s = _mm256_add_epi16(_mm256_add_epi16(d1, table_term(d1, 50 << 7)),
                           _mm256_add_epi16(table_term(d2, 117 << 7), w16(2)));
    s = _mm256_add_epi16(s, _mm256_and_si256(_mm256_srai_epi16(s, 15), w16(3)));  // truncating / 4
    Ycc16 o;
    o.y = _mm256_add_epi16(g, _mm256_srai_epi16(s, 2));
    // CbRG - 1 = floor((256 - 173 d1) / 512), CrBG - 1 = floor((256 - 83 d2) / 512).
    const W cbrg = table_term(d1, -(173 << 6));
    o.cb = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(cbrg, d2), w16(257)), 1);
    const W crbg = table_term(d2, -(83 << 6));
    o.cr = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(crbg, d1), w16(257)), 1);
    return o;
}

#undef VRJ_PICK

inline void store2(short* lo, short* hi, W v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm256_extracti128_si256(v, 1));
}

void rgb22_pair_avx2(const unsigned char* r0, const unsigned char* r1, int j, unsigned mcus,
                     short* band, int stride) {
    const W one = w16(1);
    short* yb = band + (j >> 2) * 128 + 16 * (j & 3);  // Y block row of pixel row 2j
    short* cb = band + 256 + 8 * j;
    for (unsigned m = 0; m < mcus; ++m, r0 += 48, r1 += 48, yb += stride, cb += stride) {
        const Ycc16 a = convert16(r0);
        const Ycc16 b = convert16(r1);
        store2(yb, yb + 64, a.y);
        store2(yb + 8, yb + 72, b.y);
        // Pair sums of both rows: lane 0 holds Cb 0-3, Cr 0-3 after the
        // pack, lane 1 Cb 4-7, Cr 4-7; the permute orders them.
        const W sb = _mm256_madd_epi16(_mm256_add_epi16(a.cb, b.cb), one);
        const W sr = _mm256_madd_epi16(_mm256_add_epi16(a.cr, b.cr), one);
        const W means =
            _mm256_srli_epi16(_mm256_permute4x64_epi64(_mm256_packs_epi32(sb, sr), 0xD8), 2);
        store2(cb, cb + 64, means);
    }
}

// ---- the accurate forms: the SSE2 ones' arithmetic (rgb_to_ycc_sse2-inl.h) on
// sixteen lanes ----

inline W pair16w(int a, int b) {
    return _mm256_set1_epi32(
        static_cast<int>((static_cast<unsigned>(b) << 16) | (static_cast<unsigned>(a) & 0xFFFFu)));
}

// (madd(a, b pairs) + madd(c, d pairs) + e * 65536 + add) >> Shift, packed to 16 bits;
// the unpacks and packs stay within 128-bit lanes, so the order is kept.
template <int Shift>
inline W dot2w(W a, W b, W kab, W c, W d, W kcd, W e, W add) {
    const W zero = _mm256_setzero_si256();
    const W lo =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), kab),
                                          _mm256_madd_epi16(_mm256_unpacklo_epi16(c, d), kcd)),
                         _mm256_add_epi32(_mm256_unpacklo_epi16(zero, e), add));
    const W hi =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), kab),
                                          _mm256_madd_epi16(_mm256_unpackhi_epi16(c, d), kcd)),
                         _mm256_add_epi32(_mm256_unpackhi_epi16(zero, e), add));
    return _mm256_packs_epi32(_mm256_srai_epi32(lo, Shift), _mm256_srai_epi32(hi, Shift));
}

inline W accurate_y16(W r, W g, W b) {
    return dot2w<12>(r, g, pair16w(19595, -27066), b, w16(1), pair16w(7471, 2048), g,
                     _mm256_setzero_si256());
}

inline Ycc16 convert16_accurate(const unsigned char* p) {
    W r, g, b;
    load_rgb16(p, r, g, b);
    const W zero = _mm256_setzero_si256();
    const W add = _mm256_set1_epi32((128 << 16) + (1 << 11));
    const W half = pair16w(16384, 16384);
    Ycc16 o;
    o.y = accurate_y16(r, g, b);
    o.cb = dot2w<12>(r, g, pair16w(-11059, -21709), b, b, half, zero, add);
    o.cr = dot2w<12>(g, b, pair16w(-27439, -5329), r, r, half, zero, add);
    return o;
}

void rgb22_pair_accurate_avx2(const unsigned char* r0, const unsigned char* r1, int j,
                              unsigned mcus, short* band, int stride) {
    const W one = w16(1), half = pair16w(16384, 16384);
    const W add = _mm256_set1_epi32((128 << 18) + (1 << 13));
    short* yb = band + (j >> 2) * 128 + 16 * (j & 3);  // Y block row of pixel row 2j
    short* cb = band + 256 + 8 * j;
    for (unsigned m = 0; m < mcus; ++m, r0 += 48, r1 += 48, yb += stride, cb += stride) {
        W ar, ag, ab, br, bg, bb;
        load_rgb16(r0, ar, ag, ab);
        load_rgb16(r1, br, bg, bb);
        store2(yb, yb + 64, accurate_y16(ar, ag, ab));
        store2(yb + 8, yb + 72, accurate_y16(br, bg, bb));
        // The 2 x 2 sums in 32-bit lanes (chroma 0-3 in lane 0, 4-7 in
        // lane 1), at most 1020: two of them fit one lane as a madd pair.
        const W sr = _mm256_madd_epi16(_mm256_add_epi16(ar, br), one);
        const W sg = _mm256_madd_epi16(_mm256_add_epi16(ag, bg), one);
        const W sb = _mm256_madd_epi16(_mm256_add_epi16(ab, bb), one);
        auto two = [](W lo, W hi) { return _mm256_or_si256(lo, _mm256_slli_epi32(hi, 16)); };
        const W vcb = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(two(sr, sg), pair16w(-11059, -21709)),
                             _mm256_madd_epi16(two(sb, sb), half)),
            add);
        const W vcr = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(two(sg, sb), pair16w(-27439, -5329)),
                             _mm256_madd_epi16(two(sr, sr), half)),
            add);
        const W chroma = _mm256_permute4x64_epi64(
            _mm256_packs_epi32(_mm256_srai_epi32(vcb, 14), _mm256_srai_epi32(vcr, 14)), 0xD8);
        store2(cb, cb + 64, chroma);
    }
}

void rgb11_row_accurate_avx2(const unsigned char* src, unsigned mcus, short* band, int stride) {
    unsigned m = 0;
    for (; m + 2 <= mcus; m += 2, src += 48, band += 2 * stride) {
        const Ycc16 o = convert16_accurate(src);
        store2(band, band + stride, o.y);
        store2(band + 64, band + stride + 64, o.cb);
        store2(band + 128, band + stride + 128, o.cr);
    }
    if (m < mcus) rgb11_row_simd<true>(src, 1, band, stride);
}

// ---- the whole-level forms (rgb_to_ycc.cpp) ----

inline W whole_y16(W r, W g, W b) {
    return dot2w<16>(r, g, pair16w(19595, -27066), b, _mm256_setzero_si256(), pair16w(7471, 0), g,
                     _mm256_set1_epi32(32768));
}

inline void whole_chroma16(W r, W g, W b, W& cb, W& cr) {
    const W zero = _mm256_setzero_si256();
    const W add = _mm256_set1_epi32((128 << 16) + 32767);
    const W half = pair16w(16384, 16384);
    cb = dot2w<16>(r, g, pair16w(-11059, -21709), b, b, half, zero, add);
    cr = dot2w<16>(g, b, pair16w(-27439, -5329), r, r, half, zero, add);
}

void rgb22_pair_whole_avx2(const unsigned char* r0, const unsigned char* r1, int j, unsigned mcus,
                           short* band, int stride) {
    const W one = w16(1);
    short* yb = band + (j >> 2) * 128 + 16 * (j & 3);  // Y block row of pixel row 2j
    short* cb = band + 256 + 8 * j;
    for (unsigned m = 0; m < mcus; ++m, r0 += 48, r1 += 48, yb += stride, cb += stride) {
        W ar, ag, ab, br, bg, bb;
        load_rgb16(r0, ar, ag, ab);
        load_rgb16(r1, br, bg, bb);
        store2(yb, yb + 64, _mm256_slli_epi16(whole_y16(ar, ag, ab), 4));
        store2(yb + 8, yb + 72, _mm256_slli_epi16(whole_y16(br, bg, bb), 4));
        // Each pixel's levels; the 2 x 2 sums in 32-bit lanes (chroma 0-3 in
        // lane 0, 4-7 in lane 1) are the means with 2 fractional bits.
        W acb, acr, bcb, bcr;
        whole_chroma16(ar, ag, ab, acb, acr);
        whole_chroma16(br, bg, bb, bcb, bcr);
        const W scb = _mm256_madd_epi16(_mm256_add_epi16(acb, bcb), one);
        const W scr = _mm256_madd_epi16(_mm256_add_epi16(acr, bcr), one);
        const W chroma = _mm256_permute4x64_epi64(_mm256_packs_epi32(scb, scr), 0xD8);
        store2(cb, cb + 64, _mm256_slli_epi16(chroma, 2));
    }
}

void rgb11_row_whole_avx2(const unsigned char* src, unsigned mcus, short* band, int stride) {
    unsigned m = 0;
    for (; m + 2 <= mcus; m += 2, src += 48, band += 2 * stride) {
        W r, g, b, cb, cr;
        load_rgb16(src, r, g, b);
        whole_chroma16(r, g, b, cb, cr);
        store2(band, band + stride, _mm256_slli_epi16(whole_y16(r, g, b), 4));
        store2(band + 64, band + stride + 64, _mm256_slli_epi16(cb, 4));
        store2(band + 128, band + stride + 128, _mm256_slli_epi16(cr, 4));
    }
    if (m < mcus) rgb11_row_whole_simd(src, 1, band, stride);
}

// Two MCUs (16 pixels) per step, the last odd one through the SSE2 converter.
void rgb11_row_avx2(const unsigned char* src, unsigned mcus, short* band, int stride) {
    unsigned m = 0;
    for (; m + 2 <= mcus; m += 2, src += 48, band += 2 * stride) {
        const Ycc16 o = convert16(src);
        store2(band, band + stride, o.y);
        store2(band + 64, band + stride + 64, o.cb);
        store2(band + 128, band + stride + 128, o.cr);
    }
    if (m < mcus) rgb11_row_simd<false>(src, 1, band, stride);
}

}  // namespace

const VrJRgbKernels vrj_rgb_avx2 = {rgb_row_simd<false>, rgb22_pair_avx2, rgb11_row_avx2, "avx2"};
const VrJRgbKernels vrj_rgb_whole_avx2 = {rgb_row_whole_simd, rgb22_pair_whole_avx2,
                                          rgb11_row_whole_avx2, "whole-avx2"};
const VrJRgbKernels vrj_rgb_accurate_avx2 = {rgb_row_simd<true>, rgb22_pair_accurate_avx2,
                                             rgb11_row_accurate_avx2, "accurate-avx2"};
