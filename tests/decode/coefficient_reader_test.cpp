// The decompressor's coefficient mode: every band of libjpeg-made files
// against libjpeg's own jpeg_read_coefficients, in natural order whatever
// the kernel set's storage order and the decoding options, and the rules
// of the mode.
#include <gtest/gtest.h>

#include <cstring>

#include "common/internal.h"
#include "dsp/kernels.h"
#include "oracle/oracle.h"
#include "support/jpeg_builder.h"

namespace {

using oracle::Space;

// One libjpeg file to make. An empty sampling list leaves the factors to the encoder's own choice,
// and restart 0 goes with the files meant to have no restart markers.
struct Input {
    const char* name;
    int width, height, comps;
    Space in, jpeg;
    std::vector<std::array<int, 2>> sampling;
    bool progressive;
    unsigned restart;
};

// Googletest prints the parameter of a failing case through this operator. It must stay in the
// namespace of Input to be found; without it the struct is shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const Input& i) { return os << i.name; }

// The sizes are not multiples of the MCU, so the last band and the right edge are partly filled.
// 37x21 at 4:2:0 has 16x16 MCUs and therefore two bands, the second holding 5 image lines.
const Input kInputs[] = {
    {"ycc420_37x21", 37, 21, 3, Space::RGB, Space::YCbCr, {{2, 2}, {1, 1}, {1, 1}}, false, 0},
    {"ycc411_rst2_41x9", 41, 9, 3, Space::RGB, Space::YCbCr, {{4, 1}, {1, 1}, {2, 1}}, false, 2},
    {"prog_ycc422_33x18", 33, 18, 3, Space::RGB, Space::YCbCr, {{2, 1}, {1, 1}, {1, 1}}, true, 0},
    // A single component is one block per MCU, whatever its factors say.
    {"gray_declared_2x2_19x13", 19, 13, 1, Space::Gray, Space::Gray, {{2, 2}}, false, 0},
    {"prog_cmyk_rst1_17x11", 17, 11, 4, Space::CMYK, Space::CMYK, {}, true, 1},
};

Bytes encode(const Input& in) {
    oracle::EncodeOptions o;
    o.in = in.in;
    o.jpeg = in.jpeg;
    o.sampling = in.sampling;
    o.progressive = in.progressive;
    o.restart_interval = in.restart;
    return oracle::encode(oracle::synth(in.width, in.height, in.comps, 3), o);
}

class CoefficientMode : public ::testing::TestWithParam<Input> {
protected:
    // The kernel choice is global to the process. Restoring it here also covers a test that an
    // ASSERT left early, which would otherwise hand its kernel set to the tests that follow.
    void TearDown() override { vrj_select_kernels(VrJK_Auto); }
};

TEST_P(CoefficientMode, BandsHoldLibjpegsCoefficients) {
    const Bytes jpeg = encode(GetParam());
    const oracle::Coefficients ref = oracle::read_coefficients(jpeg);
    // The kernel sets store blocks in either order; a scaled decode would
    // skip the AC scans its rows do not need.
    VrJDecompressor::InpParams scaled;
    scaled.ScaleDenom = 8;
    const struct {
        VrJKernelKind kind;
        VrJDecompressor::InpParams params;
    } runs[] = {{VrJK_Scalar, {}}, {VrJK_Mmx16, {}}, {VrJK_Mmx16Portable, {}}, {VrJK_Auto, scaled}};
    for (const auto& run : runs) {
        SCOPED_TRACE(vrj_kernel_set(run.kind).Name);
        vrj_select_kernels(run.kind);
        VrJMemIStream in(jpeg.data(), jpeg.size());
        VrJDecompressor dec(&in, run.params, 1);
        // With one component the declared factors do not count. The 19x13 gray file declares 2x2
        // but has two bands of 8 lines, where 16-line bands would give one.
        const int maxV = ref.comps.size() == 1 ? 1 : ref.max_v;
        const unsigned long bands = (ref.height + 8ul * maxV - 1) / (8ul * maxV);
        ASSERT_EQ(bands, dec.CoefficientBandCount());
        for (unsigned long b = 0; b < bands; ++b) {
            const VrJCoefBand& band = dec.GetNextCoefficientBand();
            ASSERT_EQ(b, band.Index);
            ASSERT_EQ(static_cast<int>(ref.comps.size()), band.ComponentNumber);
            for (int c = 0; c < band.ComponentNumber; ++c) {
                const oracle::Component& rc = ref.comps[c];
                const VrJCoefBand::Component& bc = band.Comp[c];
                const int h = ref.comps.size() == 1 ? 1 : rc.h,
                          v = ref.comps.size() == 1 ? 1 : rc.v;
                EXPECT_EQ(v, bc.Rows);
                EXPECT_EQ(rc.width_in_blocks, bc.WidthInBlocks);
                // A stored row covers whole MCUs, so its length is a multiple of h and may exceed
                // the blocks the image needs: 37 luma samples need 5 blocks, and with h = 2 the
                // row holds at least 6.
                EXPECT_EQ(0, bc.BlocksPerRow % h);
                EXPECT_GE(bc.BlocksPerRow, rc.width_in_blocks);
                for (int k = 0; k < 64; ++k) ASSERT_EQ(rc.quant[k], bc.Quant[k]);
                // Block row of the whole component at which this band starts. For 21 lines of
                // 4:2:0 luma there are 3 block rows, so band 1 starts at row 2 and min(2, 3 - 2)
                // leaves 1 valid row.
                const int first = static_cast<int>(b) * v;
                EXPECT_EQ(std::min(v, rc.height_in_blocks - first), bc.ValidRows);
                // Rows are stepped by BlocksPerRow, not WidthInBlocks, or the second row would be
                // read from the padding of the first. 128 bytes are the 64 two-byte coefficients
                // of a block.
                for (int r = 0; r < bc.ValidRows; ++r)
                    for (int bx = 0; bx < rc.width_in_blocks; ++bx)
                        ASSERT_EQ(0, std::memcmp(rc.block(bx, first + r),
                                                 bc.Blocks + (r * bc.BlocksPerRow + bx) * 64, 128))
                            << "component " << c << " block " << bx << "," << first + r;
            }
        }
        EXPECT_THROW(dec.GetNextCoefficientBand(), VrJExcept_BadParams);
    }
}

// The names become part of the test names, so they may hold only letters, digits and underscores
// and must differ from each other.
INSTANTIATE_TEST_SUITE_P(Inputs, CoefficientMode, ::testing::ValuesIn(kInputs),
                         [](const ::testing::TestParamInfo<Input>& i) { return i.param.name; });

Bytes small_file() {
    oracle::EncodeOptions o;
    return oracle::encode(oracle::synth(40, 40, 3, 1), o);
}

// The first call settles whether a decompressor delivers rows or bands. The other call is then
// refused with BadParams, and the refusal does not disturb the mode in use.
TEST(CoefficientModeRules, RowsAndBandsExcludeEachOther) {
    const Bytes jpeg = small_file();
    {
        VrJMemIStream in(jpeg.data(), jpeg.size());
        VrJDecompressor dec(&in, VrJDecompressor::InpParams(), 1);
        dec.GetNextImageRow();
        EXPECT_THROW(dec.GetNextCoefficientBand(), VrJExcept_BadParams);
    }
    {
        VrJMemIStream in(jpeg.data(), jpeg.size());
        VrJDecompressor dec(&in, VrJDecompressor::InpParams(), 1);
        dec.GetNextCoefficientBand();
        EXPECT_THROW(dec.GetNextImageRow(), VrJExcept_BadParams);
        dec.GetNextCoefficientBand();  // still delivering bands
    }
}

// Damaged data fails in the band that holds it, and keeps failing.
TEST(CoefficientModeRules, AFailureStays) {
    Bytes jpeg = small_file();
    // All-one codes (no 0xFF, so no marker appears) in the second half of the data.
    std::size_t data = 0;
    // The loop runs on to the last SOS, so the damage below starts behind every scan header.
    for (const oracle::Segment& s : oracle::segments(jpeg))
        if (s.code == 0xDA) data = s.offset;
    ASSERT_GT(data, 0u);
    // Stops two bytes short of the end to keep the EOI marker. The stream still has its proper
    // end, and the failure must come from decoding the entropy-coded data.
    for (std::size_t i = (data + jpeg.size()) / 2; i + 2 < jpeg.size(); ++i) jpeg[i] = 0xFE;
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor dec(&in, VrJDecompressor::InpParams(), 1);
    bool failed = false;
    // Bands ahead of the damage may decode normally, so the loop accepts the failure in whichever
    // band it comes.
    for (unsigned long b = 0; b < dec.CoefficientBandCount() && !failed; ++b) {
        try {
            dec.GetNextCoefficientBand();
        } catch (const VrJExcept_BadJPEGStream&) {
            failed = true;
        }
    }
    ASSERT_TRUE(failed);
    EXPECT_THROW(dec.GetNextCoefficientBand(), VrJExcept_BadJPEGStream);
}

}  // namespace
