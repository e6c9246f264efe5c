// Dequantization, the scalar and 16-bit inverse DCT kernels, order tables and dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/internal.h"
#include "dsp/kernels.h"

namespace {

const double kPi = 3.14159265358979323846;

double aan_s(int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * kPi / 16); }

// Raw quantization values (natural order) -> the table a set's kernel reads.
std::vector<int> prepared(const VrJKernelSet& set, const int* raw) {
    std::vector<int> t(raw, raw + 64);
    set.Prepare(t.data());
    return t;
}

// Double-precision inverse DCT of ITU-T T.81 A.3.3, rounded and limited.
// coef: dequantized values, natural order (8 vertical + horizontal frequency).
void reference_idct(const double* coef, int* out) {
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) {
                    const double cv = v ? 1 : std::sqrt(0.5), cu = u ? 1 : std::sqrt(0.5);
                    s += cv * cu * coef[8 * v + u] * std::cos((2 * y + 1) * v * kPi / 16) *
                         std::cos((2 * x + 1) * u * kPi / 16);
                }
            out[8 * y + x] = std::clamp(static_cast<int>(std::lround(s / 4 + 128)), 0, 255);
        }
}

// Stores a zigzag-ordered block through a set's order table.
void store(const VrJKernelSet& set, const int* zz, short* block) {
    std::fill(block, block + 64, 0);
    for (int k = 0; k < 64; ++k) block[set.Order[k]] = static_cast<short>(zz[k]);
}

const VrJKernelSet& scalar() { return vrj_kernel_set(VrJK_Scalar); }
const VrJKernelSet& portable() { return vrj_kernel_set(VrJK_Mmx16Portable); }
// The 16-bit SSE2 form where the processor has it (the portable one elsewhere).
const VrJKernelSet& sse2() { return vrj_kernel_set(VrJK_Mmx16, VrJSimd_Sse2); }
// The AVX2 form where the processor has it (else the best form below it).
const VrJKernelSet& avx2() { return vrj_kernel_set(VrJK_Mmx16, VrJSimd_Avx2); }

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

TEST(IdctTables, ZigzagWalksAntiDiagonalsAndPadsWithZero) {
    // Generate T.81 Figure A.6 independently: diagonal d = row + col,
    // walked upwards (row decreasing) on even d and downwards on odd d.
    std::vector<int> expect;
    for (int d = 0; d < 15; ++d)
        for (int i = 0; i <= d; ++i) {
            const int row = (d % 2 == 0) ? d - i : i, col = d - row;
            if (row < 8 && col < 8) expect.push_back(8 * row + col);
        }
    ASSERT_EQ(expect.size(), 64u);
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(vrj_zigzag[k], expect[k]) << k;
        const int z = expect[k];
        EXPECT_EQ(vrj_zigzag_t[k], 8 * (z % 8) + z / 8) << k;
    }
    for (int k = 64; k < 80; ++k) {
        EXPECT_EQ(vrj_zigzag[k], 0) << k;
        EXPECT_EQ(vrj_zigzag_t[k], 0) << k;
    }
    EXPECT_EQ(scalar().Order[1], 1);
    EXPECT_EQ(portable().Order[1], 8);
}

TEST(IdctTables, ScalarPreparerMultipliesByAanScale) {
    int ones[64];
    std::fill(ones, ones + 64, 1);
    const std::vector<int> s = prepared(scalar(), ones);
    const int row0[8] = {8192, 11363, 10703, 9633, 8192, 6436, 4433, 2260};
    for (int j = 0; j < 8; ++j) EXPECT_EQ(s[j], row0[j]);
    EXPECT_EQ(s[63], 624);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            EXPECT_EQ(s[8 * i + j], std::lround(8192 * aan_s(i) * aan_s(j))) << i << "," << j;

    // The product is per entry, in natural order.
    int raw[64];
    for (int k = 0; k < 64; ++k) raw[k] = k + 1;
    const std::vector<int> p = prepared(scalar(), raw);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(p[k], (k + 1) * s[k]) << k;
}

TEST(IdctTables, MmxPreparerTransposesAndKeepsLow16BitsOf16q) {
    int raw[64];
    for (int k = 0; k < 64; ++k) raw[k] = 3 * k + 1;
    raw[8 * 2 + 5] = 4096;   // 16 q = 65536: wraps to 0
    raw[8 * 7 + 1] = 65535;  // 16 q low bits 0xFFF0
    raw[8 * 0 + 3] = 2048;   // 16 q = 32768: reads as -32768
    std::vector<int> t = prepared(portable(), raw);
    int16_t q[64];
    std::memcpy(q, t.data(), sizeof q);
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v)
            EXPECT_EQ(q[8 * v + u],
                      static_cast<int16_t>(static_cast<uint16_t>(16 * raw[8 * u + v])))
                << u << "," << v;
    EXPECT_EQ(q[8 * 5 + 2], 0);
    EXPECT_EQ(q[8 * 1 + 7], -16);
    EXPECT_EQ(q[8 * 3 + 0], -32768);
}

TEST(IdctTables, PrescaleFollowsItsFormula) {
    // Spot values, then every entry: 16384 m s_u s_v at position 8v + u.
    EXPECT_EQ(vrj_idct_prescale[0], 16384);
    EXPECT_EQ(vrj_idct_prescale[9], 31521);
    EXPECT_EQ(vrj_idct_prescale[8 * 5 + 4], 25746);
    EXPECT_EQ(vrj_idct_prescale[8 * 6 + 2], 23170);
    EXPECT_EQ(vrj_idct_prescale[8 * 7 + 1], 25080);
    EXPECT_EQ(vrj_idct_prescale[63], 4988);
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            const int m = v == 7 ? 4 : (v == 6 || (v == 5 && u >= 4)) ? 2 : 1;
            const double x = 16384.0 * m * aan_s(u) * aan_s(v);
            const long e = (v >= 6 && u >= 6) ? static_cast<long>(std::floor(x)) : std::lround(x);
            EXPECT_EQ(vrj_idct_prescale[8 * v + u], e) << v << "," << u;
        }
}

// ---------------------------------------------------------------------------
// Kernels on fixed blocks
// ---------------------------------------------------------------------------

TEST(IdctKernels, ZeroBlockGives128Everywhere) {
    std::mt19937 rng(7);
    for (const VrJKernelSet* set : {&scalar(), &portable(), &sse2(), &avx2()}) {
        for (int trial = 0; trial < 4; ++trial) {
            int raw[64];
            for (int& q : raw) q = trial == 0 ? 1 : static_cast<int>(rng() % 65536);
            const std::vector<int> t = prepared(*set, raw);
            short block[64] = {};
            set->Idct(block, 64, t.data(), 1);
            for (int k = 0; k < 64; ++k)
                ASSERT_EQ(block[k], 128) << set->Name << " trial " << trial << " at " << k;
        }
    }
}

TEST(IdctKernels, DcOnlyBlocks) {
    struct Case {
        int c, q, scalar;
    };
    // scalar: ((c q + 4) >> 3) + 128 limited, while c q S[0] fits 32 bits.
    const Case cases[] = {
        {0, 16, 128},
        {1, 1, 128},
        {3, 1, 128},
        {4, 1, 129},
        {-4, 1, 128},
        {-5, 1, 127},
        {13, 7, 139},
        {-13, 7, 117},
        {127, 8, 255},
        {-128, 8, 0},
        {100, 10, 253},
        {-100, 10, 3},
        {255, 8, 255},
        {-2047, 1, 0},
        {2047, 1, 255},
        {-32768, 8, 0},
        // Only the low 16 bits of the descaled value are limited: a huge
        // positive DC whose descaled value has bit 15 set comes out 0.
        {32767, 8, 0},
        {1026, 255, 0},
    };
    for (const Case& k : cases) {
        int raw[64];
        std::fill(raw, raw + 64, 1);
        raw[0] = k.q;
        short blk[64] = {};
        blk[0] = static_cast<short>(k.c);
        short s[64], p[64], v[64];
        std::memcpy(s, blk, sizeof s);
        std::memcpy(p, blk, sizeof p);
        std::memcpy(v, blk, sizeof v);
        scalar().Idct(s, 64, prepared(scalar(), raw).data(), 1);
        portable().Idct(p, 64, prepared(portable(), raw).data(), 1);
        sse2().Idct(v, 64, prepared(sse2(), raw).data(), 1);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(s[i], k.scalar) << "c=" << k.c << " q=" << k.q << " at " << i;
            ASSERT_EQ(p[i], v[i]) << "c=" << k.c << " q=" << k.q << " at " << i;
            if (std::abs(k.c * k.q) < 2048) {  // the 16-bit input stage does not wrap
                ASSERT_LE(p[i], k.scalar) << "c=" << k.c << " q=" << k.q;
                ASSERT_GE(p[i], std::max(k.scalar - 1, 0)) << "c=" << k.c << " q=" << k.q;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Accuracy against a double-precision transform, through each whole set
// (zigzag block stored by the set's order, table by its preparer).
// ---------------------------------------------------------------------------

// A moderate block: sparse, magnitudes falling with frequency, shapes that
// take the scalar kernel's shortcuts (DC only, row 0 only, column 0 only).
void moderate_block(std::mt19937& rng, int* zz, const int* raw_natural) {
    const int shape = static_cast<int>(rng() % 4);
    for (int k = 0; k < 64; ++k) {
        const int pos = vrj_zigzag[k], row = pos / 8, col = pos % 8;
        zz[k] = 0;
        if (shape == 1 && k > 0) continue;
        if (shape == 2 && row > 0) continue;
        if (shape == 3 && col > 0) continue;
        if (k > 0 && rng() % 3 == 0) continue;
        const int limit = std::max(1, 600 / (1 + row + col)) / raw_natural[pos] + 1;
        zz[k] = static_cast<int>(rng() % (2 * limit + 1)) - limit;
    }
}

TEST(IdctKernels, CloseToDoublePrecisionTransform) {
    // A typical luminance table (ITU-T T.81 K.1), natural order.
    const int lum[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                         14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                         18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                         49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    struct Bound {
        const VrJKernelSet* set;
        int max_err;
        double max_mean_abs;
    };
    // Measured: scalar worst 1, mean 0.01; 16-bit worst 3, mean 0.42. The
    // 16-bit kernel truncates between steps (about half a level low on
    // average, up to 2.4 levels on a single (7,7) basis function).
    const Bound bounds[] = {{&scalar(), 1, 0.05}, {&portable(), 3, 0.6}, {&sse2(), 3, 0.6}};
    for (const Bound& b : bounds) {
        std::mt19937 rng(1234);
        int worst = 0;
        long sum = 0, n = 0;
        for (int trial = 0; trial < 3000; ++trial) {
            int raw[64];
            for (int k = 0; k < 64; ++k)
                raw[k] = (trial % 2) ? lum[k] : 1 + static_cast<int>(rng() % 8);
            int zz[64];
            moderate_block(rng, zz, raw);
            double coef[64];
            for (int k = 0; k < 64; ++k)
                coef[vrj_zigzag[k]] = static_cast<double>(zz[k]) * raw[vrj_zigzag[k]];
            int ref[64];
            reference_idct(coef, ref);
            short blk[64];
            store(*b.set, zz, blk);
            b.set->Idct(blk, 64, prepared(*b.set, raw).data(), 1);
            for (int i = 0; i < 64; ++i) {
                const int e = std::abs(blk[i] - ref[i]);
                worst = std::max(worst, e);
                sum += e;
                ++n;
            }
        }
        EXPECT_LE(worst, b.max_err) << b.set->Name;
        EXPECT_LE(static_cast<double>(sum) / n, b.max_mean_abs) << b.set->Name;
    }
}

// ---------------------------------------------------------------------------
// The SIMD forms equal the portable form, including saturation and wrap.
// ---------------------------------------------------------------------------

TEST(IdctKernels, SimdFormsMatchPortableOnRandomAndExtremeBands) {
    std::mt19937 rng(99);
    const int extremes[] = {32767, -32768, -32767, 1, -1, 0, 2047, -2048};
    const int qchoices[] = {1, 255, 4095, 4096, 4097, 65535, 2048, 0};
    struct Geometry {
        int stride;
        unsigned count;
    };
    // Counts around the AVX2 form's groups of four, with leftovers of 1 to 3.
    const Geometry geo[] = {{64, 1},  {64, 2}, {64, 7},  {192, 5}, {384, 4},
                            {128, 3}, {64, 8}, {192, 9}, {64, 11}};
    for (int trial = 0; trial < 900; ++trial) {
        const Geometry g = geo[trial % 9];
        int raw[64];
        const int qmode = trial % 3;
        for (int& q : raw)
            q = qmode == 0   ? 1 + static_cast<int>(rng() % 255)
                : qmode == 1 ? qchoices[rng() % 8]
                             : static_cast<int>(rng() % 65536);
        std::vector<short> band(static_cast<std::size_t>(g.stride) * g.count);
        for (short& c : band) {
            const unsigned r = rng() % 8;
            c = static_cast<short>(r < 2   ? extremes[rng() % 8]
                                   : r < 5 ? static_cast<int>(rng() % 65536) - 32768
                                           : static_cast<int>(rng() % 61) - 30);
        }
        // Some DC-only blocks, which the SSE2 form takes a short way through.
        for (unsigned blk = 0; blk < g.count; ++blk)
            if (rng() % 3 == 0)
                std::fill(band.begin() + blk * g.stride + 1, band.begin() + blk * g.stride + 64, 0);
        std::vector<short> a = band, b = band, c = band;
        const std::vector<int> t = prepared(portable(), raw);
        vrj_idct_mmx_portable(a.data(), g.stride, t.data(), g.count);
        sse2().Idct(b.data(), g.stride, t.data(), g.count);
        ASSERT_EQ(a, b) << "trial " << trial;
        avx2().Idct(c.data(), g.stride, t.data(), g.count);
        ASSERT_EQ(a, c) << "trial " << trial;
        // Only the first 64 values of each stride are touched; samples lie in 0..255.
        for (std::size_t i = 0; i < band.size(); ++i) {
            if (i % g.stride < 64)
                ASSERT_TRUE(a[i] >= 0 && a[i] <= 255) << i;
            else
                ASSERT_EQ(a[i], band[i]) << i;
        }
    }
}

TEST(IdctKernels, ScalarSurvivesExtremeInputsAndLeavesGapsAlone) {
    // Products and sums wrap at 32 bits by design; this must stay free of
    // undefined behaviour (run under UBSan) and inside each block.
    std::mt19937 rng(5);
    const int stride = 160;
    const unsigned count = 3;
    for (int trial = 0; trial < 300; ++trial) {
        int raw[64];
        for (int& q : raw) q = (trial % 2) ? 65535 : static_cast<int>(rng() % 65536);
        std::vector<short> band(stride * count);
        for (short& c : band)
            c = static_cast<short>((rng() % 2) ? ((rng() % 2) ? 32767 : -32768) : rng() % 65536);
        if (trial % 5 == 0)  // rows 1..7 zero: the short path with a wrapping row 0
            for (unsigned b = 0; b < count; ++b)
                std::fill(band.begin() + b * stride + 8, band.begin() + b * stride + 64, 0);
        std::vector<short> out = band;
        vrj_idct_scalar(out.data(), stride, prepared(scalar(), raw).data(), count);
        for (std::size_t i = 0; i < band.size(); ++i) {
            if (i % stride < 64)
                ASSERT_TRUE(out[i] >= 0 && out[i] <= 255) << i;
            else
                ASSERT_EQ(out[i], band[i]) << i;
        }
    }
}

TEST(IdctKernels, BlocksOfABandAreIndependent) {
    // count blocks at a stride equal the same blocks transformed one by one.
    std::mt19937 rng(3);
    int raw[64];
    for (int& q : raw) q = 1 + static_cast<int>(rng() % 40);
    const int stride = 64 * 3;
    const unsigned count = 5;
    std::vector<short> band(stride * count);
    for (short& c : band) c = static_cast<short>(static_cast<int>(rng() % 41) - 20);
    for (const VrJKernelSet* set : {&scalar(), &portable(), &sse2(), &avx2()}) {
        const std::vector<int> t = prepared(*set, raw);
        std::vector<short> whole = band, single = band;
        set->Idct(whole.data(), stride, t.data(), count);
        for (unsigned i = 0; i < count; ++i)
            set->Idct(single.data() + i * stride + 64, 64, t.data(), 1);
        for (unsigned i = 0; i < count; ++i) set->Idct(single.data() + i * stride, 64, t.data(), 1);
        // whole touched only offset 0 of each stride; single also offset 64.
        for (unsigned i = 0; i < count; ++i)
            for (int k = 0; k < 64; ++k)
                ASSERT_EQ(whole[i * stride + k], single[i * stride + k]) << set->Name;
    }
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

TEST(IdctDispatch, EachKindTakesItsFamilyWhole) {
    // Every ceiling: the scalar kind keeps its one form and natural order,
    // the 16-bit kinds the 16-bit preparer and transposed order.
    for (int c = VrJSimd_None; c <= VrJSimd_Avx2; ++c) {
        const VrJSimdLevel ceiling = static_cast<VrJSimdLevel>(c);
        const VrJKernelSet& s = vrj_kernel_set(VrJK_Scalar, ceiling);
        EXPECT_EQ(s.Order, vrj_zigzag);
        EXPECT_EQ(s.Prepare, &vrj_prepare_scalar);
        EXPECT_EQ(s.Idct, &vrj_idct_scalar);
        const VrJKernelSet& m = vrj_kernel_set(VrJK_Mmx16, ceiling);
        EXPECT_EQ(m.Order, vrj_zigzag_t);
        EXPECT_EQ(m.Prepare, &vrj_prepare_mmx);
        EXPECT_EQ(m.Idct == &vrj_idct_mmx_portable, m.Level == VrJSimd_None) << m.Name;
        EXPECT_EQ(&vrj_kernel_set(VrJK_Mmx16Portable, ceiling),
                  &vrj_kernel_set(VrJK_Mmx16, VrJSimd_None));
    }
    EXPECT_EQ(portable().Idct, &vrj_idct_mmx_portable);
#if defined(__x86_64__)
    // SSE2 is part of x86-64, and so is MMX: the load-time kind is the 16-bit one.
    EXPECT_EQ(sse2().Idct, &vrj_idct_mmx_sse2);
    if (avx2().Level == VrJSimd_Avx2) {
        EXPECT_EQ(avx2().Idct, &vrj_idct_mmx_avx2);
    }
    EXPECT_EQ(vrj_kernel_set(VrJK_Auto, VrJSimd_Sse2).Kind, VrJK_Mmx16);
#endif
}

}  // namespace
