// The accurate encoding kernels (SetAccurateEncoding): the forward DCT and
// quantization against a double-precision DCT rounded to nearest, the colour
// conversion against its formula in doubles, and every SIMD form against
// its portable twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "common/internal.h"
#include "dsp/kernels.h"

namespace {

typedef void (*FdctFn)(short*, int, const int*, unsigned);

// The portable form and each other form the kernel table takes at some
// ceiling on this processor.
const std::vector<FdctFn> kFdcts = [] {
    std::vector<FdctFn> f = {vrj_fdct_accurate_portable};
    for (int c = VrJSimd_Sse2; c <= VrJSimd_Avx2; ++c) {
        const FdctFn k = vrj_kernel_set(VrJK_Mmx16, static_cast<VrJSimdLevel>(c)).FdctAccurate;
        if (k != f.back()) f.push_back(k);
    }
    return f;
}();

const std::vector<const VrJRgbKernels*> kRgbs = [] {
    std::vector<const VrJRgbKernels*> f = {&vrj_rgb_accurate_portable};
    for (int c = VrJSimd_Sse2; c <= VrJSimd_Avx2; ++c) {
        const VrJRgbKernels* k =
            vrj_kernel_set(VrJK_Mmx16, static_cast<VrJSimdLevel>(c)).RgbAccurate;
        if (k != f.back()) f.push_back(k);
    }
    return f;
}();

// The DCT of T.81 A.3.3 of the level-shifted samples (4 fractional bits), in doubles.
double exact_dct(const short* s, int u, int v) {
    const double pi = std::acos(-1.0);
    double sum = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            sum += (s[8 * y + x] / 16.0 - 128) * std::cos((2 * y + 1) * u * pi / 16) *
                   std::cos((2 * x + 1) * v * pi / 16);
    return sum * (u ? 1 : std::sqrt(0.5)) * (v ? 1 : std::sqrt(0.5)) / 4;
}

std::vector<short> random_blocks(std::mt19937& rng, int n) {
    std::vector<short> b(static_cast<std::size_t>(n) * 64);
    for (int i = 0; i < n; ++i) {
        short* p = b.data() + i * 64;
        const int kind = i % 4;
        const int base = static_cast<int>(rng() % 4097);
        for (int k = 0; k < 64; ++k) {
            int v;
            if (kind == 0)
                v = static_cast<int>(rng() % 4097);
            else if (kind == 1)
                v = (rng() & 1) ? 4096 : 0;
            else if (kind == 2)
                v = base + static_cast<int>(rng() % 33) - 16;  // smooth, near one level
            else
                v = (k % 8 + k / 8) & 1 ? 4096 : 0;
            p[k] = static_cast<short>(std::min(4096, std::max(0, v)));
        }
    }
    return b;
}

std::vector<int> divisors(const std::array<unsigned, 64>& table) {
    std::vector<int> d(64);
    for (int k = 0; k < 64; ++k) {
        const long long v = static_cast<long long>(table[k]) * vrj_fdct_scale[k];
        d[k] = v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(v);
    }
    return d;
}

// The portable table has the portable accurate forms; the scalar and 16-bit
// kinds share them at every ceiling.
TEST(AccurateFdct, KernelTableEntries) {
    EXPECT_EQ(vrj_kernel_set(VrJK_Mmx16Portable).FdctAccurate, &vrj_fdct_accurate_portable);
    EXPECT_EQ(vrj_kernel_set(VrJK_Mmx16Portable).RgbAccurate, &vrj_rgb_accurate_portable);
    for (int c = VrJSimd_None; c <= VrJSimd_Avx2; ++c) {
        const VrJSimdLevel level = static_cast<VrJSimdLevel>(c);
        EXPECT_EQ(vrj_kernel_set(VrJK_Scalar, level).FdctAccurate,
                  vrj_kernel_set(VrJK_Mmx16, level).FdctAccurate);
        EXPECT_EQ(vrj_kernel_set(VrJK_Scalar, level).RgbAccurate,
                  vrj_kernel_set(VrJK_Mmx16, level).RgbAccurate);
    }
}

// Every coefficient within 0.56 of the exact DCT divided by its table value
// (the first pass rounds to 1/16, at most 1/32 x 5.13 / 4 = 0.04 off in the
// end, and the 13-bit constants add up to 7e-5 of the value; measured
// 0.042 on these extreme blocks), and at q = 1
// rarely off the rounded exact value (measured 0.9 % on these blocks, most of
// them noise or extremes); the recovered table
// values are the table's.
TEST(AccurateFdct, FollowsTheDoubleDct) {
    std::mt19937 rng(3);
    const std::vector<short> blocks = random_blocks(rng, 400);
    std::array<unsigned, 64> one, mixed;
    one.fill(1);
    for (unsigned& v : mixed) v = 1 + rng() % 60;
    for (const auto& t : {one, mixed}) {
        const std::vector<int> div = divisors(t);
        int q[64];
        vrj_fdct_accurate_divisors(div.data(), q);
        for (int k = 0; k < 64; ++k) ASSERT_EQ(q[k], static_cast<int>(t[k]) << 15);
        std::vector<short> out = blocks;
        vrj_fdct_accurate_portable(out.data(), 64, div.data(), 400);
        int off = 0;
        double worst = 0;
        for (int i = 0; i < 400; ++i)
            for (int k = 0; k < 64; ++k) {
                const double want = exact_dct(blocks.data() + i * 64, k / 8, k % 8) / t[k];
                const double got = out[static_cast<std::size_t>(i) * 64 + k];
                worst = std::max(worst, std::fabs(got - want) - 0.5);
                ASSERT_LE(std::fabs(got - want), 0.5 + 0.06) << "block " << i << " coef " << k;
                off += got != std::round(want);
            }
        std::printf(
            "%d of %d coefficients off the rounded exact value, at most %.3f past the half\n", off,
            400 * 64, worst);
        if (t[1] == 1) {
            EXPECT_LT(off, 400 * 64 / 100);
        }
    }
}

// Seeded random and extreme blocks, 8- and 16-bit tables (a large value's
// divisor is held at 2^31 - 1), strides and odd counts: every form equals
// the portable one.
TEST(AccurateFdct, SimdFormsEqualPortable) {
    std::mt19937 rng(9);
    std::array<unsigned, 64> tables[4];
    tables[0].fill(1);
    for (unsigned& v : tables[1]) v = 1 + rng() % 255;
    for (unsigned& v : tables[2]) v = 1 + rng() % 65535;
    tables[3].fill(65535);
    for (const auto& t : tables) {
        const std::vector<int> div = divisors(t);
        for (unsigned count : {1u, 2u, 3u, 7u}) {
            const int stride = 128;
            std::vector<short> in = random_blocks(rng, static_cast<int>(count) * 2);
            std::vector<short> want = in;
            vrj_fdct_accurate_portable(want.data(), stride, div.data(), count);
            for (FdctFn f : kFdcts) {
                std::vector<short> got = in;
                f(got.data(), stride, div.data(), count);
                ASSERT_EQ(got, want) << "count " << count;  // the blocks between stay as they were
            }
        }
    }
}

// Every (R, G, B): Y, Cb and Cr (4 fractional bits) within half a unit of
// the formula in doubles (plus 0.002 levels: the constants' own rounding),
// and every form equal to the portable one.
TEST(AccurateRgb, EveryTripleIsTheRoundedFormula) {
    std::vector<unsigned char> row(256 * 3);
    const std::size_t n = kRgbs.size();
    std::vector<std::array<short, 256>> y(n), cb(n), cr(n);
    for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; ++g) {
            for (int b = 0; b < 256; ++b) {
                row[3 * b] = static_cast<unsigned char>(r);
                row[3 * b + 1] = static_cast<unsigned char>(g);
                row[3 * b + 2] = static_cast<unsigned char>(b);
            }
            for (std::size_t f = 0; f < n; ++f)
                kRgbs[f]->RgbRow(row.data(), 256, y[f].data(), cb[f].data(), cr[f].data());
            for (int b = 0; b < 256; ++b) {
                const double ey = 0.299 * r + 0.587 * g + 0.114 * b;
                const double ecb = -0.168736 * r - 0.331264 * g + 0.5 * b + 128;
                const double ecr = 0.5 * r - 0.418688 * g - 0.081312 * b + 128;
                const double tol = 0.5 / 16 + 0.002;
                if (std::fabs(y[0][b] / 16.0 - ey) > tol ||
                    std::fabs(cb[0][b] / 16.0 - ecb) > tol ||
                    std::fabs(cr[0][b] / 16.0 - ecr) > tol)
                    FAIL() << r << "," << g << "," << b << ": " << y[0][b] << "," << cb[0][b] << ","
                           << cr[0][b];
                for (std::size_t f = 1; f < n; ++f)
                    if (y[f][b] != y[0][b] || cb[f][b] != cb[0][b] || cr[f][b] != cr[0][b])
                        FAIL() << kRgbs[f]->Name << " at " << r << "," << g << "," << b;
            }
        }
}

// The 4:2:0 and 4:4:4 band converters: Y as the row converter gives it,
// chroma of 2 x 2 pixels the formula's mean rounded once (within half a unit),
// every form equal to the portable one, nothing written outside the blocks.
TEST(AccurateRgb, BandConvertersRoundTheMeans) {
    std::mt19937 rng(5);
    const unsigned mcus = 5;
    std::vector<std::vector<unsigned char>> rows(16, std::vector<unsigned char>(mcus * 48));
    for (auto& r : rows)
        for (auto& p : r)
            p = static_cast<unsigned char>(rng() & 1 ? rng() % 256 : 255 * (rng() & 1));
    const int stride = 400;  // 384 values per MCU and a gap
    std::vector<short> want(mcus * stride, -1), got;
    for (int j = 0; j < 8; ++j)
        kRgbs[0]->Rgb22Pair(rows[2 * j].data(), rows[2 * j + 1].data(), j, mcus, want.data(),
                            stride);
    for (unsigned m = 0; m < mcus; ++m) {
        const short* mcu = want.data() + m * stride;
        for (int i = 384; i < stride; ++i) ASSERT_EQ(mcu[i], -1);
        for (int j = 0; j < 8; ++j)
            for (int x = 0; x < 8; ++x) {
                double ecb = 0, ecr = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        const unsigned char* p =
                            rows[2 * j + dy].data() + m * 48 + 3 * (2 * x + dx);
                        ecb += (-0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2] + 128) / 4;
                        ecr += (0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2] + 128) / 4;
                    }
                EXPECT_LE(std::fabs(mcu[256 + 8 * j + x] / 16.0 - ecb), 0.5 / 16 + 0.002);
                EXPECT_LE(std::fabs(mcu[320 + 8 * j + x] / 16.0 - ecr), 0.5 / 16 + 0.002);
            }
    }
    for (std::size_t f = 1; f < kRgbs.size(); ++f) {
        got.assign(mcus * stride, -1);
        for (int j = 0; j < 8; ++j)
            kRgbs[f]->Rgb22Pair(rows[2 * j].data(), rows[2 * j + 1].data(), j, mcus, got.data(),
                                stride);
        EXPECT_EQ(got, want) << kRgbs[f]->Name;
    }
    // 4:4:4: rows of 8 x 8 pixel MCUs, blocks 0 Y, 1 Cb, 2 Cr.
    const int stride11 = 200;
    std::vector<short> want11(mcus * stride11, -1);
    for (int y = 0; y < 8; ++y)
        kRgbs[0]->Rgb11Row(rows[y].data(), mcus, want11.data() + 8 * y, stride11);
    for (unsigned m = 0; m < mcus; ++m)
        for (int y = 0; y < 8; ++y) {
            short yy[8], cb[8], cr[8];
            kRgbs[0]->RgbRow(rows[y].data() + m * 24, 8, yy, cb, cr);
            for (int x = 0; x < 8; ++x) {
                const short* mcu = want11.data() + m * stride11;
                ASSERT_EQ(mcu[8 * y + x], yy[x]);
                ASSERT_EQ(mcu[64 + 8 * y + x], cb[x]);
                ASSERT_EQ(mcu[128 + 8 * y + x], cr[x]);
            }
        }
    for (std::size_t f = 1; f < kRgbs.size(); ++f) {
        got.assign(mcus * stride11, -1);
        for (int y = 0; y < 8; ++y)
            kRgbs[f]->Rgb11Row(rows[y].data(), mcus, got.data() + 8 * y, stride11);
        EXPECT_EQ(got, want11) << kRgbs[f]->Name;
    }
}

}  // namespace

namespace {

const std::vector<const VrJRgbKernels*> kWholes = [] {
    std::vector<const VrJRgbKernels*> f = {&vrj_rgb_whole_portable};
    for (int c = VrJSimd_Sse2; c <= VrJSimd_Avx2; ++c) {
        const VrJRgbKernels* k = vrj_kernel_set(VrJK_Mmx16, static_cast<VrJSimdLevel>(c)).RgbWhole;
        if (k != f.back()) f.push_back(k);
    }
    return f;
}();

// The whole-level forms (SetWholeLevels): every (R, G, B) gives whole
// levels (multiples of 16) within half a level of the formula (plus the
// constants' 0.002), the finer form's values rounded where they are not
// ties; 2 x 2 chroma is the exact mean of the row converter's levels, 4:4:4
// rows are the row converter's; every form equals the portable one.
TEST(WholeLevelRgb, LevelsMeansAndForms) {
    std::vector<unsigned char> row(256 * 3);
    const std::size_t n = kWholes.size();
    std::vector<std::array<short, 256>> y(n), cb(n), cr(n);
    short fy[256], fcb[256], fcr[256];
    for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; ++g) {
            for (int b = 0; b < 256; ++b) {
                row[3 * b] = static_cast<unsigned char>(r);
                row[3 * b + 1] = static_cast<unsigned char>(g);
                row[3 * b + 2] = static_cast<unsigned char>(b);
            }
            for (std::size_t f = 0; f < n; ++f)
                kWholes[f]->RgbRow(row.data(), 256, y[f].data(), cb[f].data(), cr[f].data());
            vrj_rgb_accurate_portable.RgbRow(row.data(), 256, fy, fcb, fcr);
            for (int b = 0; b < 256; ++b) {
                const double e[3] = {0.299 * r + 0.587 * g + 0.114 * b,
                                     -0.168736 * r - 0.331264 * g + 0.5 * b + 128,
                                     0.5 * r - 0.418688 * g - 0.081312 * b + 128};
                const short got[3] = {y[0][b], cb[0][b], cr[0][b]};
                const short fine[3] = {fy[b], fcb[b], fcr[b]};
                for (int c = 0; c < 3; ++c) {
                    const bool tie = (fine[c] & 15) == 8;
                    if ((got[c] & 15) || std::fabs(got[c] / 16.0 - e[c]) > 0.5 + 0.002 ||
                        (!tie && got[c] != ((fine[c] + 8) & ~15)))
                        FAIL() << r << "," << g << "," << b << " component " << c << ": " << got[c];
                }
                for (std::size_t f = 1; f < n; ++f)
                    if (y[f][b] != y[0][b] || cb[f][b] != cb[0][b] || cr[f][b] != cr[0][b])
                        FAIL() << kWholes[f]->Name << " at " << r << "," << g << "," << b;
            }
        }

    std::mt19937 rng(6);
    const unsigned mcus = 5;
    std::vector<std::vector<unsigned char>> rows(16, std::vector<unsigned char>(mcus * 48));
    for (auto& rw : rows)
        for (auto& p : rw)
            p = static_cast<unsigned char>(rng() & 1 ? rng() % 256 : 255 * (rng() & 1));
    const int stride = 400;
    std::vector<short> want(mcus * stride, -1), got;
    for (int j = 0; j < 8; ++j)
        kWholes[0]->Rgb22Pair(rows[2 * j].data(), rows[2 * j + 1].data(), j, mcus, want.data(),
                              stride);
    for (unsigned m = 0; m < mcus; ++m) {
        const short* mcu = want.data() + m * stride;
        for (int i = 384; i < stride; ++i) ASSERT_EQ(mcu[i], -1);
        for (int j = 0; j < 8; ++j)
            for (int x = 0; x < 8; ++x) {
                int sums[3] = {0, 0, 0};
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        short py, pcb, pcr;
                        kWholes[0]->RgbRow(rows[2 * j + dy].data() + m * 48 + 3 * (2 * x + dx), 1,
                                           &py, &pcb, &pcr);
                        sums[1] += pcb;
                        sums[2] += pcr;
                        const short yv = mcu[(j >> 2) * 128 + 16 * (j & 3) + 8 * dy +
                                             ((2 * x + dx) >> 3) * 64 + ((2 * x + dx) & 7)];
                        ASSERT_EQ(yv, py);
                    }
                ASSERT_EQ(mcu[256 + 8 * j + x] * 4, sums[1]);
                ASSERT_EQ(mcu[320 + 8 * j + x] * 4, sums[2]);
            }
    }
    for (std::size_t f = 1; f < n; ++f) {
        got.assign(mcus * stride, -1);
        for (int j = 0; j < 8; ++j)
            kWholes[f]->Rgb22Pair(rows[2 * j].data(), rows[2 * j + 1].data(), j, mcus, got.data(),
                                  stride);
        EXPECT_EQ(got, want) << kWholes[f]->Name;
    }
    const int stride11 = 200;
    std::vector<short> want11(mcus * stride11, -1);
    for (int yy = 0; yy < 8; ++yy)
        kWholes[0]->Rgb11Row(rows[yy].data(), mcus, want11.data() + 8 * yy, stride11);
    for (unsigned m = 0; m < mcus; ++m)
        for (int yy = 0; yy < 8; ++yy) {
            short py[8], pcb[8], pcr[8];
            kWholes[0]->RgbRow(rows[yy].data() + m * 24, 8, py, pcb, pcr);
            const short* mcu = want11.data() + m * stride11;
            for (int x = 0; x < 8; ++x) {
                ASSERT_EQ(mcu[8 * yy + x], py[x]);
                ASSERT_EQ(mcu[64 + 8 * yy + x], pcb[x]);
                ASSERT_EQ(mcu[128 + 8 * yy + x], pcr[x]);
            }
        }
    for (std::size_t f = 1; f < n; ++f) {
        got.assign(mcus * stride11, -1);
        for (int yy = 0; yy < 8; ++yy)
            kWholes[f]->Rgb11Row(rows[yy].data(), mcus, got.data() + 8 * yy, stride11);
        EXPECT_EQ(got, want11) << kWholes[f]->Name;
    }
}

}  // namespace
