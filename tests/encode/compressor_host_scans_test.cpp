// The compressor's host scan scripts and Huffman tables (Options::Scans, DcTables, AcTables):
// written as given, read back by libjpeg, and the checks with their exceptions.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "oracle/oracle.h"
#include "support/output_params.h"
#include "vrjstreams.h"

namespace {

using Options = VrJCompressor::Options;
using Scan = VrJScanInfo;
using Bytes = std::vector<std::uint8_t>;

// Scan s of components idx[0..n-1] (table slots 0 for the first component,
// 1 for the others, as the library gives them).
Scan scan(std::vector<int> idx, int ss, int se, int ah, int al) {
    Scan s{};
    s.CompNumber = static_cast<int>(idx.size());
    for (std::size_t i = 0; i < idx.size(); ++i) {
        const int c = idx[i];
        s.Comp[i] = {c, 0, c ? 1 : 0, c ? 1 : 0};
    }
    s.Ss = ss, s.Se = se, s.Ah = ah, s.Al = al;
    return s;
}

// The synthetic image (37 x 21, RGB) through a compressor made with o.
Bytes encode(VrJCompressionType type, int optimize, const Options& o) {
    const VrJCompressor::OutputParams p =
        vrjtest::output_params(37, 21, 3, VrJCS_RGB, type, optimize);
    const oracle::Image img = oracle::synth(37, 21, 3, 9);
    VrJVectorOStream out;
    std::unique_ptr<VrJCompressor> c(new VrJCompressor(&out, p, o));
    for (int y = 0; y < img.height; ++y) c->PutNextImageRow(img.row(y));
    out.Flush();
    return out.Data();
}

// Each SOS as its component ids, Ss, Se, Ah and Al.
std::vector<std::vector<int>> scans_of(const Bytes& b) {
    std::vector<std::vector<int>> out;
    std::size_t i = 2;
    while (i + 4 <= b.size() && b[i] == 0xFF && b[i + 1] != 0xD9) {
        const std::size_t len = static_cast<std::size_t>(b[i + 2]) << 8 | b[i + 3];
        if (b[i + 1] == 0xDA) {
            const int n = b[i + 4];
            std::vector<int> s;
            for (int k = 0; k < n; ++k) s.push_back(b[i + 5 + 2 * k]);
            const std::size_t at = i + 5 + 2 * static_cast<std::size_t>(n);
            s.insert(s.end(), {b[at], b[at + 1], b[at + 2] >> 4, b[at + 2] & 15});
            out.push_back(s);
            for (i += 2 + len; i + 1 < b.size(); ++i)
                if (b[i] == 0xFF && b[i + 1] != 0 && (b[i + 1] < 0xD0 || b[i + 1] > 0xD7)) break;
            continue;
        }
        i += 2 + len;
    }
    return out;
}

// The library's own script and standard tables, given by the host, make the
// library's bytes; scripts of the host's own are written as given and read
// by libjpeg, also with values left unsent or unrefined.
TEST(CompressorHostScans, WrittenAsGiven) {
    const Options plain;
    Options own;
    const Scan one = scan({0, 1, 2}, 0, 63, 0, 0);
    own.Scans = &one;
    own.ScanCount = 1;
    own.DcTables = StdDCTbls;
    own.AcTables = StdACTbls;
    EXPECT_EQ(encode(VrJCT_Baseline, 0, own), encode(VrJCT_Baseline, 0, plain));

    struct Script {
        VrJCompressionType type;
        int optimize;
        std::vector<Scan> scans;
    };
    const std::vector<Script> scripts = {
        {VrJCT_Baseline, 0, {scan({1}, 0, 63, 0, 0), scan({0, 2}, 0, 63, 0, 0)}},
        {VrJCT_Baseline,
         1,
         {scan({2}, 0, 63, 0, 0), scan({0}, 0, 63, 0, 0), scan({1}, 0, 63, 0, 0)}},
        {VrJCT_Progressive, 1, {scan({0, 1, 2}, 0, 0, 0, 1), scan({0}, 1, 63, 0, 0)}},
        {VrJCT_Progressive,
         1,
         {scan({0, 1, 2}, 0, 0, 0, 2), scan({0}, 1, 9, 0, 1), scan({2}, 1, 63, 0, 0),
          scan({0, 1, 2}, 0, 0, 2, 1), scan({0}, 1, 9, 1, 0), scan({0}, 10, 63, 0, 0),
          scan({1}, 1, 63, 0, 0), scan({0, 1, 2}, 0, 0, 1, 0)}},
        // The progressive tables of the library, not optimized.
        {VrJCT_Progressive, 0, {scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 1, 63, 0, 0)}}};
    const oracle::Image img = oracle::synth(37, 21, 3, 9);
    for (const Script& s : scripts) {
        Options o;
        o.Scans = s.scans.data();
        o.ScanCount = static_cast<int>(s.scans.size());
        const Bytes jpeg = encode(s.type, s.optimize, o);
        std::vector<std::vector<int>> want;
        for (const Scan& e : s.scans) {
            std::vector<int> v;
            for (int k = 0; k < e.CompNumber; ++k) v.push_back(e.Comp[k].Index + 1);
            v.insert(v.end(), {e.Ss, e.Se, e.Ah, e.Al});
            want.push_back(v);
        }
        EXPECT_EQ(scans_of(jpeg), want) << s.scans.size() << " scans";
        const oracle::Decoded back = oracle::decode(jpeg);
        EXPECT_EQ(back.img.width, 37);
        // Every script here sends the luma's DC whole or refined: never far off.
        EXPECT_GT(oracle::psnr(back.img, img), 12.0) << s.scans.size() << " scans";
    }
}

// What the library refuses: scripts it cannot write (BadCompressParams),
// tables it cannot code with (BadHuffTbl), and a symbol without a code,
// which only the rows show (Internal, as the library's own faults).
TEST(CompressorHostScans, Refusals) {
    struct Bad {
        const char* name;
        VrJCompressionType type;
        std::vector<Scan> scans;
    };
    Scan td2 = scan({0}, 0, 63, 0, 0);
    td2.Comp[0].Td = 2;
    Scan index9 = scan({0}, 0, 63, 0, 0);
    index9.Comp[0].Index = 9;
    const Scan all = scan({0, 1, 2}, 0, 63, 0, 0), dc = scan({0, 1, 2}, 0, 0, 0, 0);
    const std::vector<Bad> bad = {
        {"no scans", VrJCT_Baseline, {}},
        {"a component out of range", VrJCT_Baseline, {index9, scan({1, 2}, 0, 63, 0, 0)}},
        {"components backwards", VrJCT_Baseline, {scan({2, 1, 0}, 0, 63, 0, 0)}},
        {"slot 2 in a baseline frame", VrJCT_Baseline, {td2, scan({1, 2}, 0, 63, 0, 0)}},
        {"a band in a sequential frame", VrJCT_Baseline, {scan({0, 1, 2}, 0, 5, 0, 0)}},
        {"a component twice", VrJCT_Baseline, {all, scan({1}, 0, 63, 0, 0)}},
        {"a component missing", VrJCT_Baseline, {scan({0, 1}, 0, 63, 0, 0)}},
        {"AC before DC", VrJCT_Progressive, {scan({0}, 1, 63, 0, 0), dc}},
        {"a band twice", VrJCT_Progressive, {dc, scan({0}, 1, 63, 0, 0), scan({0}, 5, 9, 0, 0)}},
        {"two bits at once",
         VrJCT_Progressive,
         {scan({0, 1, 2}, 0, 0, 0, 2), scan({0, 1, 2}, 0, 0, 2, 0)}},
        {"AC of two components", VrJCT_Progressive, {dc, scan({0, 1}, 1, 63, 0, 0)}},
        {"a component without DC", VrJCT_Progressive, {scan({0, 1}, 0, 0, 0, 0)}}};
    for (const Bad& b : bad) {
        Options o;
        o.Scans = b.scans.empty() ? &all : b.scans.data();
        o.ScanCount = static_cast<int>(b.scans.size());
        EXPECT_THROW(encode(b.type, 1, o), VrJExcept_BadCompressParams) << b.name;
    }

    // Tables: a slot the scans name left null, a symbol twice, the code of
    // all 1-bits, a DC symbol above 15.
    int counts[17] = {};
    unsigned char values[256] = {};
    counts[4] = 12;
    for (int i = 0; i < 12; ++i) values[i] = static_cast<unsigned char>(i);
    values[3] = 2;
    const VrJHuffTbl twice(counts, values);
    values[3] = 16;
    const VrJHuffTbl sixteen(counts, values);
    counts[4] = 16;
    for (int i = 0; i < 16; ++i) values[i] = static_cast<unsigned char>(i);
    const VrJHuffTbl full(counts, values);
    const VrJHuffTbl* const lone[4] = {StdDCTbls[0], nullptr, nullptr, nullptr};
    for (const VrJHuffTbl* t : {&twice, &sixteen, &full, static_cast<const VrJHuffTbl*>(nullptr)}) {
        const VrJHuffTbl* dcs[4] = {StdDCTbls[0], t, nullptr, nullptr};
        Options o;
        o.DcTables = t ? dcs : lone;
        o.AcTables = StdACTbls;
        EXPECT_THROW(encode(VrJCT_Baseline, 0, o), VrJExcept_BadHuffTbl);
    }
    // Optimized tables replace them: no check.
    Options ignored;
    ignored.DcTables = lone;
    EXPECT_NO_THROW(encode(VrJCT_Baseline, 1, ignored));

    // AC sizes 0 and 1 only (EOB and a zero run of one): the rows meet the
    // codes it lacks.
    int few[17] = {};
    few[2] = 3;
    const unsigned char fewValues[3] = {0x00, 0x01, 0x11};
    const VrJHuffTbl small(few, fewValues);
    const VrJHuffTbl* const acs[4] = {&small, StdACTbls[1], nullptr, nullptr};
    Options o;
    o.AcTables = acs;
    EXPECT_THROW(encode(VrJCT_Baseline, 0, o), VrJExcept_Internal);
}

}  // namespace
