// vrjccolor_sse2: SSE2 and AVX2 forms of the compressor's RGB to YCbCr converters, identical in result to the portable forms.
#include "vrjint.h"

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

    const V cbrg = _mm_srai_epi16(
        _mm_sub_epi16(_mm_sub_epi16(c128, _mm_mullo_epi16(d1, k16(86))),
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

}  // namespace

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The AVX2 form of the fused 4:2:0 converter, compiled for that instruction
// set function by function; the dispatch point uses it only where the
// processor and the OS have AVX2.
#include <immintrin.h>
#define VRJ_AVX2 __attribute__((target("avx2")))

namespace {

typedef __m256i W;

VRJ_AVX2 inline W w16(int k) { return _mm256_set1_epi16(static_cast<short>(k)); }

struct Ycc16 {
    W y, cb, cr;
};

// Byte picks for one 128-bit lane: the lane holds bytes 0-15 of its eight
// pixels in x and bytes 8-23 in z; each pick puts one colour's eight bytes
// into 16-bit lanes (index -1 gives a zero byte).
#define VRJ_PICK(a0, a1, a2, a3, a4, a5, a6, a7)                                               \
    _mm256_setr_epi8(a0, -1, a1, -1, a2, -1, a3, -1, a4, -1, a5, -1, a6, -1, a7, -1, a0, -1, a1, \
                     -1, a2, -1, a3, -1, a4, -1, a5, -1, a6, -1, a7, -1)

// Sixteen pixels (48 bytes at p, nothing read beyond) to Y, Cb, Cr in
// 16-bit lanes: pixels 0-7 in the low lane, 8-15 in the high lane. The
// arithmetic is that of convert8.
VRJ_AVX2 inline Ycc16 convert16(const unsigned char* p) {
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    const W x = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(q)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24)), 1);
    const W z = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8))),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), 1);
    // Pixel i's bytes sit at 3i, 3i + 1, 3i + 2 of the lane's 24; those below
    // 16 come from x, the others from z (8 bytes further on).
    const W r = _mm256_or_si256(_mm256_shuffle_epi8(x, VRJ_PICK(0, 3, 6, 9, 12, 15, -1, -1)),
                                _mm256_shuffle_epi8(z, VRJ_PICK(-1, -1, -1, -1, -1, -1, 10, 13)));
    const W g = _mm256_or_si256(_mm256_shuffle_epi8(x, VRJ_PICK(1, 4, 7, 10, 13, -1, -1, -1)),
                                _mm256_shuffle_epi8(z, VRJ_PICK(-1, -1, -1, -1, -1, 8, 11, 14)));
    const W b = _mm256_or_si256(_mm256_shuffle_epi8(x, VRJ_PICK(2, 5, 8, 11, 14, -1, -1, -1)),
                                _mm256_shuffle_epi8(z, VRJ_PICK(-1, -1, -1, -1, -1, 9, 12, 15)));

    const W d1 = _mm256_sub_epi16(r, g), d2 = _mm256_sub_epi16(b, g);
    const W c128 = w16(128);
    W s = _mm256_add_epi16(d1, _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(d1, w16(50)), c128), 8));
    s = _mm256_add_epi16(s, _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(d2, w16(117)), c128), 8));
    s = _mm256_add_epi16(s, w16(2));
    s = _mm256_add_epi16(s, _mm256_and_si256(_mm256_srai_epi16(s, 15), w16(3)));  // truncating / 4
    Ycc16 o;
    o.y = _mm256_add_epi16(g, _mm256_srai_epi16(s, 2));
    const W cbrg = _mm256_srai_epi16(
        _mm256_sub_epi16(_mm256_sub_epi16(c128, _mm256_mullo_epi16(d1, w16(86))),
                         _mm256_srai_epi16(_mm256_add_epi16(d1, w16(1)), 1)),
        8);
    o.cb = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(cbrg, d2), w16(257)), 1);
    const W crbg = _mm256_srai_epi16(_mm256_sub_epi16(w16(256), _mm256_mullo_epi16(d2, w16(83))), 9);
    o.cr = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(crbg, d1), w16(257)), 1);
    return o;
}

#undef VRJ_PICK

VRJ_AVX2 inline void store2(short* lo, short* hi, W v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm256_extracti128_si256(v, 1));
}

VRJ_AVX2 void rgb22_avx2(const unsigned char* const* rows, unsigned mcus, short* band, int stride) {
    const W one = w16(1);
    for (unsigned m = 0; m < mcus; ++m, band += stride) {
        const std::size_t at = static_cast<std::size_t>(m) * 48;
        for (int j = 0; j < 8; ++j) {  // row pair 2j, 2j + 1 gives chroma row j
            const Ycc16 a = convert16(rows[2 * j] + at);
            const Ycc16 b = convert16(rows[2 * j + 1] + at);
            short* yb = band + (j >> 2) * 128 + 16 * (j & 3);  // Y block row of pixel row 2j
            store2(yb, yb + 64, a.y);
            store2(yb + 8, yb + 72, b.y);
            // Pair sums of both rows: lane 0 holds Cb 0-3, Cr 0-3 after the
            // pack, lane 1 Cb 4-7, Cr 4-7; the permute orders them.
            const W cb = _mm256_madd_epi16(_mm256_add_epi16(a.cb, b.cb), one);
            const W cr = _mm256_madd_epi16(_mm256_add_epi16(a.cr, b.cr), one);
            const W means = _mm256_srli_epi16(
                _mm256_permute4x64_epi64(_mm256_packs_epi32(cb, cr), 0xD8), 2);
            store2(band + 256 + 8 * j, band + 320 + 8 * j, means);
        }
    }
}

}  // namespace

const VrJEncKernels vrj_enc_avx2 = {vrj_fdct_quantize_avx2, rgb_row_sse2, rgb22_avx2, "avx2"};

#else

const VrJEncKernels vrj_enc_avx2 = {vrj_fdct_quantize_avx2, rgb_row_sse2, rgb22_sse2, "sse2"};

#endif

const VrJEncKernels vrj_enc_sse2 = {vrj_fdct_quantize_sse2, rgb_row_sse2, rgb22_sse2, "sse2"};

#else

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
const VrJEncKernels vrj_enc_avx2 = {vrj_fdct_quantize_portable, rgb_row_fwd, rgb22_fwd, "portable"};

#endif
