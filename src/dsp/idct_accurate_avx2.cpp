// The accurate inverse DCT, AVX2 form: the SSE2 form's passes two blocks at a
// time (one per 128-bit lane), identical in result. Blocks of only a DC term
// are filled directly; the others are paired in the order they come.
#include <immintrin.h>

#include <cstring>

#include "common/internal.h"
#include "dsp/accurate_ops_avx2-inl.h"
#include "dsp/idct_accurate_sse2-inl.h"
#include "dsp/kernels.h"

namespace {

using namespace vrj_accurate;
typedef __m256i W;
typedef __m128i V;

inline V load(const short* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }

// True when the dequantized block holds nothing but its DC term.
inline bool dc_only(const short* c, const V* q, int* d0) {
    V any = _mm_setzero_si128();
    V first = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k) {
        const V r = _mm_mullo_epi16(load(c + 8 * k), q[k]);
        if (k == 0) first = r;
        // The byte shift drops row 0's first 16-bit lane, the DC term, so any gathers just the 63
        // AC products. Products are tested, not coefficients, so an AC term whose low 16 bits come
        // out zero counts as absent, as it would in the passes.
        any = _mm_or_si128(any, k ? r : _mm_srli_si128(r, 2));
    }
    *d0 = static_cast<short>(_mm_cvtsi128_si32(first));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
}

void pair_of_blocks(const short* a, const short* b, const W* q, unsigned char* oa,
                    unsigned char* ob, std::ptrdiff_t outStride, bool transposed) {
    W r[8];
    for (int k = 0; k < 8; ++k)
        r[k] = _mm256_mullo_epi16(
            _mm256_inserti128_si256(_mm256_castsi128_si256(load(a + 8 * k)), load(b + 8 * k), 1),
            q[k]);
    transform<VrJAccurateOps256>(r, transposed);
    const W offset = _mm256_set1_epi16(128);
    for (int y = 0; y < 8; y += 2) {
        // The saturating add keeps values near 32767 from wrapping negative, and the pack limits
        // to 0 ... 255. It packs within lanes, so each lane holds rows y and y + 1 of its own
        // block, 8 bytes each.
        const W p = _mm256_packus_epi16(_mm256_adds_epi16(r[y], offset),
                                        _mm256_adds_epi16(r[y + 1], offset));
        const V pa = _mm256_castsi256_si128(p), pb = _mm256_extracti128_si256(p, 1);
        _mm_storel_epi64(reinterpret_cast<V*>(oa + y * outStride), pa);
        _mm_storel_epi64(reinterpret_cast<V*>(oa + (y + 1) * outStride), _mm_srli_si128(pa, 8));
        _mm_storel_epi64(reinterpret_cast<V*>(ob + y * outStride), pb);
        _mm_storel_epi64(reinterpret_cast<V*>(ob + (y + 1) * outStride), _mm_srli_si128(pb, 8));
    }
}

}  // namespace

void vrj_idct_accurate_avx2(const short* block, int stride, const short* q, unsigned count,
                            unsigned char* out, int step, std::ptrdiff_t outStride,
                            int transposed) {
    V q1[8];
    W q2[8];
    for (int k = 0; k < 8; ++k) {
        q1[k] = load(q + 8 * k);
        // Both lanes repeat the same row, since the paired blocks share one table.
        q2[k] = _mm256_broadcastsi128_si256(q1[k]);
    }
    const short* pending = nullptr;
    unsigned char* pendingOut = nullptr;
    for (unsigned i = 0; i < count; ++i) {
        const short* c = block + static_cast<std::ptrdiff_t>(i) * stride;
        unsigned char* o = out + static_cast<std::ptrdiff_t>(i) * step;
        int d0;
        if (dc_only(c, q1, &d0)) {
            // For d0 = 80 the first pass gives 453, the second 10, and the level shift makes 138.
            const unsigned char s = dc_sample(d0);
            for (int y = 0; y < 8; ++y) std::memset(o + y * outStride, s, 8);
        } else if (!pending) {
            // Just the pointers wait here, so DC-only blocks that come later can be written before
            // this one.
            pending = c;
            pendingOut = o;
        } else {
            pair_of_blocks(pending, c, q2, pendingOut, o, outStride, transposed != 0);
            pending = nullptr;
        }
    }
    // With an odd number of non-flat blocks the last has no partner; a count of 1 keeps the index
    // at 0, so the zero stride and step have no effect.
    if (pending) vrj_idct_accurate_sse2(pending, 0, q, 1, pendingOut, 0, outStride, transposed);
}
