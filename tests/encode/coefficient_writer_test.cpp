// The compressor's coefficient input: given coefficients and tables come back
// unchanged through libjpeg's jpeg_read_coefficients in every scan mode,
// including the extreme values 8-bit samples allow; padding is never read;
// misuse and unusable frames raise.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <random>

#include "common/internal.h"
#include "oracle/oracle.h"
#include "support/heap_counted.h"
#include "support/output_params.h"
#include "vrjstreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The fields mirror what the compressor takes: size, space and component count go in through
// params_of, while comps.data() is handed to the constructor as a bare array. Its length is known
// there only from the count in the parameters, so the two must come from the same Frame.
struct Frame {
    unsigned long width, height;
    VrJColorSpace space;
    std::vector<VrJCompInfo> comps;  // id, h, v, tq
};

// Coefficients of a whole image per component, laid out as the bands are:
// MCUs per row x H blocks to a row, MCU rows x V rows.
struct Image {
    Frame f;
    int maxH = 1, maxV = 1, mcusPerRow = 0, mcuRows = 0;
    std::vector<int> perRow, rows, width, height;  // blocks, per component
    std::vector<std::vector<short>> blocks;
    // The stride is perRow, which includes padding blocks, so a padding block is addressed like a
    // real one. The pointer leads into the vector's own storage and lasts as long as blocks[c] is
    // not resized.
    short* block(int c, int bx, int by) { return &blocks[c][(by * perRow[c] + bx) * 64]; }
};

Image make_image(const Frame& f, unsigned seed) {
    Image im;
    im.f = f;
    // With a single component the sampling factors play no part in the layout: an MCU is one 8 x 8
    // block. The gray 19 x 11 frame with factors 2 x 2 therefore gets 3 MCUs per row and 2 MCU
    // rows, not 2 and 1.
    const bool one = f.comps.size() == 1;
    for (const VrJCompInfo& c : f.comps) {
        im.maxH = std::max(im.maxH, one ? 1 : c.H);
        im.maxV = std::max(im.maxV, one ? 1 : c.V);
    }
    // Both counts round up to whole MCUs. The 37 x 21 frame with maxH = maxV = 2 gives (37 + 15) /
    // 16 = 3 per row and (21 + 15) / 16 = 2 rows.
    im.mcusPerRow = static_cast<int>((f.width + 8 * im.maxH - 1) / (8 * im.maxH));
    im.mcuRows = static_cast<int>((f.height + 8 * im.maxV - 1) / (8 * im.maxV));
    // std::mt19937 gives the same sequence for a given seed on any platform, so equal frames and
    // seeds give equal images.
    std::mt19937 rng(seed);
    for (const VrJCompInfo& c : f.comps) {
        const int h = one ? 1 : c.H, v = one ? 1 : c.V;
        im.perRow.push_back(im.mcusPerRow * h);
        im.rows.push_back(im.mcuRows * v);
        // The real block count, without padding: the component's samples are rounded up first,
        // then the blocks. In the 37 x 21 frame luma has 37 samples and 5 blocks where perRow is
        // 6, and height 3 where rows is 4; chroma has (37 + 1) / 2 = 19 samples and 3 blocks,
        // which fills its row.
        im.width.push_back(static_cast<int>((f.width * h + im.maxH - 1) / im.maxH + 7) / 8);
        im.height.push_back(static_cast<int>((f.height * v + im.maxV - 1) / im.maxV + 7) / 8);
        std::vector<short> b(static_cast<std::size_t>(im.perRow.back()) * im.rows.back() * 64);
        for (std::size_t i = 0; i < b.size(); i += 64) {
            // DC swings between the extremes, so differences reach 11 bits;
            // AC mostly small, now and then at +-1023.
            b[i] = (i / 64) % 2 ? 1023 : -1024;
            for (int k = 1; k < 64; ++k) {
                const unsigned r = rng() % 100;
                // Roughly 2 % of the AC values are extreme, 28 % lie in -20..20 and the rest are
                // zero, which leaves zero runs between them. The remainder is cast to int before
                // 20 is subtracted, because rng() is unsigned and a small remainder would wrap.
                b[i + k] = r < 2    ? (rng() % 2 ? 1023 : -1023)
                           : r < 30 ? static_cast<short>(static_cast<int>(rng() % 41) - 20)
                                    : 0;
            }
        }
        im.blocks.push_back(std::move(b));
    }
    return im;
}

// Owns the tables it makes and deletes them at the end of its scope, so it is passed by reference
// and must outlive what points into t. Slots from count on stay null, which the tests of unusable
// frames rely on.
struct Tables {
    VrJQuantTbl* t[4] = {nullptr, nullptr, nullptr, nullptr};
    explicit Tables(int count, bool sixteen = false) {
        for (int s = 0; s < count; ++s) {
            // Values run from 1 to 50, or from 301 to 350 with sixteen, which no longer fit a
            // byte. The s * 3 term makes the slots differ: they start with 1, 4, 7 and 10, so a
            // component given the wrong table shows up.
            unsigned short v[64];
            for (int k = 0; k < 64; ++k)
                v[k] = static_cast<unsigned short>(1 + (k * 7 + s * 3) % 50 + (sixteen ? 300 : 0));
            t[s] = new VrJQuantTbl(v, 0);
        }
    }
    ~Tables() {
        for (VrJQuantTbl* q : t) delete q;
    }
};

VrJCompressor::OutputParams params_of(const Frame& f, VrJCompressionType type, int optimize,
                                      unsigned short restart) {
    return vrjtest::output_params(f.width, f.height, static_cast<int>(f.comps.size()), f.space,
                                  type, optimize, restart);
}

// Sends the image band by band, top to bottom, and repeats the whole sequence for each pass the
// compressor asks for. The bytes are taken while enc is still alive, so the file has to be
// complete once the last band is in.
Bytes compress(Image& im, const Tables& t, VrJCompressionType type, int optimize,
               unsigned short restart, int twoPasses = 0, int accurate = 0) {
    VrJVectorOStream out;
    VrJCompressor enc(&out, params_of(im.f, type, optimize, restart), im.f.comps.data(), t.t,
                      nullptr, 1, twoPasses);
    enc.SetAccurateEncoding(accurate);
    // These checks are EXPECT and not ASSERT because a fatal assertion returns without a value,
    // which a function returning Bytes does not allow.
    EXPECT_EQ(accurate, enc.AccurateEncoding());
    // A second pass is asked for only when there is an optimization to serve: twoPasses with
    // optimize off still gives one pass.
    EXPECT_EQ(twoPasses && optimize ? 2 : 1, enc.CoefficientPasses());
    for (int pass = 0; pass < enc.CoefficientPasses(); ++pass)
        for (int b = 0; b < im.mcuRows; ++b) {
            VrJCoefBand band{};
            band.ComponentNumber = static_cast<int>(im.f.comps.size());
            // rows[c] is an exact multiple of mcuRows, so the expression gives the band's first
            // block row for any vertical factor. For luma with 4 block rows in 2 bands, band 1
            // starts at 1 * 4 / 2 = 2.
            for (int c = 0; c < band.ComponentNumber; ++c)
                band.Comp[c].Blocks = im.block(c, 0, b * im.rows[c] / im.mcuRows);
            enc.PutNextCoefficientBand(band);
        }
    return out.Data();
}

// Tests pick frames by index, so the order matters: the padding test needs frame 0, whose luma has
// padding, and several others need frame 2, which has one component. The slots go up to 3, so a
// loop over all frames needs Tables(4).
const Frame kFrames[] = {
    {37, 21, VrJCS_YCbCr, {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}},
    {23, 30, VrJCS_Unknown, {{9, 1, 2, 2}, {8, 1, 1, 0}, {7, 1, 1, 3}}},
    {19, 11, VrJCS_Gray, {{5, 2, 2, 1}}},
    {17, 9, VrJCS_CMYK, {{'C', 1, 1, 0}, {'M', 1, 1, 1}, {'Y', 1, 1, 1}, {'K', 1, 1, 0}}},
};

struct Mode {
    const char* name;
    VrJCompressionType type;
    int optimize;
    unsigned short restart;
};

const Mode kModes[] = {
    {"baseline", VrJCT_Baseline, 0, 0},
    {"baseline_rst3", VrJCT_Baseline, 0, 3},
    {"optimized", VrJCT_Baseline, 1, 0},
    {"extended_opt_rst1", VrJCT_Extended, 1, 1},
    {"progressive", VrJCT_Progressive, 0, 0},
    {"progressive_opt", VrJCT_Progressive, 1, 0},
    {"progressive_opt_rst2", VrJCT_Progressive, 1, 2},
};

TEST(CoefficientInput, EveryModeKeepsEveryCoefficient) {
    for (std::size_t fi = 0; fi < sizeof kFrames / sizeof kFrames[0]; ++fi) {
        Image im = make_image(kFrames[fi], static_cast<unsigned>(fi));
        Tables t(4);
        for (const Mode& m : kModes) {
            SCOPED_TRACE(std::to_string(fi) + " " + m.name);
            const oracle::Coefficients r =
                oracle::read_coefficients(compress(im, t, m.type, m.optimize, m.restart));
            EXPECT_EQ(0, r.warnings);
            ASSERT_EQ(static_cast<int>(im.f.width), r.width);
            ASSERT_EQ(static_cast<int>(im.f.height), r.height);
            EXPECT_EQ(m.type == VrJCT_Progressive, r.progressive);
            // Fatal, because the loop below indexes im.f.comps, im.width and im.height by the
            // component numbers read back.
            ASSERT_EQ(im.f.comps.size(), r.comps.size());
            for (std::size_t c = 0; c < r.comps.size(); ++c) {
                const oracle::Component& rc = r.comps[c];
                EXPECT_EQ(im.f.comps[c].Id, rc.id);
                EXPECT_EQ(im.f.comps[c].Tq, rc.quant_index);
                for (int k = 0; k < 64; ++k) ASSERT_EQ((*t.t[im.f.comps[c].Tq])[k], rc.quant[k]);
                // The reader must report the counts without padding; the loops below then visit
                // just the real blocks, since padding need not come back as it was given.
                ASSERT_EQ(im.width[c], rc.width_in_blocks);
                ASSERT_EQ(im.height[c], rc.height_in_blocks);
                // Blocks are compared one at a time through both block() functions, so the two
                // sides may use different row strides. 128 bytes are the 64 two-byte coefficients
                // of a block.
                for (int by = 0; by < rc.height_in_blocks; ++by)
                    for (int bx = 0; bx < rc.width_in_blocks; ++bx)
                        ASSERT_EQ(0, std::memcmp(im.block(static_cast<int>(c), bx, by),
                                                 rc.block(bx, by), 128))
                            << "component " << c << " block " << bx << "," << by;
            }
        }
    }
}

// Two passes over the bands write the very bytes of the optimization pass
// over the held image.
TEST(CoefficientInput, TwoPassesWriteWhatTheHeldImageGives) {
    for (std::size_t fi = 0; fi < sizeof kFrames / sizeof kFrames[0]; ++fi) {
        Image im = make_image(kFrames[fi], static_cast<unsigned>(fi) + 9);
        Tables t(4);
        for (const Mode& m : kModes) {
            // Without optimization twoPasses changes nothing in the number of passes, so both
            // sides would take the same path.
            if (!m.optimize) continue;
            SCOPED_TRACE(std::to_string(fi) + " " + m.name);
            EXPECT_TRUE(compress(im, t, m.type, 1, m.restart, 1) ==
                        compress(im, t, m.type, 1, m.restart, 0));
        }
    }
}

#if VRJ_HEAP_COUNTED
// With two passes the optimization holds one band, not the image: a
// 64 x 8192 gray image is 1 MiB of coefficients.
TEST(CoefficientInput, TwoPassesHoldOneBand) {
    Tables t(1);
    // 8 x 1024 blocks of 128 bytes make 1048576 bytes, the lower limit tested below for the held
    // image. One band of this frame is 8 blocks, or 1 KiB, so the 256 KiB limit leaves ample room
    // for the compressor's other memory.
    const Frame f{64, 8192, VrJCS_Gray, {{1, 1, 1, 0}}};
    for (int two : {0, 1}) {
        VrJVectorOStream out;
        // uordblks counts the heap blocks in use and hblkhd the bytes in blocks mapped on their
        // own. malloc may serve a large buffer either way, so leaving out one of the two could
        // miss the image buffer.
        const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
        VrJCompressor enc(&out, params_of(f, VrJCT_Progressive, 1, 0), f.comps.data(), t.t, nullptr,
                          1, two);
        // Taken before any band is sent, so it measures what the constructor allocates.
        const std::size_t held = mallinfo2().uordblks + mallinfo2().hblkhd - before;
        if (two)
            EXPECT_LT(held, 256u * 1024u);
        else
            EXPECT_GE(held, 1024u * 1024u);
    }
}
#endif

// Padding blocks are filled by the compressor, whatever the host left there.
TEST(CoefficientInput, PaddingIsNotRead) {
    // Luma holds 6 x 4 blocks of which 5 x 3 are real, so its last column and last row are
    // padding. Chroma has none in this frame.
    Image im = make_image(kFrames[0], 5);
    Tables t(2);
    const Bytes clean = compress(im, t, VrJCT_Baseline, 0, 0);
    for (std::size_t c = 0; c < im.blocks.size(); ++c)
        for (int by = 0; by < im.rows[c]; ++by)
            for (int bx = 0; bx < im.perRow[c]; ++bx)
                if (bx >= im.width[c] || by >= im.height[c])
                    for (int k = 0; k < 64; ++k) im.block(static_cast<int>(c), bx, by)[k] = 30000;
    EXPECT_TRUE(clean == compress(im, t, VrJCT_Baseline, 0, 0));
}

TEST(CoefficientInput, ValuesOutsideEightBitSamplesAreRefused) {
    struct Bad {
        int k;
        short value;
    };
    // Each value is one step outside its range: DC may be -1024..1023, AC only -1023..1023. That
    // is why -1024 is refused at k = 63 but is an ordinary DC value in make_image.
    for (const Bad& b : {Bad{0, 1024}, Bad{0, -1025}, Bad{5, 1024}, Bad{63, -1024}}) {
        Image im = make_image(kFrames[2], 1);
        Tables t(2);
        // Block (1, 1) is a real one, as this frame has 3 x 2 real blocks. In a padding block the
        // bad value would go unnoticed.
        im.block(0, 1, 1)[b.k] = b.value;
        EXPECT_THROW(compress(im, t, VrJCT_Baseline, 1, 0), VrJExcept_BadCompressParams)
            << b.k << " " << b.value;
    }
}

// Accurate encoding concerns the colour step and the transform, which
// coefficient input skips: the same bytes in every mode.
TEST(CoefficientInput, AccurateEncodingChangesNothing) {
    Tables t(4);
    for (const Frame& f : kFrames)
        for (VrJCompressionType type : {VrJCT_Baseline, VrJCT_Progressive}) {
            Image im = make_image(f, 3);
            // compress also checks that the setting reads back as given, so equal bytes cannot
            // come from a setting that was never taken.
            EXPECT_EQ(compress(im, t, type, 1, 0, 1, 1), compress(im, t, type, 1, 0, 1, 0));
        }
}

// SetClampCoefficients on, as a lossless transform of damaged data needs it.
Bytes compress_clamped(Image& im, const Tables& t, const Mode& m, int threads,
                       unsigned long* clamped) {
    VrJVectorOStream out;
    VrJCompressor enc(&out, params_of(im.f, m.type, m.optimize, m.restart), im.f.comps.data(), t.t,
                      nullptr, 1, 1);
    // Both settings are made before the first band; SetThreads throws once a band has been taken.
    enc.SetClampCoefficients(1);
    enc.SetThreads(threads);
    for (int pass = 0; pass < enc.CoefficientPasses(); ++pass)
        for (int b = 0; b < im.mcuRows; ++b) {
            VrJCoefBand band{};
            band.ComponentNumber = static_cast<int>(im.f.comps.size());
            for (int c = 0; c < band.ComponentNumber; ++c)
                band.Comp[c].Blocks = im.block(c, 0, b * im.rows[c] / im.mcuRows);
            enc.PutNextCoefficientBand(band);
        }
    *clamped = enc.ClampedCoefficients();
    return out.Data();
}

// Clamping changes nothing the output can hold (the extreme values of 8-bit
// samples included); what damaged data holds beyond it (DC steps of more
// than 11 bits in coding order, AC beyond 10 bits) is clamped and counted:
// libjpeg reads the result cleanly, AC values are the nearest it can hold,
// threads change no byte, and the clamped coefficients pass again unchanged.
TEST(CoefficientInput, ClampingKeepsWhatTheOutputCanHold) {
    for (std::size_t fi = 0; fi < sizeof kFrames / sizeof kFrames[0]; ++fi) {
        Image im = make_image(kFrames[fi], static_cast<unsigned>(fi));
        Tables t(4);
        // Damaged everywhere, and only in the last band (after bands that
        // need no clamping).
        for (int late = 0; late < 2; ++late) {
            Image wild = im;
            std::mt19937 rng(static_cast<unsigned>(fi) + 99);
            for (std::size_t c = 0; c < wild.blocks.size(); ++c) {
                auto& comp = wild.blocks[c];
                // Late damage starts at the last block row of each component. In frame 0 that row
                // is padding for luma (3 real rows of 4), so there the damage reaches the output
                // through chroma alone.
                const std::size_t from =
                    late ? static_cast<std::size_t>(wild.perRow[c]) * (wild.rows[c] - 1) * 64 : 0;
                for (std::size_t i = from; i < comp.size(); i += 64) {
                    // DC lies in -3000..3000, so neighbouring blocks can differ by up to 6000, far
                    // more than the 2047 that 11 bits hold. About one block in four also gets a
                    // single AC value out of range, at an index from 1 to 63.
                    comp[i] = static_cast<short>(static_cast<int>(rng() % 6001) - 3000);
                    if (rng() % 4 == 0) comp[i + 1 + rng() % 63] = rng() % 2 ? 2047 : -4000;
                }
            }
            for (const Mode& m : kModes) {
                SCOPED_TRACE(std::to_string(fi) + " " + m.name + (late ? " late" : ""));
                // Starts at 1 so that the check for zero also proves that compress_clamped stored
                // a count.
                unsigned long clamped = 1;
                EXPECT_EQ(compress(im, t, m.type, m.optimize, m.restart, 1),
                          compress_clamped(im, t, m, 1, &clamped));
                EXPECT_EQ(0u, clamped);

                const Bytes once = compress_clamped(wild, t, m, 1, &clamped);
                // Late damage touches few blocks, some of them padding, so a count above zero is
                // demanded only when the whole image is damaged.
                if (!late) {
                    EXPECT_GT(clamped, 0u);
                }
                unsigned long again = 0;
                EXPECT_EQ(once, compress_clamped(wild, t, m, 3, &again));
                EXPECT_EQ(clamped, again);
                const oracle::Coefficients r = oracle::read_coefficients(once);
                EXPECT_EQ(0, r.warnings);
                ASSERT_EQ(im.f.comps.size(), r.comps.size());
                // Only real blocks are overwritten below, so the padding keeps its wild values.
                // The last run must still count nothing, which shows again that padding is not
                // looked at.
                Image back = wild;
                for (std::size_t c = 0; c < r.comps.size(); ++c) {
                    const oracle::Component& rc = r.comps[c];
                    for (int by = 0; by < rc.height_in_blocks; ++by)
                        for (int bx = 0; bx < rc.width_in_blocks; ++bx) {
                            const short* in = wild.block(static_cast<int>(c), bx, by);
                            const short* got = rc.block(bx, by);
                            // DC is left out because its clamped value depends on the blocks coded
                            // before it, not on in[0] alone. It is covered by sending the result
                            // through once more.
                            for (int k = 1; k < 64; ++k)
                                ASSERT_EQ(std::max<short>(-1023, std::min<short>(1023, in[k])),
                                          got[k]);
                            std::memcpy(back.block(static_cast<int>(c), bx, by), got, 128);
                        }
                }
                // back now holds what the file holds, DC included. If clamping had left a step the
                // output cannot hold, this run would count it or write other bytes.
                EXPECT_EQ(once, compress_clamped(back, t, m, 1, &again));
                EXPECT_EQ(0u, again);
            }
        }
    }
}

// Five components take a DC scan each (no interleaved one): each is clamped
// by its own scan's point transform. DC steps of 3000 need no clamping
// where the first DC scan codes them shifted by one bit. (libjpeg refuses
// scans of a fifth component: the decompressor's coefficient mode reads.)
TEST(CoefficientInput, ClampingFollowsEachComponentsOwnDcScan) {
    const Frame f{24,
                  16,
                  VrJCS_Unknown,
                  {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {4, 1, 1, 0}, {5, 1, 1, 0}}};
    Image im = make_image(f, 7);
    // Blocks alternate between -1500 and 1500, a step of 3000 that needs 12 bits. Shifted down by
    // one bit the values are -750 and 750, and the step of 1500 fits 11 bits.
    for (auto& comp : im.blocks)
        for (std::size_t i = 0; i < comp.size(); i += 64) comp[i] = (i / 64) % 2 ? 1500 : -1500;
    Tables t(1);
    for (const Mode& m : kModes) {
        // A sequential scan codes DC at full precision, where the step of 3000 exceeds 2047 and
        // would be clamped.
        if (m.type != VrJCT_Progressive) continue;
        SCOPED_TRACE(m.name);
        unsigned long clamped = 1;
        const Bytes file = compress_clamped(im, t, m, 1, &clamped);
        EXPECT_EQ(0u, clamped);
        VrJMemIStream in(file.data(), file.size());
        VrJDecompressor dec(&in, VrJDecompressor::InpParams(), 1);
        // With every vertical factor at 1 a band is one block row, so band b lines up with block
        // row b of the image. Only DC is compared here.
        for (int b = 0; b < im.mcuRows; ++b) {
            const VrJCoefBand& band = dec.GetNextCoefficientBand();
            for (int c = 0; c < 5; ++c)
                for (int bx = 0; bx < band.Comp[c].WidthInBlocks; ++bx)
                    ASSERT_EQ(im.block(c, bx, b)[0], band.Comp[c].Blocks[bx * 64])
                        << c << " " << bx << " " << b;
        }
    }
}

// The thread count is a setting for the whole image: it is taken before the
// first band (or row) only. Coefficient input holds no rows, so its row
// count says nothing about whether it started.
TEST(CoefficientInput, ThreadsAreSetBeforeTheFirstBandOnly) {
    Tables t(2);
    Image im = make_image(kFrames[2], 2);
    const VrJCompressor::OutputParams p = params_of(im.f, VrJCT_Baseline, 0, 0);
    VrJVectorOStream out;
    VrJCompressor enc(&out, p, im.f.comps.data(), t.t, nullptr, 1);
    // Negative counts are refused, while 0 gives one thread and large counts are cut to 64.
    EXPECT_THROW(enc.SetThreads(-1), VrJExcept_BadParams);
    enc.SetThreads(0);
    EXPECT_EQ(1, enc.Threads());
    enc.SetThreads(1000);
    EXPECT_EQ(64, enc.Threads());
    enc.SetThreads(3);
    EXPECT_EQ(3, enc.Threads());
    VrJCoefBand band{};
    band.ComponentNumber = static_cast<int>(im.f.comps.size());
    for (int c = 0; c < band.ComponentNumber; ++c) band.Comp[c].Blocks = im.block(c, 0, 0);
    // The first of this frame's two bands: the image has started but is not finished when the
    // count is changed.
    enc.PutNextCoefficientBand(band);
    EXPECT_THROW(enc.SetThreads(2), VrJExcept_BadParams);

    // The same rule for row input. This compressor writes to the same out as enc, which does no
    // harm as the bytes are not examined.
    VrJCompressor rows(&out, p, 50, nullptr, 0);
    rows.SetThreads(2);
    std::vector<unsigned char> row(p.Width * p.ComponentNumber);
    rows.PutNextImageRow(row.data());
    EXPECT_THROW(rows.SetThreads(2), VrJExcept_BadParams);

    // A valid file, so that the exception can come only from the negative thread count and not
    // from the input.
    const Bytes file = compress(im, t, VrJCT_Baseline, 0, 0);
    VrJMemIStream in(file.data(), file.size());
    VrJDecompressor::InpParams ip;
    ip.Threads = -1;
    EXPECT_THROW(VrJDecompressor(&in, ip, 1), VrJExcept_BadParams);
}

TEST(CoefficientInput, MisuseIsRefused) {
    Tables t(2);
    Image im = make_image(kFrames[2], 2);
    const VrJCompressor::OutputParams p = params_of(im.f, VrJCT_Baseline, 0, 0);
    VrJVectorOStream out;
    {
        VrJCompressor enc(&out, p, im.f.comps.data(), t.t, nullptr, 1);
        unsigned char row[64] = {};
        EXPECT_THROW(enc.PutNextImageRow(row), VrJExcept_BadParams);
        // Zeroed, so its block pointers are null.
        VrJCoefBand none{};
        EXPECT_THROW(enc.PutNextCoefficientBand(none), VrJExcept_BadParams);
    }
    {
        VrJCompressor enc(&out, p, 50, nullptr, 0);
        VrJCoefBand band{};
        band.Comp[0].Blocks = im.block(0, 0, 0);
        EXPECT_THROW(enc.PutNextCoefficientBand(band), VrJExcept_BadParams);
    }
    // Each of these three calls passes null for one required pointer and good values for the
    // others, so a missing check cannot hide behind another.
    EXPECT_THROW(VrJCompressor(nullptr, p, im.f.comps.data(), t.t, nullptr, 1),
                 VrJExcept_BadParams);
    EXPECT_THROW(VrJCompressor(&out, p, nullptr, t.t, nullptr, 1), VrJExcept_BadParams);
    EXPECT_THROW(VrJCompressor(&out, p, im.f.comps.data(), nullptr, nullptr, 1),
                 VrJExcept_BadParams);
    // One band too many.
    VrJCompressor enc(&out, p, im.f.comps.data(), t.t, nullptr, 1);
    // ComponentNumber stays 0 here and the bands are still accepted, so the empty band above is
    // refused for its null block pointer and not for its count.
    VrJCoefBand band{};
    for (int b = 0; b < im.mcuRows; ++b) {
        band.Comp[0].Blocks = im.block(0, 0, b);
        enc.PutNextCoefficientBand(band);
    }
    // The band still points at valid blocks; it is refused because both MCU rows have already been
    // given.
    EXPECT_THROW(enc.PutNextCoefficientBand(band), VrJExcept_BadParams);
}

TEST(CoefficientInput, UnusableFramesAreRefused) {
    // Declared before the cases, which keep pointers to them. Both fill slots 0 and 1 only, so
    // slot 2 is a null entry, while slot 4 lies beyond the array.
    Tables narrow(2), wide(2, true);
    struct Bad {
        const char* name;
        std::vector<VrJCompInfo> comps;
        const Tables* tables;
        VrJCompressionType type;
    };
    const Bad bad[] = {
        {"slot without table", {{1, 1, 1, 2}}, &narrow, VrJCT_Baseline},
        {"slot 4", {{1, 1, 1, 4}}, &narrow, VrJCT_Baseline},
        {"id 256", {{256, 1, 1, 0}}, &narrow, VrJCT_Baseline},
        {"repeated id", {{1, 1, 1, 0}, {1, 1, 1, 1}}, &narrow, VrJCT_Baseline},
        {"factor 5", {{1, 5, 1, 0}, {2, 1, 1, 1}}, &narrow, VrJCT_Baseline},
        {"16-bit table in baseline", {{1, 1, 1, 0}}, &wide, VrJCT_Baseline},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        Frame f{16, 16, VrJCS_Unknown, b.comps};
        VrJVectorOStream out;
        // The constructor itself must throw, before any band, and with the exception for bad
        // compression parameters rather than the one for misuse.
        EXPECT_THROW(VrJCompressor(&out, params_of(f, b.type, 0, 0), f.comps.data(), b.tables->t,
                                   nullptr, 1),
                     VrJExcept_BadCompressParams);
    }
    // 16-bit tables are fine in an extended frame.
    Image im = make_image(Frame{16, 16, VrJCS_Unknown, {{1, 1, 1, 0}}}, 4);
    const oracle::Coefficients r =
        oracle::read_coefficients(compress(im, wide, VrJCT_Extended, 0, 0));
    // Entry 0 of slot 0 is 1 + 0 + 300 = 301, which would not survive being cut to 8 bits.
    EXPECT_EQ(301u, r.comps[0].quant[0]);
}

// A header made from tables writes one DQT per table it holds; one made from
// a quality still writes exactly tables 0 and 1.
TEST(CoefficientInput, TableHeaderWritesTheTablesItHolds) {
    Tables t(4, true);
    // Holes at 0 and 2 show that the tables keep their slot numbers and are not renumbered 0 and
    // 1. The pointers are borrowed; t still deletes them.
    VrJQuantTbl* slots[4] = {nullptr, t.t[1], nullptr, t.t[3]};
    struct Run {
        const VrJCInfoHeader header;
        std::vector<int> ids;  // DQT entries in order
    };
    const Run runs[] = {{VrJCInfoHeader(slots), {1, 3}},
                        {VrJCInfoHeader(1, 75, VrJCInfoHeader::RU_Unknown, 0, 0), {0, 1}}};
    for (const Run& r : runs) {
        VrJVectorOStream out;
        r.header.WriteToStream(&out, 0, 1, 0);
        out.Flush();
        const Bytes b = out.Data();
        std::vector<int> ids;
        // 0xDB is the DQT marker. The marker and the length take two bytes each, so offset + 4 is
        // the byte with precision in its high half and slot in its low half; & 15 keeps the slot.
        // Only the first table of a segment is read, so two tables sharing one DQT would fail the
        // comparison.
        for (const oracle::Segment& s : oracle::segments(b))
            if (s.code == 0xDB) ids.push_back(b[s.offset + 4] & 15);
        EXPECT_EQ(r.ids, ids);
    }
}

}  // namespace
