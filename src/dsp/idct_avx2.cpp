// AVX2 form of the 16-bit inverse DCT: the SSE2 form's passes on two pairs
// of blocks at a time (one pair per 128-bit lane), identical in result.
#include <immintrin.h>

#include <cstring>

#include "common/internal.h"
#include "dsp/idct_sse2-inl.h"
#include "dsp/kernels.h"

namespace {

using namespace vrj_fast16;
typedef __m256i W;

struct Ops256 {
    typedef __m256i V;
    static W adds(W a, W b) { return _mm256_adds_epi16(a, b); }
    static W subs(W a, W b) { return _mm256_subs_epi16(a, b); }
    static W mulhi(W a, W b) { return _mm256_mulhi_epi16(a, b); }
    static W k16(short k) { return _mm256_set1_epi16(k); }
    static W sar(W a, int n) { return _mm256_srai_epi16(a, n); }
    static W shl(W a, int n) { return _mm256_slli_epi16(a, n); }
    static W unpacklo_epi16(W a, W b) { return _mm256_unpacklo_epi16(a, b); }
    static W unpackhi_epi16(W a, W b) { return _mm256_unpackhi_epi16(a, b); }
    static W unpacklo_epi32(W a, W b) { return _mm256_unpacklo_epi32(a, b); }
    static W unpackhi_epi32(W a, W b) { return _mm256_unpackhi_epi32(a, b); }
    static W unpacklo_epi64(W a, W b) { return _mm256_unpacklo_epi64(a, b); }
    static W unpackhi_epi64(W a, W b) { return _mm256_unpackhi_epi64(a, b); }
};

// Row v of blocks x (low lane) and y (high lane), dequantized.
inline W load_rows(const short* x, const short* y, int v, W q, W ps) {
    const W r = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const V*>(x + 8 * v))),
        _mm_loadu_si128(reinterpret_cast<const V*>(y + 8 * v)), 1);
    return _mm256_mulhi_epi16(_mm256_mullo_epi16(r, q), ps);
}

// Samples of block x from the low lanes of Y, of block y from the high ones.
inline void store_samples2(short* x, short* y, const W* Y) {
    const W zero = _mm256_setzero_si256(), off = _mm256_set1_epi16(128);
    for (int r = 0; r < 8; r += 2) {
        const W p = _mm256_packus_epi16(_mm256_add_epi16(_mm256_srai_epi16(Y[r], 4), off),
                                        _mm256_add_epi16(_mm256_srai_epi16(Y[r + 1], 4), off));
        const W r0 = _mm256_unpacklo_epi8(p, zero), r1 = _mm256_unpackhi_epi8(p, zero);
        _mm_storeu_si128(reinterpret_cast<V*>(x + 8 * r), _mm256_castsi256_si128(r0));
        _mm_storeu_si128(reinterpret_cast<V*>(x + 8 * r + 8), _mm256_castsi256_si128(r1));
        _mm_storeu_si128(reinterpret_cast<V*>(y + 8 * r), _mm256_extracti128_si256(r0, 1));
        _mm_storeu_si128(reinterpret_cast<V*>(y + 8 * r + 8), _mm256_extracti128_si256(r1, 1));
    }
}

// Four distinct blocks: a and b in the low lanes, c and d in the high ones.
inline void idct_quad(short* const* blk, const W* q, const W* ps) {
    W lo[8], hi[8];
    for (int v = 0; v < 8; ++v) {
        const W ac = load_rows(blk[0], blk[2], v, q[v], ps[v]);
        const W bd = load_rows(blk[1], blk[3], v, q[v], ps[v]);
        lo[v] = _mm256_unpacklo_epi64(ac, bd);
        hi[v] = _mm256_unpackhi_epi64(ac, bd);
    }
    W y[8], yb[8];
    pair_passes<Ops256>(lo, hi, y, yb);
    store_samples2(blk[0], blk[2], y);
    store_samples2(blk[1], blk[3], yb);
}

}  // namespace

void vrj_idct_mmx_avx2(short* block, int stride, const int* qtbl, unsigned count) {
    V q[8], ps[8];
    W q2[8], ps2[8];
    for (int v = 0; v < 8; ++v) {
        q[v] = _mm_loadu_si128(reinterpret_cast<const V*>(qtbl) + v);
        ps[v] = _mm_load_si128(reinterpret_cast<const V*>(vrj_idct_prescale) + v);
        q2[v] = _mm256_broadcastsi128_si256(q[v]);
        ps2[v] = _mm256_broadcastsi128_si256(ps[v]);
    }
    int16_t q0;
    std::memcpy(&q0, qtbl, sizeof q0);
    // Blocks go through the passes four at a time, the last one to three in
    // pairs as in the SSE2 form; DC-only blocks are done at once. Every block
    // is independent, so the order of completion is free.
    const std::ptrdiff_t step = stride;
    short* pending[4];
    int n = 0;
    for (unsigned i = 0; i < count; ++i) {
        short* b = block + i * step;
        if (dc_only(b)) {
            dc_block(b, q0);
            continue;
        }
        pending[n++] = b;
        if (n == 4) {
            idct_quad(pending, q2, ps2);
            n = 0;
        }
    }
    if (n >= 2) idct_pair(pending[0], pending[1], q, ps);
    if (n & 1) idct_pair(pending[n - 1], pending[n - 1], q, ps);
}
