// Driver checks, MCU geometry, scan setup, row delivery,
// upsampling and colour conversion, and end-to-end decodes of libjpeg files.
#include <cstring>
#include <memory>
#include <random>

#include "common/internal.h"
#include "dsp/kernels.h"
#include "oracle/oracle.h"
#include "support/jpeg_builder.h"
#include "support/probes.h"

using P = VrJDecompressorProbe;

namespace {

using Params = VrJDecompressor::InpParams;
using Comps = std::vector<std::array<int, 4>>;

// A decompressor with the bytes and stream it reads.
struct Dec {
    // The member order matters: stream points into data and d is given the address of stream, so
    // they must be built in this order and destroyed in reverse.
    Bytes data;
    VrJMemIStream stream;
    VrJDecompressor d;
    // The stream is set up from the member data, because b has already been moved from.
    explicit Dec(Bytes b, const Params& p = Params(), int withSOI = 1)
        : data(std::move(b)), stream(data.data(), data.size()), d(&stream, p, withSOI) {}
};

// The object lives on the heap and is not moved, since its members point at each other. An
// exception from the constructor passes straight through, which the tests for refused input rely
// on.
std::unique_ptr<Dec> open(const Bytes& b, const Params& p = Params()) {
    return std::unique_ptr<Dec>(new Dec(b, p));
}

// The target counts together with the flag. A target of VrJCS_Unknown, or the space the file
// already has, is accepted and leads to no conversion.
Params convertTo(VrJColorSpace out) {
    Params p;
    p.ConvertColorSpace = 1;
    p.OutColorSpace = out;
    return p;
}

// Replaces the colour space found from the file's markers. The space has to suit the number of
// components, or the constructor raises BadParams.
Params overrideWith(VrJColorSpace in) {
    Params p;
    p.OverrideColorSpace = 1;
    p.InColorSpace = in;
    return p;
}

// An all-zero image: one interleaved scan (or one scan per component when
// the frame has more than 4), tables 0 and 1; comps {id, h, v, tq}.
Bytes zeroImage(int w, int h, const Comps& comps, int sof = 0xC0, JB prefix = JB()) {
    JB j;
    j.soi();
    // The prefix goes directly behind SOI, ahead of the tables and the frame header; the tests use
    // it for an Adobe marker that decides the colour space.
    j.b.insert(j.b.end(), prefix.b.begin(), prefix.b.end());
    j.tables(2).sof(sof, w, h, comps);
    // More data than the blocks need: an 8x8 gray image is one block and gets 8 + 64 = 72 bytes.
    // The surplus is harmless because zero bytes cannot form a marker, so the search for the next
    // one passes over them.
    const int bytes = w * h / 8 + 64;
    if (comps.size() <= 4) {
        std::vector<std::array<int, 3>> s;
        // The quantization table number also serves as the DC and AC Huffman table number, so a
        // component with tq 1 uses the second table of each kind.
        for (const auto& c : comps) s.push_back({c[0], c[3], c[3]});
        j.sos(s).zeros(bytes);
    } else {
        for (const auto& c : comps) j.sos({{c[0], c[3], c[3]}}).zeros(bytes);
    }
    return j.eoi().b;
}

const Comps k420{{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
const Comps k422{{1, 2, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
const Comps k444{{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
// Chroma halved vertically only. No fused converter handles this layout, so RGB output goes
// through the generic one.
const Comps k12{{1, 1, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
const Comps kGray{{1, 1, 1, 0}};
// Four components without an Adobe marker are taken as CMYK; the same frame with an Adobe
// transform of 2 is YCCK.
const Comps kCmyk{{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 0}};

// Every returned row, first width pixels.
std::vector<Bytes> allRows(VrJDecompressor& d) {
    // Copies the rows instead of keeping pointers into the decompressor, and drops the padding to
    // whole MCUs. It uses the decompressor up: the next row request raises BadParams.
    const VrJDInfoHeader& h = d.GetInfoHeader();
    const std::size_t n = h.Width() * static_cast<std::size_t>(d.OutputComponents());
    std::vector<Bytes> rows;
    for (unsigned long y = 0; y < h.Height(); ++y) {
        const unsigned char* r = d.GetNextImageRow();
        rows.emplace_back(r, r + n);
    }
    return rows;
}

// Overwrites the band with sample values from 0 to 255, as if the inverse DCT had just run, so
// that a converter can be tested alone. The fixed seed makes the values repeatable.
void fillRandom(VrJDecompressor& d, std::uint32_t seed) {
    std::mt19937 rng(seed);
    short* band = P::band(d);
    const std::size_t n = static_cast<std::size_t>(P::coefs_per_mcu(d)) * P::mcus_per_row(d);
    for (std::size_t i = 0; i < n; ++i) band[i] = static_cast<short>(rng() & 255);
}

// Band offset of sample (x, y) of block b of component c in MCU m.
std::size_t at(VrJDecompressor& d, int m, int c, int b, int x, int y) {
    // The band is stored MCU by MCU, within an MCU block by block, and within a block row by row.
    // For 4:2:0, sample (2, 3) of the Cb block in MCU 1 is at 384 + 4 * 64 + 8 * 3 + 2 = 666.
    return static_cast<std::size_t>(m) * P::coefs_per_mcu(d) + (P::comp(d, c).FirstBlock + b) * 64 +
           8 * y + x;
}

}  // namespace

// ---------------------------------------------------------------------------
// Geometry and row delivery
// ---------------------------------------------------------------------------

TEST(Decompressor, Geometry420With17x9) {
    auto dec = open(zeroImage(17, 9, k420));
    VrJDecompressor& d = dec->d;
    struct Expect {
        int blocks, first, w, h, wb, hb;
    };
    // Chroma sizes are rounded up: 17x9 halves to 9x5 samples, which take 2x1 blocks. Luma needs
    // 3x2 blocks. The four luma blocks come first in the MCU, so Cb is block 4 and Cr block 5.
    const Expect e[3] = {{4, 0, 17, 9, 3, 2}, {1, 4, 9, 5, 2, 1}, {1, 5, 9, 5, 2, 1}};
    for (int c = 0; c < 3; ++c) {
        const VrJCompInfoEx& ci = P::comp(d, c);
        EXPECT_EQ(ci.BlocksInMCU, e[c].blocks) << c;
        EXPECT_EQ(ci.FirstBlock, e[c].first) << c;
        EXPECT_EQ(ci.CompWidth, e[c].w) << c;
        EXPECT_EQ(ci.CompHeight, e[c].h) << c;
        EXPECT_EQ(ci.WidthInBlocks, e[c].wb) << c;
        EXPECT_EQ(ci.HeightInBlocks, e[c].hb) << c;
    }
    EXPECT_EQ(P::mcu_width(d), 16);
    EXPECT_EQ(P::mcu_height(d), 16);
    EXPECT_EQ(P::padded_width(d), 32u);
    EXPECT_EQ(P::mcus_per_row(d), 2u);
    EXPECT_EQ(P::blocks_per_mcu(d), 6);
    EXPECT_EQ(P::coefs_per_mcu(d), 384);
    EXPECT_EQ(d.OutputComponents(), 3);
    EXPECT_EQ(P::converter(d), P::nop());
    // All 32 padded pixels of a row are delivered; all samples are flat.
    for (int y = 0; y < 9; ++y) {
        const unsigned char* r = d.GetNextImageRow();
        for (int i = 0; i < 32 * 3; ++i) ASSERT_EQ(r[i], 128) << y << " " << i;
    }
    // The MCU row holds 16 lines but the image has 9, so the tenth request must fail although its
    // samples exist.
    ExpectRaise<VrJExcept_BadParams>([&] { d.GetNextImageRow(); }, msg::BadParams);
}

TEST(Decompressor, RowsBeyondTheHeightAreNotReturned) {
    auto dec = open(zeroImage(8, 20, k420));
    for (int y = 0; y < 20; ++y) EXPECT_NE(dec->d.GetNextImageRow(), nullptr);
    for (int i = 0; i < 2; ++i)
        ExpectRaise<VrJExcept_BadParams>([&] { dec->d.GetNextImageRow(); }, msg::BadParams);
}

TEST(Decompressor, OneComponentIsAlwaysOneBlockPerMCU) {
    // The declared 2x2 would give 16x16 MCUs and a padded width of 32. A lone component is coded
    // one block at a time, so 20 samples pad to 24.
    auto dec = open(zeroImage(20, 10, {{1, 2, 2, 0}}));
    EXPECT_EQ(P::mcu_width(dec->d), 8);
    EXPECT_EQ(P::mcu_height(dec->d), 8);
    EXPECT_EQ(P::blocks_per_mcu(dec->d), 1);
    EXPECT_EQ(P::padded_width(dec->d), 24u);
    EXPECT_EQ(P::converter(dec->d), P::nop1());
    EXPECT_EQ(dec->d.GetInfoHeader().ColorSpace(), VrJCS_Gray);
}

TEST(Decompressor, SixtyFourBlocksPerMCUAndEightComponents) {
    // Four 4x4 components: one scan each (an interleaved scan that large is
    // not allowed by T.81 but the frame is).
    Comps four{{1, 4, 4, 0}, {2, 4, 4, 0}, {3, 4, 4, 0}, {4, 4, 4, 0}};
    JB j;
    j.soi().tables(1).sof0(40, 8, four);
    // A scan of one component holds just the blocks the component covers. For 40x8 samples these
    // are 5 blocks, not the 32 of its two full MCUs, so a few bytes are enough.
    for (int c = 1; c <= 4; ++c) j.sos({{c, 0, 0}}).zeros(8);
    auto dec = open(j.eoi().b);
    EXPECT_EQ(P::blocks_per_mcu(dec->d), 64);
    EXPECT_EQ(P::scans(dec->d), 4);
    for (const Bytes& r : allRows(dec->d))
        for (auto v : r) ASSERT_EQ(v, 128);

    // Eight is the largest accepted number of components. The horizontal factors alternate between
    // 1 and 2, so half of the components are also widened on output.
    Comps eight;
    for (int i = 0; i < 8; ++i) eight.push_back({10 + i, 1 + i % 2, 1, i % 2});
    auto d8 = open(zeroImage(9, 3, eight));
    EXPECT_EQ(d8->d.OutputComponents(), 8);
    EXPECT_EQ(d8->d.GetInfoHeader().ColorSpace(), VrJCS_Unknown);
    EXPECT_EQ(P::converter(d8->d), P::nop());
    for (const Bytes& r : allRows(d8->d))
        for (auto v : r) ASSERT_EQ(v, 128);
}

// ---------------------------------------------------------------------------
// Parameters and the converter choice
// ---------------------------------------------------------------------------

TEST(Decompressor, ParametersAndConverterChoice) {
    JB adobe2;
    adobe2.adobe(2);
    JB adobe0;
    adobe0.adobe(0);
    const Bytes ycc420 = zeroImage(24, 16, k420);
    const Bytes ycck = zeroImage(8, 8, kCmyk, 0xC0, adobe2);
    const Bytes cmyk = zeroImage(8, 8, kCmyk);
    const Bytes rgb = zeroImage(8, 8, k444, 0xC0, adobe0);
    const Bytes gray = zeroImage(8, 8, kGray);
    const Bytes two = zeroImage(8, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}});
    using Conv = P::Conv;
    struct Case {
        const char* name;
        // A reference, so that the larger files can be shared between cases. The temporaries built
        // inside the table live as long as the array because it is brace-initialized as an
        // aggregate; a constructor in Case, or a vector of cases, would leave these references
        // dangling.
        const Bytes& data;
        Params params;
        Conv conv;  // null: BadParams expected
        VrJColorSpace space;
    };
    Params sameOut = convertTo(VrJCS_YCbCr);
    Params zeroOut = convertTo(VrJCS_Unknown);
    Params unknownToRgb = overrideWith(VrJCS_Unknown);
    unknownToRgb.ConvertColorSpace = 1;
    unknownToRgb.OutColorSpace = VrJCS_RGB;
    Params cmykAsYcck = overrideWith(VrJCS_YCCK);
    cmykAsYcck.ConvertColorSpace = 1;
    cmykAsYcck.OutColorSpace = VrJCS_CMYK;
    Params odd = overrideWith(static_cast<VrJColorSpace>(7));  // no such space
    // The converter follows from the effective input space, the target and the sampling. YCbCr to
    // RGB has fused forms for 2x2 and 2x1 chroma and a generic one for the rest; equal spaces and
    // an unknown target need no conversion. Other pairs, and overrides that do not fit the
    // component count, are refused.
    const Case cases[] = {
        {"420 to RGB", ycc420, convertTo(VrJCS_RGB), P::ycc22(), VrJCS_YCbCr},
        {"422 to RGB", zeroImage(24, 16, k422), convertTo(VrJCS_RGB), P::ycc21(), VrJCS_YCbCr},
        {"444 to RGB", zeroImage(24, 16, k444), convertTo(VrJCS_RGB), P::ycc(), VrJCS_YCbCr},
        {"1x2 to RGB", zeroImage(24, 16, k12), convertTo(VrJCS_RGB), P::ycc(), VrJCS_YCbCr},
        {"420 unconverted", ycc420, Params(), P::nop(), VrJCS_YCbCr},
        {"420 to itself", ycc420, sameOut, P::nop(), VrJCS_YCbCr},
        {"420 to 0", ycc420, zeroOut, P::nop(), VrJCS_YCbCr},
        {"420 to CMYK", ycc420, convertTo(VrJCS_CMYK), nullptr, VrJCS_YCbCr},
        {"override unknown", ycc420, overrideWith(VrJCS_Unknown), P::nop(), VrJCS_Unknown},
        {"unknown to RGB", ycc420, unknownToRgb, nullptr, VrJCS_Unknown},
        {"override gray on 3", ycc420, overrideWith(VrJCS_Gray), nullptr, VrJCS_Unknown},
        {"override RGB", ycc420, overrideWith(VrJCS_RGB), P::nop(), VrJCS_RGB},
        {"override 7", ycc420, odd, nullptr, VrJCS_Unknown},
        {"YCCK to CMYK", ycck, convertTo(VrJCS_CMYK), P::ycck(), VrJCS_YCCK},
        {"YCCK to RGB", ycck, convertTo(VrJCS_RGB), nullptr, VrJCS_YCCK},
        {"CMYK to CMYK", cmyk, convertTo(VrJCS_CMYK), P::nop(), VrJCS_CMYK},
        {"CMYK as YCCK", cmyk, cmykAsYcck, P::ycck(), VrJCS_YCCK},
        {"RGB to RGB", rgb, convertTo(VrJCS_RGB), P::nop(), VrJCS_RGB},
        {"RGB to YCbCr", rgb, convertTo(VrJCS_YCbCr), nullptr, VrJCS_RGB},
        {"gray", gray, Params(), P::nop1(), VrJCS_Gray},
        {"gray to RGB", gray, convertTo(VrJCS_RGB), nullptr, VrJCS_Gray},
        {"gray as CMYK", gray, overrideWith(VrJCS_CMYK), nullptr, VrJCS_Gray},
        {"two components", two, Params(), P::nop(), VrJCS_Unknown},
        {"two as gray", two, overrideWith(VrJCS_Gray), nullptr, VrJCS_Unknown},
    };
    for (const Case& c : cases) {
        if (!c.conv) {
            // The refusal has to come from the constructor, before a row is asked for.
            ExpectRaise<VrJExcept_BadParams>([&] { open(c.data, c.params); }, msg::BadParams);
            continue;
        }
        auto dec = open(c.data, c.params);
        EXPECT_TRUE(P::converter(dec->d) == c.conv) << c.name;
        EXPECT_EQ(dec->d.OutputComponents(), dec->d.GetInfoHeader().ComponentNumber()) << c.name;
        // The flat image comes out flat whatever the conversion: YCbCr 128s
        // give RGB 128s, YCCK gives C, M, Y = 127.
        const Bytes first = allRows(dec->d)[0];
        // YCCK output is the complement of the RGB result, hence 255 - 128 = 127 for three bytes
        // of each pixel. Every fourth byte is K, which passes through unchanged.
        const bool inverted = c.conv == P::ycck();
        for (std::size_t i = 0; i < first.size(); ++i) {
            const int expect = inverted && i % 4 != 3 ? 127 : 128;
            ASSERT_EQ(first[i], expect) << c.name << " " << i;
        }
    }
}

TEST(Decompressor, CallerHeaderIsUpdatedInPlace) {
    JB tables;
    // A stream with tables and a restart interval but no frame. The header reads it first and
    // carries its contents over to the image stream.
    tables.soi().tables(2).dri(3).eoi();
    VrJMemIStream ts(tables.b.data(), tables.b.size());
    VrJDInfoHeader header(&ts, 1);

    // The image stream carries no tables; without SOI the restart interval
    // of the tables stream applies (with RST markers in the data).
    JB image;
    image.sof0(16, 8, kGray).sos({{1, 0, 0}}).zeros(1).marker(0xD0).zeros(1).eoi();
    VrJMemIStream is(image.b.data(), image.b.size());
    // The decompressor works on the caller's header itself and makes no copy, so header must
    // outlive d. Declaring it first ensures that.
    VrJDecompressor d(&is, Params(), &header, 0);
    EXPECT_EQ(&d.GetInfoHeader(), &header);
    EXPECT_EQ(header.HasImage(), 1);
    EXPECT_EQ(header.RestartInterval(), 3);
    // Pixel 15 lies in the second block, so both blocks must have been decoded with the tables
    // from the other stream.
    for (int y = 0; y < 8; ++y) EXPECT_EQ(d.GetNextImageRow()[15], 128);

    // A null header leaves nowhere to take the tables from and is refused. The attempt gets a
    // fresh stream because the first one has already been read.
    ExpectRaise<VrJExcept_BadParams>(
        [&] {
            VrJMemIStream s(image.b.data(), image.b.size());
            VrJDecompressor bad(&s, Params(), nullptr, 0);
        },
        msg::BadParams);
    // Without the flag a leading SOI is an unexpected marker.
    const Bytes full = zeroImage(8, 8, kGray);
    ExpectRaise<VrJExcept_BadMarker>([&] { Dec dec(full, Params(), 0); }, msg::BadMarker);
}

// ---------------------------------------------------------------------------
// Faulty streams: all refused by the constructor
// ---------------------------------------------------------------------------

TEST(Decompressor, FaultyStreamsRaiseInTheConstructor) {
    struct Case {
        const char* name;
        Bytes bytes;
        // A type_info object cannot be copied, so the case refers to it; these objects exist until
        // the program ends.
        const std::type_info& type;
        const char* message;
    };
    const Bytes good = zeroImage(16, 16, k420);
    Bytes truncatedHeader(good.begin(), good.begin() + 30);
    Bytes truncatedScan(good.end() - 20, good.end() - 2);
    truncatedScan.insert(truncatedScan.begin(), good.begin(), good.end() - 20);
    // One component more than the accepted eight.
    std::vector<std::array<int, 4>> nine;
    for (int i = 0; i < 9; ++i) nine.push_back({i, 1, 1, 0});

    // Builds a 16x16 file around the given scans with complete tables and a closing EOI, so that
    // the scans are the only thing a case varies.
    auto seq = [](const Comps& comps, std::function<void(JB&)> scans, int sof = 0xC0) {
        JB j;
        j.soi().tables(2).sof(sof, 16, 16, comps);
        scans(j);
        return j.eoi().b;
    };
    auto prg = [&](std::function<void(JB&)> scans) { return seq(k444, scans, 0xC2); };
    // A full progressive script for k444 with the given extra scans first.
    auto fullPrg = [](JB& j) {
        // The DC scan may interleave all components, but a progressive AC scan must have exactly
        // one, so the AC coefficients take a scan each.
        j.sos({{1, 0, 0}, {2, 1, 1}, {3, 1, 1}}, 0, 0, 0, 0).zeros(8);
        for (int c = 1; c <= 3; ++c) j.sos({{c, c == 1 ? 0 : 1, c == 1 ? 0 : 1}}, 1, 63).zeros(8);
    };
    JB scanThenTableless;  // DQT for table 1 missing
    // Both pairs of Huffman tables are present, so the missing quantization table is the one
    // reason left for the refusal.
    scanThenTableless.soi().dqt(0).dht(0, 0).dht(1, 0).dht(0, 1).dht(1, 1);
    scanThenTableless.sof0(8, 8, k444).sos({{1, 0, 0}, {2, 1, 1}, {3, 1, 1}}).zeros(4).eoi();

    const Case cases[] = {
        {"truncated header", truncatedHeader, typeid(VrJExcept_EOF), msg::Eof},
        {"truncated scan data", truncatedScan, typeid(VrJExcept_EOF), msg::Eof},
        {"no EOI", Bytes(good.begin(), good.end() - 2), typeid(VrJExcept_EOF), msg::Eof},
        {"tables only", JB().soi().tables(1).eoi().b, typeid(VrJExcept_NoImage), msg::NoImage},
        {"frame without scan", JB().soi().tables(1).sof0(8, 8, kGray).eoi().b,
         typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"undefined Huffman table",
         seq(kGray,
             [](JB& j) {
                 // The frame setup defines tables 0 and 1, so DC table 2 is a permitted number
                 // without a table behind it.
                 j.sos({{1, 2, 0}}).zeros(4);
             }),
         typeid(VrJExcept_BadScan), msg::BadScan},
        {"missing DQT", scanThenTableless.b, typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"SOS before SOF", JB().soi().tables(1).sos({{1, 0, 0}}).b, typeid(VrJExcept_BadMarker),
         msg::BadMarker},
        {"second SOF between scans",
         seq(kGray,
             [](JB& j) {
                 j.sos({{1, 0, 0}}).zeros(4).sof0(8, 8, kGray);
             }),
         typeid(VrJExcept_BadMarker), msg::BadMarker},
        {"JFIF 2", JB().soi().jfif(2, 1, 0, 1, 1).b, typeid(VrJExcept_JFIFVerNI), msg::JFIFVer},
        {"DNL",
         seq(kGray,
             [](JB& j) {
                 j.sos({{1, 0, 0}}).zeros(4).seg(0xDC, {0, 16});
             }),
         typeid(VrJExcept_MarkerNI), msg::MarkerNI},
        {"lossless SOF3", zeroImage(8, 8, kGray, 0xC3), typeid(VrJExcept_SOFNI), msg::SOFNI},
        {"hierarchical SOF5", zeroImage(8, 8, kGray, 0xC5), typeid(VrJExcept_SOFNI), msg::SOFNI},
        {"arithmetic SOF9", zeroImage(8, 8, kGray, 0xC9), typeid(VrJExcept_ArithmNI), msg::Arithm},
        {"arithmetic SOF10", zeroImage(8, 8, kGray, 0xCA), typeid(VrJExcept_ArithmNI), msg::Arithm},
        {"precision 12", JB().soi().sof(0xC0, 8, 8, kGray, 12).b, typeid(VrJExcept_PrecNot8NI),
         msg::Prec},
        {"nine components", zeroImage(8, 8, nine), typeid(VrJExcept_NI), msg::NI},
        {"sampling factor 0", zeroImage(8, 8, {{1, 1, 0, 0}, {2, 1, 1, 0}}),
         typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"DQT overrun", JB().soi().marker(0xDB).word(60).b, typeid(VrJExcept_BadJPEGStream),
         msg::BadStream},
        {"DHT overrun", JB().soi().marker(0xC4).word(10).b, typeid(VrJExcept_BadJPEGStream),
         msg::BadStream},
        {"component in two scans",
         seq(k444,
             [](JB& j) {
                 // These scans already complete all three components, so the repeat of component 2
                 // below is what must be refused.
                 j.sos({{1, 0, 0}, {2, 1, 1}}).zeros(4).sos({{3, 1, 1}}).zeros(4);
                 j.sos({{2, 1, 1}}).zeros(4);
             }),
         typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"same component twice in a scan",
         seq(kGray,
             [](JB& j) {
                 j.sos({{1, 0, 0}, {1, 0, 0}}).zeros(4);
             }),
         typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"component missing",
         seq(k444,
             [](JB& j) {
                 // Component 2 never gets a scan. That can be known only when EOI is reached.
                 j.sos({{3, 1, 1}}).zeros(4).sos({{1, 0, 0}}).zeros(4);
             }),
         typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"SOS length",
         seq(kGray,
             [](JB& j) {
                 // One component makes a length of 6 + 2 * 1 = 8. Here the length says 9 and seven
                 // bytes really follow, so the segment is consistent with its length but not with
                 // its component count.
                 j.marker(0xDA).word(9).raw({1, 1, 0, 0, 63, 0, 0});
             }),
         typeid(VrJExcept_BadScan), msg::BadScan},
        {"SOS no component", seq(kGray, [](JB& j) { j.sos({}); }), typeid(VrJExcept_BadScan),
         msg::BadScan},
        {"SOS five components",
         seq(kGray,
             [](JB& j) {
                 // A scan may have at most four components; the count is refused as a bad scan
                 // header, unlike the repeated component above.
                 j.sos({{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}});
             }),
         typeid(VrJExcept_BadScan), msg::BadScan},
        {"SOS unknown id",
         seq(kGray,
             [](JB& j) {
                 // The id is well formed but names no component of the frame.
                 j.sos({{9, 0, 0}});
             }),
         typeid(VrJExcept_BadScan), msg::BadScan},
        {"SOS table id 4",
         seq(kGray,
             [](JB& j) {
                 // Table numbers run from 0 to 3.
                 j.sos({{1, 4, 0}});
             }),
         typeid(VrJExcept_BadScan), msg::BadScan},
        {"progressive Se 64", prg([](JB& j) {
             // Coefficients are numbered 0 to 63, so a band cannot end at 64.
             j.sos({{1, 0, 0}}, 1, 64);
         }),
         typeid(VrJExcept_BadScan), msg::BadScan},
        {"progressive Ss 1 Se 0", prg([](JB& j) {
             j.sos({{1, 0, 0}}, 1, 0);
         }),
         typeid(VrJExcept_BadScan), msg::BadScan},
        {"progressive Ss 64", prg([](JB& j) {
             j.sos({{1, 0, 0}}, 64, 64);
         }),
         typeid(VrJExcept_BadScan), msg::BadScan},
        {"DC scan with Se 1", prg([](JB& j) {
             // A progressive scan that starts at coefficient 0 carries DC alone and must also end
             // at 0.
             j.sos({{1, 0, 0}}, 0, 1);
         }),
         typeid(VrJExcept_BadScan), msg::BadScan},
        {"AC scan of two components", prg([](JB& j) {
             j.sos({{1, 0, 0}, {2, 1, 1}}, 1, 5);
         }),
         typeid(VrJExcept_BadScan), msg::BadScan},
        {"Al 14", prg([](JB& j) {
             // The highest accepted point transform is 13, which ManyScansGrowTheDecoderArray
             // uses.
             j.sos({{1, 0, 0}}, 0, 0, 0, 14);
         }),
         typeid(VrJExcept_BadScan), msg::BadScan},
        {"Ah 2 Al 0", prg([](JB& j) {
             // A refinement adds one bit, so Ah must be Al + 1. This can be seen from the header
             // alone and counts as a bad scan.
             j.sos({{1, 0, 0}}, 0, 0, 2, 0);
         }),
         typeid(VrJExcept_BadScan), msg::BadScan},
        {"DC refinement skipping a bit", prg([&](JB& j) {
             // Each header is valid by itself. The first scan leaves the DC at bit 2 and the
             // second claims to refine from bit 1, so the fault shows only against the earlier
             // scans and is reported as a bad stream.
             j.sos({{1, 0, 0}}, 0, 0, 0, 2).zeros(4).sos({{1, 0, 0}}, 0, 0, 1, 0).zeros(4);
         }),
         typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"refinement before first scan", prg([](JB& j) {
             // The header is valid as a refinement, but no earlier scan has sent coefficients 1 to
             // 5.
             j.sos({{1, 0, 0}}, 1, 5, 1, 0).zeros(4);
         }),
         typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"AC band sent twice", prg([&](JB& j) {
             fullPrg(j);
             // The full script has already sent coefficients 5 to 9 of this component, and a
             // second first pass (Ah 0) over them is not allowed.
             j.sos({{2, 1, 1}}, 5, 9).zeros(4);
         }),
         typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"AC band missing", prg([&](JB& j) {
             j.sos({{1, 0, 0}, {2, 1, 1}, {3, 1, 1}}, 0, 0).zeros(8);
             // The band of component 1 ends at 62, so its coefficient 63 is never sent, which
             // shows at the end of the stream.
             j.sos({{1, 0, 0}}, 1, 62).zeros(4).sos({{2, 1, 1}}, 1, 63).zeros(4);
             j.sos({{3, 1, 1}}, 1, 63).zeros(4);
         }),
         typeid(VrJExcept_BadJPEGStream), msg::BadStream},
    };
    for (const Case& c : cases) {
        try {
            // No row is requested: construction alone has to find the fault.
            Dec dec(c.bytes);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const VrJExcept& e) {
            // The catch takes every library exception, so the exact class is compared through the
            // dynamic type. A derived or related class does not pass.
            EXPECT_EQ(std::string(typeid(e).name()), std::string(c.type.name()))
                << c.name << ": " << e.what() << " at " << e.where();
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

TEST(Decompressor, ScanSetupAcceptsWhatTheStandardAllows) {
    // Baseline SOS fields Ss, Se, Ah, Al are ignored.
    JB base;
    // A sequential scan normally has 0, 63, 0, 0 in these fields. The values 0, 0, 3, 5 would be
    // refused in a progressive file but must change nothing here.
    base.soi().tables(1).sof0(8, 8, kGray).sos({{1, 0, 0}}, 0, 0, 3, 5).zeros(4).eoi();
    EXPECT_EQ(allRows(open(base.b)->d)[7][7], 128);

    // Non-interleaved scans in any component order; RST markers and fill
    // bytes inside the data are passed over while looking for the end.
    JB ni;
    ni.soi().tables(2).dri(1).sof0(16, 8, k444);
    for (int c : {3, 1, 2}) {
        const int t = c == 1 ? 0 : 1;
        // One block, a fill byte 0xFF, the marker RST0 and the second block: with an interval of 1
        // the two MCUs of a 16x8 image need one restart between them.
        ni.sos({{c, t, t}}).zeros(1).raw({0xFF, 0xFF, 0xD0}).zeros(1);
    }
    auto dec = open(ni.eoi().b);
    EXPECT_EQ(P::scans(dec->d), 3);
    // The last byte of the row is component 3 of pixel 15, which comes from the block behind the
    // restart marker.
    EXPECT_EQ(allRows(dec->d)[0][16 * 3 - 1], 128);

    // A progressive script that stops before the last refinements.
    JB pr;
    pr.soi().tables(2).sof(0xC2, 16, 16, k420);
    pr.sos({{1, 0, 0}, {2, 1, 1}, {3, 1, 1}}, 0, 0, 0, 1).zeros(8);
    // Component 1 is refined from bit 2 to bit 1 and never to bit 0. The file is complete as soon
    // as each coefficient has had its first scan.
    pr.sos({{1, 0, 0}}, 1, 63, 0, 2).zeros(8).sos({{1, 0, 0}}, 1, 63, 2, 1).zeros(8);
    pr.sos({{2, 1, 1}}, 1, 63, 0, 0).zeros(8).sos({{3, 1, 1}}, 1, 63, 0, 0).zeros(8);
    pr.sos({{1, 0, 0}, {2, 1, 1}, {3, 1, 1}}, 0, 0, 1, 0).zeros(8);
    auto pd = open(pr.eoi().b);
    EXPECT_EQ(P::scans(pd->d), 6);
    EXPECT_EQ(allRows(pd->d)[15][0], 128);
}

TEST(Decompressor, ManyScansGrowTheDecoderArray) {
    // DC with Al 13 and its 13 refinements, then one scan per AC coefficient.
    JB j;
    j.soi().tables(1).sof(0xC2, 8, 8, kGray);
    j.sos({{1, 0, 0}}, 0, 0, 0, 13).zeros(1);
    // The refinements go from 13 to 12 down to 1 to 0, each continuing where the one before
    // stopped, as the scan check demands.
    for (int al = 12; al >= 0; --al) j.sos({{1, 0, 0}}, 0, 0, al + 1, al).zeros(1);
    for (int k = 1; k < 64; ++k) j.sos({{1, 0, 0}}, k, k).zeros(1);
    auto dec = open(j.eoi().b);
    EXPECT_EQ(P::scans(dec->d), 14 + 63);
    EXPECT_EQ(allRows(dec->d)[4][4], 128);

    VrJDecompressor::DecoderInfoArray a;
    // An empty array has no valid index, so even 0 is out of range.
    EXPECT_THROW(a[0], VrRangeExcept);
    for (int i = 0; i < 40; ++i) a.Add(VrJDecompressor::DecoderInfo());
    EXPECT_EQ(a.GetCount(), 40);
    // The last of the 40 elements is still as it was added, so growing the array has kept its
    // contents reachable and in order.
    EXPECT_EQ(a[39].Decoder, nullptr);
    EXPECT_THROW(a[40], VrRangeExcept);
    EXPECT_THROW(a[-1], VrRangeExcept);
}

TEST(Decompressor, LastFirstScanLoadsTheQuantizationTable) {
    // Component 1's DC comes with table 0 = 1s, its AC with table 0 = 7s.
    JB j;
    j.soi().tables(2).sof(0xC2, 8, 8, kGray);
    j.sos({{1, 0, 0}}, 0, 0).zeros(4);
    // Table 0 is redefined between the scans. All 64 entries must then be 7, including the one for
    // DC, although the DC scan came under the older table.
    j.dqt(0, 7).sos({{1, 0, 0}}, 1, 63).zeros(4).eoi();
    auto dec = open(j.b);
    int expect[64];
    for (int& v : expect) v = 7;
    // The component keeps its table in the form the active kernel set multiplies with, so the
    // plain 7s must go through the same Prepare before they can be compared.
    vrj_kernels().Prepare(expect);
    EXPECT_EQ(0, std::memcmp(P::comp(dec->d, 0).QTbl, expect, sizeof(expect)));
}

TEST(Decompressor, DecodingFailureStaysRaised) {
    // Two bands of one block: the first decodes, the second is all 1-bits.
    JB j;
    j.soi().tables(1).sof0(8, 16, kGray).sos({{1, 0, 0}});
    // The first byte is 00111111 in binary: its two zero bits are the first block. Then follow 30
    // one-bits, with a stuffed 00 behind each 0xFF. No Huffman code is all ones, and none is
    // longer than 16 bits, so the second block must fail.
    j.raw({0x3F, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}).eoi();
    auto dec = open(j.b);
    // The damage further on does not keep the eight rows of the good band from being delivered.
    for (int y = 0; y < 8; ++y) EXPECT_EQ(dec->d.GetNextImageRow()[3], 128);
    std::string where;
    for (int i = 0; i < 3; ++i) {
        try {
            dec->d.GetNextImageRow();
            ADD_FAILURE() << "call " << i << " returned a row";
        } catch (const VrJExcept& e) {
            EXPECT_EQ(std::string(typeid(e).name()), typeid(VrJExcept_HuffErr).name()) << i;
            EXPECT_STREQ(e.what(), msg::HuffErr);
            // Later calls must report the same place as the first failure, so the error is kept
            // and raised again instead of decoding on from an undefined position.
            if (i == 0) where = e.where();
            EXPECT_EQ(where, e.where());
        }
    }
}

// ---------------------------------------------------------------------------
// Converters on chosen samples
// ---------------------------------------------------------------------------

TEST(Converters, FusedFormsEqualTheGenericOne) {
    for (const Comps* comps : {&k420, &k422}) {
        auto dec = open(zeroImage(40, 16, *comps), convertTo(VrJCS_RGB));
        VrJDecompressor& d = dec->d;
        const P::Conv fused = P::converter(d);
        // Guards the comparison: had the constructor picked the generic converter, the test would
        // compare it with itself.
        ASSERT_TRUE(fused == P::ycc21() || fused == P::ycc22());
        const int rows = P::mcu_height(d);
        // Compares the padded width, 48 pixels for 40, so the columns beyond the image are covered
        // as well.
        const std::size_t n = P::padded_width(d) * 3;
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            fillRandom(d, seed);
            P::run(d, fused);
            std::vector<Bytes> a;
            // The rows must be copied out, because the second converter writes to the same row
            // buffers.
            for (int y = 0; y < rows; ++y) a.emplace_back(P::row(d, y), P::row(d, y) + n);
            // The generic converter looks up sample positions in index tables, which the fused
            // forms do without. Building them once is enough since the geometry stays the same for
            // all seeds.
            if (seed == 1) P::build_index_tables(d);
            P::run(d, P::ycc());
            for (int y = 0; y < rows; ++y)
                ASSERT_EQ(0, std::memcmp(a[y].data(), P::row(d, y), n)) << "row " << y;
        }
    }
}

TEST(Converters, YccToRgbValues) {
    // Expected values from the arithmetic of the tables themselves.
    auto ref = [](int y, int cb, int cr, int out[3]) {
        // A right shift that rounds towards minus infinity without shifting a negative number. For
        // v = -5 and s = 1 it gives -((5 + 1) >> 1) = -3, where a plain division would give -2.
        auto asr = [](int v, int s) { return v >= 0 ? v >> s : -((-v + (1 << s) - 1) >> s); };
        const int r = y + asr(1436 * (cr - 128) + 512, 10);
        // Green is summed in quarters and divided once, so both chroma parts share one rounding;
        // the 2 is half of the divisor. For Cb 128 and Cr 255 the sum is 0 + 2 - 363 = -361, and
        // -361 / 4 = -90, so Y 255 gives 165.
        const int gsum = asr(-352 * (cb - 128) + 128, 8) + 2 + asr(-731 * (cr - 128) + 128, 8);
        const int g = y + gsum / 4;
        const int b = y + asr(1815 * (cb - 128) + 512, 10);
        const int v[3] = {r, g, b};
        for (int i = 0; i < 3; ++i) out[i] = v[i] < 0 ? 0 : v[i] > 255 ? 255 : v[i];
    };
    auto dec = open(zeroImage(8, 8, k444), convertTo(VrJCS_RGB));
    VrJDecompressor& d = dec->d;
    short* band = P::band(d);
    std::mt19937 rng(7);
    for (int round = 0; round < 64; ++round) {
        for (int i = 0; i < 64; ++i) {
            // The first round covers the corners and the neutral point.
            const int corner[8][3] = {{128, 128, 128}, {255, 128, 255}, {0, 0, 128}, {0, 255, 0},
                                      {255, 0, 255},   {255, 255, 255}, {0, 0, 0},   {128, 255, 0}};
            // The image is a single 4:4:4 MCU, so component c is simply block c and starts at 64 *
            // c.
            for (int c = 0; c < 3; ++c)
                band[64 * c + i] =
                    static_cast<short>(round == 0 && i < 8 ? corner[i][c] : rng() & 255);
        }
        P::run(d, P::ycc());
        for (int i = 0; i < 64; ++i) {
            int expect[3];
            ref(band[i], band[64 + i], band[128 + i], expect);
            const unsigned char* px = P::row(d, i / 8) + 3 * (i % 8);
            ASSERT_EQ(px[0], expect[0]) << round << " " << i;
            ASSERT_EQ(px[1], expect[1]) << round << " " << i;
            ASSERT_EQ(px[2], expect[2]) << round << " " << i;
        }
    }
    // Neutral grey, and the two limited results.
    band[0] = 128;
    band[64] = 128;
    band[128] = 128;
    // Pixel 1 would have red 255 + 178 and must stop at 255.
    band[1] = 255;
    band[65] = 128;
    band[129] = 255;
    // Pixel 2 would have blue 0 - 227 and must stop at 0; it is byte 8 of the row.
    band[2] = 0;
    band[66] = 0;
    band[130] = 128;
    P::run(d, P::ycc());
    const unsigned char* r0 = P::row(d, 0);
    EXPECT_EQ(r0[0], 128);
    EXPECT_EQ(r0[1], 128);
    EXPECT_EQ(r0[2], 128);
    EXPECT_EQ(r0[3], 255);
    EXPECT_EQ(r0[8], 0);
}

TEST(Converters, UnconvertedSamplesAreReplicated) {
    // 4:2:0 YCbCr without conversion: Cb and Cr at full resolution.
    auto dec = open(zeroImage(32, 16, k420));
    VrJDecompressor& d = dec->d;
    fillRandom(d, 11);
    P::run(d, P::converter(d));
    const short* band = P::band(d);
    for (int y = 0; y < 16; ++y) {
        const unsigned char* row = P::row(d, y);
        for (int x = 0; x < 32; ++x) {
            const int m = x / 16, lx = x % 16;
            // The luma blocks of an MCU are numbered row by row. Pixel (25, 9) is in MCU 1 at
            // column 9, so block 2 + 1 = 3, sample (1, 1), while its chroma sample is (4, 4).
            const int yb = (y / 8) * 2 + lx / 8;
            ASSERT_EQ(row[3 * x], band[at(d, m, 0, yb, lx % 8, y % 8)] & 255);
            ASSERT_EQ(row[3 * x + 1], band[at(d, m, 1, 0, lx / 2, y / 2)] & 255);
            ASSERT_EQ(row[3 * x + 2], band[at(d, m, 2, 0, lx / 2, y / 2)] & 255);
        }
    }
}

TEST(Converters, FactorsThatDoNotDivide) {
    // Factors 3x1 and 2x1: the second component's 16 samples of an MCU row
    // cover 24 columns as 0, 1, 1, 2, 3, 3, 4, 5, 5, ...
    auto dec = open(zeroImage(24, 8, {{1, 3, 1, 0}, {2, 2, 1, 0}}));
    VrJDecompressor& d = dec->d;
    // The width comes from the largest factor: 3 blocks of 8 samples.
    EXPECT_EQ(P::mcu_width(d), 24);
    short* band = P::band(d);
    // Each sample holds its own column number, so the output shows directly which sample was
    // picked.
    for (int b = 0; b < 2; ++b)
        for (int x = 0; x < 8; ++x) band[at(d, 0, 1, b, x, 0)] = static_cast<short>(8 * b + x);
    P::run(d, P::converter(d));
    // Column x takes sample (2x + 1) / 3 rounded down, the one under the centre of the column:
    // column 4 takes 9 / 3 = 3, column 5 takes 11 / 3 = 3 and column 23 takes 47 / 3 = 15.
    const int expect[24] = {0, 1, 1, 2,  3,  3,  4,  5,  5,  6,  7,  7,
                            8, 9, 9, 10, 11, 11, 12, 13, 13, 14, 15, 15};
    for (int x = 0; x < 24; ++x) EXPECT_EQ(P::row(d, 0)[2 * x + 1], expect[x]) << x;
}

TEST(Converters, GrayAndYcck) {
    auto gray = open(zeroImage(24, 8, kGray));
    VrJDecompressor& g = gray->d;
    fillRandom(g, 5);
    P::run(g, P::nop1());
    // The row is 24 samples from three one-block MCUs, so the block index is x / 8.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 24; ++x)
            ASSERT_EQ(P::row(g, y)[x], P::band(g)[(x / 8) * 64 + 8 * y + x % 8]);

    JB adobe;
    adobe.adobe(2);
    auto dec = open(zeroImage(8, 8, kCmyk, 0xC0, adobe), convertTo(VrJCS_CMYK));
    VrJDecompressor& d = dec->d;
    short* band = P::band(d);
    const short px[3][4] = {{128, 128, 128, 37}, {200, 128, 128, 0}, {255, 128, 255, 255}};
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 4; ++c) band[64 * c + i] = px[i][c];
    P::run(d, P::ycck());
    // The third pixel converts to RGB (255, 165, 255) after limiting, and its complement is 0, 90,
    // 0. The limit must come before the complement. K stays 255.
    const unsigned char expect[12] = {127, 127, 127, 37, 55, 55, 55, 0, 0, 90, 0, 255};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(P::row(d, 0)[i], expect[i]) << i;
}

TEST(ColorTables, MatchTheirFormulasAndRanges) {
    auto asr = [](int v, int s) { return v >= 0 ? v >> s : -((-v + (1 << s) - 1) >> s); };
    for (int i = 0; i < 256; ++i) {
        // The decoder tables are indexed by the raw chroma byte, with 128 as the neutral value.
        const int c = i - 128;
        ASSERT_EQ(vrj_color.RCr[i], asr(1436 * c + 512, 10)) << i;
        ASSERT_EQ(vrj_color.BCb[i], asr(1815 * c + 512, 10)) << i;
        ASSERT_EQ(vrj_color.GCr[i], asr(-731 * c + 128, 8)) << i;
        ASSERT_EQ(vrj_color.GCb[i], asr(-352 * c + 128, 8) + 2) << i;
    }
    EXPECT_EQ(vrj_color.RCr[0], -179);
    EXPECT_EQ(vrj_color.RCr[255], 178);
    EXPECT_EQ(vrj_color.BCb[0], -227);
    EXPECT_EQ(vrj_color.BCb[255], 225);
    EXPECT_EQ(vrj_color.GCr[0], 366);
    EXPECT_EQ(vrj_color.GCr[255], -363);
    EXPECT_EQ(vrj_color.GCb[0], 178);
    EXPECT_EQ(vrj_color.GCb[255], -173);
    // The encoder tables are indexed by a colour difference plus 256. Differences run from -255 to
    // 255, so indexes 1 to 511 are used and entry 0 is just zero.
    EXPECT_EQ(vrj_color.YRG[0], 0);
    EXPECT_EQ(vrj_color.YBG[0], 0);
    EXPECT_EQ(vrj_color.CbRG[0], 0);
    EXPECT_EQ(vrj_color.CrBG[0], 0);
    const int ends[4][2] = {{-303, 307}, {-117, 117}, {87, -85}, {42, -40}};
    // Must list the tables in the order of the pairs in ends, which give the entries for
    // differences of -255 and 255.
    const short* enc[4] = {vrj_color.YRG, vrj_color.YBG, vrj_color.CbRG, vrj_color.CrBG};
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(enc[t][1], ends[t][0]) << t;
        EXPECT_EQ(enc[t][511], ends[t][1]) << t;
    }
    // The encoder's conversion of pure colours: Y, Cb, Cr of (R, G, B).
    struct Rgb {
        int r, g, b, y, cb, cr;
    };
    // The results are not limited: pure red gives Cr 256 and pure blue Cb 256, one more than a
    // byte holds, so they need a wider type until they are limited.
    const Rgb rgb[] = {{0, 0, 0, 0, 128, 128},         {255, 255, 255, 255, 128, 128},
                       {128, 128, 128, 128, 128, 128}, {255, 0, 0, 76, 85, 256},
                       {0, 255, 0, 150, 44, 21},       {0, 0, 255, 29, 256, 108}};
    for (const Rgb& p : rgb) {
        const int rg = p.r - p.g + 256, bg = p.b - p.g + 256;
        // Y is green plus weighted differences held in quarters. For pure blue YBG[511] is 117,
        // and 117 / 4 gives 29.
        EXPECT_EQ(p.g + (vrj_color.YBG[bg] + vrj_color.YRG[rg]) / 4, p.y);
        EXPECT_EQ((vrj_color.CbRG[rg] + bg) / 2, p.cb);
        EXPECT_EQ((vrj_color.CrBG[bg] + rg) / 2, p.cr);
    }
}

// ---------------------------------------------------------------------------
// End to end on libjpeg-made files
// ---------------------------------------------------------------------------

namespace {

// Packs the rows without padding, in the layout of the reference images, so that sizes and pixels
// can be compared directly.
oracle::Image decodeOurs(const Bytes& jpeg, const Params& p) {
    auto dec = open(jpeg, p);
    oracle::Image img;
    img.width = static_cast<int>(dec->d.GetInfoHeader().Width());
    img.height = static_cast<int>(dec->d.GetInfoHeader().Height());
    img.comps = dec->d.OutputComponents();
    for (const Bytes& r : allRows(dec->d)) img.pixels.insert(img.pixels.end(), r.begin(), r.end());
    return img;
}

}  // namespace

TEST(DecompressorEndToEnd, CloseToLibjpeg) {
    struct Case {
        const char* name;
        int w, h, comps;
        oracle::EncodeOptions o;
        Params p;
    };
    std::vector<Case> cases;
    {
        Case c{"420 q90", 61, 37, 3, {}, convertTo(VrJCS_RGB)};
        c.o.quality = 90;
        cases.push_back(c);
    }
    {
        Case c{"422 restart progressive", 50, 20, 3, {}, convertTo(VrJCS_RGB)};
        // Chroma halved horizontally only, which takes the other fused converter than the first
        // case.
        c.o.sampling = {{2, 1}, {1, 1}, {1, 1}};
        c.o.progressive = true;
        c.o.restart_interval = 3;
        cases.push_back(c);
    }
    {
        Case c{"gray", 33, 17, 1, {}, Params()};
        c.o.in = oracle::Space::Gray;
        c.o.jpeg = oracle::Space::Gray;
        cases.push_back(c);
    }
    {
        Case c{"444 unconverted ycc", 19, 25, 3, {}, Params()};
        c.o.sampling = {{1, 1}, {1, 1}, {1, 1}};
        c.o.optimize = true;
        cases.push_back(c);
    }
    for (Case& c : cases) {
        const oracle::Image src = oracle::synth(c.w, c.h, c.comps, 3);
        const Bytes jpeg = oracle::encode(src, c.o);
        oracle::DecodeOptions od;
        // The decompressor repeats chroma samples. The smoothing that libjpeg applies by default
        // would differ at colour edges by more than the tolerance below.
        od.fancy_upsampling = false;
        // Without conversion the decompressor returns YCbCr, so libjpeg must be kept from
        // converting to RGB.
        if (!c.p.ConvertColorSpace && c.comps == 3) od.out = oracle::Space::YCbCr;
        const oracle::Image want = oracle::decode(jpeg, od).img;
        const oracle::Image got = decodeOurs(jpeg, c.p);
        ASSERT_EQ(got.pixels.size(), want.pixels.size()) << c.name;
        // Different inverse DCTs and roundings: a few levels apart at most.
        EXPECT_LE(oracle::max_abs_diff(got, want), 8) << c.name;
        // Catches a small error spread over the whole image. A constant error of 8 levels would
        // pass the maximum above but gives only about 30 dB; 42 dB allows about 2 levels on
        // average (root mean square).
        EXPECT_GE(oracle::psnr(got, want), 42.0) << c.name;
    }
}

TEST(DecompressorEndToEnd, ScanStructureDoesNotChangeTheRows) {
    const oracle::Image src = oracle::synth(45, 35, 3, 9);
    oracle::EncodeOptions o;
    o.quality = 85;
    const Bytes base = oracle::encode(src, o);
    // The reference is this decoder's own result for the baseline file, so no difference in
    // rounding can excuse a mismatch.
    const oracle::Image want = decodeOurs(base, convertTo(VrJCS_RGB));

    oracle::EncodeOptions prog;
    prog.progressive = true;
    oracle::EncodeOptions separate;  // one sequential scan per component, odd order
    separate.scans = {{{2}}, {{0}}, {{1}}};
    oracle::EncodeOptions custom;  // spectral bands and successive approximation
    custom.progressive = true;
    // Each entry lists components, first and last coefficient, Ah and Al. The low bits held back
    // at first are all sent later: component 0 goes from 2 to 1 to 0 for coefficients 1 to 5, and
    // the DC from 1 to 0 in the last scan.
    custom.scans = {{{0, 1, 2}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2},      {{2}, 1, 63, 0, 0},
                    {{0}, 6, 63, 0, 0},      {{1}, 1, 63, 0, 0},     {{0}, 1, 5, 2, 1},
                    {{0}, 1, 5, 1, 0},       {{0, 1, 2}, 0, 0, 1, 0}};
    oracle::EncodeOptions restart;
    restart.restart_interval = 2;
    for (const oracle::EncodeOptions* t : {&prog, &separate, &custom, &restart}) {
        // Transcoding rearranges the scans of the same quantized coefficients, so even one
        // differing level means that a scan was decoded wrongly.
        const Bytes other = oracle::transcode(base, *t);
        const oracle::Image got = decodeOurs(other, convertTo(VrJCS_RGB));
        ASSERT_EQ(got.pixels.size(), want.pixels.size());
        EXPECT_EQ(oracle::max_abs_diff(got, want), 0);
    }
}
