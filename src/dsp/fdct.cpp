// The forward DCT (Arai-Agui-Nakajima, 8-bit constants) and quantization, portable form.
#include "common/internal.h"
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

// The 8-point AAN butterfly of ITU-T T.81 A.3.3 in the scaled form on eight
// values in a row, in place.
inline void butterfly_row(std::int32_t* p) {
    const std::int32_t x0 = p[0], x1 = p[1], x2 = p[2], x3 = p[3];
    const std::int32_t x4 = p[4], x5 = p[5], x6 = p[6], x7 = p[7];
    const std::int32_t t0 = x0 + x7, t7 = x0 - x7;
    const std::int32_t t1 = x1 + x6, t6 = x1 - x6;
    const std::int32_t t2 = x2 + x5, t5 = x2 - x5;
    const std::int32_t t3 = x3 + x4, t4 = x3 - x4;

    const std::int32_t t10 = t0 + t3, t13 = t0 - t3;
    const std::int32_t t11 = t1 + t2, t12 = t1 - t2;
    const std::int32_t z1 = mul8(t12 + t13, 181);
    p[0] = t10 + t11;
    p[4] = t10 - t11;
    p[2] = t13 + z1;
    p[6] = t13 - z1;

    const std::int32_t u10 = t4 + t5, u11 = t5 + t6, u12 = t6 + t7;
    // z5 from u12 - u10, subtracted: the order matters in the last unit.
    const std::int32_t z5 = mul8(u12 - u10, 98);
    const std::int32_t z2 = mul8(u10, 139) - z5;
    const std::int32_t z4 = mul8(u12, 334) - z5;
    const std::int32_t z3 = mul8(u11, 181);
    const std::int32_t z11 = t7 + z3, z13 = t7 - z3;
    p[5] = z13 + z2;
    p[3] = z13 - z2;
    p[1] = z11 + z4;
    p[7] = z11 - z4;
}

// The same butterfly down all eight columns of p (column c: p[c], p[c + 8],
// ... p[c + 56]), written as one loop over the columns so that compilers
// run it in vector lanes.
inline void butterfly_columns(std::int32_t* p) {
    for (int c = 0; c < 8; ++c) {
        std::int32_t* q = p + c;
        const std::int32_t x0 = q[0], x1 = q[8], x2 = q[16], x3 = q[24];
        const std::int32_t x4 = q[32], x5 = q[40], x6 = q[48], x7 = q[56];
        const std::int32_t t0 = x0 + x7, t7 = x0 - x7;
        const std::int32_t t1 = x1 + x6, t6 = x1 - x6;
        const std::int32_t t2 = x2 + x5, t5 = x2 - x5;
        const std::int32_t t3 = x3 + x4, t4 = x3 - x4;
        const std::int32_t t10 = t0 + t3, t13 = t0 - t3;
        const std::int32_t t11 = t1 + t2, t12 = t1 - t2;
        const std::int32_t z1 = mul8(t12 + t13, 181);
        q[0] = t10 + t11;
        q[32] = t10 - t11;
        q[16] = t13 + z1;
        q[48] = t13 - z1;
        const std::int32_t u10 = t4 + t5, u11 = t5 + t6, u12 = t6 + t7;
        const std::int32_t z5 = mul8(u12 - u10, 98);
        const std::int32_t z2 = mul8(u10, 139) - z5;
        const std::int32_t z4 = mul8(u12, 334) - z5;
        const std::int32_t z3 = mul8(u11, 181);
        const std::int32_t z11 = t7 + z3, z13 = t7 - z3;
        q[40] = z13 + z2;
        q[24] = z13 - z2;
        q[8] = z11 + z4;
        q[56] = z11 - z4;
    }
}

}  // namespace

// Samples (0 to 256) in, quantized coefficients in natural order out. Row pass
// values carry 16 fractional bits (x 65536), the column pass adds the AAN gain;
// the divisors (table value x scale, 15 fractional bits) undo both. Every
// product of mul8 is exact (its inputs are multiples of 256), so the
// transform is an exact integer map and only the quantization rounds. This is
// the reference form; the SSE2 and AVX2 forms (fdct_sse2.cpp,
// fdct_avx2.cpp) give identical results.
//
// Quantization, (|d| + q / 2) / q with the sign of the transform's output,
// is a truncating product with a double reciprocal slightly above 1 / q, as
// in the SSE2 form: with |t| < 2^31 and q < 2^31 the product lies in
// [|t| / q, |t| / q + |t| 2^-39.9], below the next integer, so truncation
// gives the quotient exactly (the same values as vrj_make_reciprocal's
// integer division), and the loop runs in vector lanes.
void vrj_fdct_quantize_portable(short* block, int stride, const int* divisors, unsigned count) {
    if (count == 0) return;
    double recip[64];
    std::int32_t half[64];
    for (int k = 0; k < 64; ++k) {
        const std::uint32_t q = divisors[k] > 0 ? static_cast<std::uint32_t>(divisors[k]) : 1u;
        recip[k] = (1.0 + 1.0 / (1 << 20) / (1 << 20)) / q;
        half[k] = static_cast<std::int32_t>(q >> 1);
    }
    std::int32_t ws[64];
    for (unsigned b = 0; b < count; ++b, block += stride) {
        for (int i = 0; i < 64; ++i) ws[i] = (block[i] - 128) * 65536;
        for (int r = 0; r < 8; ++r) butterfly_row(ws + 8 * r);
        butterfly_columns(ws);
        for (int k = 0; k < 64; ++k) {
            const std::int32_t y = ws[k];
            // Round half away from zero: t = d + q / 2 with the sign of y
            // (d is 0 for -8 <= y < 0), truncated towards zero over q.
            const std::int32_t neg = y >> 31;
            const std::int32_t d = (y + 8) >> 4;
            const std::int32_t t = d + ((half[k] ^ neg) - neg);
            block[k] = static_cast<short>(static_cast<std::int32_t>(t * recip[k]));
        }
    }
}
