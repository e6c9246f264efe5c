// Forward DCT, quantization and RGB to YCbCr: the reference model against the
// listed values, then the library's transform against the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common/internal.h"
#include "dsp/fdct_reciprocal.h"
#include "dsp/kernels.h"
#include "support/encode_model.h"

namespace {

std::array<unsigned, 64> flat(unsigned v) {
    std::array<unsigned, 64> t;
    t.fill(v);
    return t;
}

typedef void (*FdctFn)(short*, int, const int*, unsigned);

// The portable form and every other form the kernel table takes at some
// ceiling on this processor.
const std::vector<FdctFn> kForms = [] {
    std::vector<FdctFn> f = {vrj_fdct_quantize_portable};
    for (int c = VrJSimd_Sse2; c <= VrJSimd_Avx2; ++c) {
        const FdctFn k = vrj_kernel_set(VrJK_Mmx16, static_cast<VrJSimdLevel>(c)).Fdct;
        if (k != f.back()) f.push_back(k);
    }
    return f;
}();

// The library transform on one block with a flat or given table.
std::array<int, 64> lib_fdct(const int* samples, const std::array<unsigned, 64>& table, FdctFn fn) {
    short block[64];
    int div[64];
    for (int k = 0; k < 64; ++k) {
        block[k] = static_cast<short>(samples[k]);
        div[k] = static_cast<int>(table[k]) * vrj_fdct_scale[k];
    }
    fn(block, 64, div, 1);
    std::array<int, 64> out;
    for (int k = 0; k < 64; ++k) out[k] = block[k];
    return out;
}

TEST(Fdct, ScaleTableMatchesFormula) {
    for (int k = 0; k < 64; ++k) EXPECT_EQ(vrj_fdct_scale[k], model::scale_factor(k)) << k;
    EXPECT_EQ(vrj_fdct_scale[7], 9041);
    EXPECT_EQ(vrj_fdct_scale[63], 2494);
}

// Flat blocks: DC only, halves rounded away from zero.
TEST(Fdct, FlatBlocksGiveListedDC) {
    struct Case {
        int sample;
        unsigned q;
        int dc;
    } cases[] = {{255, 1, 1016}, {0, 1, -1024}, {256, 1, 1024}, {129, 16, 1}, {136, 16, 4},
                 {137, 16, 5},   {120, 16, -4}, {119, 16, -5},  {128, 1, 0}};
    for (const Case& c : cases) {
        int s[64];
        std::fill(s, s + 64, c.sample);
        std::vector<std::array<int, 64>> outs = {model::fdct_quantize(s, flat(c.q).data())};
        for (FdctFn f : kForms) outs.push_back(lib_fdct(s, flat(c.q), f));
        for (const auto& out : outs) {
            EXPECT_EQ(out[0], c.dc) << c.sample << "/" << c.q;
            for (int k = 1; k < 64; ++k) EXPECT_EQ(out[k], 0) << c.sample << " k " << k;
        }
    }
}

// Each row 0, 32, ..., 224 (a horizontal ramp): only the first coefficient row.
TEST(Fdct, RampGivesListedFirstRow) {
    int s[64];
    for (int i = 0; i < 64; ++i) s[i] = 32 * (i % 8);
    const int expect[8] = {-128, -583, 0, -61, 0, -18, 0, -7};
    std::vector<std::array<int, 64>> outs = {model::fdct_quantize(s, flat(1).data())};
    for (FdctFn f : kForms) outs.push_back(lib_fdct(s, flat(1), f));
    for (const auto& out : outs) {
        for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k], expect[k]) << k;
        for (int k = 8; k < 64; ++k) EXPECT_EQ(out[k], 0) << k;
    }
}

// Seeded random and extreme blocks, several tables: every form bit-exact
// with the model. The extremes include, for each frequency (u, v), the
// samples 0 and 256 laid out by the sign of its cosine basis (and the
// negated pattern): the largest value that coefficient and the
// intermediates feeding it can take.
TEST(Fdct, MatchesModelOnRandomAndExtremeBlocks) {
    std::mt19937 rng(7);
    std::array<unsigned, 64> randomTable;
    for (unsigned& v : randomTable) v = 1 + rng() % 32767;
    const std::array<unsigned, 64> tables[] = {randomTable,
                                               flat(1),
                                               model::quant_table(75, 0, true),
                                               model::quant_table(95, 1, true),
                                               model::quant_table(1, 0, false),
                                               flat(32767),
                                               flat(3)};
    const double pi = 3.14159265358979323846;
    for (int iter = 0; iter < 3000; ++iter) {
        int s[64];
        const int kind = iter % 5;
        const int basis = (iter / 5) % 128;  // frequency and polarity of the basis pattern
        for (int i = 0; i < 64; ++i) {
            if (kind == 0)
                s[i] = static_cast<int>(rng() % 257);
            else if (kind == 1)
                s[i] = (rng() & 1) ? 256 : 0;  // extremes
            else if (kind == 2)
                s[i] = ((i % 8 + i / 8) & 1) ? 256 : 0;  // checkerboard
            else if (kind == 3)
                s[i] = 100 + static_cast<int>(rng() % 9);  // low contrast
            else {
                const int u = (basis % 64) / 8, v = basis % 8;
                const double c = std::cos((2 * (i / 8) + 1) * u * pi / 16) *
                                 std::cos((2 * (i % 8) + 1) * v * pi / 16);
                s[i] = ((c >= 0) != (basis >= 64)) ? 256 : 0;
            }
        }
        const auto& t = tables[iter % 7];
        const auto expect = model::fdct_quantize(s, t.data());
        for (FdctFn f : kForms) ASSERT_EQ(lib_fdct(s, t, f), expect) << "iteration " << iter;
    }
}

// The integer quantizers divide |t| < 2^31 by reciprocals. For every divisor
// a table value 1..65535 and a scale factor give (within int), the error
// condition below makes the division exact for every such |t|; the values
// on both sides of the multiples of q at both ends of the range check it.
TEST(Fdct, ReciprocalsDivideExactlyForEveryDivisor) {
    std::vector<int> scales(vrj_fdct_scale, vrj_fdct_scale + 64);
    std::sort(scales.begin(), scales.end());
    scales.erase(std::unique(scales.begin(), scales.end()), scales.end());
    const std::uint64_t top = std::uint64_t(1) << 31;
    for (std::uint64_t v = 1; v <= 65535; ++v) {
        for (int sc : scales) {
            const std::uint64_t q = v * static_cast<std::uint64_t>(sc);
            if (q > 0x7FFFFFFFu) continue;
            const VrJReciprocal r = vrj_make_reciprocal(static_cast<std::uint32_t>(q));
            ASSERT_LT(r.mul, std::uint64_t(1) << 32) << q;
            const std::uint64_t e = r.mul * q - (std::uint64_t(1) << r.shift);
            ASSERT_LT(e, q) << q;
            // n e < 2^shift for every n < 2^31.
            ASSERT_LE(e * top, std::uint64_t(1) << r.shift) << q;
            if (v % 251 != 0 && v > 4) continue;  // boundary values on a sample
            for (std::uint64_t n :
                 {q - 1, q, q + 1, top - 1, (top - 1) / q * q, (top - 1) / q * q - 1})
                if (n < top) {
                    ASSERT_EQ((n * r.mul) >> r.shift, n / q) << n << "/" << q;
                }
        }
    }
}

// Blocks stride values apart are transformed independently with the divisors
// given; the values in between are untouched; count 0 does nothing.
TEST(Fdct, StrideAndCount) {
    const int stride = 3 * 64;
    std::vector<short> before(4 * stride, 77);
    std::mt19937 rng(3);
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 64; ++i) before[b * stride + i] = static_cast<short>(rng() % 256);
    const auto table = model::quant_table(50, 0, true);
    int div[64];
    for (int k = 0; k < 64; ++k) div[k] = static_cast<int>(table[k]) * vrj_fdct_scale[k];
    for (FdctFn f : kForms) {
        std::vector<short> band = before;
        f(band.data(), stride, div, 0);
        EXPECT_EQ(band, before);
        f(band.data(), stride, div, 4);
        for (int b = 0; b < 4; ++b) {
            int s[64];
            for (int i = 0; i < 64; ++i) s[i] = before[b * stride + i];
            const auto expect = model::fdct_quantize(s, table.data());
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(band[b * stride + i], expect[i]) << b << "," << i;
            for (int i = 64; i < stride && b * stride + i < static_cast<int>(band.size()); ++i)
                ASSERT_EQ(band[b * stride + i], 77);
        }
    }
}

// Odd counts: forms that take blocks in pairs finish the last one alone,
// and what lies past it stays untouched.
TEST(Fdct, OddCounts) {
    std::mt19937 rng(5);
    std::vector<short> before(6 * 64);
    for (short& v : before) v = static_cast<short>(rng() % 257);
    const auto table = model::quant_table(90, 1, true);
    int div[64];
    for (int k = 0; k < 64; ++k) div[k] = static_cast<int>(table[k]) * vrj_fdct_scale[k];
    for (unsigned count : {1u, 3u, 5u}) {
        std::vector<short> want = before;
        vrj_fdct_quantize_portable(want.data(), 64, div, count);
        for (FdctFn f : kForms) {
            std::vector<short> band = before;
            f(band.data(), 64, div, count);
            EXPECT_EQ(band, want) << count;
        }
    }
}

// The model's colour conversion reproduces the listed values; the library's
// encoder tables are the ones the formulas give.
TEST(ColorModel, ListedRgbToYcc) {
    struct Case {
        int r, g, b, y, cb, cr;
    } cases[] = {{0, 0, 0, 0, 128, 128},         {255, 255, 255, 255, 128, 128},
                 {128, 128, 128, 128, 128, 128}, {255, 0, 0, 76, 85, 256},
                 {0, 255, 0, 150, 44, 21},       {0, 0, 255, 29, 256, 108}};
    for (const Case& c : cases) {
        int y, cb, cr;
        model::rgb_ycc(c.r, c.g, c.b, &y, &cb, &cr);
        EXPECT_EQ(y, c.y) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(cb, c.cb);
        EXPECT_EQ(cr, c.cr);
    }
    for (int d = -255; d <= 255; ++d) {
        const int i = d + 256;
        ASSERT_EQ(vrj_color.YRG[i], model::floor_shift(306LL * d + 128, 8) + 2) << d;
        ASSERT_EQ(vrj_color.YBG[i], model::floor_shift(117LL * d + 128, 8)) << d;
        ASSERT_EQ(vrj_color.CbRG[i], model::floor_shift(256LL - 173 * d, 9) + 1) << d;
        ASSERT_EQ(vrj_color.CrBG[i], model::floor_shift(256LL - 83 * d, 9) + 1) << d;
    }
}

}  // namespace
