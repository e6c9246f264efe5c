// The reduced inverse DCTs of scaled decoding (portable forms): 4, 2 and 1
// points, in the accurate transform's number formats.
#include "common/internal.h"
#include "dsp/idct_accurate-inl.h"
#include "dsp/kernels.h"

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
