// The forward DCT (Arai-Agui-Nakajima, 8-bit constants) and quantization, portable form.
#include "common/internal.h"
#include "dsp/fdct_reciprocal.h"
#include "dsp/kernels.h"

// round(32768 s_u s_v), s_0 = 1, s_k = sqrt(2) cos(k pi / 16): the AAN output
// scale, folded into the divisors so quantization is one division.
const int vrj_fdct_scale[64] = {
    32768, 45451, 42813, 38531, 32768, 25746, 17734, 9041,  45451, 63042, 59384, 53444, 45451,
    35710, 24598, 12540, 42813, 59384, 55938, 50343, 42813, 33638, 23170, 11812, 38531, 53444,
    50343, 45308, 38531, 30274, 20853, 10631, 32768, 45451, 42813, 38531, 32768, 25746, 17734,
    9041,  25746, 35710, 33638, 30274, 25746, 20228, 13933, 7103,  17734, 24598, 23170, 20853,
    17734, 13933, 9598,  4893,  9041,  12540, 11812, 10631, 9041,  7103,  4893,  2494,
};

namespace {

// x >> 8 rounded, times a constant with 8 fractional bits. Arithmetic shift
// of a negative value (GCC defines it as floor).
inline std::int32_t mul8(std::int32_t x, std::int32_t c) { return ((x + 128) >> 8) * c; }

// The 8-point AAN butterfly of ITU-T T.81 A.3.3 in the scaled form; in and out
// are 8 values step apart. Works in place.
inline void butterfly(std::int32_t* p, int step) {
    const std::int32_t x0 = p[0], x1 = p[step], x2 = p[2 * step], x3 = p[3 * step];
    const std::int32_t x4 = p[4 * step], x5 = p[5 * step], x6 = p[6 * step], x7 = p[7 * step];
    const std::int32_t t0 = x0 + x7, t7 = x0 - x7;
    const std::int32_t t1 = x1 + x6, t6 = x1 - x6;
    const std::int32_t t2 = x2 + x5, t5 = x2 - x5;
    const std::int32_t t3 = x3 + x4, t4 = x3 - x4;

    const std::int32_t t10 = t0 + t3, t13 = t0 - t3;
    const std::int32_t t11 = t1 + t2, t12 = t1 - t2;
    const std::int32_t z1 = mul8(t12 + t13, 181);
    p[0] = t10 + t11;
    p[4 * step] = t10 - t11;
    p[2 * step] = t13 + z1;
    p[6 * step] = t13 - z1;

    const std::int32_t u10 = t4 + t5, u11 = t5 + t6, u12 = t6 + t7;
    // z5 from u12 - u10, subtracted: the order matters in the last unit.
    const std::int32_t z5 = mul8(u12 - u10, 98);
    const std::int32_t z2 = mul8(u10, 139) - z5;
    const std::int32_t z4 = mul8(u12, 334) - z5;
    const std::int32_t z3 = mul8(u11, 181);
    const std::int32_t z11 = t7 + z3, z13 = t7 - z3;
    p[5 * step] = z13 + z2;
    p[3 * step] = z13 - z2;
    p[step] = z11 + z4;
    p[7 * step] = z11 - z4;
}

}  // namespace

// Samples (0 to 256) in, quantized coefficients in natural order out. Row pass
// values carry 16 fractional bits (x 65536), the column pass adds the AAN gain;
// the divisors (table value x scale, 15 fractional bits) undo both. This is
// the reference form; the SSE2 and AVX2 forms (fdct_sse2.cpp,
// fdct_avx2.cpp) give identical results.
void vrj_fdct_quantize_portable(short* block, int stride, const int* divisors, unsigned count) {
    if (count == 0) return;
    VrJReciprocal rec[64];
    std::int32_t half[64];
    for (int k = 0; k < 64; ++k) {
        const std::uint32_t q = divisors[k] > 0 ? static_cast<std::uint32_t>(divisors[k]) : 1u;
        rec[k] = vrj_make_reciprocal(q);
        half[k] = static_cast<std::int32_t>(q >> 1);
    }
    std::int32_t ws[64];
    for (unsigned b = 0; b < count; ++b, block += stride) {
        for (int i = 0; i < 64; ++i) ws[i] = (block[i] - 128) * 65536;
        for (int r = 0; r < 8; ++r) butterfly(ws + 8 * r, 1);
        for (int c = 0; c < 8; ++c) butterfly(ws + c, 8);
        for (int k = 0; k < 64; ++k) {
            const std::int32_t y = ws[k];
            // Round half away from zero: |t| / q, then the sign back.
            const std::int32_t d = (y + 8) >> 4;
            const std::int64_t t = y >= 0 ? std::int64_t(d) + half[k] : std::int64_t(d) - half[k];
            const std::uint64_t mag = static_cast<std::uint64_t>(t < 0 ? -t : t);
            const std::int32_t v = static_cast<std::int32_t>((mag * rec[k].mul) >> rec[k].shift);
            block[k] = static_cast<short>(t < 0 ? -v : v);
        }
    }
}
