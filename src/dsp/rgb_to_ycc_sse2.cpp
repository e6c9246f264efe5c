// SSE2 forms of the compressor's RGB to YCbCr converters, identical in result to the portable
// forms.
#include "common/internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>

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
inline Ycc convert8(const unsigned char* p) {
    const V even = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
    const V odd = _mm_set_epi32(0x00FFFFFF, 0, 0x00FFFFFF, 0);
    const V wa = _mm_unpacklo_epi64(load8(p), load8(p + 6));
    const V wb = _mm_unpacklo_epi64(load8(p + 12), _mm_srli_epi64(load8(p + 16), 16));
    const V xa = _mm_or_si128(_mm_and_si128(wa, even), _mm_and_si128(_mm_slli_epi64(wa, 8), odd));
    const V xb = _mm_or_si128(_mm_and_si128(wb, even), _mm_and_si128(_mm_slli_epi64(wb, 8), odd));
    const V lo8 = _mm_set1_epi32(0xFF);
    const V r = _mm_packs_epi32(_mm_and_si128(xa, lo8), _mm_and_si128(xb, lo8));
    const V g = _mm_packs_epi32(_mm_srli_epi16(xa, 8), _mm_srli_epi16(xb, 8));
    const V b = _mm_packs_epi32(_mm_srli_epi32(xa, 16), _mm_srli_epi32(xb, 16));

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

void rgb_row_sse2(const unsigned char* src, unsigned n, short* y, short* cb, short* cr) {
    for (unsigned x = 0; x < n; x += 8, src += 24) {
        const Ycc o = convert8(src);
        store(y + x, o.y);
        store(cb + x, o.cb);
        store(cr + x, o.cr);
    }
}

#if !defined(VRJ_CCOLOR_AVX2)  // rgb_to_ycc_avx2.cpp has its own 4:2:0 converter

// Sums of horizontal pairs of two rows' chroma (16 values), floor of the mean.
inline V mean4(V a0, V a1, V b0, V b1) {
    const V one = k16(1);
    const V s0 = _mm_madd_epi16(_mm_add_epi16(a0, b0), one);  // 32-bit pair sums
    const V s1 = _mm_madd_epi16(_mm_add_epi16(a1, b1), one);
    return _mm_srli_epi16(_mm_packs_epi32(s0, s1), 2);
}

void rgb22_sse2(const unsigned char* const* rows, unsigned mcus, short* band, int stride) {
    for (unsigned m = 0; m < mcus; ++m, band += stride) {
        const std::size_t at = static_cast<std::size_t>(m) * 48;
        for (int j = 0; j < 8; ++j) {  // row pair 2j, 2j + 1 gives chroma row j
            const unsigned char* r0 = rows[2 * j] + at;
            const unsigned char* r1 = rows[2 * j + 1] + at;
            const Ycc a0 = convert8(r0), a1 = convert8(r0 + 24);
            const Ycc b0 = convert8(r1), b1 = convert8(r1 + 24);
            short* yb = band + (j >> 2) * 128 + 16 * (j & 3);  // Y block row of pixel row 2j
            store(yb, a0.y);
            store(yb + 64, a1.y);
            store(yb + 8, b0.y);
            store(yb + 72, b1.y);
            store(band + 256 + 8 * j, mean4(a0.cb, a1.cb, b0.cb, b1.cb));
            store(band + 320 + 8 * j, mean4(a0.cr, a1.cr, b0.cr, b1.cr));
        }
    }
}

#endif

}  // namespace

#if !defined(VRJ_CCOLOR_AVX2)
const VrJEncKernels vrj_enc_sse2 = {vrj_fdct_quantize_sse2, rgb_row_sse2, rgb22_sse2, "sse2"};
#endif

#elif !defined(VRJ_CCOLOR_AVX2)

// Without SSE2 the portable forms stand in (forwarded at call time, so no
// initialisation order between the two files matters).
namespace {

void rgb_row_fwd(const unsigned char* src, unsigned n, short* y, short* cb, short* cr) {
    vrj_enc_portable.RgbRow(src, n, y, cb, cr);
}
void rgb22_fwd(const unsigned char* const* rows, unsigned mcus, short* band, int stride) {
    vrj_enc_portable.Rgb22(rows, mcus, band, stride);
}

}  // namespace

const VrJEncKernels vrj_enc_sse2 = {vrj_fdct_quantize_portable, rgb_row_fwd, rgb22_fwd, "portable"};

#endif
