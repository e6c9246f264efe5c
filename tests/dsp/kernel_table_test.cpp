// The kernel table: the one choice per kind and ceiling, VRJPEG_SIMD at load
// (in a child process), the test hook, and whole images alike under every
// table the processor runs (so every family, the block masks and the BMI
// row coders too, against its portable twin).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/internal.h"
#include "decode/decode_options.h"
#include "dsp/block_mask.h"
#include "dsp/kernels.h"
#include "oracle/oracle.h"
#include "support/output_params.h"
#include "support/probes.h"
#include "vrjstreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const VrJSimdLevel kCeilings[] = {VrJSimd_None, VrJSimd_Sse2, VrJSimd_Ssse3, VrJSimd_Avx2};

TEST(KernelTable, TheCeilingBoundsEveryFamily) {
    for (VrJKernelKind kind : {VrJK_Auto, VrJK_Scalar, VrJK_Mmx16}) {
        VrJSimdLevel previous = VrJSimd_None;
        for (VrJSimdLevel ceiling : kCeilings) {
            const VrJKernelSet& t = vrj_kernel_set(kind, ceiling);
            SCOPED_TRACE(t.Name);
            EXPECT_LE(t.Level, ceiling);
            EXPECT_GE(t.Level, previous);  // a higher ceiling never loses a level
            previous = t.Level;
            EXPECT_NE(t.Kind, VrJK_Auto);
            if (kind != VrJK_Auto) {
                EXPECT_EQ(t.Kind, kind);
            }
            // No level: every family portable, and the portable kind is this one.
            const bool portable = t.Level == VrJSimd_None;
            EXPECT_EQ(t.Color == &vrj_dcolor_portable, portable);
            EXPECT_EQ(t.Fdct == &vrj_fdct_quantize_portable, portable);
            EXPECT_EQ(t.Rgb == &vrj_rgb_portable, portable);
            EXPECT_EQ(t.Options == &vrj_option_portable, portable);
            if (portable) {
                EXPECT_EQ(t.Masks, VrJMasks_Portable);
                EXPECT_FALSE(t.BmiRows);
            }
            // The BMI rows are built with the SSE2 masks, and only AVX2's
            // ceiling admits them.
            if (t.BmiRows) {
                EXPECT_EQ(t.Masks, VrJMasks_Sse2);
                EXPECT_EQ(ceiling, VrJSimd_Avx2);
            }
#if defined(__x86_64__)
            EXPECT_EQ(t.Masks == VrJMasks_Sse2, !portable);
#endif
        }
    }
    const VrJKernelSet& p = vrj_kernel_set(VrJK_Mmx16Portable);
    EXPECT_EQ(&p, &vrj_kernel_set(VrJK_Mmx16, VrJSimd_None));
    EXPECT_EQ(p.Idct, &vrj_idct_mmx_portable);
#if defined(__x86_64__)
    // SSE2 is part of x86-64.
    EXPECT_EQ(vrj_kernel_set(VrJK_Mmx16, VrJSimd_Sse2).Level, VrJSimd_Sse2);
#endif
}

#if defined(__aarch64__)
// 64-bit Arm: the 16-bit inverse DCT family as on x86 (so the same rows), and
// the Neon forms of every family above the "none" ceiling.
TEST(KernelTable, ArmTakesTheSixteenBitFamilyAndNeon) {
    for (VrJSimdLevel ceiling : kCeilings) {
        const VrJKernelSet& t = vrj_kernel_set(VrJK_Auto, ceiling);
        SCOPED_TRACE(t.Name);
        EXPECT_EQ(t.Kind, VrJK_Mmx16);
        const bool neon = ceiling != VrJSimd_None;
        EXPECT_EQ(t.Level, neon ? VrJSimd_Neon : VrJSimd_None);
        EXPECT_EQ(t.Idct, neon ? &vrj_idct_mmx_neon : &vrj_idct_mmx_portable);
        EXPECT_EQ(t.Color, neon ? &vrj_dcolor_neon : &vrj_dcolor_portable);
        EXPECT_EQ(t.Fdct, neon ? &vrj_fdct_quantize_neon : &vrj_fdct_quantize_portable);
        EXPECT_EQ(t.FdctAccurate, neon ? &vrj_fdct_accurate_neon : &vrj_fdct_accurate_portable);
        EXPECT_EQ(t.Rgb, neon ? &vrj_rgb_neon : &vrj_rgb_portable);
        EXPECT_EQ(t.RgbAccurate, neon ? &vrj_rgb_accurate_neon : &vrj_rgb_accurate_portable);
        EXPECT_EQ(t.Options, neon ? &vrj_option_neon : &vrj_option_portable);
        EXPECT_EQ(t.Masks, neon ? VrJMasks_Neon : VrJMasks_Portable);
    }
    EXPECT_STREQ(vrj_kernel_set(VrJK_Mmx16, VrJSimd_Neon).Name, "mmx16-neon");
    EXPECT_EQ(vrj_kernel_set(VrJK_Scalar, VrJSimd_Neon).Idct, &vrj_idct_scalar);
}

// The encoders' Neon non-zero mask against the portable one: every density,
// every single position, the extreme values.
TEST(KernelTable, NeonNonzeroMaskIsThePortableOne) {
    std::mt19937 rng(3);
    std::vector<std::array<short, 64>> blocks;
    for (int density : {0, 2, 8, 50, 95, 100})
        for (int n = 0; n < 50; ++n) {
            std::array<short, 64> b{};
            for (short& v : b)
                if (static_cast<int>(rng() % 100) < density) v = static_cast<short>(rng());
            blocks.push_back(b);
        }
    for (short v : {short(1), short(-1), short(255), short(256), short(32767), short(-32768)})
        for (int pos = 0; pos < 64; ++pos) {
            std::array<short, 64> b{};
            b[pos] = v;
            blocks.push_back(b);
        }
    for (const auto& b : blocks)
        ASSERT_EQ(vrj_nonzero_mask_neon(b.data()), vrj_nonzero_mask_portable(b.data()));
}
#endif

TEST(KernelTable, FillingATableGivesTheKeptOne) {
    for (VrJKernelKind kind : {VrJK_Auto, VrJK_Scalar, VrJK_Mmx16, VrJK_Mmx16Portable})
        for (VrJSimdLevel ceiling : kCeilings) {
            VrJKernelSet t;
            vrj_fill_kernels(t, kind, ceiling);
            const VrJKernelSet& kept = vrj_kernel_set(kind, ceiling);
            EXPECT_EQ(t.Idct, kept.Idct);
            EXPECT_EQ(t.Order, kept.Order);
            EXPECT_EQ(t.Color, kept.Color);
            EXPECT_EQ(t.Fdct, kept.Fdct);
            EXPECT_EQ(t.Rgb, kept.Rgb);
            EXPECT_EQ(t.Options, kept.Options);
            EXPECT_EQ(t.Masks, kept.Masks);
            EXPECT_EQ(t.BmiRows, kept.BmiRows);
            EXPECT_STREQ(t.Name, kept.Name);
        }
}

TEST(KernelTable, EnvironmentValuesNameCeilings) {
    const struct {
        const char* value;
        VrJSimdLevel ceiling;
    } cases[] = {
        {nullptr, VrJSimd_Avx2},
        {"none", VrJSimd_None},
        {"NONE", VrJSimd_None},
        {"sse2", VrJSimd_Sse2},
        {"Ssse3", VrJSimd_Ssse3},
        {"avx2", VrJSimd_Avx2},
#if defined(__aarch64__)
        {"Neon", VrJSimd_Neon},
#else
        {"neon", VrJSimd_Avx2},  // a name of Arm's only
#endif
        // Unknown values are ignored.
        {"", VrJSimd_Avx2},
        {"sse", VrJSimd_Avx2},
        {"sse2 ", VrJSimd_Avx2},
        {"avx512", VrJSimd_Avx2},
        {"nonesuch", VrJSimd_Avx2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vrj_simd_ceiling(c.value), c.ceiling) << (c.value ? c.value : "(unset)");
}

// Run by the test below in a child process that has VRJPEG_SIMD set: the
// table chosen at load must be the one of the expected ceiling.
TEST(KernelTable, LoadTimeChoiceInChild) {
    const char* expect = std::getenv("VRJ_TEST_EXPECT_CEILING");
    if (!expect) GTEST_SKIP() << "run by LoadTimeChoiceFollowsVrjpegSimd";
    const VrJSimdLevel ceiling = static_cast<VrJSimdLevel>(std::atoi(expect));
    EXPECT_EQ(&vrj_kernels(), &vrj_kernel_set(VrJK_Auto, ceiling)) << vrj_kernels().Name;
    EXPECT_EQ(&vrj_kernel_set(VrJK_Mmx16), &vrj_kernel_set(VrJK_Mmx16, ceiling));
}

TEST(KernelTable, LoadTimeChoiceFollowsVrjpegSimd) {
    const struct {
        const char* value;
        VrJSimdLevel ceiling;
    } cases[] = {{"none", VrJSimd_None},
                 {"sse2", VrJSimd_Sse2},
                 {"ssse3", VrJSimd_Ssse3},
                 {"avx2", VrJSimd_Avx2},
                 {"bogus", VrJSimd_Avx2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("VRJPEG_SIMD", c.value, 1);
            setenv("VRJ_TEST_EXPECT_CEILING", std::to_string(c.ceiling).c_str(), 1);
            char filter[] = "--gtest_filter=KernelTable.LoadTimeChoiceInChild";
            char self[] = "/proc/self/exe";
            char brief[] = "--gtest_brief=1";
            char* argv[] = {self, filter, brief, nullptr};
            execv(self, argv);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // An emulated run (a cross build's tests under qemu-user) cannot
        // start a target binary as a child.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            GTEST_SKIP() << "this process cannot start itself here";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

TEST(KernelTable, TheHookSwitchesEveryFamily) {
    const VrJKernelSet* load = &vrj_kernels();
    EXPECT_EQ(load, &vrj_kernel_set(VrJK_Auto));
    vrj_select_kernels(VrJK_Mmx16Portable);
    const VrJKernelSet& p = vrj_kernels();
    EXPECT_EQ(p.Idct, &vrj_idct_mmx_portable);
    EXPECT_EQ(p.Order, vrj_zigzag_t);
    EXPECT_EQ(p.Color, &vrj_dcolor_portable);
    EXPECT_EQ(p.Fdct, &vrj_fdct_quantize_portable);
    EXPECT_EQ(p.Rgb, &vrj_rgb_portable);
    EXPECT_EQ(&vrj_option_kernels(p), &vrj_option_portable);
    EXPECT_EQ(p.Masks, VrJMasks_Portable);
    EXPECT_FALSE(p.BmiRows);
    vrj_select_kernels(VrJK_Scalar);
    EXPECT_EQ(vrj_kernels().Order, vrj_zigzag);
    EXPECT_EQ(vrj_kernels().Idct, &vrj_idct_scalar);
    vrj_select_kernels(VrJK_Mmx16, VrJSimd_Sse2);
    EXPECT_EQ(&vrj_kernels(), &vrj_kernel_set(VrJK_Mmx16, VrJSimd_Sse2));
    vrj_select_kernels(VrJK_Auto);
    EXPECT_EQ(&vrj_kernels(), load);
}

// A driver keeps the table it was made with when the hook switches later.
TEST(KernelTable, DriversKeepTheTableTheyWereMadeWith) {
    oracle::EncodeOptions o;
    const Bytes jpeg = oracle::encode(oracle::synth(16, 16, 3, 2), o);
    VrJMemIStream in(jpeg.data(), jpeg.size());
    const VrJCompressor::OutputParams p = vrjtest::output_params(16, 16, 3, VrJCS_RGB);
    VrJVectorOStream out;
    vrj_select_kernels(VrJK_Mmx16Portable);
    VrJDecompressor d(&in, VrJDecompressor::InpParams(), 1);
    VrJCompressor c(&out, p, 75, nullptr, 0);
    vrj_select_kernels(VrJK_Auto);
    EXPECT_EQ(VrJDecompressorProbe::kernels(d), &vrj_kernel_set(VrJK_Mmx16Portable));
    EXPECT_EQ(VrJCompressorProbe::kernels(c), &vrj_kernel_set(VrJK_Mmx16Portable));
}

// ---------------------------------------------------------------------------
// Whole images under each table
// ---------------------------------------------------------------------------

// The distinct tables of one kind this processor runs, lowest first.
std::vector<VrJSimdLevel> distinct_ceilings(VrJKernelKind kind) {
    std::vector<VrJSimdLevel> out;
    const VrJKernelSet* last = nullptr;
    for (VrJSimdLevel c : kCeilings) {
        const VrJKernelSet& t = vrj_kernel_set(kind, c);
        if (last && t.Level == last->Level && t.BmiRows == last->BmiRows) continue;
        out.push_back(c);
        last = &t;
    }
    return out;
}

struct Scope {
    Scope(VrJKernelKind kind, VrJSimdLevel ceiling) { vrj_select_kernels(kind, ceiling); }
    ~Scope() { vrj_select_kernels(VrJK_Auto); }
};

struct EncodeCase {
    const char* name;
    int comps;
    VrJColorSpace cs;
    VrJCompressionType type;
    int optimize;
    unsigned short restart;
};

Bytes compress(const EncodeCase& c, const oracle::Image& img) {
    const VrJCompressor::OutputParams p =
        vrjtest::output_params(static_cast<unsigned>(img.width), static_cast<unsigned>(img.height),
                               c.comps, c.cs, c.type, c.optimize, c.restart);
    VrJVectorOStream out;
    VrJCompressor comp(&out, p, 85, nullptr, 0);
    for (int y = 0; y < img.height; ++y) comp.PutNextImageRow(img.row(y));
    return out.Data();
}

// Every encoder (sequential interleaved and one-component, the four
// progressive ones) in statistics and output mode: the streams of every table
// equal the portable one's, so the block masks and the BMI rows too.
TEST(KernelTable, CompressedStreamsAgreeUnderEveryTable) {
    const EncodeCase cases[] = {
        {"rgb_baseline", 3, VrJCS_RGB, VrJCT_Baseline, 0, 0},
        {"rgb_optimized", 3, VrJCS_RGB, VrJCT_Baseline, 1, 3},
        {"gray_baseline", 1, VrJCS_Gray, VrJCT_Baseline, 0, 0},
        {"gray_optimized", 1, VrJCS_Gray, VrJCT_Baseline, 1, 0},
        {"rgb_progressive", 3, VrJCS_RGB, VrJCT_Progressive, 0, 0},
        {"rgb_progressive_optimized", 3, VrJCS_RGB, VrJCT_Progressive, 1, 5},
        {"gray_progressive", 1, VrJCS_Gray, VrJCT_Progressive, 1, 0},
    };
    const std::vector<VrJSimdLevel> ceilings = distinct_ceilings(VrJK_Mmx16);
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const oracle::Image img = oracle::synth(77, 45, c.comps, 11);
        Bytes portable;
        {
            Scope s(VrJK_Mmx16Portable, VrJSimd_None);
            portable = compress(c, img);
        }
        ASSERT_GT(portable.size(), 200u);
        for (VrJSimdLevel ceiling : ceilings) {
            Scope s(VrJK_Mmx16, ceiling);
            EXPECT_TRUE(compress(c, img) == portable) << vrj_kernels().Name;
        }
    }
}

std::vector<Bytes> decompress(const Bytes& jpeg, VrJDecompressor::InpParams p) {
    VrJMemIStream in(jpeg.data(), jpeg.size());
    p.ConvertColorSpace = 1;
    p.OutColorSpace = VrJCS_RGB;
    VrJDecompressor d(&in, p, 1);
    const std::size_t rowBytes = static_cast<std::size_t>(d.OutputWidth()) * 3;
    std::vector<Bytes> rows;
    for (unsigned long y = 0; y < d.OutputHeight(); ++y) {
        const unsigned char* r = d.GetNextImageRow();
        rows.emplace_back(r, r + rowBytes);
    }
    return rows;
}

// Progressive files with refinement scans (the decoders' block masks) and
// baseline ones, 4:2:0 and 4:4:4, plain and through the decoding options'
// kernels: each inverse DCT family decodes to the same rows under every table.
TEST(KernelTable, DecodedRowsAgreeUnderEveryTable) {
    std::vector<Bytes> files;
    for (bool progressive : {false, true})
        for (int h : {1, 2}) {
            oracle::EncodeOptions o;
            o.quality = 80;
            o.progressive = progressive;
            o.sampling = {{h, h}, {1, 1}, {1, 1}};
            files.push_back(oracle::encode(oracle::synth(83, 41, 3, 4), o));
        }
    std::vector<VrJDecompressor::InpParams> options(3);
    options[1].SmoothUpsampling = options[1].AccurateIdct = 1;
    options[2].ScaleDenom = 4;
    for (VrJKernelKind kind : {VrJK_Scalar, VrJK_Mmx16}) {
        const std::vector<VrJSimdLevel> ceilings = distinct_ceilings(kind);
        for (std::size_t f = 0; f < files.size(); ++f)
            for (std::size_t o = 0; o < options.size(); ++o) {
                std::vector<Bytes> portable;
                {
                    Scope s(kind, VrJSimd_None);
                    portable = decompress(files[f], options[o]);
                }
                for (VrJSimdLevel ceiling : ceilings) {
                    Scope s(kind, ceiling);
                    EXPECT_TRUE(decompress(files[f], options[o]) == portable)
                        << vrj_kernels().Name << " file " << f << " options " << o;
                }
            }
    }
}

}  // namespace
