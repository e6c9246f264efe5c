// A compressor with threads writes exactly the bytes of one thread: every
// scan mode, sampling, restart setting and colour space, rows and
// coefficient input, small and odd sizes around the piece boundaries (one
// MCU row each). Failures on the pool reach the host's call and stay; a
// compressor dropped in mid-image joins its pool. Built with -DVRJ_TSAN=ON
// this is also the ThreadSanitizer check of the pool's use.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "oracle/oracle.h"
#include "support/output_params.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Sampling = std::vector<VrJCompressor::CompSampling>;

// Compared with a run on one thread. Eight is more than many of the images have pieces: 67 rows in
// MCUs 16 high make 5, so some threads find nothing to do.
const int kThreads[] = {2, 3, 8};

struct RowCase {
    const char* name;
    VrJColorSpace space;
    int comps;
    // One entry per component when given. params_of hands out a pointer into this vector, so the
    // RowCase must outlive the compressor.
    Sampling sampling;  // empty: the defaults
};

// Other tests pick entries by index, 0 for gray and 1 for RGB with default sampling, so new cases
// belong after those two.
const RowCase kRowCases[] = {
    {"gray", VrJCS_Gray, 1, {}},
    {"rgb420", VrJCS_RGB, 3, {}},
    {"rgb444", VrJCS_RGB, 3, {{1, 1}, {1, 1}, {1, 1}}},
    {"rgb422", VrJCS_RGB, 3, {{2, 1}, {1, 1}, {1, 1}}},
    {"rgb41", VrJCS_RGB, 3, {{4, 1}, {2, 1}, {1, 1}}},
    {"ycc440", VrJCS_YCbCr, 3, {{1, 2}, {1, 1}, {1, 1}}},
    // 16 + 2 blocks per MCU: one scan per component.
    {"rgb44", VrJCS_RGB, 3, {{4, 4}, {1, 1}, {1, 1}}},
    {"cmyk", VrJCS_CMYK, 4, {}},
    {"cmyk2", VrJCS_CMYK, 4, {{2, 2}, {1, 1}, {1, 2}, {2, 1}}},
    // Five components: one scan each.
    {"unknown5", VrJCS_Unknown, 5, {{1, 1}, {2, 1}, {1, 1}, {1, 2}, {1, 1}}},
};

struct Mode {
    const char* name;
    VrJCompressionType type;
    int optimize;
};

// The first entry is also used alone, as the plain baseline mode, by tests that do not loop over
// the modes.
const Mode kModes[] = {
    {"baseline", VrJCT_Baseline, 0},
    {"optimized", VrJCT_Baseline, 1},
    {"extended", VrJCT_Extended, 0},
    {"progressive", VrJCT_Progressive, 0},
    {"progressive-optimized", VrJCT_Progressive, 1},
};

struct Size {
    int w, h;
};

// One pixel; one MCU row; a few rows with padding on both sides; a row of
// many MCUs.
const Size kSizes[] = {{1, 1}, {37, 8}, {45, 67}, {203, 41}};

// Every MCU, not dividing a row, about one row, and far apart.
const unsigned short kRestarts[] = {0, 1, 3, 13, 200};

VrJCompressor::OutputParams params_of(const RowCase& c, const Mode& m, const Size& s,
                                      unsigned short restart) {
    return vrjtest::output_params(static_cast<unsigned long>(s.w), static_cast<unsigned long>(s.h),
                                  c.comps, c.space, m.type, m.optimize, restart,
                                  c.sampling.empty() ? nullptr : c.sampling.data());
}

// The progress calls of the optimization pass, in order.
class Progress : public VrJCompressor::OptimizationPassProgressIndicator {
public:
    // One list for three kinds of call keeps their relative order. Show(1) is stored as -2,
    // SetRange(5) as 1000005 and SetPos(5) as 5, so the kinds stay apart while positions lie
    // between 0 and 999999.
    std::vector<int> calls;  // Show: -1 - show, range: 1000000 + n, pos: n
    void Show(int show) override { calls.push_back(-1 - show); }
    void SetRange(int count) override { calls.push_back(1000000 + count); }
    void SetPos(int count) override { calls.push_back(count); }
    // Message texts are left out of the comparison.
    void SetMessage(const char*) override {}
};

Bytes encode_rows(const oracle::Image& img, const VrJCompressor::OutputParams& p, int quality,
                  int threads, std::vector<int>* progress = nullptr, int accurate = 0) {
    VrJVectorOStream out;
    Progress prog;
    {
        VrJCompressor c(&out, p, quality, &prog, 1);
        c.SetThreads(threads);
        c.SetAccurateEncoding(accurate);
        for (int y = 0; y < img.height; ++y) c.PutNextImageRow(img.row(y));
    }
    if (progress) *progress = prog.calls;
    return out.Data();
}

TEST(ThreadedEncode, RowsGiveTheBytesOfOneThread) {
    for (const RowCase& c : kRowCases)
        for (const Mode& m : kModes)
            for (const Size& s : kSizes)
                for (unsigned short r : kRestarts) {
                    SCOPED_TRACE(std::string(c.name) + " " + m.name + " " + std::to_string(s.w) +
                                 "x" + std::to_string(s.h) + " restart " + std::to_string(r));
                    // The last argument varies with width and restart setting, so the cases do not
                    // share one pattern; both sides of a comparison use the same img.
                    const oracle::Image img = oracle::synth(s.w, s.h, c.comps, s.w + r);
                    const auto p = params_of(c, m, s, r);
                    std::vector<int> progress1;
                    const Bytes one = encode_rows(img, p, 80, 1, &progress1);
                    for (int t : kThreads) {
                        std::vector<int> progress;
                        Bytes many;
                        // An exception from a threaded run is reported here with its thread count
                        // and case, where otherwise it would end the test without them.
                        ASSERT_NO_THROW(many = encode_rows(img, p, 80, t, &progress)) << t;
                        ASSERT_EQ(one, many) << "threads " << t;
                        // The indicator must see the same calls in the same order, however the
                        // pool schedules the pieces.
                        EXPECT_EQ(progress1, progress) << "threads " << t;
                    }
                }
}

// The threads convert and transform with the accurate kernels as well: every
// sampling and mode gives the bytes of one thread, which differ from the
// default path's.
TEST(ThreadedEncode, AccurateEncodingGivesTheBytesOfOneThread) {
    for (const RowCase& c : kRowCases)
        for (const Mode& m : kModes) {
            SCOPED_TRACE(std::string(c.name) + " " + m.name);
            const Size s{203, 41};
            const oracle::Image img = oracle::synth(s.w, s.h, c.comps, 3);
            const auto p = params_of(c, m, s, 3);
            const Bytes one = encode_rows(img, p, 90, 1, nullptr, 1);
            EXPECT_NE(one, encode_rows(img, p, 90, 1, nullptr, 0));
            for (int t : kThreads) ASSERT_EQ(one, encode_rows(img, p, 90, t, nullptr, 1)) << t;
        }
}

// Many pieces, bytes of every value (so stuffing everywhere) and restart
// markers at every phase of the pieces; libjpeg reads the result.
TEST(ThreadedEncode, NoisyImagesAtHighQuality) {
    oracle::Image img;
    img.width = 301;
    img.height = 250;
    img.comps = 3;
    // A fixed seed: the noise is the same in each run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (int i = 0; i < img.width * img.height * 3; ++i)
        img.pixels.push_back(static_cast<std::uint8_t>(rng()));
    const RowCase& c = kRowCases[1];
    // With MCUs 16 pixels wide, 301 pixels make 19 MCUs per row. Intervals of 19 and 38 end
    // exactly at row ends, while 40 moves the marker two MCUs further along with each interval, so
    // pieces begin at different points of an interval.
    for (unsigned short r : {0, 1, 2, 5, 19, 38, 40}) {
        for (int q : {75, 100}) {
            const auto p = params_of(c, kModes[0], Size{img.width, img.height}, r);
            const Bytes one = encode_rows(img, p, q, 1);
            for (int t : kThreads) {
                const Bytes many = encode_rows(img, p, q, t);
                ASSERT_EQ(one, many) << "restart " << r << " quality " << q << " threads " << t;
            }
            // Equal bytes alone would not show that the file is valid, so libjpeg decodes the
            // eight-thread result as well.
            const oracle::Decoded d = oracle::decode(encode_rows(img, p, q, 8));
            EXPECT_EQ(d.warnings, 0);
            EXPECT_EQ(d.img.width, img.width);
            // A low bar on purpose: noise survives chroma subsampling and quantization badly, and
            // this only has to tell a decoded image from garbage.
            EXPECT_GT(oracle::psnr(d.img, img), 10.0) << r;
        }
    }
}

// ---------------------------------------------------------------------------
// Coefficient input
// ---------------------------------------------------------------------------

struct CoefImage {
    unsigned long width, height;
    VrJColorSpace space;
    std::vector<VrJCompInfo> comps;
    int mcuRows = 0;
    std::vector<int> perRow;                // blocks of a band row, per component
    std::vector<std::vector<short>> bands;  // per component, whole image as bands
};

// Makes random coefficients laid out as PutNextCoefficientBand takes them. For 77 x 50 with 2x2
// luma, MCUs are 16 x 16, giving 5 per row and 4 rows. perRow is then 10 for luma and 5 for
// chroma, and luma has 10 * 2 * 4 = 80 blocks.
CoefImage coef_image(unsigned long w, unsigned long h, VrJColorSpace space,
                     std::vector<VrJCompInfo> comps, unsigned seed) {
    CoefImage im{w, h, space, comps, 0, {}, {}};
    int maxH = 1, maxV = 1;
    // A lone component is coded one block per MCU whatever its factors, so they count as 1 x 1
    // here and again in encode_coefs.
    const bool one = comps.size() == 1;
    for (const VrJCompInfo& c : comps) {
        maxH = std::max(maxH, one ? 1 : c.H);
        maxV = std::max(maxV, one ? 1 : c.V);
    }
    const int mcusPerRow = static_cast<int>((w + 8 * maxH - 1) / (8 * maxH));
    im.mcuRows = static_cast<int>((h + 8 * maxV - 1) / (8 * maxV));
    std::mt19937 rng(seed);
    for (const VrJCompInfo& c : comps) {
        const int hh = one ? 1 : c.H, vv = one ? 1 : c.V;
        im.perRow.push_back(mcusPerRow * hh);
        std::vector<short> b(static_cast<std::size_t>(mcusPerRow) * hh * im.mcuRows * vv * 64);
        short dc = 0;
        for (std::size_t i = 0; i < b.size(); i += 64) {
            // DC moves by at most 100 from block to block and is held to -1024..1023, the range
            // for 8-bit samples. Its coded value is the difference from the previous block, so a
            // piece that started from the wrong predecessor would change the bytes.
            dc = static_cast<short>(std::max(-1024, std::min(1023, dc + int(rng() % 201) - 100)));
            b[i] = dc;
            for (int k = 1; k < 64; ++k) {
                const unsigned r = rng() % 100;
                // About 3 in 100 AC values reach up to 1023 either way, the largest that baseline
                // coding can hold. Another 37 lie within 10 of zero, and the rest are zero and
                // form runs.
                b[i + k] = r < 3    ? static_cast<short>(static_cast<int>(rng() % 2047) - 1023)
                           : r < 40 ? static_cast<short>(static_cast<int>(rng() % 21) - 10)
                                    : 0;
            }
        }
        im.bands.push_back(std::move(b));
    }
    return im;
}

Bytes encode_coefs(const CoefImage& im, VrJCompressionType type, int optimize,
                   unsigned short restart, int twoPasses, int threads) {
    VrJQuantTbl* tables[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int s = 0; s < 2; ++s) {
        unsigned short v[64];
        for (int k = 0; k < 64; ++k) v[k] = static_cast<unsigned short>(1 + (k * 5 + s) % 40);
        tables[s] = new VrJQuantTbl(v, 0);
    }
    const VrJCompressor::OutputParams p = vrjtest::output_params(
        im.width, im.height, static_cast<int>(im.comps.size()), im.space, type, optimize, restart);
    VrJVectorOStream out;
    {
        VrJCompressor c(&out, p, im.comps.data(), tables, nullptr, 1, twoPasses);
        c.SetThreads(threads);
        for (int pass = 0; pass < c.CoefficientPasses(); ++pass)
            for (int b = 0; b < im.mcuRows; ++b) {
                VrJCoefBand band{};
                band.ComponentNumber = p.ComponentNumber;
                for (std::size_t i = 0; i < im.comps.size(); ++i) {
                    const int v = im.comps.size() == 1 ? 1 : im.comps[i].V;
                    band.Comp[i].Blocks = const_cast<short*>(im.bands[i].data()) +
                                          static_cast<std::size_t>(b) * v * im.perRow[i] * 64;
                }
                c.PutNextCoefficientBand(band);
            }
    }
    for (VrJQuantTbl* t : tables) delete t;
    return out.Data();
}

TEST(ThreadedEncode, CoefficientBandsGiveTheBytesOfOneThread) {
    struct Frame {
        const char* name;
        unsigned long w, h;
        VrJColorSpace space;
        std::vector<VrJCompInfo> comps;
    };
    // The last frame has 16 + 1 + 4 = 21 blocks per MCU, over the 10 that JPEG allows in an
    // interleaved scan, so its components cannot all share one.
    const Frame frames[] = {
        {"gray", 61, 30, VrJCS_Gray, {{1, 1, 1, 0}}},
        {"ycc420", 77, 50, VrJCS_YCbCr, {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}},
        {"ycc one row", 90, 9, VrJCS_YCbCr, {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}},
        {"ycck", 40, 33, VrJCS_YCCK, {{1, 2, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 2, 1, 0}}},
        {"ycc big luma", 70, 70, VrJCS_YCbCr, {{1, 4, 4, 0}, {2, 1, 1, 1}, {3, 2, 2, 1}}},
    };
    for (const Frame& f : frames) {
        const CoefImage im = coef_image(f.w, f.h, f.space, f.comps, 3);
        for (const Mode& m : kModes)
            for (unsigned short r : {0, 1, 4, 11})
                for (int two : {0, 1}) {
                    SCOPED_TRACE(std::string(f.name) + " " + m.name + " restart " +
                                 std::to_string(r) + " two passes " + std::to_string(two));
                    // The reference is made anew for each setting, because mode, restart interval
                    // and pass count may each change the bytes.
                    const Bytes one = encode_coefs(im, m.type, m.optimize, r, two, 1);
                    for (int t : kThreads)
                        ASSERT_EQ(one, encode_coefs(im, m.type, m.optimize, r, two, t))
                            << f.name << " " << m.name << " restart " << r << " two passes " << two
                            << " threads " << t;
                }
    }
}

// ---------------------------------------------------------------------------
// Failures and early ends
// ---------------------------------------------------------------------------

// Takes `room` bytes, then throws its own exception.
class FailingSink : public VrJOStream {
public:
    explicit FailingSink(std::size_t room) : m_room(room) {}
    std::size_t taken = 0;

protected:
    long do_write(const unsigned char*, unsigned long count) override {
        // A write that does not fit is refused whole and leaves taken unchanged; nothing is taken
        // in part.
        if (taken + count > m_room) throw std::runtime_error("sink full");
        taken += count;
        return static_cast<long>(count);
    }
    void do_flush() override {}
    void do_copy(VrJOStream*) const override {}

private:
    std::size_t m_room;
};

// The optimization pass of sequential scans writes the host's stream from
// the pool's pieces; the sink's own exception reaches the row call, and
// every later call raises it again.
TEST(ThreadedEncode, AHostStreamFailureStays) {
    const oracle::Image img = oracle::synth(160, 96, 3, 2);
    for (const Mode& m : kModes) {
        const auto p = params_of(kRowCases[1], m, Size{img.width, img.height}, 2);
        const std::size_t size = encode_rows(img, p, 90, 1).size();
        // Half the size of a complete one-thread file, so the room is certain to run out before
        // the image is finished.
        FailingSink sink(size / 2);
        // Declared after the sink, so it is destroyed first and the stream is still there for its
        // destructor.
        VrJCompressor c(&sink, p, 90, nullptr, 1);
        c.SetThreads(4);
        int failedAt = -1;
        for (int y = 0; y < img.height && failedAt < 0; ++y) {
            try {
                c.PutNextImageRow(img.row(y));
            } catch (const std::runtime_error& e) {
                // The text shows that it is the sink's exception that arrives, not one the library
                // put in its place.
                EXPECT_STREQ(e.what(), "sink full");
                failedAt = y;
            }
        }
        // The failure has to surface in a row call, at the latest in the one for the last row. One
        // seen only at destruction would leave failedAt at -1.
        EXPECT_GE(failedAt, 0) << m.name;
        // The row passed does not matter; the call must raise the stored failure again.
        EXPECT_THROW(c.PutNextImageRow(img.row(0)), std::runtime_error) << m.name;
    }
}

// Dropped after some rows, bands in flight: the pool is joined, nothing
// leaks (the sanitizer runs check), and what reached the host's stream is
// the start of the whole file.
TEST(ThreadedEncode, DestroyedInMidImage) {
    const oracle::Image img = oracle::synth(333, 600, 3, 4);
    for (const Mode& m : kModes) {
        const auto p = params_of(kRowCases[1], m, Size{img.width, img.height}, 3);
        const Bytes whole = encode_rows(img, p, 75, 1);
        for (int t : {2, 8})
            for (int rows : {0, 1, 15, 16, 17, 300, 599}) {
                VrJVectorOStream out;
                {
                    VrJCompressor c(&out, p, 75, nullptr, 1);
                    c.SetThreads(t);
                    for (int y = 0; y < rows; ++y) c.PutNextImageRow(img.row(y));
                }
                const Bytes& part = out.Data();
                // Strictly shorter: the destructor must not finish the file of an incomplete
                // image. It also keeps the comparison below within whole, since std::equal takes
                // its length from part.
                ASSERT_LT(part.size(), whole.size());
                EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()))
                    << m.name << " " << t << " threads, " << rows << " rows";
            }
    }
}

TEST(ThreadedEncode, ThreadsOnlyBeforeTheFirstRow) {
    const oracle::Image img = oracle::synth(20, 20, 1, 1);
    const auto p = params_of(kRowCases[0], kModes[0], Size{20, 20}, 0);
    VrJVectorOStream out;
    VrJCompressor c(&out, p, 75, nullptr, 1);
    EXPECT_EQ(c.Threads(), 1);
    c.SetThreads(1000);
    // Counts that are too large are cut to 64 without an error, whereas a negative one is refused
    // below.
    EXPECT_EQ(c.Threads(), 64);
    c.SetThreads(3);
    EXPECT_EQ(c.Threads(), 3);
    EXPECT_THROW(c.SetThreads(-1), VrJExcept_BadParams);
    // One row out of 20 is enough to fix the thread count, even though it does not fill an MCU
    // row.
    c.PutNextImageRow(img.row(0));
    EXPECT_THROW(c.SetThreads(2), VrJExcept_BadParams);
}

// Accurate encoding is a setting for the whole image as well: off by
// default, any non-zero value is on, and only before the first row.
TEST(ThreadedEncode, AccurateEncodingOnlyBeforeTheFirstRow) {
    const oracle::Image img = oracle::synth(20, 20, 1, 1);
    const auto p = params_of(kRowCases[0], kModes[0], Size{20, 20}, 0);
    VrJVectorOStream out;
    VrJCompressor c(&out, p, 75, nullptr, 1);
    EXPECT_EQ(c.AccurateEncoding(), 0);
    c.SetAccurateEncoding(7);
    EXPECT_EQ(c.AccurateEncoding(), 1);
    c.SetAccurateEncoding(0);
    EXPECT_EQ(c.AccurateEncoding(), 0);
    c.SetAccurateEncoding(1);
    c.PutNextImageRow(img.row(0));
    EXPECT_THROW(c.SetAccurateEncoding(0), VrJExcept_BadParams);
    EXPECT_EQ(c.AccurateEncoding(), 1);
}

}  // namespace
