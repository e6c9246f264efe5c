// Compressor colour kernels: every form against the formulas and against each
// other, exhaustively for the per-pixel conversion; the kernel dispatch; whole
// images the same with the portable forms forced.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "common/internal.h"
#include "dsp/kernels.h"
#include "support/encode_model.h"
#include "support/output_params.h"
#include "vrjstreams.h"

namespace {

// Every form this processor runs: the portable one and each the kernel table
// takes at some ceiling.
const std::vector<const VrJRgbKernels*> kForms = [] {
    std::vector<const VrJRgbKernels*> f = {&vrj_rgb_portable};
    for (int c = VrJSimd_Sse2; c <= VrJSimd_Avx2; ++c) {
        const VrJRgbKernels* k = vrj_kernel_set(VrJK_Mmx16, static_cast<VrJSimdLevel>(c)).Rgb;
        if (k != f.back()) f.push_back(k);
    }
    return f;
}();

// A band of 16 rows through the row-pair converter.
void rgb22(const VrJRgbKernels* k, unsigned char* const* rows, unsigned mcus, short* band,
           int stride) {
    for (int j = 0; j < 8; ++j) k->Rgb22Pair(rows[2 * j], rows[2 * j + 1], j, mcus, band, stride);
}

// Every (R, G, B): each form gives the values of the formulas (the model
// computes the table entries from their definitions, not from the tables).
TEST(CColorKernels, EveryRgbTripleMatchesTheFormulas) {
    std::vector<unsigned char> row(256 * 3);
    const std::size_t n = kForms.size();
    std::vector<std::array<short, 256>> y(n), cb(n), cr(n);
    for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; ++g) {
            for (int b = 0; b < 256; ++b) {
                row[3 * b] = static_cast<unsigned char>(r);
                row[3 * b + 1] = static_cast<unsigned char>(g);
                row[3 * b + 2] = static_cast<unsigned char>(b);
            }
            for (std::size_t f = 0; f < n; ++f)
                kForms[f]->RgbRow(row.data(), 256, y[f].data(), cb[f].data(), cr[f].data());
            for (int b = 0; b < 256; ++b) {
                int my, mcb, mcr;
                model::rgb_ycc(r, g, b, &my, &mcb, &mcr);
                for (std::size_t f = 0; f < n; ++f)
                    if (y[f][b] != my || cb[f][b] != mcb || cr[f][b] != mcr)
                        FAIL() << kForms[f]->Name << " at " << r << "," << g << "," << b << ": "
                               << y[f][b] << "," << cb[f][b] << "," << cr[f][b] << " want " << my
                               << "," << mcb << "," << mcr;
            }
        }
}

// Every (R, G, B) through the fused 4:2:0 converters: each 2 x 2 pixel
// group holds one triple, so its chroma mean is that triple's Cb and Cr.
// One band per R value with all 65536 (G, B) pairs, 1024 MCUs.
TEST(CColorKernels, Rgb22GivesTheFormulasForEveryTriple) {
    const unsigned mcus = 1024;
    const std::size_t rowBytes = mcus * 48;
    std::vector<std::vector<unsigned char>> rowData(16, std::vector<unsigned char>(rowBytes));
    unsigned char* rows[16];
    for (int y = 0; y < 16; ++y) rows[y] = rowData[y].data();
    // Group (m, j, x): chroma row j, column x of MCU m; its (G, B) pair.
    auto gb = [](unsigned m, int j, int x) { return (m * 64 + static_cast<unsigned>(j * 8 + x)); };
    for (unsigned m = 0; m < mcus; ++m)
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                unsigned char* p = rows[y] + m * 48 + 3 * x;
                const unsigned pair = gb(m, y / 2, x / 2);
                p[1] = static_cast<unsigned char>(pair >> 8);
                p[2] = static_cast<unsigned char>(pair & 255);
            }
    std::vector<short> expect(mcus * 384), got(mcus * 384);
    for (int r = 0; r < 256; ++r) {
        for (int y = 0; y < 16; ++y)
            for (std::size_t i = 0; i < rowBytes; i += 3)
                rows[y][i] = static_cast<unsigned char>(r);
        for (unsigned m = 0; m < mcus; ++m)
            for (int j = 0; j < 8; ++j)
                for (int x = 0; x < 8; ++x) {
                    const unsigned pair = gb(m, j, x);
                    int my, mcb, mcr;
                    model::rgb_ycc(r, static_cast<int>(pair >> 8), static_cast<int>(pair & 255),
                                   &my, &mcb, &mcr);
                    short* mcu = expect.data() + m * 384;
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx) {
                            const int py = 2 * j + dy, px = 2 * x + dx;
                            mcu[((py / 8) * 2 + px / 8) * 64 + (py % 8) * 8 + px % 8] =
                                static_cast<short>(my);
                        }
                    mcu[256 + 8 * j + x] = static_cast<short>(mcb);
                    mcu[320 + 8 * j + x] = static_cast<short>(mcr);
                }
        for (const VrJRgbKernels* k : kForms) {
            rgb22(k, rows, mcus, got.data(), 384);
            const auto diff = std::mismatch(got.begin(), got.end(), expect.begin());
            ASSERT_TRUE(diff.first == got.end())
                << k->Name << " with R = " << r << ": MCU " << (diff.first - got.begin()) / 384
                << " value " << (diff.first - got.begin()) % 384 << " is " << *diff.first
                << ", not " << *diff.second;
        }
    }
}

// The listed conversions, through every form.
TEST(CColorKernels, ListedValues) {
    const int cases[][6] = {{0, 0, 0, 0, 128, 128},         {255, 255, 255, 255, 128, 128},
                            {128, 128, 128, 128, 128, 128}, {255, 0, 0, 76, 85, 256},
                            {0, 255, 0, 150, 44, 21},       {0, 0, 255, 29, 256, 108}};
    for (const VrJRgbKernels* k : kForms) {
        unsigned char px[24];
        short y[8], cb[8], cr[8];
        for (const auto& c : cases) {
            for (int i = 0; i < 24; ++i) px[i] = static_cast<unsigned char>(c[i % 3]);
            k->RgbRow(px, 8, y, cb, cr);
            for (int i = 0; i < 8; ++i) {
                EXPECT_EQ(y[i], c[3]) << k->Name << " " << c[0] << "," << c[1] << "," << c[2];
                EXPECT_EQ(cb[i], c[4]) << k->Name;
                EXPECT_EQ(cr[i], c[5]) << k->Name;
            }
        }
    }
}

// The fused 4:2:0 converter: the model's conversion and floor means, every
// value of each MCU written, nothing outside the six blocks touched.
TEST(CColorKernels, Rgb22MatchesModelAndStaysInsideItsBlocks) {
    const unsigned mcus = 5;
    const int stride = 6 * 64 + 40;  // room the kernel must not touch
    std::mt19937 rng(42);
    std::vector<std::vector<unsigned char>> rowData(16, std::vector<unsigned char>(mcus * 48));
    for (int kind = 0; kind < 3; ++kind) {
        for (int y = 0; y < 16; ++y)
            for (unsigned i = 0; i < mcus * 48; ++i) {
                unsigned v = rng();
                if (kind == 1) v = (v & 1) ? 255 : 0;            // saturated noise
                if (kind == 2) v = ((i / 3 + y) & 1) ? 255 : 0;  // checkerboard
                rowData[y][i] = static_cast<unsigned char>(v);
            }
        unsigned char* rows[16];
        for (int y = 0; y < 16; ++y) rows[y] = rowData[y].data();
        for (const VrJRgbKernels* k : kForms) {
            std::vector<short> band(mcus * stride, -7);
            rgb22(k, rows, mcus, band.data(), stride);
            for (unsigned m = 0; m < mcus; ++m) {
                const short* mcu = band.data() + m * stride;
                int yy[16][16], cbs[16][16], crs[16][16];
                for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < 16; ++x) {
                        const unsigned char* p = rows[y] + m * 48 + 3 * x;
                        model::rgb_ycc(p[0], p[1], p[2], &yy[y][x], &cbs[y][x], &crs[y][x]);
                    }
                for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < 16; ++x)
                        ASSERT_EQ(mcu[((y / 8) * 2 + x / 8) * 64 + (y % 8) * 8 + x % 8], yy[y][x])
                            << k->Name << " kind " << kind << " Y " << x << "," << y;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        const int sb = cbs[2 * y][2 * x] + cbs[2 * y][2 * x + 1] +
                                       cbs[2 * y + 1][2 * x] + cbs[2 * y + 1][2 * x + 1];
                        const int sr = crs[2 * y][2 * x] + crs[2 * y][2 * x + 1] +
                                       crs[2 * y + 1][2 * x] + crs[2 * y + 1][2 * x + 1];
                        ASSERT_EQ(mcu[256 + 8 * y + x], sb / 4)
                            << k->Name << " Cb " << x << "," << y;
                        ASSERT_EQ(mcu[320 + 8 * y + x], sr / 4)
                            << k->Name << " Cr " << x << "," << y;
                    }
                for (int i = 384; i < stride; ++i) ASSERT_EQ(mcu[i], -7) << k->Name;
            }
        }
    }
}

// The full-resolution row converter: row y of each MCU's three blocks holds
// the model's conversion; nothing else is touched. Odd and even MCU counts
// (the AVX2 form takes two at a time).
TEST(CColorKernels, Rgb11RowMatchesModelAndStaysInItsRows) {
    const int stride = 3 * 64 + 24;
    std::mt19937 rng(11);
    for (unsigned mcus : {1u, 2u, 7u, 8u}) {
        std::vector<unsigned char> px(mcus * 24);
        for (unsigned char& v : px)
            v = static_cast<unsigned char>(rng() & 1 ? rng() : 255 * (rng() & 1));
        for (const VrJRgbKernels* k : kForms)
            for (int y : {0, 5, 7}) {
                std::vector<short> band(mcus * stride, -7);
                k->Rgb11Row(px.data(), mcus, band.data() + 8 * y, stride);
                for (unsigned m = 0; m < mcus; ++m)
                    for (int i = 0; i < stride; ++i) {
                        const short got = band[m * stride + i];
                        if (i >= 192 || (i % 64) / 8 != y) {
                            ASSERT_EQ(got, -7) << k->Name << " " << m << "," << i;
                            continue;
                        }
                        const unsigned char* p = px.data() + m * 24 + 3 * (i % 8);
                        int c[3];
                        model::rgb_ycc(p[0], p[1], p[2], &c[0], &c[1], &c[2]);
                        ASSERT_EQ(got, c[i / 64])
                            << k->Name << " mcus " << mcus << " " << m << "," << i;
                    }
            }
    }
}

// The compressor's kernels follow the ceiling, whatever the inverse DCT
// family; the portable hook forces the portable ones.
TEST(CColorKernels, DispatchFollowsTheKernelTable) {
    EXPECT_EQ(vrj_kernel_set(VrJK_Mmx16Portable).Rgb, &vrj_rgb_portable);
    EXPECT_EQ(vrj_kernel_set(VrJK_Mmx16Portable).Fdct, &vrj_fdct_quantize_portable);
    for (int c = VrJSimd_None; c <= VrJSimd_Avx2; ++c) {
        const VrJSimdLevel ceiling = static_cast<VrJSimdLevel>(c);
        const VrJKernelSet& s = vrj_kernel_set(VrJK_Scalar, ceiling);
        const VrJKernelSet& m = vrj_kernel_set(VrJK_Mmx16, ceiling);
        EXPECT_EQ(s.Rgb, m.Rgb);
        EXPECT_EQ(s.Fdct, m.Fdct);
        EXPECT_EQ(m.Rgb == &vrj_rgb_portable, m.Level == VrJSimd_None);
    }
#if defined(__x86_64__)
    const VrJKernelSet& sse2 = vrj_kernel_set(VrJK_Mmx16, VrJSimd_Sse2);
    EXPECT_EQ(sse2.Rgb, &vrj_rgb_sse2);
    EXPECT_EQ(sse2.Fdct, &vrj_fdct_quantize_sse2);
    const VrJKernelSet& avx2 = vrj_kernel_set(VrJK_Mmx16, VrJSimd_Avx2);
    EXPECT_EQ(avx2.Rgb == &vrj_rgb_avx2, avx2.Level == VrJSimd_Avx2);
    EXPECT_EQ(avx2.Fdct == &vrj_fdct_quantize_avx2, avx2.Level == VrJSimd_Avx2);
#endif
    vrj_select_kernels(VrJK_Mmx16Portable);
    EXPECT_EQ(vrj_kernels().Rgb, &vrj_rgb_portable);
    vrj_select_kernels(VrJK_Auto);
}

struct ImageCase {
    const char* name;
    VrJColorSpace cs;
    int comps;
    int width, height;
    std::vector<VrJCompressor::CompSampling> sampling;  // empty: defaults
};

std::vector<unsigned char> encode(const ImageCase& c, const std::vector<unsigned char>& px) {
    const VrJCompressor::OutputParams p = vrjtest::output_params(
        static_cast<unsigned>(c.width), static_cast<unsigned>(c.height), c.comps, c.cs,
        VrJCT_Baseline, 0, 0, c.sampling.empty() ? nullptr : c.sampling.data());
    VrJVectorOStream out;
    VrJCompressor comp(&out, p, 90, nullptr, 0);
    const std::size_t stride = static_cast<std::size_t>(c.width) * c.comps;
    for (int y = 0; y < c.height; ++y) comp.PutNextImageRow(px.data() + y * stride);
    return out.Data();
}

// Whole images through every converter path (fused 4:2:0, full resolution,
// the plane path for other samplings, byte copies) with saturated noise:
// the same stream with the portable forms forced as with the load-time ones.
TEST(CColorKernels, PortableForcedGivesTheSameStream) {
    const ImageCase cases[] = {
        {"rgb420", VrJCS_RGB, 3, 53, 37, {}},
        {"rgb444", VrJCS_RGB, 3, 41, 19, {{1, 1}, {1, 1}, {1, 1}}},
        {"rgb422", VrJCS_RGB, 3, 35, 17, {{2, 1}, {1, 1}, {1, 1}}},
        {"rgb_mixed", VrJCS_RGB, 3, 70, 40, {{4, 2}, {2, 1}, {1, 2}}},
        {"ycc420", VrJCS_YCbCr, 3, 33, 18, {}},
        {"gray", VrJCS_Gray, 1, 27, 13, {}},
        {"rgb420_whole", VrJCS_RGB, 3, 64, 33, {}},
        {"rgb444_whole", VrJCS_RGB, 3, 48, 9, {{1, 1}, {1, 1}, {1, 1}}},
        {"gray_whole", VrJCS_Gray, 1, 16, 1, {}},
    };
    std::mt19937 rng(5);
    for (const ImageCase& c : cases) {
        std::vector<unsigned char> px(static_cast<std::size_t>(c.width) * c.height * c.comps);
        for (std::size_t i = 0; i < px.size(); ++i) {
            const unsigned v = rng();
            px[i] = static_cast<unsigned char>(i % 7 < 3 ? v : ((v & 1) ? 255 : 0));
        }
        const std::vector<unsigned char> fast = encode(c, px);
        vrj_select_kernels(VrJK_Mmx16Portable);
        const std::vector<unsigned char> portable = encode(c, px);
        vrj_select_kernels(VrJK_Auto);
        EXPECT_EQ(fast, portable) << c.name;
    }
}

}  // namespace
