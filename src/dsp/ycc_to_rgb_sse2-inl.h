// The decoder's colour converters in SSE2, the source of two forms: the
// SSE2 one (ycc_to_rgb_sse2.cpp) and, with VRJ_YCC_PSHUFB defined, the SSSE3
// one (ycc_to_rgb_ssse3.cpp), which interleaves the bytes with pshufb. Each
// including source compiles its own copy with its own instruction set.
// Measured on a 1920-pixel band of 4:2:0: portable 0.46, SSE2 2.5, SSSE3 3.5
// gigapixels per second.
#ifndef VRJ_DSP_YCC_TO_RGB_SSE2_INL_H
#define VRJ_DSP_YCC_TO_RGB_SSE2_INL_H

#if defined(__aarch64__)
#include "dsp/sse2_neon-inl.h"  // the Neon forms compile this source
#else
#include <emmintrin.h>
#endif
#if defined(VRJ_YCC_PSHUFB)
#include <tmmintrin.h>
#endif

#include "common/internal.h"
#include "dsp/kernels.h"

#if defined(VRJ_YCC_PSHUFB)
#define VRJ_INTERLEAVE_PSHUFB 1
#endif
#include "dsp/rgb_interleave_sse2-inl.h"

namespace {

typedef __m128i V;

inline V load(const short* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
inline void store(unsigned char* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }

// Samples enter through their low 8 bits, as in the portable forms.
inline V low8(V v) { return _mm_and_si128(v, _mm_set1_epi16(0xFF)); }

// The chroma terms of eight (Cb, Cr) pairs as 16-bit lanes, equal to the
// colour tables' entries. With d = sample - 128 (-128..127) each table's
// product is split so that every intermediate fits 16 bits; the floor
// shifts stay exact because the split-off part is a multiple of the divisor:
//   R   = (1436 dr + 512) >> 10 = (359 dr + 128) >> 8   = dr + ((103 dr + 128) >> 8)
//   B   = (1815 db + 512) >> 10                          = 2 db + ((512 - 233 db) >> 10)
//   GCr = (-731 dr + 128) >> 8                           = ((37 dr + 128) >> 8) - 3 dr
//   GCb = ((-352 db + 128) >> 8) + 2 = ((4 - 11 db) >> 3) + 2 = (20 - 11 db) >> 3
//   G   = (GCb + GCr) / 4, truncating toward zero.
// The tests compare every (Cb, Cr) pair with the tables.
// O: the vector type V and the 16-bit lane operations of one instruction
// set, so that the AVX2 form computes the same terms.
struct Ops128 {
    typedef __m128i V;
    static V add(V a, V b) { return _mm_add_epi16(a, b); }
    static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
    static V mul(V a, V b) { return _mm_mullo_epi16(a, b); }
    static V sar(V a, int n) { return _mm_srai_epi16(a, n); }
    static V and_(V a, V b) { return _mm_and_si128(a, b); }
    static V k16(int k) { return _mm_set1_epi16(static_cast<short>(k)); }
};

template <class O>
struct TermsOf {
    typename O::V r, g, b;
};

template <class O>
inline TermsOf<O> terms_of(typename O::V cb, typename O::V cr) {
    typedef typename O::V W;
    const W lo8 = O::k16(0xFF);
    const W db = O::sub(O::and_(cb, lo8), O::k16(128));
    const W dr = O::sub(O::and_(cr, lo8), O::k16(128));
    TermsOf<O> t;
    t.r = O::add(dr, O::sar(O::add(O::mul(dr, O::k16(103)), O::k16(128)), 8));
    t.b = O::add(O::add(db, db), O::sar(O::sub(O::k16(512), O::mul(db, O::k16(233))), 10));
    const W gcb = O::sar(O::sub(O::k16(20), O::mul(db, O::k16(11))), 3);
    const W gcr =
        O::sub(O::sar(O::add(O::mul(dr, O::k16(37)), O::k16(128)), 8), O::mul(dr, O::k16(3)));
    W sum = O::add(gcb, gcr);
    // Negative sums get 3 added first, so that the shift truncates toward zero.
    sum = O::add(sum, O::and_(O::sar(sum, 15), O::k16(3)));
    t.g = O::sar(sum, 2);
    return t;
}

typedef TermsOf<Ops128> Terms;

inline V k16(int k) { return _mm_set1_epi16(static_cast<short>(k)); }

inline Terms terms(V cb, V cr) { return terms_of<Ops128>(cb, cr); }

// Each term repeated for two neighbouring pixels: lanes 0-3 and 4-7 widened to 8.
inline Terms twice_lo(const Terms& t) {
    return Terms{_mm_unpacklo_epi16(t.r, t.r), _mm_unpacklo_epi16(t.g, t.g),
                 _mm_unpacklo_epi16(t.b, t.b)};
}
inline Terms twice_hi(const Terms& t) {
    return Terms{_mm_unpackhi_epi16(t.r, t.r), _mm_unpackhi_epi16(t.g, t.g),
                 _mm_unpackhi_epi16(t.b, t.b)};
}

// Luma (16-bit lanes, low 8 bits used) of pixels 0-7 and 8-15 plus their terms,
// limited to 0..255 by the saturating packs.
inline void put16(unsigned char* out, V y0, const Terms& t0, V y1, const Terms& t1,
                  bool full = true) {
    y0 = low8(y0);
    y1 = low8(y1);
    const V r = _mm_packus_epi16(_mm_add_epi16(y0, t0.r), _mm_add_epi16(y1, t1.r));
    const V g = _mm_packus_epi16(_mm_add_epi16(y0, t0.g), _mm_add_epi16(y1, t1.g));
    const V b = _mm_packus_epi16(_mm_add_epi16(y0, t0.b), _mm_add_epi16(y1, t1.b));
    store_rgb(out, r, g, b, full);
}

// (The AVX2 form has its own.)
[[maybe_unused]] void ycc22_simd(const short* band, int stride, unsigned mcus,
                                 unsigned char* const* rows) {
    // MCU of 16 x 16 pixels: Y top-left, top-right, bottom-left, bottom-right, Cb, Cr.
    const short* mcu = band;
    for (unsigned m = 0; m < mcus; ++m, mcu += stride) {
        const std::size_t at = static_cast<std::size_t>(m) * 48;
        for (int i = 0; i < 8; ++i) {
            const Terms t = terms(load(mcu + 256 + 8 * i), load(mcu + 320 + 8 * i));
            const Terms tl = twice_lo(t), th = twice_hi(t);
            const short* lum = mcu + (i < 4 ? 0 : 128) + 16 * (i & 3);
            put16(rows[2 * i] + at, load(lum), tl, load(lum + 64), th);
            put16(rows[2 * i + 1] + at, load(lum + 8), tl, load(lum + 72), th);
        }
    }
}

void ycc21_simd(const short* band, int stride, unsigned mcus, unsigned char* const* rows) {
    // MCU of 16 x 8 pixels: Y left, Y right, Cb, Cr.
    const short* mcu = band;
    for (unsigned m = 0; m < mcus; ++m, mcu += stride) {
        const std::size_t at = static_cast<std::size_t>(m) * 48;
        for (int y = 0; y < 8; ++y) {
            const Terms t = terms(load(mcu + 128 + 8 * y), load(mcu + 192 + 8 * y));
            put16(rows[y] + at, load(mcu + 8 * y), twice_lo(t), load(mcu + 64 + 8 * y),
                  twice_hi(t));
        }
    }
}

// (The AVX2 form has its own, as for ycc22_simd.)
[[maybe_unused]] void ycc11_simd(const short* band, int stride, unsigned mcus,
                                 unsigned char* const* rows) {
    // MCUs of 8 x 8 pixels (Y, Cb, Cr) taken in pairs; an odd last one alone.
    const std::ptrdiff_t step = stride;
    for (unsigned m = 0; m < mcus; m += 2) {
        const short* a = band + static_cast<std::ptrdiff_t>(m) * step;
        const bool pair = m + 1 < mcus;
        const short* b = pair ? a + step : a;
        const std::size_t at = static_cast<std::size_t>(m) * 24;
        for (int y = 0; y < 8; ++y) {
            const int o = 8 * y;
            const Terms ta = terms(load(a + 64 + o), load(a + 128 + o));
            const Terms tb = pair ? terms(load(b + 64 + o), load(b + 128 + o)) : ta;
            put16(rows[y] + at, load(a + o), ta, load(b + o), tb, pair);
        }
    }
}

void gray_simd(const short* band, int stride, unsigned mcus, unsigned char* const* rows) {
    const std::ptrdiff_t step = stride;
    for (int y = 0; y < 8; ++y) {
        unsigned char* out = rows[y];
        const short* src = band + 8 * y;
        unsigned b = 0;
        for (; b + 1 < mcus; b += 2, src += 2 * step, out += 16)
            store(out, _mm_packus_epi16(low8(load(src)), low8(load(src + step))));
        if (b < mcus) {
            const V v = low8(load(src));
            _mm_storel_epi64(reinterpret_cast<V*>(out), _mm_packus_epi16(v, v));
        }
    }
}

void ycc_row_simd(const short* band, int stride, unsigned mcus, int width, const int* iy,
                  const int* icb, const int* icr, unsigned char* out) {
    // Samples are gathered through the index tables 16 pixels at a time (8 at
    // the end of an MCU of width 8 or 24), then converted together.
    alignas(16) short ys[16], cbs[16], crs[16];
    const short* mcu = band;
    for (unsigned m = 0; m < mcus; ++m, mcu += stride) {
        for (int x = 0; x < width; x += 16, out += 48) {
            const bool full = x + 16 <= width;
            const int n = full ? 16 : 8;
            for (int k = 0; k < n; ++k) {
                ys[k] = mcu[iy[x + k]];
                cbs[k] = mcu[icb[x + k]];
                crs[k] = mcu[icr[x + k]];
            }
            const Terms t0 = terms(load(cbs), load(crs));
            const Terms t1 = full ? terms(load(cbs + 8), load(crs + 8)) : t0;
            put16(out, load(ys), t0, full ? load(ys + 8) : load(ys), t1, full);
            if (!full) out -= 24;
        }
    }
}

}  // namespace

#endif
