// The AVX2 form of the forward DCT and quantization: the SSE2 row pass on two blocks at once,
// the column pass eight lanes wide. The SSE2 form's helpers are compiled here for AVX2; the
// kernel table takes this form only where the processor and the OS have AVX2.
#include <immintrin.h>

#include "common/internal.h"
#include "dsp/accurate_ops_avx2-inl.h"
#include "dsp/fdct_accurate_sse2-inl.h"
#include "dsp/fdct_reciprocal.h"
#include "dsp/fdct_sse2-inl.h"
#include "dsp/kernels.h"

namespace {

typedef __m256i W;

// v[k] lane r = m(k, r) before, v[r] lane k = m(k, r) after.
inline void transpose8x32(W* v) {
    W t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(v[i], v[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(v[i], v[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        v[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

inline W add(W a, W b) { return _mm256_add_epi32(a, b); }
inline W sub(W a, W b) { return _mm256_sub_epi32(a, b); }
inline W mulc(W a, int c) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(c)); }
inline W shl8(W a) { return _mm256_slli_epi32(a, 8); }

// The column pass of the SSE2 form on eight columns in one register each.
inline void column_pass8(W* x) {
    const W t0 = add(x[0], x[7]), t7 = sub(x[0], x[7]);
    const W t1 = add(x[1], x[6]), t6 = sub(x[1], x[6]);
    const W t2 = add(x[2], x[5]), t5 = sub(x[2], x[5]);
    const W t3 = add(x[3], x[4]), t4 = sub(x[3], x[4]);
    const W t10 = add(t0, t3), t13 = sub(t0, t3), t11 = add(t1, t2), t12 = sub(t1, t2);
    const W z1 = mulc(add(t12, t13), 181);
    const W s13 = shl8(t13);
    x[0] = shl8(add(t10, t11));
    x[4] = shl8(sub(t10, t11));
    x[2] = add(s13, z1);
    x[6] = sub(s13, z1);
    const W u10 = add(t4, t5), u11 = add(t5, t6), u12 = add(t6, t7);
    const W z5 = mulc(sub(u12, u10), 98);
    const W z2 = sub(mulc(u10, 139), z5);
    const W z4 = sub(mulc(u12, 334), z5);
    const W z3 = mulc(u11, 181);
    const W s7 = shl8(t7);
    const W z11 = add(s7, z3), z13 = sub(s7, z3);
    x[5] = add(z13, z2);
    x[3] = sub(z13, z2);
    x[1] = add(z11, z4);
    x[7] = sub(z11, z4);
}

// Integer quantization, eight coefficients per step: |t| / q as
// (|t| mul) >> shift with the portable form's exact reciprocals, in 64-bit
// products (even and odd lanes apart) and per-lane shifts.
struct IntQuant {
    alignas(32) std::uint64_t mulEven[32], mulOdd[32];  // per row k: lanes 0,2,4,6 / 1,3,5,7
    alignas(32) std::uint64_t shEven[32], shOdd[32];
    alignas(32) std::int32_t half[64];
    alignas(32) std::int32_t zero[64];  // q - q / 2: |d| below it quantizes to 0
    explicit IntQuant(const int* divisors) {
        for (int k = 0; k < 64; ++k) {
            const std::uint32_t q = divisors[k] > 0 ? static_cast<std::uint32_t>(divisors[k]) : 1u;
            const VrJReciprocal r = vrj_make_reciprocal(q);
            const int at = 4 * (k / 8) + (k % 8) / 2;
            ((k & 1) ? mulOdd : mulEven)[at] = r.mul;
            ((k & 1) ? shOdd : shEven)[at] = static_cast<std::uint64_t>(r.shift);
            half[k] = static_cast<std::int32_t>(q >> 1);
            zero[k] = static_cast<std::int32_t>(q - (q >> 1));
        }
    }
};

// Row k of coefficients from d (the transform's output over 16), eight
// lanes: (|d| + q / 2) / q with the sign of sign's lanes.
inline W quantize8(W d, W sign, const IntQuant& qt, int k) {
    const W hv = _mm256_load_si256(reinterpret_cast<const W*>(qt.half + 8 * k));
    const W a = _mm256_add_epi32(_mm256_abs_epi32(d), hv);
    const W* me = reinterpret_cast<const W*>(qt.mulEven + 4 * k);
    const W* mo = reinterpret_cast<const W*>(qt.mulOdd + 4 * k);
    const W* se = reinterpret_cast<const W*>(qt.shEven + 4 * k);
    const W* so = reinterpret_cast<const W*>(qt.shOdd + 4 * k);
    const W pe =
        _mm256_srlv_epi64(_mm256_mul_epu32(a, _mm256_load_si256(me)), _mm256_load_si256(se));
    const W po = _mm256_srlv_epi64(
        _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_load_si256(mo)), _mm256_load_si256(so));
    const W m = _mm256_blend_epi32(pe, _mm256_slli_epi64(po, 32), 0xAA);
    return _mm256_sign_epi32(m, sign);
}

// The row pass of the SSE2 form (fdct_sse2-inl.h) on two blocks, one in
// each 128-bit lane: the unpacks and madd work within lanes, so each lane
// computes what the SSE2 form does for its block.
struct W8 {
    W lo, hi;  // from the low and the high four 16-bit lanes of each 128-bit lane
};
inline W8 operator+(W8 a, W8 b) {
    return {_mm256_add_epi32(a.lo, b.lo), _mm256_add_epi32(a.hi, b.hi)};
}
inline W8 operator-(W8 a, W8 b) {
    return {_mm256_sub_epi32(a.lo, b.lo), _mm256_sub_epi32(a.hi, b.hi)};
}
inline W pair16(int a, int b) {
    return _mm256_set1_epi32(
        static_cast<int>((static_cast<unsigned>(b) << 16) | (static_cast<unsigned>(a) & 0xFFFFu)));
}
inline W8 dot16(W a, W b, W c) {
    return {_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), c),
            _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), c)};
}

// transpose16 within each 128-bit lane.
inline void transpose16x2(W* r) {
    W a[8], b[8];
    for (int i = 0; i < 8; i += 2) {
        a[i] = _mm256_unpacklo_epi16(r[i], r[i + 1]);
        a[i + 1] = _mm256_unpackhi_epi16(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        b[i] = _mm256_unpacklo_epi32(a[i], a[i + 2]);
        b[i + 1] = _mm256_unpackhi_epi32(a[i], a[i + 2]);
        b[i + 2] = _mm256_unpacklo_epi32(a[i + 1], a[i + 3]);
        b[i + 3] = _mm256_unpackhi_epi32(a[i + 1], a[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        r[2 * i] = _mm256_unpacklo_epi64(b[i], b[i + 4]);
        r[2 * i + 1] = _mm256_unpackhi_epi64(b[i], b[i + 4]);
    }
}

inline void row_pass2(const W* c, W8* z) {
    const W t0 = _mm256_add_epi16(c[0], c[7]), t7 = _mm256_sub_epi16(c[0], c[7]);
    const W t1 = _mm256_add_epi16(c[1], c[6]), t6 = _mm256_sub_epi16(c[1], c[6]);
    const W t2 = _mm256_add_epi16(c[2], c[5]), t5 = _mm256_sub_epi16(c[2], c[5]);
    const W t3 = _mm256_add_epi16(c[3], c[4]), t4 = _mm256_sub_epi16(c[3], c[4]);
    const W t10 = _mm256_add_epi16(t0, t3), t13 = _mm256_sub_epi16(t0, t3);
    const W t11 = _mm256_add_epi16(t1, t2), t12 = _mm256_sub_epi16(t1, t2);
    z[0] = dot16(t10, t11, pair16(256, 256));
    z[4] = dot16(t10, t11, pair16(256, -256));
    const W p = _mm256_add_epi16(t12, t13);
    z[2] = dot16(t13, p, pair16(256, 181));
    z[6] = dot16(t13, p, pair16(256, -181));
    const W u10 = _mm256_add_epi16(t4, t5), u11 = _mm256_add_epi16(t5, t6);
    const W u12 = _mm256_add_epi16(t6, t7);
    const W q = _mm256_sub_epi16(u12, u10);
    const W8 a1 = dot16(t7, u11, pair16(256, -181)), b1 = dot16(u10, q, pair16(139, -98));
    const W8 a2 = dot16(t7, u11, pair16(256, 181)), c1 = dot16(u12, q, pair16(334, -98));
    z[5] = a1 + b1;
    z[3] = a1 - b1;
    z[1] = a2 + c1;
    z[7] = a2 - c1;
}

// From the row pass's output of one block (v[k] lane r = workspace(r, k) /
// 256): the column pass, quantization and the coefficients into block.
inline void columns_and_quantize(W* v, short* block, const IntQuant& qt) {
    const W eight = _mm256_set1_epi32(8);
    transpose8x32(v);  // v[r] lane c = workspace(r, c) / 256
    column_pass8(v);   // v[k] lane c = output (k, c)
    W q[8];
    for (int k = 0; k < 8; ++k) {
        // Half away from zero: |t| = |(y + 8) >> 4| + q / 2 (d is 0 for
        // -8 <= y < 0), the sign that of y. A row whose |d| all lie below
        // q - q / 2 (most high-frequency rows of a photo) is 0 without the
        // division.
        const W y = v[k];
        const W d = _mm256_srai_epi32(_mm256_add_epi32(y, eight), 4);
        const W small = _mm256_cmpgt_epi32(
            _mm256_load_si256(reinterpret_cast<const W*>(qt.zero + 8 * k)), _mm256_abs_epi32(d));
        q[k] = _mm256_movemask_epi8(small) == -1 ? _mm256_setzero_si256() : quantize8(d, y, qt, k);
    }
    for (int k = 0; k < 8; k += 2) {
        // packs works within 128-bit lanes: rows k and k + 1 come out as
        // k lo, k+1 lo, k hi, k+1 hi; the permute orders them.
        const W p = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[k], q[k + 1]), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<W*>(block + 8 * k), p);
    }
}

}  // namespace

// Two blocks at a time through the row pass (an odd last block paired with
// itself), then each through the column pass and quantization eight lanes wide.
void vrj_fdct_quantize_avx2(short* block, int stride, const int* divisors, unsigned count) {
    if (count == 0) return;
    const IntQuant qt(divisors);
    const W level = _mm256_set1_epi16(128);
    for (unsigned b = 0; b < count; b += 2) {
        short* pa = block + static_cast<std::ptrdiff_t>(b) * stride;
        short* pb = b + 1 < count ? pa + stride : pa;
        W c[8];  // c[k] lane r = sample(r, k) - 128, block a low, block b high
        for (int r = 0; r < 8; ++r)
            c[r] = _mm256_sub_epi16(
                _mm256_inserti128_si256(
                    _mm256_castsi128_si256(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + 8 * r))),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + 8 * r)), 1),
                level);
        transpose16x2(c);
        W8 z[8];
        row_pass2(c, z);  // z[k]: workspace(r, k) / 256 of both blocks
        W va[8], vb[8];
        for (int k = 0; k < 8; ++k) {
            va[k] = _mm256_permute2x128_si256(z[k].lo, z[k].hi, 0x20);
            vb[k] = _mm256_permute2x128_si256(z[k].lo, z[k].hi, 0x31);
        }
        // Block b first: for an odd last block it is block a itself.
        columns_and_quantize(vb, pb, qt);
        if (pb != pa) columns_and_quantize(va, pa, qt);
    }
}

// The accurate form: two blocks at a time, one in each 128-bit lane (an odd
// last block paired with itself), with the plain form's quantization.
void vrj_fdct_accurate_avx2(short* block, int stride, const int* divisors, unsigned count) {
    if (count == 0) return;
    int qd[64];
    vrj_fdct_accurate_divisors(divisors, qd);
    const IntQuant qt(qd);
    const W level = _mm256_set1_epi16(2048);
    for (unsigned b = 0; b < count; b += 2) {
        short* pa = block + static_cast<std::ptrdiff_t>(b) * stride;
        short* pb = b + 1 < count ? pa + stride : pa;
        W r[8], lo[8], hi[8];
        for (int y = 0; y < 8; ++y)
            r[y] = _mm256_sub_epi16(
                _mm256_inserti128_si256(
                    _mm256_castsi128_si256(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + 8 * y))),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + 8 * y)), 1),
                level);
        vrj_fdct_accurate::transform<VrJAccurateOps256>(r, lo, hi);
        for (int u = 0; u < 8; ++u) {
            // Row u of each block in eight lanes: block a, then block b.
            const W da = _mm256_permute2x128_si256(lo[u], hi[u], 0x20);
            const W db = _mm256_permute2x128_si256(lo[u], hi[u], 0x31);
            const W zero = _mm256_load_si256(reinterpret_cast<const W*>(qt.zero + 8 * u));
            const W small = _mm256_and_si256(_mm256_cmpgt_epi32(zero, _mm256_abs_epi32(da)),
                                             _mm256_cmpgt_epi32(zero, _mm256_abs_epi32(db)));
            W qa = _mm256_setzero_si256(), qb = qa;
            if (_mm256_movemask_epi8(small) != -1) {
                qa = quantize8(da, da, qt, u);
                qb = quantize8(db, db, qt, u);
            }
            const W p = _mm256_permute4x64_epi64(_mm256_packs_epi32(qa, qb), 0xD8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pb + 8 * u),
                             _mm256_extracti128_si256(p, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pa + 8 * u), _mm256_castsi256_si128(p));
        }
    }
}
