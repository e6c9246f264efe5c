// The decoding options' kernels: the accurate and reduced inverse DCTs
// against a double-precision transform, and every SIMD form against its
// portable twin (seeded random data, extreme values, both coefficient orders).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "decode/decode_options.h"

namespace {

// The SIMD groups the kernel table takes at some ceiling on this processor.
std::vector<const VrJOptionKernels*> simd_forms() {
    std::vector<const VrJOptionKernels*> f;
    const VrJOptionKernels* last = &vrj_option_portable;
    for (int c = VrJSimd_Sse2; c <= VrJSimd_Avx2; ++c) {
        const VrJOptionKernels* k =
            vrj_kernel_set(VrJK_Mmx16, static_cast<VrJSimdLevel>(c)).Options;
        if (k != last) f.push_back(k);
        last = k;
    }
    return f;
}

// The k-point inverse DCT of the lowest k x k dequantized coefficients
// (natural order; above 8 all 64, the others zero), in doubles: sample
// (y, x) of a k x k block, before the level shift. k = 8 is the full transform of T.81 A.3.3.
double reference(const int* d, int k, int y, int x) {
    const double pi = std::acos(-1.0);
    double sum = 0;
    for (int u = 0; u < std::min(k, 8); ++u)
        for (int v = 0; v < std::min(k, 8); ++v) {
            const double cu = u ? 1.0 : std::sqrt(0.5), cv = v ? 1.0 : std::sqrt(0.5);
            sum += cu * cv * d[8 * u + v] * std::cos((2 * y + 1) * u * pi / (2 * k)) *
                   std::cos((2 * x + 1) * v * pi / (2 * k));
        }
    return sum / 4;
}

struct Block {
    short coef[64];  // natural order
    short q[64];
};

// Coefficients shaped like real data: large low frequencies, small high ones.
Block random_block(std::mt19937& rng, int range) {
    Block b;
    std::uniform_int_distribution<int> qd(1, 40);
    for (int k = 0; k < 64; ++k) {
        const int u = k / 8, v = k % 8;
        const int r = std::max(1, range / (1 + u + v));
        std::uniform_int_distribution<int> cd(-r, r);
        b.q[k] = static_cast<short>(qd(rng));
        b.coef[k] = static_cast<short>(cd(rng) / b.q[k]);
    }
    return b;
}

void transpose(const short* in, short* out) {
    for (int k = 0; k < 64; ++k) out[8 * (k % 8) + k / 8] = in[k];
}

struct Kernel {
    const char* name;
    VrJIdctBytesFn fn;
    int k;
    double offShare;  // at most this share of the samples one level off
    bool means;       // the mean of the full-size samples over each sample's area
};

// The 2-point and DC transforms are exact; the others round in two passes
// (measured: 1.1 % and 0.9 % of the samples one level off).
const Kernel kKernels[] = {{"accurate", vrj_idct_accurate_portable, 8, 0.02, false},
                           {"scaled4", vrj_idct_scaled4_portable, 4, 0.02, false},
                           {"scaled2", vrj_idct_scaled2_portable, 2, 0.0, false},
                           {"scaled1", vrj_idct_scaled1_portable, 1, 0.0, false},
                           {"means4", vrj_idct_means4_portable, 4, 0.02, true},
                           {"means2", vrj_idct_means2_portable, 2, 0.02, true}};

// The exact sample (y, x) of a kernel: for the means forms the average of
// the full-size samples over its area.
double kernel_reference(const Kernel& kern, const int* d, int y, int x) {
    if (!kern.means) return reference(d, kern.k, y, x);
    const int span = 8 / kern.k;
    double sum = 0;
    for (int i = 0; i < span; ++i)
        for (int j = 0; j < span; ++j) sum += reference(d, 8, span * y + i, span * x + j);
    return sum / (span * span);
}

// Within one level of the double transform rounded to nearest (halves up)
// everywhere, and rarely off at all; the transposed order gives the same samples.
TEST(DecodeOptionKernels, TransformsFollowTheDoubleReference) {
    std::mt19937 rng(7);
    for (const Kernel& kern : kKernels) {
        long off = 0, n = 0;
        int worst = 0;
        for (int trial = 0; trial < 2000; ++trial) {
            const Block b = random_block(rng, 1200);
            int d[64];
            for (int k = 0; k < 64; ++k) d[k] = b.coef[k] * b.q[k];
            unsigned char out[64], outT[64];
            kern.fn(b.coef, 64, b.q, 1, out, 0, 8, 0);
            Block t;
            transpose(b.coef, t.coef);
            transpose(b.q, t.q);
            kern.fn(t.coef, 64, t.q, 1, outT, 0, 8, 1);
            for (int y = 0; y < kern.k; ++y)
                for (int x = 0; x < kern.k; ++x) {
                    const double r = kernel_reference(kern, d, y, x) + 128;
                    const int want = static_cast<int>(
                        std::floor(std::min(255.0, std::max(0.0, r)) + 0.5 + 1e-9));
                    const int diff = std::abs(out[8 * y + x] - want);
                    worst = std::max(worst, diff);
                    off += diff;
                    ++n;
                    ASSERT_EQ(out[8 * y + x], outT[8 * y + x]) << kern.name << " " << y << " " << x;
                }
        }
        EXPECT_LE(worst, 1) << kern.name;
        EXPECT_LE(static_cast<double>(off) / static_cast<double>(n), kern.offShare) << kern.name;
    }
}

// The other eighths' sizes: within one level of the double transform,
// rarely off, the same for both coefficient orders, flat for a DC block.
TEST(DecodeOptionKernels, EighthsFollowTheDoubleReference) {
    std::mt19937 rng(13);
    for (int n : {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16}) {
        long off = 0, count = 0;
        int worst = 0;
        for (int trial = 0; trial < 150; ++trial) {
            const Block b = random_block(rng, 1200);
            int d[64];
            for (int k = 0; k < 64; ++k) d[k] = b.coef[k] * b.q[k];
            unsigned char out[16 * 16], outT[16 * 16];
            vrj_idct_eighths_portable(n, b.coef, 64, b.q, 1, out, 0, 16, 0);
            Block t;
            transpose(b.coef, t.coef);
            transpose(b.q, t.q);
            vrj_idct_eighths_portable(n, t.coef, 64, t.q, 1, outT, 0, 16, 1);
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    const double r = reference(d, n, y, x) + 128;
                    const int want = static_cast<int>(
                        std::floor(std::min(255.0, std::max(0.0, r)) + 0.5 + 1e-9));
                    const int diff = std::abs(out[16 * y + x] - want);
                    worst = std::max(worst, diff);
                    off += diff;
                    ++count;
                    ASSERT_EQ(out[16 * y + x], outT[16 * y + x]) << n << " " << y << " " << x;
                }
        }
        EXPECT_LE(worst, 1) << n;
        EXPECT_LE(static_cast<double>(off) / static_cast<double>(count), 0.02) << n;
        // Extreme 16-bit products stay within the 32-bit sums.
        std::uniform_int_distribution<int> any(-32768, 32767);
        for (int trial = 0; trial < 20; ++trial) {
            Block b;
            for (int k = 0; k < 64; ++k) {
                b.coef[k] =
                    static_cast<short>(trial & 1 ? (any(rng) & 1 ? 32767 : -32768) : any(rng));
                b.q[k] = static_cast<short>(trial & 2 ? 1 : any(rng));
            }
            unsigned char out[16 * 16];
            vrj_idct_eighths_portable(n, b.coef, 64, b.q, 1, out, 0, 16, trial & 4 ? 1 : 0);
        }
        for (int dc : {0, 100, -1024, 4000}) {
            Block b = {};
            for (short& q : b.q) q = 1;
            b.coef[0] = static_cast<short>(dc);
            unsigned char out[16 * 16];
            vrj_idct_eighths_portable(n, b.coef, 64, b.q, 1, out, 0, 16, 0);
            const int want = std::min(255, std::max(0, ((dc + 4) >> 3) + 128));
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) ASSERT_EQ(out[16 * y + x], want) << n << " dc " << dc;
        }
    }
}

TEST(DecodeOptionKernels, FlatAndDcOnlyBlocks) {
    for (const Kernel& kern : kKernels) {
        for (int dc : {0, 8, -8, 100, -1024, 1016, 4000, -4000}) {
            Block b = {};
            for (short& q : b.q) q = 1;
            b.coef[0] = static_cast<short>(dc);
            unsigned char out[64];
            kern.fn(b.coef, 64, b.q, 1, out, 0, 8, 0);
            const int want = std::min(255, std::max(0, ((dc + 4) >> 3) + 128));
            for (int y = 0; y < kern.k; ++y)
                for (int x = 0; x < kern.k; ++x)
                    EXPECT_EQ(out[8 * y + x], want) << kern.name << " dc " << dc;
        }
    }
}

// Several blocks per call: block i at i x stride in, i x step out.
TEST(DecodeOptionKernels, TransformSimdEqualsPortable) {
    std::mt19937 rng(11);
    const int blocks = 37, stride = 64 * 3, step = 8;
    std::vector<short> coef(static_cast<std::size_t>(blocks) * stride);
    std::vector<unsigned char> a(blocks * 8 * 8 + 64), b(a.size());
    const std::ptrdiff_t outStride = blocks * step;
    std::uniform_int_distribution<int> any(-32768, 32767);
    for (int round = 0; round < 60; ++round) {
        short q[64];
        for (int i = 0; i < blocks; ++i) {
            // Real-looking blocks, then extreme and random 16-bit ones.
            const Block blk = random_block(rng, round < 20 ? 1200 : 30000);
            for (int k = 0; k < 64; ++k)
                coef[static_cast<std::size_t>(i) * stride + k] =
                    round < 40 ? blk.coef[k]
                               : static_cast<short>(round & 1 ? (any(rng) & 1 ? 32767 : -32768)
                                                              : any(rng));
            if (i == 0) std::memcpy(q, blk.q, sizeof q);
        }
        if (round >= 40)
            for (short& v : q) v = static_cast<short>(any(rng));
        // Every third block of the first rounds holds only its DC term.
        if (round < 10)
            for (int i = 0; i < blocks; i += 3)
                std::memset(&coef[static_cast<std::size_t>(i) * stride + 1], 0, 63 * sizeof(short));
        for (int t = 0; t < 2; ++t) {
            for (unsigned n : {1u, 2u, 3u, static_cast<unsigned>(blocks)}) {
                for (const VrJOptionKernels* k : simd_forms()) {
                    vrj_idct_accurate_portable(coef.data(), stride, q, n, a.data(), step, outStride,
                                               t);
                    k->Accurate8(coef.data(), stride, q, n, b.data(), step, outStride, t);
                    ASSERT_EQ(a, b)
                        << k->Name << " accurate round " << round << " transposed " << t;
                    vrj_idct_scaled4_portable(coef.data(), stride, q, n, a.data(), step, outStride,
                                              t);
                    k->Scaled4(coef.data(), stride, q, n, b.data(), step, outStride, t);
                    ASSERT_EQ(a, b) << k->Name << " scaled4 round " << round << " transposed " << t;
                    vrj_idct_means4_portable(coef.data(), stride, q, n, a.data(), step, outStride,
                                             t);
                    k->Means4(coef.data(), stride, q, n, b.data(), step, outStride, t);
                    ASSERT_EQ(a, b) << k->Name << " means4 round " << round << " transposed " << t;
                    vrj_idct_means2_portable(coef.data(), stride, q, n, a.data(), step, outStride,
                                             t);
                    k->Means2(coef.data(), stride, q, n, b.data(), step, outStride, t);
                    ASSERT_EQ(a, b) << k->Name << " means2 round " << round << " transposed " << t;
                }
            }
        }
    }
}

TEST(DecodeOptionKernels, UpsamplingAndColourSimdEqualPortable) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    for (unsigned n : {1u, 7u, 8u, 9u, 16u, 31u, 33u, 100u, 1000u}) {
        std::vector<unsigned char> near(n + 2), far(n + 2), y(n), cb(n), cr(n);
        for (int round = 0; round < 20; ++round) {
            for (auto* v : {&near, &far, &y, &cb, &cr})
                for (auto& s : *v)
                    s = static_cast<unsigned char>(round < 2 ? 255 * round : byte(rng));
            for (const VrJOptionKernels* k : simd_forms()) {
                std::vector<unsigned char> a(2 * n), b(2 * n);
                vrj_upsample21_portable(near.data() + 1, n, a.data());
                k->Smooth21(near.data() + 1, n, b.data());
                ASSERT_EQ(a, b) << k->Name << " " << n;
                vrj_upsample22_portable(near.data() + 1, far.data() + 1, n, a.data());
                k->Smooth22(near.data() + 1, far.data() + 1, n, b.data());
                ASSERT_EQ(a, b) << k->Name << " " << n;
                vrj_upsample_dup_portable(near.data() + 1, n, a.data());
                k->Dup(near.data() + 1, n, b.data());
                ASSERT_EQ(a, b) << k->Name << " " << n;
                vrj_upsample21_accurate_portable(near.data() + 1, n, a.data());
                k->Smooth21Accurate(near.data() + 1, n, b.data());
                ASSERT_EQ(a, b) << k->Name << " accurate " << n;
                vrj_upsample22_accurate_portable(near.data() + 1, far.data() + 1, n, a.data());
                k->Smooth22Accurate(near.data() + 1, far.data() + 1, n, b.data());
                ASSERT_EQ(a, b) << k->Name << " accurate " << n;
                std::vector<unsigned char> ra(3 * n), rb(3 * n);
                vrj_ycc_rgb_row_portable(y.data(), cb.data(), cr.data(), n, ra.data());
                k->YccRgb(y.data(), cb.data(), cr.data(), n, rb.data());
                ASSERT_EQ(ra, rb) << k->Name << " " << n;
                vrj_ycc_rgb_row_accurate_portable(y.data(), cb.data(), cr.data(), n, ra.data());
                k->YccRgbAccurate(y.data(), cb.data(), cr.data(), n, rb.data());
                ASSERT_EQ(ra, rb) << k->Name << " accurate " << n;
            }
        }
    }
}

TEST(DecodeOptionKernels, PackSimdEqualsPortable) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> any(-32768, 32767);
    const int blocks = 9, stride = 64 * 2, step = 16;
    std::vector<short> band(static_cast<std::size_t>(blocks) * stride);
    for (short& v : band) v = static_cast<short>(any(rng));
    std::vector<unsigned char> a(blocks * step * 8), b(a.size());
    vrj_pack_blocks_portable(band.data(), stride, blocks, a.data(), step, blocks * step);
    for (const VrJOptionKernels* k : simd_forms()) {
        k->Pack(band.data(), stride, blocks, b.data(), step, blocks * step);
        EXPECT_EQ(a, b) << k->Name;
    }
}

// The accurate conversion against the formula in doubles: every (Y, Cb, Cr)
// triple within 0.5 of the exact value (0.503: the constants' own rounding)
// or at its limit, and the SIMD forms
// equal to the portable one on every triple.
TEST(DecodeOptionKernels, AccurateConversionIsTheRoundedFormula) {
    std::vector<unsigned char> y(256 * 256), cb(y.size()), cr(y.size()), out(3 * y.size()),
        simd(out.size());
    for (int l = 0; l < 256; ++l) {
        for (int i = 0; i < 256 * 256; ++i) {
            y[i] = static_cast<unsigned char>(l);
            cb[i] = static_cast<unsigned char>(i & 255);
            cr[i] = static_cast<unsigned char>(i >> 8);
        }
        const unsigned n = static_cast<unsigned>(y.size());
        vrj_ycc_rgb_row_accurate_portable(y.data(), cb.data(), cr.data(), n, out.data());
        for (int i = 0; i < 256 * 256; ++i) {
            const double db = cb[i] - 128.0, dr = cr[i] - 128.0;
            const double want[3] = {l + 1.402 * dr, l - 0.344136 * db - 0.714136 * dr,
                                    l + 1.772 * db};
            for (int c = 0; c < 3; ++c) {
                const double e = std::min(255.0, std::max(0.0, want[c]));
                ASSERT_LE(std::fabs(out[3 * i + c] - e), 0.5 + 3e-3)
                    << l << " " << int(cb[i]) << " " << int(cr[i]) << " channel " << c;
            }
        }
        for (const VrJOptionKernels* k : simd_forms()) {
            k->YccRgbAccurate(y.data(), cb.data(), cr.data(), n, simd.data());
            ASSERT_EQ(out, simd) << k->Name << " luma " << l;
        }
    }
}

// The accurate triangles round halves down for even outputs and up for odd
// ones; elsewhere they agree with the plain forms.
TEST(DecodeOptionKernels, AccurateTrianglesSplitTheTies) {
    const unsigned char row[] = {0, 0, 2, 2};  // 3 x 0 + 2 = 2: a tie for the odd output
    unsigned char out[4];
    vrj_upsample21_accurate_portable(row + 1, 2, out);
    const unsigned char want21[] = {0, 1, 1, 2};  // (0+0+1)>>2, (0+2+2)>>2, (6+0+1)>>2, (6+2+2)>>2
    EXPECT_EQ(0, std::memcmp(out, want21, 4));
    vrj_upsample21_portable(row + 1, 2, out);
    const unsigned char plain21[] = {0, 1, 2, 2};
    EXPECT_EQ(0, std::memcmp(out, plain21, 4));
    // 2 x 2: column sums 3 near + far, then (3 c + neighbour + 7 or 8) / 16.
    const unsigned char near[] = {0, 0, 2, 2}, far[] = {2, 2, 2, 2};
    vrj_upsample22_accurate_portable(near + 1, far + 1, 2, out);
    // columns 2, 2, 8, 8: (6+2+7)>>4 = 0, (6+8+8)>>4 = 1, (24+2+7)>>4 = 2, (24+8+8)>>4 = 2
    const unsigned char want22[] = {0, 1, 2, 2};
    EXPECT_EQ(0, std::memcmp(out, want22, 4));
}

// The triangle weights on a small example: 3/4 of the nearer sample, 1/4 of
// the farther, edges repeated; vertically the same before horizontally.
TEST(DecodeOptionKernels, TriangleWeights) {
    const unsigned char row[] = {0, 0, 100, 200, 200};  // in[-1] and in[3] are the edges
    unsigned char out[6];
    vrj_upsample21_portable(row + 1, 3, out);
    const unsigned char want21[] = {0, 25, 75, 125, 175, 200};
    EXPECT_EQ(0, std::memcmp(out, want21, 6));
    const unsigned char flat[] = {40, 40, 40, 40, 40};
    vrj_upsample22_portable(row + 1, flat + 1, 3, out);
    // Column sums 3 near + far: 40, 340, 640; then (3 c + neighbour + 8) / 16.
    const unsigned char want22[] = {10, 29, 66, 104, 141, 160};
    EXPECT_EQ(0, std::memcmp(out, want22, 6));
}

}  // namespace
