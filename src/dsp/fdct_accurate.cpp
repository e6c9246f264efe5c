// The accurate forward DCT and quantization rounded to nearest, portable form
// (SetAccurateEncoding): the reference the SSE2 and AVX2 forms match.
//
// Its samples carry 4 fractional bits (0 ... 4096, the accurate colour
// kernels' output; whole samples are shifted left by 4).
//
// Number formats: the constants Ck = round(8192 cos(k pi / 16)) have 13
// fractional bits, as the accurate inverse DCT's. A 1-D pass forms every
// output as a sum of products of the butterfly's sums and differences with
// the constants. Pass 1 runs along the rows on x = s - 2048 (16 times the
// level-shifted sample) and keeps 4 fractional bits of the transform (>> 13,
// rounded): at most 724 x 16 = 11585 in magnitude, so
// pass 2's first sums and differences stay within 16 bits (the SIMD forms
// multiply those pairs). Pass 2 runs down the columns and leaves F x 2^19
// (F the DCT of T.81 A.3.3); its C4 is 5792, so that the DC gain
// 5793 x 5792 / 2^25 is 1 within 4e-5. Quantization: d = F x 2^15 rounded,
// then d / (q x 2^15) rounded half away from zero, exactly.
#include "common/internal.h"
#include "dsp/fdct_reciprocal.h"
#include "dsp/kernels.h"

namespace {

constexpr int C1 = 8035, C2 = 7568, C3 = 6811, C4 = 5793, C5 = 4551, C6 = 3135, C7 = 1598;
constexpr int C4b = 5792;  // the second pass's

// Eight outputs, frequency u at y[u], from inputs x[0], x[s], ... x[7s].
template <int K4>
inline void fdct8(const int* x, int s, int* y) {
    const int t0 = x[0] + x[7 * s], d0 = x[0] - x[7 * s];
    const int t1 = x[s] + x[6 * s], d1 = x[s] - x[6 * s];
    const int t2 = x[2 * s] + x[5 * s], d2 = x[2 * s] - x[5 * s];
    const int t3 = x[3 * s] + x[4 * s], d3 = x[3 * s] - x[4 * s];
    const int a = t0 + t3, b = t1 + t2, c = t0 - t3, e = t1 - t2;
    y[0] = a * K4 + b * K4;
    y[4] = a * K4 - b * K4;
    y[2] = c * C2 + e * C6;
    y[6] = c * C6 - e * C2;
    y[1] = (d0 * C1 + d1 * C3) + (d2 * C5 + d3 * C7);
    y[3] = (d0 * C3 - d1 * C7) + (-d2 * C1 - d3 * C5);
    y[5] = (d0 * C5 - d1 * C1) + (d2 * C7 + d3 * C3);
    y[7] = (d0 * C7 - d1 * C5) + (d2 * C3 - d3 * C1);
}

}  // namespace

void vrj_fdct_accurate_divisors(const int* divisors, int* out) {
    for (int k = 0; k < 64; ++k) {
        // divisors[k] is q x scale[k] (held at 2^31 - 1 above that, where
        // every coefficient quantizes to 0 either way).
        // Below 2^31 + 2^15: 32-bit unsigned arithmetic.
        const std::uint32_t s = static_cast<std::uint32_t>(vrj_fdct_scale[k]);
        const std::uint32_t d = static_cast<std::uint32_t>(divisors[k] > 0 ? divisors[k] : 1);
        std::uint32_t q = (d + s / 2) / s;
        if (q < 1) q = 1;
        if (q > 65535) q = 65535;
        out[k] = static_cast<int>(q << 15);
    }
}

void vrj_fdct_accurate_portable(short* block, int stride, const int* divisors, unsigned count) {
    if (count == 0) return;
    int qd[64];
    vrj_fdct_accurate_divisors(divisors, qd);
    VrJReciprocal rec[64];
    for (int k = 0; k < 64; ++k) rec[k] = vrj_make_reciprocal(static_cast<std::uint32_t>(qd[k]));
    for (unsigned b = 0; b < count; ++b, block += stride) {
        int r[64], x[8], y[8];
        for (int row = 0; row < 8; ++row) {
            for (int k = 0; k < 8; ++k) x[k] = block[8 * row + k] - 2048;
            fdct8<C4>(x, 1, y);
            for (int v = 0; v < 8; ++v) r[8 * row + v] = (y[v] + 4096) >> 13;
        }
        for (int v = 0; v < 8; ++v) {
            fdct8<C4b>(r + v, 8, y);
            for (int u = 0; u < 8; ++u) {
                const int k = 8 * u + v;
                const std::int32_t d = (y[u] + 8) >> 4;
                const std::int32_t half = qd[k] >> 1;
                // The sign of d is that of y[u] wherever d is not 0.
                const std::int32_t t = d >= 0 ? d + half : d - half;
                const std::uint64_t mag = static_cast<std::uint64_t>(t < 0 ? -t : t);
                const std::int32_t m =
                    static_cast<std::int32_t>((mag * rec[k].mul) >> rec[k].shift);
                block[k] = static_cast<short>(t < 0 ? -m : m);
            }
        }
    }
}
