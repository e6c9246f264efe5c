// The decoding options end to end: scaled decode, extended colour
// conversions, smooth upsampling and the accurate transform, against libjpeg,
// djpeg, a double-precision inverse DCT and our own full-size decode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/internal.h"
#include "dsp/kernels.h"
#include "oracle/oracle.h"
#include "support/exact_idct.h"
#include "support/tolerant_recode.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

using oracle::Space;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Params = VrJDecompressor::InpParams;
using Sampling = std::vector<std::array<int, 2>>;

const Sampling k420 = {{2, 2}, {1, 1}, {1, 1}};
const Sampling k422 = {{2, 1}, {1, 1}, {1, 1}};
const Sampling k444 = {{1, 1}, {1, 1}, {1, 1}};
const Sampling k411 = {{4, 1}, {1, 1}, {1, 1}};
const Sampling k440 = {{1, 2}, {1, 1}, {1, 1}};

struct KernelScope {
    explicit KernelScope(VrJKernelKind k) { vrj_select_kernels(k); }
    ~KernelScope() { vrj_select_kernels(VrJK_Auto); }
};

Params rgb_params() {
    Params p;
    p.ConvertColorSpace = 1;
    p.OutColorSpace = VrJCS_RGB;
    return p;
}

Params extended_to(VrJColorSpace out) {
    Params p;
    p.ConvertColorSpace = 1;
    p.OutColorSpace = out;
    p.ExtendedConversion = 1;
    return p;
}

// Every row the decompressor delivers, over the output width.
oracle::Image decode(const Bytes& jpeg, const Params& p) {
    VrJMemIStream s(jpeg.data(), jpeg.size());
    VrJDecompressor d(&s, p, 1);
    oracle::Image img;
    img.width = static_cast<int>(d.OutputWidth());
    img.height = static_cast<int>(d.OutputHeight());
    img.comps = d.OutputComponents();
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * img.comps);
    for (int y = 0; y < img.height; ++y)
        std::memcpy(img.row(y), d.GetNextImageRow(),
                    static_cast<std::size_t>(img.width) * img.comps);
    EXPECT_THROW(d.GetNextImageRow(), VrJExcept_BadParams);
    return img;
}

oracle::EncodeOptions color(int quality, const Sampling& s, bool progressive = false) {
    oracle::EncodeOptions o;
    o.quality = quality;
    o.sampling = s;
    o.progressive = progressive;
    return o;
}

// Restart markers every few MCUs: the scaled path passes over AC data
// across them.
oracle::EncodeOptions restarts(oracle::EncodeOptions o, unsigned mcus) {
    o.restart_interval = mcus;
    return o;
}

oracle::EncodeOptions gray(int quality, bool progressive = false) {
    oracle::EncodeOptions o = color(quality, {}, progressive);
    o.in = o.jpeg = Space::Gray;
    return o;
}

oracle::EncodeOptions inks(Space coded, bool progressive = false) {
    oracle::EncodeOptions o = color(85, {}, progressive);
    o.in = Space::CMYK;
    o.jpeg = coded;
    return o;
}

Bytes encoded(int w, int h, const oracle::EncodeOptions& o) {
    const int comps = o.in == Space::Gray ? 1 : o.in == Space::CMYK ? 4 : 3;
    return oracle::encode(oracle::synth(w, h, comps, static_cast<std::uint32_t>(w * 7 + h)), o);
}

// One component of an interleaved image as a one-component image.
oracle::Image plane(const oracle::Image& img, int c) {
    oracle::Image p;
    p.width = img.width;
    p.height = img.height;
    p.comps = 1;
    p.pixels.resize(static_cast<std::size_t>(p.width) * p.height);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) p.row(y)[x] = img.at(x, y, c);
    return p;
}

// The mean of every s x s block (clipped at the edges), rounded.
oracle::Image box_average(const oracle::Image& img, int s) {
    oracle::Image out;
    out.width = (img.width + s - 1) / s;
    out.height = (img.height + s - 1) / s;
    out.comps = img.comps;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.comps);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int c = 0; c < img.comps; ++c) {
                int sum = 0, n = 0;
                for (int yy = y * s; yy < std::min(img.height, y * s + s); ++yy)
                    for (int xx = x * s; xx < std::min(img.width, x * s + s); ++xx, ++n)
                        sum += img.at(xx, yy, c);
                out.row(y)[x * out.comps + c] = static_cast<std::uint8_t>((sum + n / 2) / n);
            }
    return out;
}

// ---------------------------------------------------------------------------
// Scaled decoding
// ---------------------------------------------------------------------------

// A frame with any sampling factors (also ones libjpeg's encoder refuses):
// each component takes the blocks of the same component of a 4:4:4 file.
Bytes any_factors(int w, int h, const Sampling& s) {
    oracle::Coefficients co = oracle::read_coefficients(encoded(w, h, color(75, k444)));
    int hm = 1, vm = 1;
    for (const auto& f : s) {
        hm = std::max(hm, f[0]);
        vm = std::max(vm, f[1]);
    }
    for (std::size_t c = 0; c < co.comps.size(); ++c) {
        oracle::Component& comp = co.comps[c];
        const oracle::Component src = comp;
        comp.h = s[c][0];
        comp.v = s[c][1];
        comp.width_in_blocks = ((w * comp.h + hm - 1) / hm + 7) / 8;
        comp.height_in_blocks = ((h * comp.v + vm - 1) / vm + 7) / 8;
        comp.array_width = comp.width_in_blocks;
        comp.array_height = comp.height_in_blocks;
        comp.blocks.clear();
        for (int by = 0; by < comp.height_in_blocks; ++by)
            for (int bx = 0; bx < comp.width_in_blocks; ++bx)
                comp.blocks.insert(comp.blocks.end(), src.block(bx, by), src.block(bx, by) + 64);
    }
    return oracle::write_coefficients(co, oracle::EncodeOptions());
}

struct ScaledCase {
    const char* name;
    std::function<Bytes()> make;
    bool gray;
    bool libjpeg_scales;  // libjpeg's scaled decode covers the sampling
};

std::ostream& operator<<(std::ostream& os, const ScaledCase& c) { return os << c.name; }

class Scaled : public ::testing::TestWithParam<ScaledCase> {};

const ScaledCase kScaledCases[] = {
    {"q75_420", [] { return encoded(203, 141, color(75, k420)); }, false, true},
    {"q90_422", [] { return encoded(96, 77, color(90, k422)); }, false, true},
    {"q75_444", [] { return encoded(61, 50, color(75, k444)); }, false, true},
    {"q75_411", [] { return encoded(150, 33, color(75, k411)); }, false, true},
    {"q75_440", [] { return encoded(45, 70, color(75, k440)); }, false, true},
    {"q75_3x2_2x1_1x1",
     [] {
         return any_factors(100, 37, {{3, 2}, {2, 1}, {1, 1}});
     },
     false, false},
    {"q75_gray", [] { return encoded(99, 65, gray(75)); }, true, true},
    {"q75_420_progressive", [] { return encoded(203, 141, color(75, k420, true)); }, false, true},
    {"q95_444_progressive", [] { return encoded(61, 50, color(95, k444, true)); }, false, true},
    {"q75_gray_progressive", [] { return encoded(99, 65, gray(75, true)); }, true, true},
    {"one_pixel", [] { return encoded(1, 1, color(75, k420)); }, false, true},
    // Large enough (4096 blocks) that scaled decoding passes over AC data.
    {"q95_420_restarts", [] { return encoded(512, 384, restarts(color(95, k420), 5)); }, false,
     true},
    {"q100_444_restarts", [] { return encoded(384, 256, restarts(color(100, k444), 3)); }, false,
     true},
    {"q90_gray_large", [] { return encoded(512, 512, gray(90)); }, true, true},
};

// The scaled luma against the full-size decode's luma (accurate transform)
// averaged over s x s blocks, in PSNR: 1/2 within 33 ... 48 dB, 1/4 within
// 35 ... 49 dB, 1/8 within 44 ... 68 dB (the measured spread over the cases
// is 35.0 ... 45.1, 37.0 ... 45.9 and 45.8 ... 64.9 dB). The reduced
// transforms are not box filters (they keep the highest frequencies that
// fit), so they cannot come much closer; the DC sample of 1/8 is the block
// mean up to rounding and the limiting of the full-size samples.
TEST_P(Scaled, CloseToTheAveragedFullSizeDecode) {
    const ScaledCase& c = GetParam();
    const Bytes jpeg = c.make();
    // The accurate transform makes the reference the same on every processor.
    Params fullParams;
    fullParams.AccurateIdct = 1;
    const oracle::Image full = plane(decode(jpeg, fullParams), 0);
    struct Window {
        int scale;
        double low, high;
    };
    for (const Window& w : {Window{2, 33.0, 48.0}, Window{4, 35.0, 49.0}, Window{8, 44.0, 68.0}}) {
        Params p;
        p.ScaleDenom = w.scale;
        const oracle::Image scaled = decode(jpeg, p);
        ASSERT_EQ(scaled.width, (full.width + w.scale - 1) / w.scale) << w.scale;
        ASSERT_EQ(scaled.height, (full.height + w.scale - 1) / w.scale) << w.scale;
        if (full.width < 8) continue;
        const double db = oracle::psnr(plane(scaled, 0), box_average(full, w.scale));
        std::printf("%s 1/%d: %.2f dB against the averaged full-size luma\n", c.name, w.scale, db);
        EXPECT_GE(db, w.low) << "1/" << w.scale;
        EXPECT_LE(db, w.high) << "1/" << w.scale;
    }
}

// Against libjpeg's own scaled decode (scale_num / scale_denom), with its
// replicating upsampling: at least 35 dB.
TEST_P(Scaled, CloseToLibjpegsScaledDecode) {
    const ScaledCase& c = GetParam();
    if (!c.libjpeg_scales) GTEST_SKIP() << "libjpeg does not upsample this sampling";
    const Bytes jpeg = c.make();
    for (int s : {2, 4, 8}) {
        Params p = c.gray ? Params() : rgb_params();
        p.ScaleDenom = s;
        const oracle::Image ours = decode(jpeg, p);
        oracle::DecodeOptions lo;
        lo.scale_denom = static_cast<unsigned>(s);
        lo.fancy_upsampling = false;
        const oracle::Image theirs = oracle::decode(jpeg, lo).img;
        ASSERT_EQ(ours.width, theirs.width);
        ASSERT_EQ(ours.height, theirs.height);
        const double db = oracle::psnr(ours, theirs);
        std::printf("%s 1/%d: %.2f dB against libjpeg's scaled decode\n", c.name, s, db);
        EXPECT_GE(db, 35.0) << "1/" << s;
    }
}

// The scaled transforms read the raw tables, so every kernel set (natural or
// transposed coefficient order, SIMD or portable) gives the same rows, and a
// progressive file the rows of its baseline twin.
TEST_P(Scaled, SameRowsForEveryKernelSetAndProgression) {
    const ScaledCase& c = GetParam();
    const Bytes jpeg = c.make();
    oracle::EncodeOptions baseline, prog;
    prog.progressive = true;
    const Bytes progressive = oracle::transcode(jpeg, prog);
    const Bytes sequential = oracle::transcode(jpeg, baseline);
    for (int s : {2, 4, 8}) {
        Params p = c.gray ? Params() : rgb_params();
        p.ScaleDenom = s;
        const oracle::Image want = decode(jpeg, p);
        EXPECT_EQ(decode(progressive, p).pixels, want.pixels) << "progressive 1/" << s;
        EXPECT_EQ(decode(sequential, p).pixels, want.pixels) << "sequential 1/" << s;
        for (VrJKernelKind k : {VrJK_Scalar, VrJK_Mmx16Portable}) {
            KernelScope scope(k);
            EXPECT_EQ(decode(jpeg, p).pixels, want.pixels) << "kernel set " << k << " 1/" << s;
        }
    }
}

// ScaledMeans: at 1/2 and 1/4 the scaled luma is the averaged full-size
// luma up to the rounding and limiting of the full-size samples (measured
// 51.7 ... 59.2 dB over the cases; 1/8 is the DC sample as without the
// option), and libjpeg's scaled decode comes far closer than with the
// reduced transforms (measured 56.1 ... 67.4 dB). The plan of scans keeps
// what the means read: a progressive or sequential twin and every kernel
// set give the same rows.
TEST_P(Scaled, MeansFollowTheAveragedFullSizeDecodeAndLibjpeg) {
    const ScaledCase& c = GetParam();
    const Bytes jpeg = c.make();
    Params fullParams;
    fullParams.AccurateIdct = 1;
    const oracle::Image full = plane(decode(jpeg, fullParams), 0);
    oracle::EncodeOptions baseline, prog;
    prog.progressive = true;
    const Bytes progressive = oracle::transcode(jpeg, prog);
    const Bytes sequential = oracle::transcode(jpeg, baseline);
    for (int s : {2, 4, 8}) {
        Params p = c.gray ? Params() : rgb_params();
        p.ScaleDenom = s;
        p.ScaledMeans = 1;
        const oracle::Image ours = decode(jpeg, p);
        if (full.width >= 8) {
            Params lumaParams;
            lumaParams.ScaleDenom = s;
            lumaParams.ScaledMeans = 1;
            const double db =
                oracle::psnr(plane(decode(jpeg, lumaParams), 0), box_average(full, s));
            std::printf("%s means 1/%d: %.2f dB against the averaged full-size luma\n", c.name, s,
                        db);
            EXPECT_GE(db, s == 8 ? 44.0 : 50.0) << "1/" << s;
        }
        if (c.libjpeg_scales) {
            oracle::DecodeOptions lo;
            lo.scale_denom = static_cast<unsigned>(s);
            lo.fancy_upsampling = false;
            const double db = oracle::psnr(ours, oracle::decode(jpeg, lo).img);
            std::printf("%s means 1/%d: %.2f dB against libjpeg's scaled decode\n", c.name, s, db);
            EXPECT_GE(db, 52.0) << "1/" << s;
        }
        EXPECT_EQ(decode(progressive, p).pixels, ours.pixels) << "progressive 1/" << s;
        EXPECT_EQ(decode(sequential, p).pixels, ours.pixels) << "sequential 1/" << s;
        for (VrJKernelKind k : {VrJK_Scalar, VrJK_Mmx16Portable}) {
            KernelScope scope(k);
            EXPECT_EQ(decode(jpeg, p).pixels, ours.pixels) << "kernel set " << k << " 1/" << s;
        }
    }
}

// ScaleEighths: every N/8 has libjpeg's size (ScaleDenom's scales among
// them, with the same rows), and with libjpeg's transforms (accurate, the
// means) and its replicating upsampling the rows are close (measured
// 59.2 ... 67.5 dB over the cases; fewer than 8 pixels per side: skipped; the
// drop-in's client tests compare the smooth upsampling).
TEST_P(Scaled, EighthsAsLibjpeg) {
    const ScaledCase& c = GetParam();
    const Bytes jpeg = c.make();
    for (int n = 1; n <= 16; ++n) {
        Params p = c.gray ? Params() : rgb_params();
        p.ScaleEighths = n;
        p.ScaledMeans = 1;
        p.AccurateIdct = 1;
        const oracle::Image ours = decode(jpeg, p);
        if (8 % n == 0) {
            Params byDenom = p;
            byDenom.ScaleEighths = 0;
            byDenom.ScaleDenom = 8 / n;
            EXPECT_EQ(decode(jpeg, byDenom).pixels, ours.pixels) << n;
        }
        if (!c.libjpeg_scales) continue;
        oracle::DecodeOptions lo;
        lo.scale_num = static_cast<unsigned>(n);
        lo.scale_denom = 8;
        lo.fancy_upsampling = false;
        const oracle::Image theirs = oracle::decode(jpeg, lo).img;
        ASSERT_EQ(ours.width, theirs.width) << n;
        ASSERT_EQ(ours.height, theirs.height) << n;
        if (theirs.width < 8 || theirs.height < 8) continue;
        const double db = oracle::psnr(ours, theirs);
        std::printf("%s %d/8: %.2f dB against libjpeg's scaled decode\n", c.name, n, db);
        EXPECT_GE(db, 54.0) << n << "/8";
    }
}

// Scaled decoding of a sequential file passes over the coefficients its
// transforms do not read, also in damaged data: runs past a block's end
// (whose value lands on the DC), bad codes and lost restart intervals leave
// the rows that the same coefficients give when every one is stored.
TEST(ScaledDamage, SkippedCoefficientsLeaveTheRowsOfTheStoredOnes) {
    const struct {
        Bytes jpeg;
        bool gray;
    } cases[] = {{encoded(512, 384, restarts(color(95, k420), 4)), false},
                 {encoded(384, 256, restarts(color(100, k444), 2)), false},
                 {encoded(512, 512, gray(90)), true}};
    std::uint32_t seed = 11;
    int twins = 0;
    for (const auto& c : cases) {
        for (int trial = 0; trial < 6; ++trial) {
            Bytes jpeg = c.jpeg;
            for (int i = 0; i < 3; ++i) {
                seed = seed * 1103515245u + 12345u;
                const std::size_t at = jpeg.size() / 3 + (seed >> 8) % (jpeg.size() / 2);
                jpeg[at] = static_cast<std::uint8_t>(seed >> 3);
            }
            // The same coefficients as a progressive file, whose decoders
            // store every coefficient.
            Bytes twin;
            try {
                twin = vrjtest::tolerant_recode(jpeg, VrJCT_Progressive);
            } catch (const VrJExcept_BadCompressParams&) {
                continue;  // the damage made coefficients no file can hold
            }
            ++twins;
            for (int s : {2, 4, 8}) {
                Params p = c.gray ? Params() : rgb_params();
                p.ScaleDenom = s;
                p.Tolerant = 1;
                const oracle::Image ours = decode(jpeg, p);
                p.Tolerant = 0;
                EXPECT_EQ(ours.pixels, decode(twin, p).pixels)
                    << "case " << (&c - cases) << " trial " << trial << " 1/" << s;
            }
        }
    }
    std::printf("%d of 18 damaged files coded again\n", twins);
    EXPECT_GE(twins, 9);
}

INSTANTIATE_TEST_SUITE_P(Cases, Scaled, ::testing::ValuesIn(kScaledCases),
                         [](const ::testing::TestParamInfo<ScaledCase>& i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

TEST(DecodeOptions, RefusedParameters) {
    const Bytes ycc = encoded(16, 16, color(75, k420));
    const Bytes gr = encoded(16, 16, gray(75));
    const Bytes cmyk = encoded(16, 16, inks(Space::CMYK));
    auto refused = [](const Bytes& jpeg, const Params& p) {
        VrJMemIStream s(jpeg.data(), jpeg.size());
        EXPECT_THROW(VrJDecompressor(&s, p, 1), VrJExcept_BadParams);
    };
    for (int s : {-1, 3, 5, 16}) {
        Params p;
        p.ScaleDenom = s;
        refused(ycc, p);
    }
    for (int n : {-1, 17}) {
        Params p;
        p.ScaleEighths = n;
        refused(ycc, p);
    }
    // The extended conversions need their flag, and cover only their pairs.
    Params noFlag = extended_to(VrJCS_Gray);
    noFlag.ExtendedConversion = 0;
    refused(ycc, noFlag);
    refused(ycc, extended_to(VrJCS_CMYK));
    refused(gr, extended_to(VrJCS_CMYK));
    refused(cmyk, extended_to(VrJCS_Gray));
    refused(cmyk, extended_to(VrJCS_YCbCr));
    // ScaleDenom 0 counts as 1.
    Params zero;
    zero.ScaleDenom = 0;
    EXPECT_EQ(decode(ycc, zero).pixels, decode(ycc, Params()).pixels);
}

// ---------------------------------------------------------------------------
// Output colour
// ---------------------------------------------------------------------------

// Gray rows are the Y plane of the unconverted decode, exactly; from a gray
// file RGB rows repeat the gray sample.
TEST(DecodeOptions, GrayIsTheLumaPlaneAndRgbFromGrayRepeatsIt) {
    struct Case {
        const char* name;
        Bytes jpeg;
    };
    const Case cases[] = {
        {"420", encoded(70, 45, color(75, k420))},
        {"422 progressive", encoded(70, 45, color(75, k422, true))},
        {"3x2 2x1 1x1", any_factors(70, 45, {{3, 2}, {2, 1}, {1, 1}})},
        {"ycck", encoded(41, 33, inks(Space::YCCK))},
        {"ycck progressive", encoded(41, 33, inks(Space::YCCK, true))},
    };
    for (const Case& c : cases) {
        const oracle::Image luma = plane(decode(c.jpeg, Params()), 0);
        EXPECT_EQ(decode(c.jpeg, extended_to(VrJCS_Gray)).pixels, luma.pixels) << c.name;
        Params scaled = extended_to(VrJCS_Gray);
        scaled.ScaleDenom = 2;
        Params scaledPlain;
        scaledPlain.ScaleDenom = 2;
        EXPECT_EQ(decode(c.jpeg, scaled).pixels, plane(decode(c.jpeg, scaledPlain), 0).pixels)
            << c.name << " at 1/2";
    }
    const Bytes g = encoded(37, 29, gray(80));
    const oracle::Image want = decode(g, Params());
    const oracle::Image rgb = decode(g, extended_to(VrJCS_RGB));
    ASSERT_EQ(rgb.comps, 3);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(plane(rgb, c).pixels, want.pixels) << c;
}

// Bands of mid gray (samples all 128, as blocks without coefficients give)
// between bands of content: the rows the options' path keeps for such
// samples are theirs only, at full size and scaled.
TEST(DecodeOptions, MidGrayRowsBetweenOthersConvertAsTheirOwn) {
    oracle::Image img = oracle::synth(64, 96, 1, 5);
    for (int y = 0; y < img.height; ++y)
        if ((y >= 16 && y < 48) || (y >= 64 && y < 80))
            std::memset(img.row(y), 128, static_cast<std::size_t>(img.width));
    oracle::EncodeOptions o = gray(90);
    const Bytes g = oracle::encode(img, o);
    for (int scale : {1, 2}) {
        Params plain;
        plain.ScaleDenom = scale;
        Params rgb = extended_to(VrJCS_RGB);
        rgb.ScaleDenom = scale;
        const oracle::Image want = decode(g, plain);
        const oracle::Image got = decode(g, rgb);
        ASSERT_EQ(got.comps, 3);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(plane(got, c).pixels, want.pixels) << scale;
    }
}

// djpeg -pnm (with more options) on the same file, read back as a PPM.
oracle::Image djpeg_ppm(const Bytes& jpeg, const std::string& name, const std::string& options) {
    // The process id keeps the portable twin, run at the same time, apart.
    const std::string base =
        std::string(VRJ_TEST_TMP_DIR) + "/" + name + "_" + std::to_string(getpid());
    const std::string in = base + ".jpg";
    const std::string out = base + ".ppm";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
    const std::string cmd = "djpeg -pnm " + options + " -outfile '" + out + "' '" + in + "'";
    oracle::Image img;
    if (std::system(cmd.c_str()) != 0) return img;
    std::ifstream f(out, std::ios::binary);
    std::string magic;
    int maxval = 0;
    f >> magic >> img.width >> img.height >> maxval;
    f.get();
    if (magic != "P6" || maxval != 255) return oracle::Image();
    img.comps = 3;
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 3);
    f.read(reinterpret_cast<char*>(img.pixels.data()),
           static_cast<std::streamsize>(img.pixels.size()));
    std::remove(in.c_str());
    std::remove(out.c_str());
    return img;
}

// RGB from CMYK and YCCK files agrees with djpeg's PPM output within 3
// levels with the accurate transform (within 5 with the 16-bit one, whose
// samples differ from libjpeg's by a level or two before the YCC step):
// replicated chroma against djpeg -nosmooth, smooth chroma against its default.
TEST(DecodeOptions, RgbFromInksMatchesDjpeg) {
    struct Case {
        const char* name;
        Bytes jpeg;
    };
    oracle::EncodeOptions ycck444 = inks(Space::YCCK);
    ycck444.sampling = {{1, 1}, {1, 1}, {1, 1}, {1, 1}};
    const Case cases[] = {
        {"cmyk", encoded(45, 37, inks(Space::CMYK))},
        {"ycck", encoded(45, 37, inks(Space::YCCK))},
        {"ycck_444", encoded(45, 37, ycck444)},
        {"ycck_progressive", encoded(45, 37, inks(Space::YCCK, true))},
    };
    for (const Case& c : cases) {
        for (int smooth = 0; smooth < 2; ++smooth) {
            const oracle::Image theirs =
                djpeg_ppm(c.jpeg, std::string("inks_") + c.name, smooth ? "" : "-nosmooth");
            ASSERT_EQ(theirs.comps, 3) << c.name << ": djpeg gave no PPM";
            Params p = extended_to(VrJCS_RGB);
            p.SmoothUpsampling = smooth;
            for (int accurate = 0; accurate < 2; ++accurate) {
                p.AccurateIdct = accurate;
                const oracle::Image ours = decode(c.jpeg, p);
                ASSERT_EQ(ours.width, theirs.width);
                ASSERT_EQ(ours.height, theirs.height);
                EXPECT_LE(oracle::max_abs_diff(ours, theirs), accurate ? 3 : 5)
                    << c.name << " smooth " << smooth << " accurate " << accurate;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Smooth upsampling
// ---------------------------------------------------------------------------

// Against libjpeg's default (fancy) decode: at least 40 dB (measured 45.3 to
// 45.8), more than 1 dB closer than the replicating decode (31.5 to 38.0),
// and with the accurate transform no sample more than 4 levels away.
TEST(DecodeOptions, SmoothUpsamplingIsCloseToLibjpegsDefault) {
    struct Case {
        const char* name;
        Bytes jpeg;
    };
    const Case cases[] = {
        {"420", encoded(203, 141, color(90, k420))},
        {"422", encoded(96, 77, color(90, k422))},
        {"420 progressive", encoded(203, 141, color(90, k420, true))},
        {"422 q75 progressive", encoded(96, 77, color(75, k422, true))},
        {"420 tall", encoded(17, 300, color(90, k420))},
    };
    for (const Case& c : cases) {
        Params p = rgb_params();
        p.SmoothUpsampling = 1;
        const oracle::Image ours = decode(c.jpeg, p);
        const oracle::Image theirs = oracle::decode(c.jpeg).img;
        oracle::DecodeOptions plain;
        plain.fancy_upsampling = false;
        const double db = oracle::psnr(ours, theirs);
        const double replicated = oracle::psnr(decode(c.jpeg, rgb_params()), theirs);
        std::printf("%s: smooth %.2f dB, replicated %.2f dB against libjpeg's default\n", c.name,
                    db, replicated);
        EXPECT_GE(db, 40.0) << c.name;
        EXPECT_GT(db, replicated + 1.0) << c.name;
        // With the accurate transform every sample is close, edges included.
        Params accurate = p;
        accurate.AccurateIdct = 1;
        EXPECT_LE(oracle::max_abs_diff(decode(c.jpeg, accurate), theirs), 4) << c.name;
        // The luma does not move.
        Params yp = p;
        yp.ConvertColorSpace = 0;
        EXPECT_EQ(plane(decode(c.jpeg, yp), 0).pixels, plane(decode(c.jpeg, Params()), 0).pixels)
            << c.name;
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Accurate transform
// ---------------------------------------------------------------------------

// The image a double-precision inverse DCT makes of libjpeg's coefficients
// (one sample per pixel and component: gray or 4:4:4 only).
oracle::Image exact_decode(const Bytes& jpeg) {
    const oracle::Coefficients co = oracle::read_coefficients(jpeg);
    oracle::Image img;
    img.width = co.width;
    img.height = co.height;
    img.comps = static_cast<int>(co.comps.size());
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * img.comps);
    for (int c = 0; c < img.comps; ++c) {
        const vrjtest::Plane p = vrjtest::component_plane(co, co.comps[c]);
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x)
                img.row(y)[x * img.comps + c] = static_cast<std::uint8_t>(
                    std::lround(std::min(255.0, std::max(0.0, p.at(x, y)))));
    }
    return img;
}

// At quality 95 and 100 the accurate transform's rows are within 0.3 dB of
// the double-precision transform's, in PSNR against the source image
// (measured: 0.00 to 0.06 dB below; where the 16-bit set is in use, the
// default transform is 0.5 to 9.7 dB below).
TEST(DecodeOptions, AccurateTransformIsCloseToExact) {
    struct Case {
        const char* name;
        int quality;
        bool color;
        bool progressive;
    };
    const Case cases[] = {{"gray q95", 95, false, false},
                          {"gray q100", 100, false, false},
                          {"ycc444 q95", 95, true, false},
                          {"ycc444 q100", 100, true, false},
                          {"gray q95 progressive", 95, false, true}};
    for (const Case& c : cases) {
        oracle::EncodeOptions o =
            c.color ? color(c.quality, k444, c.progressive) : gray(c.quality, c.progressive);
        if (c.color) o.in = Space::YCbCr;  // the source is the coded samples
        const oracle::Image source = oracle::synth(160, 120, c.color ? 3 : 1, 9);
        const Bytes jpeg = oracle::encode(source, o);
        Params accurate;
        accurate.AccurateIdct = 1;
        const double exact = oracle::psnr(exact_decode(jpeg), source);
        const double ours = oracle::psnr(decode(jpeg, accurate), source);
        const double plain = oracle::psnr(decode(jpeg, Params()), source);
        std::printf("%s: exact %.2f, accurate %.2f, 16-bit %.2f dB\n", c.name, exact, ours, plain);
        EXPECT_LE(std::fabs(ours - exact), 0.3) << c.name;
        // Every kernel set gives the same accurate rows.
        const oracle::Image want = decode(jpeg, accurate);
        for (VrJKernelKind k : {VrJK_Scalar, VrJK_Mmx16Portable}) {
            KernelScope scope(k);
            EXPECT_EQ(decode(jpeg, accurate).pixels, want.pixels) << c.name << " set " << k;
        }
    }
}

}  // namespace

namespace {

// The hostile files of tests/regression/ through every option: each decodes
// or fails with a VrJExcept (the sanitizer run checks the memory). Huge
// frames stop after a budget of samples.
TEST(DecodeOptions, HostileFilesFailCleanly) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(VRJ_TEST_REGRESSION_DIR))
        if (e.path().extension() == ".jpg") names.push_back(e.path().string());
    ASSERT_FALSE(names.empty());
    std::vector<Params> variants;
    for (int s : {1, 2, 8})
        for (int smooth = 0; smooth < 2; ++smooth) {
            Params p = extended_to(VrJCS_RGB);
            p.ConvertColorSpace = 0;
            p.ScaleDenom = s;
            p.SmoothUpsampling = smooth;
            p.AccurateIdct = s == 1 && !smooth;
            variants.push_back(p);
        }
    Params gray = extended_to(VrJCS_Gray);
    gray.ScaleDenom = 4;
    variants.push_back(gray);
    for (const std::string& name : names) {
        std::ifstream f(name, std::ios::binary);
        const Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        for (const Params& p : variants) {
            try {
                VrJMemIStream s(data.data(), data.size());
                VrJDecompressor d(&s, p, 1);
                const unsigned long rowBytes = d.OutputWidth() * d.OutputComponents();
                unsigned long budget = 1ul << 22;
                for (unsigned long y = 0; y < d.OutputHeight() && budget > rowBytes; ++y) {
                    const unsigned char* row = d.GetNextImageRow();
                    volatile unsigned char edge = row[rowBytes - 1];
                    (void)edge;
                    budget -= rowBytes;
                }
            } catch (const VrJExcept&) {
            }
        }
    }
}

}  // namespace
