// The compressor's stream structure: header writer, SOF/DRI/DHT/SOS bytes, what
// each constructor writes, the parameter refusals in order, row intake and
// padding, scan scripts, and the optimization pass with its progress indicator.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <typeinfo>

#include "common/internal.h"
#include "dsp/kernels.h"
#include "oracle/oracle.h"
#include "support/encode_model.h"
#include "support/output_params.h"
#include "support/probes.h"
#include "vrjstreams.h"

namespace {

// Runs the compressor and its header writer on small inputs with output kept in memory, then
// compares the bytes with values spelled out by hand or computed by an independent model. Most
// tests build parameters with params, push rows through encode or a compressor of their own, and
// split the result into marker segments with codes, segment_bytes or scans_of. Where a test needs
// proof that the stream decodes, it reads the coefficients back through the oracle and expects no
// warnings. Rows must be supplied in order and up to the full image height, because scans and the
// end marker appear only after the last one.
typedef std::vector<unsigned char> Bytes;

// Flushes first, so that bytes still buffered in the stream are part of the returned copy.
Bytes data_of(VrJVectorOStream& s) {
    s.Flush();
    return s.Data();
}

// The zigzag order of T.81 Figure A.6, walked here rather than taken from the library.
std::array<int, 64> zigzag() {
    std::array<int, 64> z{};
    int r = 0, c = 0;
    // The walk starts 0, 1, 8, 16: from (0,0) it steps right along the top edge, runs down-left to
    // (1,0), then steps down the left edge. The step taken after k = 63 leaves the block, but its
    // position is never stored.
    for (int k = 0; k < 64; ++k) {
        z[k] = 8 * r + c;
        // On diagonals with an even r + c the path climbs up and to the right. The right edge is
        // tested first because in the corner (7,7) no other move is left, while the top edge turns
        // the path one column right.
        if ((r + c) % 2 == 0) {
            if (c == 7)
                ++r;
            else if (r == 0)
                ++c;
            else {
                --r;
                ++c;
            }
        } else {
            // Odd diagonals run down and to the left. The bottom edge has to be tested before the
            // left one: at (7,0) both conditions hold, and the path must go right to (7,1), since
            // moving down would leave the block.
            if (r == 7)
                ++c;
            else if (c == 0)
                ++r;
            else {
                ++r;
                --c;
            }
        }
    }
    return z;
}

// Puts colour space and component count first, the reverse of the helper it calls, which takes the
// size first. Tests then overwrite single fields of the returned structure.
VrJCompressor::OutputParams params(VrJColorSpace cs, int comps, unsigned long w, unsigned long h,
                                   VrJCompressionType type = VrJCT_Baseline) {
    return vrjtest::output_params(w, h, comps, cs, type);
}

// Encodes a synthetic image with the second constructor.
Bytes encode(const VrJCompressor::OutputParams& p, int quality = 75,
             VrJCompressor::OptimizationPassProgressIndicator* progress = nullptr) {
    // The fixed last argument keeps the picture the same for equal sizes and component counts, so
    // a test can encode twice and compare.
    const oracle::Image img =
        oracle::synth(static_cast<int>(p.Width), static_cast<int>(p.Height), p.ComponentNumber, 5);
    // The stream is declared before the compressor and so outlives it. The data is read while the
    // compressor still exists, with no explicit flush, which works because the last row flushes
    // the stream.
    VrJVectorOStream out;
    VrJCompressor c(&out, p, quality, progress, 0);
    for (int y = 0; y < img.height; ++y) c.PutNextImageRow(img.row(y));
    return out.Data();
}

// Lists the marker codes in file order, with SOI and EOI included, so a whole stream layout can be
// compared as one vector.
std::vector<int> codes(const Bytes& jpeg) {
    std::vector<int> v;
    for (const auto& s : oracle::segments(jpeg)) v.push_back(s.code);
    return v;
}

// Returns a segment from its 0xFF byte on, cut to max bytes when only the start matters, as with
// long Huffman tables.
Bytes segment_bytes(const Bytes& jpeg, const oracle::Segment& s, std::size_t max = 1 << 20) {
    // For SOS the end comes from the length field, so the entropy-coded data behind the scan
    // header stays out. The length counts its own two bytes but not the marker: a one-component
    // SOS has length 8 and gives 2 + 8 = 10 bytes.
    const std::size_t end =
        s.code == 0xDA ? s.offset + 2 + (jpeg[s.offset + 2] << 8 | jpeg[s.offset + 3]) : s.end;
    return Bytes(jpeg.begin() + s.offset, jpeg.begin() + std::min(end, s.offset + max));
}

// ---------------------------------------------------------------------------
// Header writer
// ---------------------------------------------------------------------------

TEST(HeaderWriter, Quality75BaselineIsSoiAndTwoDqt) {
    VrJCInfoHeader hdr(1, 75, VrJCInfoHeader::RU_Unknown, 0, 0);
    VrJVectorOStream s;
    hdr.WriteToStream(&s, 0, 0, 0);
    const Bytes b = data_of(s);
    // SOI takes 2 bytes and each DQT 69: marker 2, length 2, precision and id 1, values 64. The
    // length field leaves out the marker, so it reads 67, or 0x43.
    ASSERT_EQ(b.size(), 140u);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[1], 0xD8);
    const auto z = zigzag();
    for (int t = 0; t < 2; ++t) {
        const std::size_t o = 2 + 69 * t;
        EXPECT_EQ(Bytes(b.begin() + o, b.begin() + o + 5),
                  (Bytes{0xFF, 0xDB, 0x00, 0x43, Bytes::value_type(t)}));
        // The model's table is in row order while the file stores zigzag order, hence the lookup
        // through z. With k = 2 the file byte must equal q[8], the first value of the second row.
        const auto q = model::quant_table(75, t, true);
        for (int k = 0; k < 64; ++k) EXPECT_EQ(b[o + 5 + k], q[z[k]]) << t << " " << k;
    }
    EXPECT_EQ(b[7], 8);  // luminance 16 at quality 75
    EXPECT_EQ(b[8], 6);  // 11 at zigzag 1
}

// At quality 1 the values outgrow a byte, and with the first argument 0 they are kept as 16-bit
// entries. Each segment is then 2 + 2 + 1 + 128 = 133 bytes with length 131 (0x83), and the high
// nibble of 0x10 and 0x11 marks the 16-bit precision.
TEST(HeaderWriter, Quality1ExtendedHas16BitTables) {
    VrJCInfoHeader hdr(0, 1, VrJCInfoHeader::RU_Unknown, 0, 0);
    VrJVectorOStream s;
    hdr.WriteToStream(&s, 0, 0, 0);
    const Bytes b = data_of(s);
    ASSERT_EQ(b.size(), 2u + 2 * 133);
    EXPECT_EQ(Bytes(b.begin() + 2, b.begin() + 7), (Bytes{0xFF, 0xDB, 0x00, 0x83, 0x10}));
    EXPECT_EQ(Bytes(b.begin() + 135, b.begin() + 140), (Bytes{0xFF, 0xDB, 0x00, 0x83, 0x11}));
    EXPECT_EQ(b[7] << 8 | b[8], 800);  // 16 x 50
    // The table object must report the same precision as the bytes written, and a slot that holds
    // no table gives null.
    EXPECT_EQ(hdr.QuantTable(0)->GetPrecision(), 16);
    EXPECT_EQ(hdr.QuantTable(2), nullptr);
}

// With all three flags set the order is SOI, JFIF APP0, comment, two DQT, EOI. SOI does not depend
// on a flag, as the tests that pass three zeros still get it.
TEST(HeaderWriter, AllFlagsJfifAndBanner) {
    VrJCInfoHeader hdr(1, 50, VrJCInfoHeader::RU_DotsPerInch, 300, 300);
    VrJVectorOStream s;
    hdr.WriteToStream(&s, 1, 1, 1);
    const Bytes b = data_of(s);
    EXPECT_EQ(codes(b), (std::vector<int>{0xD8, 0xE0, 0xFE, 0xDB, 0xDB, 0xD9}));
    // APP0 is 2 marker bytes plus a length of 16. After the version bytes 1, 1 comes the unit 1
    // for dots per inch, then both densities as big-endian words: 300 is 0x012C.
    const Bytes app0(b.begin() + 2, b.begin() + 20);
    EXPECT_EQ(app0, (Bytes{0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 1, 0x01, 0x2C, 0x01,
                           0x2C, 0, 0}));
    // The comment segment has length 69, its own two bytes plus 67 characters, so with the marker
    // it fills 71 bytes. The closing four stars therefore start at character 63, and there is no
    // terminating zero.
    const Bytes com(b.begin() + 20, b.begin() + 20 + 71);
    EXPECT_EQ(Bytes(com.begin(), com.begin() + 4), (Bytes{0xFF, 0xFE, 0x00, 69}));
    const std::string text(com.begin() + 4, com.end());
    EXPECT_EQ(text.substr(0, 4), "****");
    EXPECT_EQ(text.substr(63), "****");
    for (char ch : text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F);
    EXPECT_EQ(b.size(), 2u + 18 + 71 + 2 * 69 + 2);

    // Units byte for each enumerator.
    const std::pair<VrJCInfoHeader::ResolutionUnits, int> units[] = {
        {VrJCInfoHeader::RU_Unknown, 0},
        {VrJCInfoHeader::RU_AspectRatio, 0},
        {VrJCInfoHeader::RU_DotsPerInch, 1},
        {VrJCInfoHeader::RU_DotsPerCm, 2}};
    // Index 13 is the units byte: SOI 2, marker 2, length 2, the JFIF identifier with its zero 5
    // and version 2 come before it. An aspect ratio shares the value 0 with unknown units.
    for (const auto& u : units) {
        VrJCInfoHeader h2(1, 50, u.first, 1, 2);
        VrJVectorOStream s2;
        h2.WriteToStream(&s2, 1, 0, 0);
        EXPECT_EQ(data_of(s2)[13], u.second);
    }
}

// Compares serialized headers, so tables, units and densities are all covered. The assignment
// target starts with another quality, precision and unit, which shows that old contents are
// replaced and not mixed in.
TEST(HeaderWriter, CopyAndAssignmentAreDeep) {
    auto bytes = [](const VrJCInfoHeader& h) {
        VrJVectorOStream s;
        h.WriteToStream(&s, 1, 1, 0);
        return data_of(s);
    };
    VrJCInfoHeader* a = new VrJCInfoHeader(0, 10, VrJCInfoHeader::RU_DotsPerCm, 7, 9);
    VrJCInfoHeader copy(*a);
    VrJCInfoHeader assigned(1, 90, VrJCInfoHeader::RU_Unknown, 0, 0);
    assigned = *a;
    const Bytes expect = bytes(*a);
    delete a;  // the copies own their tables
    EXPECT_EQ(bytes(copy), expect);
    EXPECT_EQ(bytes(assigned), expect);
}

// ---------------------------------------------------------------------------
// Parameter refusals, in the order of the checks
// ---------------------------------------------------------------------------

struct Refusal {
    // One way to spoil a valid parameter set. The change function edits a fresh 16 x 16 RGB set,
    // and expected can be a reference because type_info objects live until the program ends.
    const char* name;
    std::function<void(VrJCompressor::OutputParams&)> change;
    const std::type_info& expected;
    bool afterSof = false;  // raised once SOF is written (init_mcu_info)
};

// Several cases break two rules at once, and the expected type tells which check runs first.
// Precision 12 with width 0 must report the precision, and width 0 with nine components must
// report the size, not the count.
TEST(CompressorParams, RefusalsInOrder) {
    // The arrays are static so that lambdas without captures can name them and the pointers put
    // into the parameters stay valid after the lambda returns. In frac the second component has
    // factor 2 against a maximum of 3, a ratio of 1.5 that is not whole.
    static const VrJCompressor::CompSampling frac[3] = {{3, 1}, {2, 1}, {1, 1}};
    static const VrJCompressor::CompSampling zero[3] = {{2, 2}, {0, 1}, {1, 1}};
    static const VrJCompressor::CompSampling five[3] = {{2, 2}, {1, 1}, {1, 5}};
    static const int idsBig[2] = {0, 256};
    static const int idsNeg[2] = {-1, 3};
    static const int idsDup[3] = {4, 9, 4};
    using P = VrJCompressor::OutputParams;
    const Refusal cases[] = {
        {"precision",
         [](P& p) {
             p.Precision = 12;
             p.Width = 0;
         },
         typeid(VrJExcept_PrecNot8NI)},
        {"width0",
         [](P& p) {
             p.Width = 0;
             p.ComponentNumber = 9;
         },
         typeid(VrJExcept_BadCompressParams)},
        {"height0", [](P& p) { p.Height = 0; }, typeid(VrJExcept_BadCompressParams)},
        {"width65536", [](P& p) { p.Width = 65536; }, typeid(VrJExcept_BadCompressParams)},
        {"height70000",
         [](P& p) {
             p.Height = 70000;
             p.ComponentNumber = 9;
         },
         typeid(VrJExcept_BadCompressParams)},
        {"comps0", [](P& p) { p.ComponentNumber = 0; }, typeid(VrJExcept_BadCompressParams)},
        {"comps9",
         [](P& p) {
             p.ColorSpace = VrJCS_Unknown;
             p.ComponentNumber = 9;
         },
         typeid(VrJExcept_NI)},
        {"ycck",
         [](P& p) {
             p.ColorSpace = VrJCS_YCCK;
             p.ComponentNumber = 4;
         },
         typeid(VrJExcept_BadCompressParams)},
        {"rgb4",
         [](P& p) {
             // Four components do not fit RGB, and the lossless type is wrong as well. The
             // bad-parameter type shows that the component count is judged before the compression
             // type.
             p.ComponentNumber = 4;
             p.CompType = VrJCT_Lossless;
         },
         typeid(VrJExcept_BadCompressParams)},
        {"gray3", [](P& p) { p.ColorSpace = VrJCS_Gray; }, typeid(VrJExcept_BadCompressParams)},
        {"idBig",
         [](P& p) {
             p.ColorSpace = VrJCS_Unknown;
             p.ComponentNumber = 2;
             p.CompIds = idsBig;
         },
         typeid(VrJExcept_BadCompressParams)},
        {"idNeg",
         [](P& p) {
             p.ColorSpace = VrJCS_Unknown;
             p.ComponentNumber = 2;
             p.CompIds = idsNeg;
         },
         typeid(VrJExcept_BadCompressParams)},
        {"idDup",
         [](P& p) {
             p.ColorSpace = VrJCS_Unknown;
             p.CompIds = idsDup;
         },
         typeid(VrJExcept_BadCompressParams)},
        {"sampling0",
         [](P& p) {
             // A zero factor together with arithmetic coding must report the sampling, so the
             // range check on factors comes before the coding check.
             p.Sampling = zero;
             p.HuffmanCoding = 0;
         },
         typeid(VrJExcept_BadCompressParams)},
        {"sampling5", [](P& p) { p.Sampling = five; }, typeid(VrJExcept_BadCompressParams)},
        {"lossless",
         [](P& p) {
             // Lossless and arithmetic coding are both refused. The lossless exception has to win,
             // which fixes the order of these two checks.
             p.CompType = VrJCT_Lossless;
             p.HuffmanCoding = 0;
         },
         typeid(VrJExcept_LossLessNI)},
        {"arithmetic",
         [](P& p) {
             // The fractional factors are within range and pass the early check, so the arithmetic
             // refusal comes first. The next case uses the same factors with Huffman coding and is
             // stopped only after SOF is written.
             p.HuffmanCoding = 0;
             p.Sampling = frac;
         },
         typeid(VrJExcept_ArithmNI)},
        {"fractional",
         [](P& p) {
             p.ColorSpace = VrJCS_YCbCr;
             p.Sampling = frac;
         },
         typeid(VrJExcept_FractSubSmplNI), true},
        {"type5",
         [](P& p) {
             // Copies the bytes of an int over the enum field, which relies on the enum taking as
             // much room as an int. The local name hides the sampling array called five.
             const int five = 5;
             std::memcpy(&p.CompType, &five, sizeof five);
         },
         typeid(VrJExcept_NI)},
        {"space9",
         [](P& p) {
             const int nine = 9;
             std::memcpy(&p.ColorSpace, &nine, sizeof nine);
         },
         typeid(VrJExcept_BadCompressParams)},
    };
    for (const Refusal& r : cases) {
        P p = params(VrJCS_RGB, 3, 16, 16);
        r.change(p);
        VrJVectorOStream out;
        try {
            VrJCompressor c(&out, p, 75, nullptr, 0);
            ADD_FAILURE() << r.name << ": accepted";
        } catch (const VrJExcept& e) {
            // Comparing typeid demands the exact class, where a catch by type would also accept a
            // derived one. The source location must name the compressor, so an exception raised
            // deeper in the library does not count.
            EXPECT_EQ(typeid(e), r.expected) << r.name << ": " << e.what() << " at " << e.where();
            EXPECT_NE(std::string(e.where()).find("src/encode/compressor"), std::string::npos)
                << r.name;
        }
        // The header segments are in the stream; SOF only for the checks
        // that follow it (the type check comes first in write_sof).
        const Bytes b = data_of(out);
        // 140 bytes are SOI and two quantization tables, which the constructor writes before it
        // checks the parameters. A three-component SOF adds 2 + 8 + 3 x 3 = 19 bytes.
        EXPECT_EQ(b.size(), r.afterSof ? 140u + 19 : 140u) << r.name;
    }
}

// The null header is refused before any output: even with the last two arguments set to 1 the
// stream stays empty.
TEST(CompressorParams, FirstConstructorRefusesNullHeader) {
    VrJVectorOStream out;
    const auto p = params(VrJCS_Gray, 1, 8, 8);
    EXPECT_THROW(VrJCompressor(&out, p, nullptr, nullptr, 1, 1), VrJExcept_BadParams);
    EXPECT_TRUE(data_of(out).empty());
}

// ---------------------------------------------------------------------------
// What each constructor writes
// ---------------------------------------------------------------------------

TEST(CompressorStructure, GrayBaselineExactSegments) {
    const Bytes b = encode(params(VrJCS_Gray, 1, 8, 8));
    // Both quantization tables are written although a gray image refers only to table 0, but just
    // one DC and one AC Huffman table.
    EXPECT_EQ(codes(b), (std::vector<int>{0xD8, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA, 0xD9}));
    const auto seg = oracle::segments(b);
    // SOF length is 8 + 3 per component, here 11. Height comes before width, and the component
    // entry is id 1, sampling 0x11, quantization table 0.
    EXPECT_EQ(segment_bytes(b, seg[3]), (Bytes{0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0}));
    EXPECT_EQ(segment_bytes(b, seg[4], 5), (Bytes{0xFF, 0xC4, 0, 31, 0x00}));   // K.3: 12 values
    EXPECT_EQ(segment_bytes(b, seg[5], 5), (Bytes{0xFF, 0xC4, 0, 181, 0x10}));  // K.5: 162 values
    EXPECT_EQ(segment_bytes(b, seg[6]), (Bytes{0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0}));
    EXPECT_EQ(oracle::read_coefficients(b).warnings, 0);
}

TEST(CompressorStructure, RgbBaselineSofDhtSos) {
    auto p = params(VrJCS_RGB, 3, 17, 9);
    p.RestartInterval = 5;
    const Bytes b = encode(p);
    EXPECT_EQ(codes(b),
              (std::vector<int>{0xD8, 0xDB, 0xDB, 0xC0, 0xDD, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA, 0xD9}));
    const auto seg = oracle::segments(b);
    // Width 17 and height 9 differ, so swapped dimensions would show. By default the first
    // component is sampled 2 x 2 with table 0 and the other two 1 x 1 with table 1.
    EXPECT_EQ(segment_bytes(b, seg[3]),
              (Bytes{0xFF, 0xC0, 0, 17, 8, 0, 9, 0, 17, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
    EXPECT_EQ(segment_bytes(b, seg[4]), (Bytes{0xFF, 0xDD, 0, 4, 0, 5}));
    const int classId[4] = {0x00, 0x01, 0x10, 0x11};  // DC 0, DC 1, AC 0, AC 1
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b[seg[5 + i].offset + 4], classId[i]);
    // SOS length is 6 + 2 per component, here 12. Each pair is a component id and its table
    // choice, DC in the high nibble and AC in the low one, so 0x11 selects table 1 for both.
    EXPECT_EQ(segment_bytes(b, seg[9]),
              (Bytes{0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
    EXPECT_EQ(oracle::read_coefficients(b).warnings, 0);
}

TEST(CompressorStructure, ConstructorsWriteTheirSegments) {
    const auto p = params(VrJCS_Gray, 1, 8, 8);
    const Bytes row(8, 100);
    VrJCInfoHeader hdr(1, 75, VrJCInfoHeader::RU_Unknown, 0, 0);
    // Each make function returns a compressor on the heap, which the loop deletes. The
    // header-based constructors write no DQT, so their caller has to put the tables into the
    // stream.
    struct Case {
        const char* name;
        std::function<VrJCompressor*(VrJOStream*)> make;
        std::vector<int> prefix;  // markers before SOF
    } cases[] = {
        {"header, no SOI",
         [&](VrJOStream* s) { return new VrJCompressor(s, p, &hdr, nullptr, 0, 0); },
         {}},
        {"header, SOI",
         [&](VrJOStream* s) { return new VrJCompressor(s, p, &hdr, nullptr, 1, 0); },
         {0xD8}},
        {"header, SOI, banner",
         [&](VrJOStream* s) { return new VrJCompressor(s, p, &hdr, nullptr, 1, 1); },
         {0xD8, 0xFE}},
        {"quality",
         [&](VrJOStream* s) { return new VrJCompressor(s, p, 75, nullptr, 0); },
         {0xD8, 0xDB, 0xDB}},
        {"quality, banner",
         [&](VrJOStream* s) { return new VrJCompressor(s, p, 75, nullptr, 1); },
         {0xD8, 0xFE, 0xDB, 0xDB}},
        {"jfif",
         [&](VrJOStream* s) {
             return new VrJCompressor(s, p, 75, VrJCInfoHeader::RU_DotsPerCm, 3, 4, nullptr, 0);
         },
         {0xD8, 0xE0, 0xDB, 0xDB}},
        {"jfif, banner",
         [&](VrJOStream* s) {
             return new VrJCompressor(s, p, 75, VrJCInfoHeader::RU_DotsPerCm, 3, 4, nullptr, 1);
         },
         {0xD8, 0xE0, 0xFE, 0xDB, 0xDB}},
    };
    for (const auto& c : cases) {
        VrJVectorOStream out;
        VrJCompressor* comp = c.make(&out);
        for (int y = 0; y < 8; ++y) comp->PutNextImageRow(row.data());
        // Deleting before the bytes are read means that anything the destructor might append would
        // show up in the comparison.
        delete comp;
        const Bytes b = data_of(out);
        std::vector<int> expect = c.prefix;
        for (int m : {0xC0, 0xC4, 0xC4, 0xDA, 0xD9}) expect.push_back(m);
        EXPECT_EQ(codes(b), expect) << c.name;
        // Looks at the first two raw bytes as well, so the check that the stream opens with SOF
        // does not rest on the segment parser alone.
        if (c.prefix.empty()) {
            EXPECT_EQ(b[0], 0xFF);
            EXPECT_EQ(b[1], 0xC0) << "nothing before SOF";
        }
    }
}

TEST(CompressorStructure, DefaultsAndSamplingRules) {
    // Gray with 2x2 sampling is written 1x1.
    static const VrJCompressor::CompSampling s22[1] = {{2, 2}};
    auto gray = params(VrJCS_Gray, 1, 8, 8);
    gray.Sampling = s22;
    Bytes b = encode(gray);
    auto seg = oracle::segments(b);
    // Offset 11 is the first sampling byte: marker 2, length 2, precision 1, height 2, width 2,
    // component count 1 and component id 1 precede it.
    EXPECT_EQ(b[seg[3].offset + 11], 0x11);

    // Unknown colour space, null ids: 0, 1, 2, all table 0.
    b = encode(params(VrJCS_Unknown, 3, 8, 8));
    seg = oracle::segments(b);
    EXPECT_EQ(segment_bytes(b, seg[3]),
              (Bytes{0xFF, 0xC0, 0, 17, 8, 0, 8, 0, 8, 3, 0, 0x11, 0, 1, 0x11, 0, 2, 0x11, 0}));
    // CMYK: ids C, M, Y, K.
    b = encode(params(VrJCS_CMYK, 4, 8, 8));
    seg = oracle::segments(b);
    EXPECT_EQ(segment_bytes(b, seg[3]),
              (Bytes{0xFF, 0xC0, 0,   20,   8, 0,   8,    0, 8,   4,    'C',
                     0x11, 0,    'M', 0x11, 0, 'Y', 0x11, 0, 'K', 0x11, 0}));
    // Extended: SOF1.
    b = encode(params(VrJCS_Gray, 1, 8, 8, VrJCT_Extended));
    EXPECT_EQ(codes(b)[3], 0xC1);
}

// Scan parameters (components, Ss, Se, Ah/Al) of every SOS, and which DHTs
// (class << 4 | id) come right before each.
struct ScanList {
    // Both lists have one entry per scan at the same index. An entry of sos holds the component
    // ids followed by three bytes, so its size minus 3 is the number of components.
    std::vector<std::vector<int>> sos;
    std::vector<std::vector<int>> dhtBefore;
};

ScanList scans_of(const Bytes& b) {
    ScanList l;
    std::vector<int> pending;
    for (const auto& s : oracle::segments(b)) {
        // Collects tables until the next SOS claims them. Only the first class and id byte of a
        // DHT segment is read, so the list is complete only when each segment carries a single
        // table.
        if (s.code == 0xC4) pending.push_back(b[s.offset + 4]);
        if (s.code == 0xDA) {
            const int n = b[s.offset + 4];
            std::vector<int> v;
            for (int i = 0; i < n; ++i) v.push_back(b[s.offset + 5 + 2 * i]);
            // The spectral bytes follow the count at offset 4 and n pairs of id and table choice.
            // With three components they start at offset 11.
            const std::size_t o = s.offset + 5 + 2 * n;
            v.push_back(b[o]);
            v.push_back(b[o + 1]);
            v.push_back(b[o + 2]);
            l.sos.push_back(v);
            l.dhtBefore.push_back(pending);
            pending.clear();
        }
    }
    return l;
}

// Five components: five scans of one component; only the first carries DHTs.
// (The system libjpeg cannot read scans of a fifth component, not even its own,
// so files of more than four components are checked by structure here.)
TEST(CompressorStructure, FiveComponentsFiveScans) {
    const Bytes b = encode(params(VrJCS_Unknown, 5, 16, 8));
    // JPEG allows at most four components in one scan, so five cannot be interleaved. Later scans
    // reuse the tables sent before the first, since a decoder keeps them until they are replaced.
    EXPECT_EQ(codes(b), (std::vector<int>{0xD8, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA, 0xDA, 0xDA,
                                          0xDA, 0xDA, 0xD9}));
    const ScanList l = scans_of(b);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(l.sos[i], (std::vector<int>{i, 0, 63, 0}));
}

// A host's 16-bit table values take some divisors (value x AAN scale) past
// the int range, from 34065 at the largest scale. The coefficients are still
// the exact quotients: 0 there, the usual values beside them. Every
// processor form, baseline-style and progressive.
TEST(CompressorQuantization, DivisorsPastIntRangeQuantizeExactly) {
    std::array<unsigned, 64> table{};
    unsigned short values[64];
    const unsigned big[] = {34064, 34065, 40000, 65535, 65534, 50001};
    for (int k = 0; k < 64; ++k) {
        // Every third entry is large and its neighbours lie between 1 and 5, so a divisor that
        // spills into adjacent lanes would disturb visible values. Entry 1 is 34065 and entry 2 is
        // 3. The model reads table and the library reads values, so both must stay equal.
        table[k] = (k % 3 == 1) ? big[k % 6] : 1 + k % 5;
        values[k] = static_cast<unsigned short>(table[k]);
    }
    // Position 9 would otherwise hold the small value 5. Both arrays are changed together to keep
    // model and library on the same table.
    table[9] = values[9] = 34065;  // the largest scale (position 1,1)
    const VrJQuantTbl qt(values, 0);
    const VrJQuantTbl* const slots[4] = {&qt, nullptr, nullptr, nullptr};
    const VrJCInfoHeader hdr(slots);
    const oracle::Image img = oracle::synth(32, 24, 1, 7);
    model::Frame f;
    f.width = 32;
    f.height = 24;
    f.comps = 1;
    f.h = {1};
    f.v = {1};
    f.tq = {0};
    const auto expect = model::encode(img.pixels, f, {table});
    for (VrJSimdLevel ceiling : {VrJSimd_None, VrJSimd_Sse2, VrJSimd_Avx2})
        for (VrJCompressionType type : {VrJCT_Extended, VrJCT_Progressive}) {
            SCOPED_TRACE(std::to_string(ceiling) +
                         (type == VrJCT_Extended ? " extended" : " progressive"));
            // The kernel choice is not tied to a compressor object, so it is made before
            // construction and set back to automatic once the encoding is done, before the next
            // round or test.
            vrj_select_kernels(VrJK_Mmx16, ceiling);
            VrJVectorOStream out;
            hdr.WriteToStream(&out, 0, 0, 0);  // SOI and the DQT
            {
                // SOI and the tables are already in the stream, so the compressor is told to write
                // neither SOI nor banner. The inner scope ends its life before the stream is read.
                VrJCompressor c(&out, params(VrJCS_Gray, 1, 32, 24, type), &hdr, nullptr, 0, 0);
                for (int y = 0; y < 24; ++y) c.PutNextImageRow(img.row(y));
            }
            vrj_select_kernels(VrJK_Auto);
            const oracle::Coefficients got = oracle::read_coefficients(data_of(out));
            EXPECT_EQ(got.warnings, 0);
            ASSERT_EQ(got.comps.size(), 1u);
            int nonzero = 0;
            // 32 x 24 pixels make 4 x 3 = 12 blocks. Block 6 is column 2, row 1.
            for (int b = 0; b < 12; ++b)
                for (int k = 0; k < 64; ++k) {
                    const int v = got.comps[0].block(b % 4, b / 4)[k];
                    ASSERT_EQ(v, expect[0].blocks[b][k]) << "block " << b << " at " << k;
                    nonzero += v != 0;
                    if (table[k] > 34064) {
                        ASSERT_EQ(v, 0);
                    }
                }
            // Guards against an empty success: if everything were quantized to zero, the
            // comparison would say little about the entries next to the large divisors.
            EXPECT_GT(nonzero, 100);
        }
}

TEST(CompressorScripts, ProgressiveRgbTenScans) {
    const Bytes b = encode(params(VrJCS_RGB, 3, 24, 24, VrJCT_Progressive));
    const ScanList l = scans_of(b);
    const std::vector<std::vector<int>> sos = {
        {1, 2, 3, 0, 0, 0x01}, {1, 1, 5, 0x02},  {3, 1, 63, 0x01},      {2, 1, 63, 0x01},
        {1, 6, 63, 0x02},      {1, 1, 63, 0x21}, {1, 2, 3, 0, 0, 0x10}, {3, 1, 63, 0x10},
        {2, 1, 63, 0x10},      {1, 1, 63, 0x10}};
    EXPECT_EQ(l.sos, sos);
    // Scans 4 and 5 reuse tables already sent. Scan 6 refines AC values and needs a new table 0,
    // which scan 10 reuses, while scan 7 refines DC values with raw bits and needs none.
    const std::vector<std::vector<int>> dht = {{0x00, 0x01}, {0x10}, {0x11}, {}, {},
                                               {0x10},       {},     {0x11}, {}, {}};
    EXPECT_EQ(l.dhtBefore, dht);
    const auto coefs = oracle::read_coefficients(b);
    EXPECT_EQ(coefs.warnings, 0);
    EXPECT_TRUE(coefs.progressive);
    EXPECT_EQ(codes(b)[3], 0xC2);
}

// Apart from the RGB script, the counts follow 2 + 4n up to four components, such as 18 for CMYK,
// where the DC scans are shared. Beyond four nothing can be shared and the count is 6n, so six
// components give 36.
TEST(CompressorScripts, ProgressiveScanCounts) {
    struct Case {
        VrJColorSpace cs;
        int comps;
        std::size_t scans;
        int firstScanComps;
    } cases[] = {{VrJCS_Gray, 1, 6, 1},
                 {VrJCS_CMYK, 4, 18, 4},
                 {VrJCS_Unknown, 2, 10, 2},
                 {VrJCS_Unknown, 6, 36, 1},
                 {VrJCS_Unknown, 8, 48, 1}};
    for (const Case& c : cases) {
        const Bytes b = encode(params(c.cs, c.comps, 16, 16, VrJCT_Progressive));
        const ScanList l = scans_of(b);
        ASSERT_EQ(l.sos.size(), c.scans) << c.comps;
        EXPECT_EQ(static_cast<int>(l.sos[0].size()) - 3, c.firstScanComps);
        if (c.comps > 4) {
            for (const auto& s : l.sos) EXPECT_EQ(s.size(), 4u);
        }
        if (c.comps <= 4) {
            EXPECT_EQ(oracle::read_coefficients(b).warnings, 0) << c.comps;
        }
    }
}

// ---------------------------------------------------------------------------
// Row intake
// ---------------------------------------------------------------------------

TEST(CompressorRows, PaddingLastBandAndEnd) {
    const oracle::Image img = oracle::synth(17, 20, 3, 9);
    VrJVectorOStream out;
    VrJCompressor c(&out, params(VrJCS_RGB, 3, 17, 20), 75, nullptr, 0);
    // With 2 x 2 sampling an MCU is 16 pixels wide, so 17 columns are padded to two MCUs, 32
    // pixels. Only column 16 of the second MCU is real.
    EXPECT_EQ(VrJCompressorProbe::padded_width(c), 32u);
    out.Flush();
    const std::size_t headerSize = out.Data().size();
    // Rows are converted as they arrive: the row buffer holds the even rows
    // (waiting for their pair) whole, and of every row the last, padded MCU.
    for (int y = 0; y < 19; ++y) {
        c.PutNextImageRow(img.row(y));
        // The buffer holds one band of 16 rows and is reused, so row 16 lands in slot 0 again.
        const unsigned char* r = VrJCompressorProbe::row(c, static_cast<unsigned>(y % 16));
        for (int x = 17; x < 32; ++x)
            ASSERT_EQ(std::memcmp(r + 3 * x, r + 3 * 16, 3), 0) << y << "," << x;
        // An odd row can be checked only from column 16 on, the start of the last MCU. For an even
        // row all 17 real pixels are compared.
        const int from = y % 2 ? 16 : 0;
        ASSERT_EQ(std::memcmp(r + 3 * from, img.row(y) + 3 * from, (17 - from) * 3), 0) << y;
    }
    out.Flush();
    EXPECT_EQ(out.Data().size(), headerSize) << "nothing but headers before the last row";
    // Row 19 lies in slot 3 of the second band. It completes the image and so triggers the filling
    // of the band, the scans and EOI in one call.
    c.PutNextImageRow(img.row(19));
    // The second band's rows 4 to 15 repeat the 20th row, padding included.
    for (unsigned y = 4; y < 16; ++y) {
        const unsigned char* r = VrJCompressorProbe::row(c, y);
        // 48 is 16 pixels of 3 bytes, so this compares the last MCU only, the part kept for odd
        // rows too.
        EXPECT_EQ(std::memcmp(r + 48, VrJCompressorProbe::row(c, 3) + 48, 48), 0) << y;
        if (y % 2 == 0) {
            EXPECT_EQ(std::memcmp(r, img.row(19), 17 * 3), 0) << y;
        }
    }
    const Bytes b = out.Data();  // flushed by the last row
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b[b.size() - 2], 0xFF);
    EXPECT_EQ(b[b.size() - 1], 0xD9);
    // A row beyond the image height is refused, even though the stream is already complete.
    EXPECT_THROW(c.PutNextImageRow(img.row(0)), VrJExcept_BadParams);
    EXPECT_EQ(oracle::read_coefficients(b).warnings, 0);
}

TEST(CompressorRows, DestroyedEarlyWritesNoScans) {
    const Bytes row(16 * 3, 50);
    VrJVectorOStream out;
    {
        VrJCompressor c(&out, params(VrJCS_RGB, 3, 16, 32), 75, nullptr, 0);
        // 20 of 32 rows fill one band and begin another, so the compressor is destroyed with work
        // pending. The stream must then end after SOF, with no Huffman tables, scan or EOI.
        for (int y = 0; y < 20; ++y) c.PutNextImageRow(row.data());
    }
    EXPECT_EQ(codes(data_of(out)), (std::vector<int>{0xD8, 0xDB, 0xDB, 0xC0}));
}

// ---------------------------------------------------------------------------
// Optimization pass and progress indicator
// ---------------------------------------------------------------------------

struct Recorder : VrJCompressor::OptimizationPassProgressIndicator {
    std::vector<std::string> calls;
    // Position at which SetPos throws. The default -1 matches no reported position, as these start
    // at 0.
    int throwAtPos = -1;
    void Show(int show) override { calls.push_back("Show(" + std::to_string(show) + ")"); }
    void SetRange(int n) override { calls.push_back("SetRange(" + std::to_string(n) + ")"); }
    void SetPos(int n) override {
        // Recorded before the throw, so the call that fails is still in the list. The exception is
        // a standard one, unrelated to the library's own classes.
        calls.push_back("SetPos(" + std::to_string(n) + ")");
        if (n == throwAtPos) throw std::runtime_error("host stop");
    }
    void SetMessage(const char*) override { calls.push_back("SetMessage"); }
};

TEST(OptimizationPass, ProgressSequenceBaseline) {
    Recorder rec;
    auto p = params(VrJCS_Gray, 1, 8, 24);
    p.OptimizeTables = 1;
    const oracle::Image img = oracle::synth(8, 24, 1, 2);
    VrJVectorOStream out;
    VrJCompressor c(&out, p, 75, &rec, 0);
    for (int y = 0; y < 23; ++y) c.PutNextImageRow(img.row(y));
    // The pass has to see the whole image, so no call may come before the last row. With 24 rows
    // of 8 x 8 blocks and a single scan the range is then 3.
    EXPECT_TRUE(rec.calls.empty());
    c.PutNextImageRow(img.row(23));
    EXPECT_EQ(rec.calls,
              (std::vector<std::string>{"Show(1)", "SetPos(0)", "SetRange(3)", "SetPos(1)",
                                        "SetPos(2)", "SetPos(3)", "Show(0)"}));
    const Bytes b = out.Data();
    EXPECT_EQ(codes(b), (std::vector<int>{0xD8, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA, 0xD9}));
    EXPECT_EQ(oracle::read_coefficients(b).warnings, 0);
}

TEST(OptimizationPass, ProgressiveRgbReportsEveryRowOfEveryScan) {
    Recorder rec;
    auto p = params(VrJCS_RGB, 3, 16, 80, VrJCT_Progressive);
    p.OptimizeTables = 1;
    const Bytes b = encode(p, 75, &rec);
    // 80 rows make 5 MCU rows of 16, and ten scans give 5 x 10 = 50 steps. Three opening calls and
    // the final Show(0) are added, so SetPos(i) sits at index 2 + i.
    ASSERT_EQ(rec.calls.size(), 3u + 50 + 1);
    EXPECT_EQ(rec.calls[2], "SetRange(50)");
    for (int i = 1; i <= 50; ++i) EXPECT_EQ(rec.calls[2 + i], "SetPos(" + std::to_string(i) + ")");
    EXPECT_EQ(rec.calls.back(), "Show(0)");
    EXPECT_EQ(oracle::read_coefficients(b).warnings, 0);
    // DC refinement scans (7) build and write no table.
    EXPECT_TRUE(scans_of(b).dhtBefore[6].empty());
}

// A flat image: every AC scan of the same table id counts the same end-of-band
// runs, so their optimal tables are equal and only the first is written; DC
// refinement scans write none.
TEST(OptimizationPass, EqualTablesAreWrittenOnce) {
    auto p = params(VrJCS_Gray, 1, 16, 16, VrJCT_Progressive);
    p.OptimizeTables = 1;
    const Bytes row(16, 77);
    VrJVectorOStream out;
    VrJCompressor c(&out, p, 75, nullptr, 0);
    for (int y = 0; y < 16; ++y) c.PutNextImageRow(row.data());
    const Bytes b = out.Data();
    const ScanList l = scans_of(b);
    ASSERT_EQ(l.sos.size(), 6u);
    // Leaving out a repeated table is valid because a decoder keeps each table until another with
    // the same class and id arrives.
    const std::vector<std::vector<int>> dht = {{0x00}, {0x10}, {}, {}, {}, {}};
    EXPECT_EQ(l.dhtBefore, dht);
    EXPECT_EQ(oracle::read_coefficients(b).warnings, 0);
}

TEST(OptimizationPass, ExceptionHidesIndicatorAndPropagates) {
    Recorder rec;
    rec.throwAtPos = 2;
    auto p = params(VrJCS_Gray, 1, 8, 24);
    p.OptimizeTables = 1;
    const Bytes row(8, 9);
    VrJVectorOStream out;
    VrJCompressor c(&out, p, 75, &rec, 0);
    for (int y = 0; y < 23; ++y) c.PutNextImageRow(row.data());
    EXPECT_THROW(c.PutNextImageRow(row.data()), std::runtime_error);
    // After the throw at position 2 the indicator is still hidden, SetPos(3) never comes, and the
    // caller receives the host's own exception type.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"Show(1)", "SetPos(0)", "SetRange(3)",
                                                   "SetPos(1)", "SetPos(2)", "Show(0)"}));
}

TEST(OptimizationPass, NoIndicatorCallsWithoutPassAndHide) {
    Recorder rec;
    encode(params(VrJCS_RGB, 3, 16, 16), 75, &rec);
    EXPECT_TRUE(rec.calls.empty());
    // Recorder does not define Hide, so this runs the inherited one, which must arrive as Show(0).
    rec.Hide();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"Show(0)"}));
    auto p = params(VrJCS_RGB, 3, 16, 16);
    p.OptimizeTables = 1;
    EXPECT_EQ(oracle::read_coefficients(encode(p)).warnings, 0);  // null indicator
}

TEST(EncoderArray, GrowsAndChecksIndex) {
    VrJCompressor::EncoderInfoArray a;
    for (int i = 0; i < 40; ++i) {
        VrJCompressor::EncoderInfo e;
        e.Stream = new VrJMemOStream();
        a.Add(e);
    }
    EXPECT_EQ(a.GetCount(), 40);
    // The last entry must still be reachable after forty additions. Its Encoder was never assigned
    // here, so null is the default of a new entry.
    EXPECT_NE(a[39].Stream, nullptr);
    EXPECT_EQ(a[39].Encoder, nullptr);
    // Valid indexes are 0 to 39. An index equal to the count is refused just like a negative one.
    EXPECT_THROW(a[40], VrRangeExcept);
    EXPECT_THROW(a[-1], VrRangeExcept);
}

}  // namespace
