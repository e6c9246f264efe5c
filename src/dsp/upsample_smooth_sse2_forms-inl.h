// Smooth (triangle) upsampling, SSE2 forms: the portable arithmetic on
// 16-bit lanes, eight input samples at a time, identical in result.
// Compiled by upsample_smooth_sse2.cpp, and by upsample_smooth_neon.cpp over the Neon operations
// under Neon names.
#ifndef VRJ_DSP_UPSAMPLE_SMOOTH_SSE2_FORMS_INL_H
#define VRJ_DSP_UPSAMPLE_SMOOTH_SSE2_FORMS_INL_H
#if defined(__aarch64__)
#include "dsp/sse2_neon-inl.h"  // the Neon forms compile this source
#else
#include <emmintrin.h>
#endif

#include "common/internal.h"
#include "dsp/kernels.h"

namespace {
// Doubles rows of chroma samples, by triangle weights or by plain repetition, and packs 8 x 8
// blocks of 16-bit samples into bytes. The triangle entry points differ only in the rounding
// constants they give the two templates. Vector loops take whole groups of input samples, and the
// portable function with the same rounding finishes the rest, so the split point does not show in
// the output. The triangle forms read one sample before and one after each input row, which the
// caller must have stored.
typedef __m128i V;
inline V load8(const unsigned char* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const V*>(p)), _mm_setzero_si128());
}
}  // namespace

namespace {

template <int EvenRound, int OddRound>
inline void upsample21(const unsigned char* in, unsigned n, unsigned char* out) {
    // The largest sum is 4 * 255 + 2 = 1022, far inside a 16-bit lane, and after the shift it is
    // at most 255.
    const V re = _mm_set1_epi16(EvenRound), ro = _mm_set1_epi16(OddRound);
    unsigned i = 0;
    for (; i + 8 <= n; i += 8) {
        const V c = load8(in + i);
        const V c3 = _mm_add_epi16(_mm_add_epi16(c, c), c);
        // At i = 0 this reads in[-1], and in the last group it can read up to in[n], but never
        // beyond.
        const V l = load8(in + i - 1), r = load8(in + i + 1);
        const V even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, l), re), 2);
        // For a sample of 10 with left 12 and right 13, even is (30 + 12 + 2) >> 2 = 11, or 10
        // with EvenRound 1, and odd is (30 + 13 + 2) >> 2 = 11.
        const V odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, r), ro), 2);
        // even | odd << 8 interleaves the two outputs of each input sample.
        _mm_storeu_si128(reinterpret_cast<V*>(out + 2 * i),
                         _mm_or_si128(even, _mm_slli_epi16(odd, 8)));
    }
    if (i < n) {
        // EvenRound alone selects the portable partner, so a new pair of constants needs a branch
        // of its own. The pointer in + i still has the last vector sample before it as left
        // neighbour.
        if (EvenRound == 2)
            vrj_upsample21_portable(in + i, n - i, out + 2 * i);
        else
            vrj_upsample21_accurate_portable(in + i, n - i, out + 2 * i);
    }
}

template <int EvenRound, int OddRound>
inline void upsample22(const unsigned char* near, const unsigned char* far, unsigned n,
                       unsigned char* out) {
    const V re = _mm_set1_epi16(EvenRound), ro = _mm_set1_epi16(OddRound);
    unsigned i = 0;
    // Column sums 3 near + far, at most 1020. The offset is signed because the first group asks
    // for column -1.
    auto col = [&](std::ptrdiff_t at) {
        const V a = load8(near + at);
        return _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(a, a), a), load8(far + at));
    };
    for (; i + 8 <= n; i += 8) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i);
        const V c = col(at), l = col(at - 1), r = col(at + 1);
        const V c3 = _mm_add_epi16(_mm_add_epi16(c, c), c);
        // With column sums c = 360 and l = 300, even is (1080 + 300 + 8) >> 4 = 86. The sum never
        // exceeds 4088, so the result fits a byte.
        const V even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, l), re), 4);
        const V odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, r), ro), 4);
        _mm_storeu_si128(reinterpret_cast<V*>(out + 2 * i),
                         _mm_or_si128(even, _mm_slli_epi16(odd, 8)));
    }
    if (i < n) {
        if (EvenRound == 8)
            vrj_upsample22_portable(near + i, far + i, n - i, out + 2 * i);
        else
            vrj_upsample22_accurate_portable(near + i, far + i, n - i, out + 2 * i);
    }
}

}  // namespace

void vrj_upsample21_sse2(const unsigned char* in, unsigned n, unsigned char* out) {
    upsample21<2, 2>(in, n, out);
}

void vrj_upsample22_sse2(const unsigned char* near, const unsigned char* far, unsigned n,
                         unsigned char* out) {
    upsample22<8, 8>(near, far, n, out);
}

void vrj_upsample21_accurate_sse2(const unsigned char* in, unsigned n, unsigned char* out) {
    upsample21<1, 2>(in, n, out);
}

void vrj_upsample22_accurate_sse2(const unsigned char* near, const unsigned char* far, unsigned n,
                                  unsigned char* out) {
    // The constants matter only on ties: a weighted sum of 24 is 1.5 sixteenfold, and +7 gives 1
    // where +8 gives 2.
    upsample22<7, 8>(near, far, n, out);
}

void vrj_pack_blocks_sse2(const short* block, int stride, unsigned count, unsigned char* out,
                          int step, std::ptrdiff_t outStride) {
    // Keeping the low 8 bits makes the packing below exact: 261 becomes 5, where the saturating
    // pack alone would give 255.
    const V low = _mm_set1_epi16(0xFF);
    for (unsigned i = 0; i < count; ++i) {
        // The cast keeps the product signed and of pointer width; unsigned times int would be
        // computed as unsigned.
        const short* src = block + static_cast<std::ptrdiff_t>(i) * stride;
        unsigned char* dst = out + static_cast<std::ptrdiff_t>(i) * step;
        for (int y = 0; y < 8; y += 2) {
            const V a =
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const V*>(src + 8 * y)), low);
            const V b =
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const V*>(src + 8 * y + 8)), low);
            const V p = _mm_packus_epi16(a, b);
            _mm_storel_epi64(reinterpret_cast<V*>(dst + y * outStride), p);
            // One register holds two rows, so the upper 8 bytes are moved down for row y + 1. Each
            // store writes 8 bytes and leaves the neighbouring output block alone.
            _mm_storel_epi64(reinterpret_cast<V*>(dst + (y + 1) * outStride), _mm_srli_si128(p, 8));
        }
    }
}

void vrj_upsample_dup_sse2(const unsigned char* in, unsigned n, unsigned char* out) {
    unsigned i = 0;
    for (; i + 16 <= n; i += 16) {
        const V v = _mm_loadu_si128(reinterpret_cast<const V*>(in + i));
        // Interleaving v with itself writes each byte twice, a b becoming a a b b; the low half
        // gives the first 16 output bytes.
        _mm_storeu_si128(reinterpret_cast<V*>(out + 2 * i), _mm_unpacklo_epi8(v, v));
        _mm_storeu_si128(reinterpret_cast<V*>(out + 2 * i + 16), _mm_unpackhi_epi8(v, v));
    }
    if (i < n) vrj_upsample_dup_portable(in + i, n - i, out + 2 * i);
}

#endif
