// The decoder's colour-conversion kernels: every form gives
// the same bytes, the fused forms equal the index-table form, the arithmetic
// follows the colour formulas, and whole decodes agree under both selections.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/internal.h"
#include "dsp/kernels.h"
#include "oracle/oracle.h"
#include "support/probes.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Band = std::vector<short>;

// Output rows of one band, each followed by guard bytes that no kernel may touch.
struct Rows {
    // Wider than a 32-byte AVX2 register, so a full-width store that begins at or before the end
    // of a row still ends inside the guard and is caught there.
    static constexpr int kGuard = 40;
    static constexpr unsigned char kFill = 0xA5;
    int height;
    std::size_t bytes;
    std::vector<unsigned char> store;
    std::vector<unsigned char*> ptrs;

    // ptrs holds addresses inside store, so store must keep its size once the constructor is done.
    // Each row, the last one too, is followed by its own guard.
    Rows(int h, std::size_t rowBytes)
        : height(h),
          bytes(rowBytes),
          store(static_cast<std::size_t>(h) * (rowBytes + kGuard), kFill) {
        // With 48-byte rows the starts are 0, 88 and 176, so a write just before row 1 also lands
        // in the guard of row 0.
        for (int y = 0; y < h; ++y)
            ptrs.push_back(&store[static_cast<std::size_t>(y) * (rowBytes + kGuard)]);
    }
    unsigned char* const* get() const { return ptrs.data(); }
    const unsigned char* row(int y) const { return ptrs[static_cast<std::size_t>(y)]; }
    bool guards_intact() const {
        for (int y = 0; y < height; ++y)
            for (int g = 0; g < kGuard; ++g)
                if (row(y)[bytes + g] != kFill) return false;
        return true;
    }
    // Joins the rows without their guards, so byte b of row y is at y * bytes + b. The formula
    // test indexes the result that way.
    std::vector<unsigned char> image() const {
        std::vector<unsigned char> out;
        for (int y = 0; y < height; ++y) out.insert(out.end(), row(y), row(y) + bytes);
        return out;
    }
};

// Seeded band contents: decoded samples (0..255), or any 16-bit values, which
// every form must read through their low 8 bits alike.
enum class Values { Samples, Any16 };

// The same seed gives the same band, so a failing case can be run again. Any16 keeps the low 16
// bits of each draw, and half of that range turns negative as a short.
Band random_band(std::size_t count, Values values, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Band b(count);
    for (short& v : b)
        v = values == Values::Samples ? static_cast<short>(rng() & 255)
                                      : static_cast<short>(static_cast<std::uint16_t>(rng()));
    return b;
}

// The SIMD forms this processor runs, as the kernel table takes them at each
// ceiling, and those with the portable form.
std::vector<const VrJColorKernels*> simd_forms() {
    // Steps through the levels by their integer values. Two neighbouring ceilings can give the
    // same form, for instance where the processor lacks the higher level, so a form equal to the
    // last one added is skipped. The list is empty where only the portable form runs, and loops
    // over it then compare nothing.
    std::vector<const VrJColorKernels*> f;
    for (int c = VrJSimd_Sse2; c <= VrJSimd_Avx2; ++c) {
        const VrJColorKernels* k = vrj_kernel_set(VrJK_Mmx16, static_cast<VrJSimdLevel>(c)).Color;
        if (k != &vrj_dcolor_portable && (f.empty() || f.back() != k)) f.push_back(k);
    }
    return f;
}
std::vector<const VrJColorKernels*> all_forms() {
    std::vector<const VrJColorKernels*> f = simd_forms();
    f.insert(f.begin(), &vrj_dcolor_portable);
    return f;
}

// ---------------------------------------------------------------------------
// Band kernels: SIMD form against portable form
// ---------------------------------------------------------------------------

struct BandKernel {
    const char* name;
    // Pointer to a data member that itself holds a function pointer: it names a converter without
    // naming a form, so one table row serves every VrJColorKernels.
    VrJBandFn VrJColorKernels::*fn;
    int blocks;    // blocks per MCU
    int height;    // MCU height
    // Three bytes per pixel for the colour converters, so 48 is 16 pixels, and one byte per pixel
    // for gray.
    int rowBytes;  // output bytes per MCU and row
};

// The block counts are luma plus two chroma blocks: 4 + 2, 2 + 2 and 1 + 2, while gray has luma
// alone. Later tests pick entries 0, 1 and 2 by index, so the order matters.
const BandKernel kBandKernels[] = {
    {"ycc22", &VrJColorKernels::Ycc22, 6, 16, 48},
    {"ycc21", &VrJColorKernels::Ycc21, 4, 8, 48},
    {"ycc11", &VrJColorKernels::Ycc11, 3, 8, 24},
    {"gray", &VrJColorKernels::Gray, 1, 8, 8},
};

// Converts a whole band in one call, with 64 * blocks samples from one MCU to the next. A damaged
// guard is reported here but does not end the test, so the caller still gets the image to compare.
std::vector<unsigned char> run_band(const VrJColorKernels& k, const BandKernel& bk,
                                    const Band& band, unsigned mcus) {
    Rows rows(bk.height, static_cast<std::size_t>(bk.rowBytes) * mcus);
    (k.*bk.fn)(band.data(), 64 * bk.blocks, mcus, rows.get());
    EXPECT_TRUE(rows.guards_intact()) << k.Name << " " << bk.name << " wrote past a row";
    return rows.image();
}

TEST(DColorKernels, SimdFormsMatchPortableOnRandomBands) {
    // Small and odd counts leave rows that do not fill whole registers: one ycc11 MCU is only 24
    // bytes per row.
    const unsigned kMcus[] = {1, 2, 3, 5, 8, 13};
    std::uint32_t seed = 1;
    for (const BandKernel& bk : kBandKernels) {
        for (unsigned mcus : kMcus) {
            for (Values values : {Values::Samples, Values::Any16}) {
                // Made once per combination and shared by all forms, while seed++ gives the next
                // combination other contents.
                const Band band =
                    random_band(static_cast<std::size_t>(64) * bk.blocks * mcus, values, seed++);
                const std::vector<unsigned char> want =
                    run_band(vrj_dcolor_portable, bk, band, mcus);
                for (const VrJColorKernels* k : simd_forms())
                    EXPECT_EQ(run_band(*k, bk, band, mcus), want)
                        << k->Name << " " << bk.name << " mcus " << mcus
                        << (values == Values::Any16 ? " any16" : " samples");
            }
        }
    }
}

// Chroma blocks that enumerate every (Cb, Cr) pair once over 1024 MCUs, with
// random luma; the luma of every block except chroma gets the random values.
Band all_pairs_band(const BandKernel& bk) {
    // 1024 MCUs of 64 samples make 65536 positions, exactly 256 * 256 chroma pairs.
    const unsigned mcus = 1024;
    const int stride = 64 * bk.blocks;
    Band band = random_band(static_cast<std::size_t>(stride) * mcus, Values::Samples, 77);
    for (unsigned m = 0; m < mcus; ++m) {
        // The two chroma blocks come last in an MCU: with 6 blocks, Cb starts at sample 256 and Cr
        // at 320. The kernel must therefore have at least three blocks.
        short* cb = &band[static_cast<std::size_t>(m) * stride + 64 * (bk.blocks - 2)];
        for (int k = 0; k < 64; ++k) {
            // The low byte becomes Cb and the high byte Cr. MCU 5, sample 3 gives pair 323, so Cb
            // is 67 and Cr is 1.
            const int pair = static_cast<int>(m) * 64 + k;
            cb[k] = static_cast<short>(pair & 255);
            cb[64 + k] = static_cast<short>(pair >> 8);
        }
    }
    return band;
}

TEST(DColorKernels, SimdFormsMatchPortableOnEveryChromaPair) {
    for (const BandKernel& bk : kBandKernels) {
        // Gray has no chroma blocks, and all_pairs_band would index before the start of its band.
        if (bk.blocks < 3) continue;
        const Band band = all_pairs_band(bk);
        const std::vector<unsigned char> want = run_band(vrj_dcolor_portable, bk, band, 1024);
        for (const VrJColorKernels* k : simd_forms())
            EXPECT_EQ(run_band(*k, bk, band, 1024), want) << k->Name << " " << bk.name;
    }
}

// ---------------------------------------------------------------------------
// The arithmetic: colour formulas, written out independently of the tables
// ---------------------------------------------------------------------------

int floor_shift(int x, int n) { return x >= 0 ? x >> n : -((-x + (1 << n) - 1) >> n); }
int limit(int x) { return x < 0 ? 0 : x > 255 ? 255 : x; }

// The red and blue factors have 10 fraction bits and are rounded to whole numbers in one step.
// Green is summed in quarters: each product is shifted by only 8, 2 is added for rounding, and the
// sum is divided by 4.
std::array<int, 3> model_rgb(int y, int cb, int cr) {
    const int db = cb - 128, dr = cr - 128;
    // The order and kind of rounding matter. For Y 255, Cb 128, Cr 255 the terms are 0 and -363,
    // so gsum is -361. Division truncates toward zero to -90 and G is 165; a floor shift by 2
    // would give -91 and 164.
    const int gsum = floor_shift(-352 * db + 128, 8) + 2 + floor_shift(-731 * dr + 128, 8);
    return {limit(y + floor_shift(1436 * dr + 512, 10)), limit(y + gsum / 4),
            limit(y + floor_shift(1815 * db + 512, 10))};
}

TEST(DColorKernels, BothFormsFollowTheColourFormulasForEveryPair) {
    const BandKernel& bk = kBandKernels[2];  // 4:4:4: pixel k of MCU m takes sample k of each block
    const Band band = all_pairs_band(bk);
    for (const VrJColorKernels* k : all_forms()) {
        const std::vector<unsigned char> out = run_band(*k, bk, band, 1024);
        const std::size_t rowBytes = 24 * 1024;
        int bad = 0;
        // The count is tested between MCUs, so the MCU that reaches five mismatches is still
        // reported in full, and then the loop stops. Otherwise a broken form could print up to
        // 65536 failures.
        for (unsigned m = 0; m < 1024 && bad < 5; ++m) {
            const short* mcu = &band[static_cast<std::size_t>(m) * 192];
            for (int p = 0; p < 64; ++p) {
                const std::array<int, 3> want = model_rgb(mcu[p], mcu[64 + p], mcu[128 + p]);
                // Pixel p lies in row p / 8 and column p % 8 of its MCU. For MCU 2 and p 19 that
                // is 2 * 24576 + 48 + 9 = 49209.
                const unsigned char* got = &out[(p / 8) * rowBytes + m * 24 + (p % 8) * 3];
                if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) {
                    ADD_FAILURE() << k->Name << " Y " << mcu[p] << " Cb " << mcu[64 + p] << " Cr "
                                  << mcu[128 + p] << ": got " << int(got[0]) << "," << int(got[1])
                                  << "," << int(got[2]) << " want " << want[0] << "," << want[1]
                                  << "," << want[2];
                    ++bad;
                }
            }
        }
    }
}

TEST(DColorKernels, ExtremesAreLimited) {
    // (Y, Cb, Cr) -> RGB, including the grey point and the clamps on both sides.
    const struct {
        int y, cb, cr, r, g, b;
    } cases[] = {
        {128, 128, 128, 128, 128, 128},  // G terms 0 and 2: 2 / 4 truncates to 0
        {255, 128, 255, 255, 165, 255},  // R limited from 433
        {0, 0, 128, 0, 44, 0},           // B limited from -227
        {0, 255, 0, 0, 48, 225},        {255, 0, 255, 255, 209, 28}, {255, 255, 128, 255, 212, 255},
    };
    for (const VrJColorKernels* k : all_forms()) {
        for (const auto& c : cases) {
            // One 4:4:4 MCU with the same three values throughout, so all 64 pixels must come out
            // alike, whichever lane of a register they pass through.
            Band band(192);
            for (int p = 0; p < 64; ++p) {
                band[p] = static_cast<short>(c.y);
                band[64 + p] = static_cast<short>(c.cb);
                band[128 + p] = static_cast<short>(c.cr);
            }
            Rows rows(8, 24);
            k->Ycc11(band.data(), 192, 1, rows.get());
            // The model is held to the written-out numbers too, which ties the every-pair test to
            // values worked out by hand. For Y 0, Cb 255, Cr 0 the green terms are -175 and 366:
            // with the 2 they make 193, and 193 / 4 is 48.
            const std::array<int, 3> want = model_rgb(c.y, c.cb, c.cr);
            EXPECT_EQ(want[0], c.r);
            EXPECT_EQ(want[1], c.g);
            EXPECT_EQ(want[2], c.b);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const unsigned char* px = rows.row(y) + 3 * x;
                    EXPECT_EQ(int(px[0]), c.r) << k->Name;
                    EXPECT_EQ(int(px[1]), c.g) << k->Name;
                    EXPECT_EQ(int(px[2]), c.b) << k->Name;
                }
        }
    }
}

// ---------------------------------------------------------------------------
// The index-table form, any sampling
// ---------------------------------------------------------------------------

// Index tables as the decompressor builds them: output pixel (x, y) of an MCU
// takes the sample whose area holds the pixel's centre.
struct Sampling {
    const char* name;
    // Horizontal and vertical sampling factor of each component, in the order Y, Cb, Cr.
    std::array<std::array<int, 2>, 3> hv;
    // The largest factors set the MCU size, 8 * hm() by 8 * vm() pixels. They need not be those of
    // luma: in 1x1_2x2_1x1 they come from Cb.
    int hm() const { return std::max(hv[0][0], std::max(hv[1][0], hv[2][0])); }
    int vm() const { return std::max(hv[0][1], std::max(hv[1][1], hv[2][1])); }
    int blocks() const { return hv[0][0] * hv[0][1] + hv[1][0] * hv[1][1] + hv[2][0] * hv[2][1]; }
};

// Entry [y][x] is an offset from the start of the MCU, so one table serves each MCU of a band.
std::vector<std::vector<int>> index_table(const Sampling& s, int c) {
    const int hm = s.hm(), vm = s.vm(), h = s.hv[c][0], v = s.hv[c][1];
    // Blocks of the components before c, which is the number of the first block of c within the
    // MCU.
    int f = 0;
    for (int i = 0; i < c; ++i) f += s.hv[i][0] * s.hv[i][1];
    std::vector<std::vector<int>> t(static_cast<std::size_t>(8 * vm), std::vector<int>(8 * hm));
    for (int y = 0; y < 8 * vm; ++y) {
        // Integer form of floor((y + 0.5) * v / vm). The doubled terms keep the half exact. With 2
        // samples over 3 pixels, pixels 0, 1 and 2 take samples 0, 1 and 1.
        const int sy = (v * (2 * y + 1)) / (2 * vm);
        for (int x = 0; x < 8 * hm; ++x) {
            const int sx = (h * (2 * x + 1)) / (2 * hm);
            // Block number, then row, then column within the block. For 4:2:0 luma at x 9, y 10
            // the block is 3, and (3 * 8 + 2) * 8 + 1 gives 209.
            t[y][x] = ((f + (sy / 8) * h + (sx / 8)) * 8 + (sy % 8)) * 8 + (sx % 8);
        }
    }
    return t;
}

// Counterpart of run_band for the generic converter, which makes one output row per call. The band
// layout is the same, so both can be run on one band.
std::vector<unsigned char> run_rows(const VrJColorKernels& k, const Sampling& s, const Band& band,
                                    unsigned mcus) {
    const int w = 8 * s.hm();
    std::vector<std::vector<int>> it[3] = {index_table(s, 0), index_table(s, 1), index_table(s, 2)};
    Rows rows(8 * s.vm(), static_cast<std::size_t>(3 * w) * mcus);
    for (int y = 0; y < rows.height; ++y)
        k.YccRow(band.data(), 64 * s.blocks(), mcus, w, it[0][y].data(), it[1][y].data(),
                 it[2][y].data(), rows.get()[y]);
    EXPECT_TRUE(rows.guards_intact()) << k.Name << " " << s.name << " wrote past a row";
    return rows.image();
}

// The first three entries are paired by index with the fused converters in
// FusedFormsEqualTheIndexTableForm, so new samplings belong at the end.
const Sampling kSamplings[] = {
    {"444", {{{1, 1}, {1, 1}, {1, 1}}}},         {"420", {{{2, 2}, {1, 1}, {1, 1}}}},
    {"422", {{{2, 1}, {1, 1}, {1, 1}}}},         {"440", {{{1, 2}, {1, 1}, {1, 1}}}},
    {"3x1_2x1_1x1", {{{3, 1}, {2, 1}, {1, 1}}}}, {"3x3_1x1_1x1", {{{3, 3}, {1, 1}, {1, 1}}}},
    {"4x2_2x1_1x1", {{{4, 2}, {2, 1}, {1, 1}}}}, {"4x4_1x1_1x1", {{{4, 4}, {1, 1}, {1, 1}}}},
    {"1x1_2x2_1x1", {{{1, 1}, {2, 2}, {1, 1}}}},
};

TEST(DColorKernels, IndexTableFormsMatchForEverySampling) {
    std::uint32_t seed = 100;
    for (const Sampling& s : kSamplings) {
        for (unsigned mcus : {1u, 2u, 3u, 7u}) {
            for (Values values : {Values::Samples, Values::Any16}) {
                const Band band =
                    random_band(static_cast<std::size_t>(64) * s.blocks() * mcus, values, seed++);
                const std::vector<unsigned char> want =
                    run_rows(vrj_dcolor_portable, s, band, mcus);
                for (const VrJColorKernels* k : simd_forms())
                    EXPECT_EQ(run_rows(*k, s, band, mcus), want)
                        << k->Name << " " << s.name << " mcus " << mcus;
            }
        }
    }
}

TEST(DColorKernels, FusedFormsEqualTheIndexTableForm) {
    // Each fused converter against the generic one on its sampling.
    const struct {
        const BandKernel& bk;
        const Sampling& s;
    } pairs[] = {{kBandKernels[0], kSamplings[1]},
                 {kBandKernels[1], kSamplings[2]},
                 {kBandKernels[2], kSamplings[0]}};
    for (const auto& p : pairs) {
        // Both sides use the same form k, so a failure here points to a difference between its two
        // code paths and not between forms.
        for (const VrJColorKernels* k : all_forms()) {
            const Band band = all_pairs_band(p.bk);
            EXPECT_EQ(run_band(*k, p.bk, band, 1024), run_rows(*k, p.s, band, 1024))
                << k->Name << " " << p.bk.name;
            // The pairs band holds only 0 to 255. This one also has negative and larger values, to
            // show that both paths ignore the high byte alike.
            const Band any =
                random_band(static_cast<std::size_t>(64) * p.bk.blocks * 3, Values::Any16, 5);
            EXPECT_EQ(run_band(*k, p.bk, any, 3), run_rows(*k, p.s, any, 3))
                << k->Name << " " << p.bk.name;
        }
    }
}

// ---------------------------------------------------------------------------
// Selection and whole decodes
// ---------------------------------------------------------------------------

struct KernelScope {
    // The selection is global, and a decompressor keeps the table it was made with, so it must be
    // constructed while the scope is alive.
    explicit KernelScope(VrJKernelKind k) { vrj_select_kernels(k); }
    // Goes back to the automatic choice, not to the selection found on entry, so an inner scope
    // would also end the outer one's choice.
    ~KernelScope() { vrj_select_kernels(VrJK_Auto); }
};

TEST(DColorSelection, TheCeilingPicksTheConverters) {
    EXPECT_EQ(vrj_kernel_set(VrJK_Mmx16Portable).Color, &vrj_dcolor_portable);
    for (int c = VrJSimd_None; c <= VrJSimd_Avx2; ++c) {
        const VrJSimdLevel ceiling = static_cast<VrJSimdLevel>(c);
        // The converters do not depend on the inverse DCT family.
        EXPECT_EQ(vrj_kernel_set(VrJK_Scalar, ceiling).Color,
                  vrj_kernel_set(VrJK_Mmx16, ceiling).Color);
    }
    EXPECT_EQ(vrj_kernel_set(VrJK_Mmx16, VrJSimd_None).Color, &vrj_dcolor_portable);
#if defined(__x86_64__)
    EXPECT_EQ(vrj_kernel_set(VrJK_Mmx16, VrJSimd_Sse2).Color, &vrj_dcolor_sse2);
    const VrJColorKernels* ssse3 = vrj_kernel_set(VrJK_Mmx16, VrJSimd_Ssse3).Color;
    // A ceiling is only an upper bound: a processor without SSSE3 keeps the SSE2 converters here.
    EXPECT_TRUE(ssse3 == &vrj_dcolor_ssse3 || ssse3 == &vrj_dcolor_sse2);
#endif
}

struct DecodeCase {
    const char* name;
    int width, height;
    bool gray;
    // Horizontal and vertical factor per component; empty for gray, which has no chroma to sample.
    std::vector<std::array<int, 2>> sampling;
};

std::vector<Bytes> decode_all(const Bytes& jpeg, bool rgb, const VrJColorKernels* expect) {
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor::InpParams p;
    if (rgb) {
        p.ConvertColorSpace = 1;
        p.OutColorSpace = VrJCS_RGB;
    }
    VrJDecompressor d(&in, p, 1);
    // Shows that the decoder took its converters from the selection in force. Without this, two
    // decodes through the same kernels would agree and prove nothing.
    EXPECT_EQ(VrJDecompressorProbe::color(d), expect);
    const VrJDInfoHeader& h = d.GetInfoHeader();
    // Covers the real image width only, so the padding up to a whole MCU is left out of the
    // comparison.
    const std::size_t rowBytes = static_cast<std::size_t>(h.Width()) * d.OutputComponents();
    std::vector<Bytes> rows;
    for (std::uint32_t y = 0; y < h.Height(); ++y) {
        const unsigned char* r = d.GetNextImageRow();
        // Copies the row, so the result does not depend on how long the decoder's pointer stays
        // valid.
        rows.emplace_back(r, r + rowBytes);
    }
    return rows;
}

// Heights and widths that are not multiples of the MCU size also test the cut at the edges: at
// width 33 in 4:2:0 the third MCU supplies a single column.
TEST(DColorSelection, WholeDecodesAgreeUnderBothSelections) {
    // Widths give 1, 2, 3 and odd numbers of MCUs per row.
    const DecodeCase cases[] = {
        {"420_w16", 16, 16, false, {{2, 2}, {1, 1}, {1, 1}}},
        {"420_w33", 33, 37, false, {{2, 2}, {1, 1}, {1, 1}}},
        {"420_w75", 75, 20, false, {{2, 2}, {1, 1}, {1, 1}}},
        {"422_w17", 17, 9, false, {{2, 1}, {1, 1}, {1, 1}}},
        {"422_w41", 41, 23, false, {{2, 1}, {1, 1}, {1, 1}}},
        {"444_w8", 8, 8, false, {{1, 1}, {1, 1}, {1, 1}}},
        {"444_w23", 23, 11, false, {{1, 1}, {1, 1}, {1, 1}}},
        {"444_w57", 57, 19, false, {{1, 1}, {1, 1}, {1, 1}}},
        {"440_w21", 21, 30, false, {{1, 2}, {1, 1}, {1, 1}}},
        {"4x1_w45", 45, 17, false, {{4, 1}, {2, 1}, {1, 1}}},
        {"gray_w8", 8, 5, true, {}},
        {"gray_w27", 27, 13, true, {}},
    };
    // The converters of the default ceiling. Where the processor runs no SIMD form this is the
    // portable set, and the two decodes are then the same.
    const VrJColorKernels* fast = &vrj_kernel_set(VrJK_Mmx16).Color[0];
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        oracle::EncodeOptions o;
        o.quality = 90;
        o.sampling = c.sampling;
        if (c.gray) o.in = o.jpeg = oracle::Space::Gray;
        const Bytes jpeg = oracle::encode(oracle::synth(c.width, c.height, c.gray ? 1 : 3, 9), o);
        std::vector<Bytes> portable, simd;
        {
            // Each decode has its own block, so the first selection is undone before the second is
            // made.
            KernelScope k(VrJK_Mmx16Portable);
            portable = decode_all(jpeg, !c.gray, &vrj_dcolor_portable);
        }
        {
            KernelScope k(VrJK_Mmx16);
            simd = decode_all(jpeg, !c.gray, fast);
        }
        // Two empty results would compare equal, so the row count is checked first.
        ASSERT_EQ(portable.size(), static_cast<std::size_t>(c.height));
        EXPECT_TRUE(portable == simd);
    }
}

}  // namespace
