// The accurate inverse DCT (portable form): 32-bit sums of 16 x 16-bit
// products, for the AccurateIdct option.
//
// Number formats: the constants Ck = round(8192 cos(k pi / 16)) have 13
// fractional bits. A 1-D pass forms every output as a sum of products of
// 16-bit inputs with the constants (the even part from inputs 0, 2, 4, 6, the
// odd part from 1, 3, 5, 7), 2^13 x 2 x the exact value. Pass 1 keeps 3
// fractional bits (>> 10, rounded, limited to 16 bits); pass 2 descales by
// 2^18 to samples, then adds 128 and limits to 0 ... 255. No sum leaves 32
// bits: |input| <= 2^15 and the weights of an output add up to < 2^16.
// The second pass takes C4 = 5792: 5793 x 5792 is 2^25 within 4e-5, where
// 5793 squared is 1.3e-4 high, which lifted bright flat areas by up to 0.02
// levels (and rounded many of their samples up).
#include "common/internal.h"
#include "dsp/idct_accurate-inl.h"
#include "dsp/kernels.h"

namespace {

// One 8-point pass: inputs d[0], d[s], ... d[7s], outputs x[0..7].
template <int C4>
inline void idct8(const int* d, int s, int* x) {
    const int d0 = d[0], d1 = d[s], d2 = d[2 * s], d3 = d[3 * s];
    const int d4 = d[4 * s], d5 = d[5 * s], d6 = d[6 * s], d7 = d[7 * s];
    const int a0 = d0 * C4 + d4 * C4, a1 = d0 * C4 - d4 * C4;
    const int b0 = d2 * C2 + d6 * C6, b1 = d2 * C6 - d6 * C2;
    const int e0 = a0 + b0, e3 = a0 - b0, e1 = a1 + b1, e2 = a1 - b1;
    const int o0 = (d1 * C1 + d3 * C3) + (d5 * C5 + d7 * C7);
    const int o1 = (d1 * C3 - d3 * C7) + (-d5 * C1 - d7 * C5);
    const int o2 = (d1 * C5 - d3 * C1) + (d5 * C7 + d7 * C3);
    const int o3 = (d1 * C7 - d3 * C5) + (d5 * C3 - d7 * C1);
    x[0] = e0 + o0;
    x[7] = e0 - o0;
    x[1] = e1 + o1;
    x[6] = e1 - o1;
    x[2] = e2 + o2;
    x[5] = e2 - o2;
    x[3] = e3 + o3;
    x[4] = e3 - o3;
}

}  // namespace

void vrj_idct_accurate_portable(const short* block, int stride, const short* q, unsigned count,
                                unsigned char* out, int step, std::ptrdiff_t outStride,
                                int transposed) {
    // s1 steps between vertical frequencies, s2 between horizontal ones.
    const int s1 = transposed ? 1 : 8, s2 = transposed ? 8 : 1;
    for (unsigned i = 0; i < count; ++i) {
        const short* c = block + static_cast<std::ptrdiff_t>(i) * stride;
        unsigned char* o = out + static_cast<std::ptrdiff_t>(i) * step;
        int d[64], r[64], x[8];
        // Dequantization keeps the low 16 bits of the product, as the SIMD form.
        for (int k = 0; k < 64; ++k)
            d[k] = static_cast<short>(static_cast<unsigned short>(c[k] * q[k]));
        // Pass 1 over the vertical frequencies of every horizontal frequency
        // j; zero AC terms give d0 x C4 throughout.
        for (int j = 0; j < 8; ++j) {
            const int* col = d + j * s2;
            if ((col[s1] | col[2 * s1] | col[3 * s1] | col[4 * s1] | col[5 * s1] | col[6 * s1] |
                 col[7 * s1]) == 0) {
                const int v = sat16((col[0] * C4 + (1 << (kPass1Shift - 1))) >> kPass1Shift);
                for (int y = 0; y < 8; ++y) r[8 * y + j] = v;
                continue;
            }
            idct8<C4>(col, s1, x);
            for (int y = 0; y < 8; ++y)
                r[8 * y + j] = sat16((x[y] + (1 << (kPass1Shift - 1))) >> kPass1Shift);
        }
        // Pass 2 along the rows.
        for (int y = 0; y < 8; ++y) {
            idct8<C4b>(r + 8 * y, 1, x);
            unsigned char* row = o + y * outStride;
            for (int k = 0; k < 8; ++k) row[k] = to_sample(x[k]);
        }
    }
}
