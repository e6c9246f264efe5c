// The reduced inverse DCTs of scaled decoding (portable forms): 4, 2 and 1
// points, and the means of the full-size transform over 2 x 2 and 4 x 4
// samples, in the accurate transform's number formats.
#include <cmath>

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

// The means forms: each sample is the mean of the 2 x 2 (Means4) or 4 x 4
// (Means2) samples that the full-size transform gives over its area, in one
// rounding. That is the 8-point transform's basis averaged over each output
// sample's span, so every coefficient counts (the reduced transforms drop
// those above the lowest k x k, which alias on sharp detail); the scaled
// output of the common libjpeg builds is of this kind. Constants: the
// averaged cosines x 8192; the DC term keeps C4.
namespace {

// Odd frequencies 1, 3, 5, 7 averaged over full-size samples 0-1 (M4o0) and
// 2-3 (M4o1); the even ones 2 and 6 over 0-1 (frequency 4 averages to 0).
// The other half mirrors them, negated for the odd frequencies. Over 4
// samples only the odd frequencies remain.
constexpr int M4o0[4] = {7423, 2607, -1742, -1477};  // u = 1, 3, 5, 7
constexpr int M4o1[4] = {3075, -6293, 4205, -612};
constexpr int M4e2 = 5352, M4e6 = -2217;  // samples 2-3 negate them
constexpr int M2o[4] = {5249, -1843, 1232, -1044};

// One 8-to-4 pass: d[k] is frequency k, x the four samples.
inline void means4_pass(const int* d, int* x) {
    const int e0 = d[0] * C4 + d[2] * M4e2 + d[6] * M4e6;
    const int e1 = d[0] * C4 - d[2] * M4e2 - d[6] * M4e6;
    const int o0 = d[1] * M4o0[0] + d[3] * M4o0[1] + d[5] * M4o0[2] + d[7] * M4o0[3];
    const int o1 = d[1] * M4o1[0] + d[3] * M4o1[1] + d[5] * M4o1[2] + d[7] * M4o1[3];
    x[0] = e0 + o0;
    x[1] = e1 + o1;
    x[2] = e1 - o1;
    x[3] = e0 - o0;
}

inline void means2_pass(const int* d, int* x) {
    const int e = d[0] * C4;
    const int o = d[1] * M2o[0] + d[3] * M2o[1] + d[5] * M2o[2] + d[7] * M2o[3];
    x[0] = e + o;
    x[1] = e - o;
}

// k x k samples (k = 4 or 2) through Pass, formats as the 8-point passes.
template <int K, void (*Pass)(const int*, int*)>
void idct_means(const short* block, int stride, const short* q, unsigned count, unsigned char* out,
                int step, std::ptrdiff_t outStride, int transposed) {
    const int s1 = transposed ? 1 : 8, s2 = transposed ? 8 : 1;
    for (unsigned i = 0; i < count; ++i) {
        const short* c = block + static_cast<std::ptrdiff_t>(i) * stride;
        unsigned char* o = out + static_cast<std::ptrdiff_t>(i) * step;
        int r[8 * K];  // r[8 y + j]: sample row y, horizontal frequency j
        for (int j = 0; j < 8; ++j) {
            int d[8], x[K];
            for (int k = 0; k < 8; ++k) d[k] = dq(c, q, k * s1 + j * s2);
            Pass(d, x);
            for (int y = 0; y < K; ++y)
                r[8 * y + j] = sat16((x[y] + (1 << (kPass1Shift - 1))) >> kPass1Shift);
        }
        for (int y = 0; y < K; ++y) {
            int x[K];
            Pass(r + 8 * y, x);
            unsigned char* row = o + y * outStride;
            for (int n = 0; n < K; ++n) row[n] = to_sample(x[n]);
        }
    }
}

}  // namespace

void vrj_idct_means4_portable(const short* block, int stride, const short* q, unsigned count,
                              unsigned char* out, int step, std::ptrdiff_t outStride,
                              int transposed) {
    idct_means<4, means4_pass>(block, stride, q, count, out, step, outStride, transposed);
}

void vrj_idct_means2_portable(const short* block, int stride, const short* q, unsigned count,
                              unsigned char* out, int step, std::ptrdiff_t outStride,
                              int transposed) {
    idct_means<2, means2_pass>(block, stride, q, count, out, step, outStride, transposed);
}

// The n-point transforms of the other eighths: the basis cos((2y + 1) u pi /
// 2n) x 8192 (the DC term C4), made once per size; 16 x 8 constants.
namespace {

struct EighthsBasis {
    int c[16][16][8];  // [n][y][u]
    EighthsBasis() {
        const double pi = 3.14159265358979323846;
        for (int n = 1; n <= 16; ++n)
            for (int y = 0; y < n; ++y)
                for (int u = 0; u < 8; ++u)
                    c[n - 1][y][u] = u == 0
                                         ? C4
                                         : static_cast<int>(std::lround(
                                               8192.0 * std::cos((2 * y + 1) * u * pi / (2 * n))));
    }
};

const EighthsBasis& eighths_basis() {
    static const EighthsBasis basis;
    return basis;
}

}  // namespace

void vrj_idct_eighths_portable(int n, const short* block, int stride, const short* q,
                               unsigned count, unsigned char* out, int step,
                               std::ptrdiff_t outStride, int transposed) {
    const int(*c)[8] = eighths_basis().c[n - 1];
    const int m = n < 8 ? n : 8;  // the frequencies read
    const int s1 = transposed ? 1 : 8, s2 = transposed ? 8 : 1;
    for (unsigned i = 0; i < count; ++i) {
        const short* b = block + static_cast<std::ptrdiff_t>(i) * stride;
        unsigned char* o = out + static_cast<std::ptrdiff_t>(i) * step;
        int r[16][8];  // [sample row][horizontal frequency]
        for (int j = 0; j < m; ++j) {
            int d[8];
            int any = 0;
            for (int k = 0; k < m; ++k) any |= d[k] = dq(b, q, k * s1 + j * s2);
            if (!any) {  // most columns of real blocks: the sums are 0
                for (int y = 0; y < n; ++y) r[y][j] = 0;
                continue;
            }
            for (int y = 0; y < n; ++y) {
                int x = 0;
                for (int k = 0; k < m; ++k) x += d[k] * c[y][k];
                r[y][j] = sat16((x + (1 << (kPass1Shift - 1))) >> kPass1Shift);
            }
        }
        for (int y = 0; y < n; ++y) {
            unsigned char* row = o + y * outStride;
            for (int xo = 0; xo < n; ++xo) {
                int x = 0;
                for (int j = 0; j < m; ++j) x += r[y][j] * c[xo][j];
                row[xo] = to_sample(x);
            }
        }
    }
}
