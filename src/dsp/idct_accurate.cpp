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
#include "dsp/kernels.h"

namespace {

constexpr int C1 = 8035, C2 = 7568, C3 = 6811, C4 = 5793, C5 = 4551, C6 = 3135, C7 = 1598;
constexpr int C4b = 5792;  // the second pass's
constexpr int kPass1Shift = 10, kPass2Shift = 18;

inline int sat16(int v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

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

inline unsigned char to_sample(int x) {
    const int v = ((x + (1 << (kPass2Shift - 1))) >> kPass2Shift) + 128;
    return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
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

// Reduced transforms for scaled decoding: the k-point inverse DCT of the
// lowest k x k coefficients gives the image at 1/(8/k) of the size (k-point
// cosines cos((2n + 1) u pi / 2k), the same normalization, so a DC term c
// with quantization value q gives c q / 8 as at full size).

void vrj_idct_scaled4_portable(const short* block, int stride, const short* q, unsigned count,
                               unsigned char* out, int step, std::ptrdiff_t outStride,
                               int transposed) {
    // 4-point: the even part from inputs 0 and 2 (C4), the odd part from 1
    // and 3 (cos(pi / 8) = C2, cos(3 pi / 8) = C6); formats as the 8-point passes.
    const int s1 = transposed ? 1 : 8, s2 = transposed ? 8 : 1;
    for (unsigned i = 0; i < count; ++i) {
        const short* c = block + static_cast<std::ptrdiff_t>(i) * stride;
        unsigned char* o = out + static_cast<std::ptrdiff_t>(i) * step;
        int r[16];
        for (int j = 0; j < 4; ++j) {
            int d[4];
            for (int k = 0; k < 4; ++k) {
                const int at = k * s1 + j * s2;
                d[k] = static_cast<short>(static_cast<unsigned short>(c[at] * q[at]));
            }
            const int e0 = d[0] * C4 + d[2] * C4, e1 = d[0] * C4 - d[2] * C4;
            const int o0 = d[1] * C2 + d[3] * C6, o1 = d[1] * C6 - d[3] * C2;
            const int x[4] = {e0 + o0, e1 + o1, e1 - o1, e0 - o0};
            for (int y = 0; y < 4; ++y)
                r[4 * y + j] = sat16((x[y] + (1 << (kPass1Shift - 1))) >> kPass1Shift);
        }
        for (int y = 0; y < 4; ++y) {
            const int* d = r + 4 * y;
            const int e0 = d[0] * C4 + d[2] * C4, e1 = d[0] * C4 - d[2] * C4;
            const int o0 = d[1] * C2 + d[3] * C6, o1 = d[1] * C6 - d[3] * C2;
            unsigned char* row = o + y * outStride;
            row[0] = to_sample(e0 + o0);
            row[1] = to_sample(e1 + o1);
            row[2] = to_sample(e1 - o1);
            row[3] = to_sample(e0 - o0);
        }
    }
}

namespace {
inline unsigned char eighth_sample(int sum) {
    const int v = ((sum + 4) >> 3) + 128;
    return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}
inline int dq(const short* c, const short* q, int k) {
    return static_cast<short>(static_cast<unsigned short>(c[k] * q[k]));
}
}  // namespace

void vrj_idct_scaled2_portable(const short* block, int stride, const short* q, unsigned count,
                               unsigned char* out, int step, std::ptrdiff_t outStride,
                               int transposed) {
    // 2-point: cos(pi / 4) for both terms, so the four samples are
    // (d00 +- d01 +- d10 +- d11) / 8 exactly (d01: horizontal frequency 1).
    const int h1 = transposed ? 8 : 1, v1 = transposed ? 1 : 8;
    for (unsigned i = 0; i < count; ++i) {
        const short* c = block + static_cast<std::ptrdiff_t>(i) * stride;
        unsigned char* o = out + static_cast<std::ptrdiff_t>(i) * step;
        const int d00 = dq(c, q, 0), d01 = dq(c, q, h1), d10 = dq(c, q, v1), d11 = dq(c, q, 9);
        const int p = d00 + d10, m = d00 - d10;
        o[0] = eighth_sample(p + d01 + d11);
        o[1] = eighth_sample(p - d01 - d11);
        o[outStride] = eighth_sample(m + d01 - d11);
        o[outStride + 1] = eighth_sample(m - d01 + d11);
    }
}

void vrj_idct_scaled1_portable(const short* block, int stride, const short* q, unsigned count,
                               unsigned char* out, int step, std::ptrdiff_t, int) {
    for (unsigned i = 0; i < count; ++i)
        out[static_cast<std::ptrdiff_t>(i) * step] =
            eighth_sample(dq(block + static_cast<std::ptrdiff_t>(i) * stride, q, 0));
}
