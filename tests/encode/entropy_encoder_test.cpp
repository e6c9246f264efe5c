// The entropy encoders, byte for byte on small cases.
#include "encode/entropy_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "oracle/oracle.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;

Bytes contents(VrJMemOStream& s) {
    s.Flush();
    return Bytes(s.Data(), s.Data() + s.Size());
}

// A table whose codes are the symbol values themselves, 8 bits each
// (symbols 0x00 to 0xFE), so expected streams read symbol by symbol.
const VrJHuffTbl& identity_table() {
    static const VrJHuffTbl t = [] {
        int counts[17] = {};
        counts[8] = 255;
        unsigned char values[256] = {};
        for (int i = 0; i < 255; ++i) values[i] = static_cast<unsigned char>(i);
        return VrJHuffTbl(counts, values);
    }();
    return t;
}
const VrJHuffTbl* const kIdentity[4] = {&identity_table(), &identity_table(), &identity_table(),
                                        &identity_table()};

// Expected entropy-coded bytes: bits MSB first, 1-padding, 0xFF stuffing.
struct Bits {
    std::string pending;
    Bytes out;
    Bits& b(const char* s) {
        for (; *s; ++s)
            if (*s == '0' || *s == '1') pending += *s;
        emit();
        return *this;
    }
    Bits& v(unsigned value, int n) {
        for (int i = n - 1; i >= 0; --i) pending += ((value >> i) & 1) ? '1' : '0';
        emit();
        return *this;
    }
    Bits& sym(unsigned s) { return v(s, 8); }
    Bits& pad() {
        while (pending.size() % 8) pending += '1';
        emit();
        return *this;
    }
    Bits& rst(int n) {
        pad();
        out.push_back(0xFF);
        out.push_back(static_cast<std::uint8_t>(0xD0 + n));
        return *this;
    }
    Bytes done() {
        pad();
        return out;
    }
    void emit() {
        while (pending.size() >= 8) {
            const std::uint8_t byte =
                static_cast<std::uint8_t>(std::stoi(pending.substr(0, 8), nullptr, 2));
            out.push_back(byte);
            if (byte == 0xFF) out.push_back(0);
            pending.erase(0, 8);
        }
    }
};

// Blocks in natural order; zz(k) addresses zigzag position k.
struct Block {
    short c[64] = {};
    short& zz(int k) { return c[vrj_zigzag[k]]; }
};

// A band of count one-block MCUs (h = v = 1).
std::vector<short> row_of(const std::vector<Block>& blocks) {
    std::vector<short> band;
    for (const Block& b : blocks) band.insert(band.end(), b.c, b.c + 64);
    return band;
}

// Codes one row of blocks with a one-component sequential encoder in output mode.
Bytes seq_code(const std::vector<Block>& blocks, unsigned short restart,
               const VrJHuffTbl* const* dc = kIdentity, const VrJHuffTbl* const* ac = kIdentity) {
    VrJMemOStream s;
    VrJSeqCompEncoder e(64, static_cast<int>(blocks.size()), 1, 0, 1, 1, 1, 0, 0, restart, &s);
    e.SetTbls(dc, ac);
    const std::vector<short> band = row_of(blocks);
    e.EncodeMCURow(band.data());
    e.FinishScan();
    return contents(s);
}

// ---------------------------------------------------------------------------
// Sequential block coding
// ---------------------------------------------------------------------------

struct BlockCase {
    const char* name;
    void (*fill)(Block&);
    Bytes expected;
};

TEST(SeqEncoder, CodesOneBlock) {
    const BlockCase cases[] = {
        {"all zero: DC 0 and one EOB, byte aligned", [](Block&) {}, Bits().sym(0).sym(0).done()},
        {"17 zeros then 1: one ZRL and run 1", [](Block& b) { b.zz(18) = 1; },
         Bits().sym(0).sym(0xF0).sym(0x11).b("1").sym(0x00).done()},
        {"coefficient 63: three ZRL, run 14, no EOB; 1-bit then padding makes FF 00",
         [](Block& b) { b.zz(63) = 1; },
         Bits().sym(0).sym(0xF0).sym(0xF0).sym(0xF0).sym(0xE1).b("1").done()},
        {"negative values send value - 1",
         [](Block& b) {
             b.c[0] = -3;
             b.zz(1) = -1;
         },
         Bits().sym(2).b("00").sym(0x01).b("0").sym(0x00).done()},
        {"DC 5, AC 1023 at 1, -512 at 2",
         [](Block& b) {
             b.c[0] = 5;
             b.zz(1) = 1023;
             b.zz(2) = -512;
         },
         Bits().sym(3).b("101").sym(0x0A).v(1023, 10).sym(0x0A).v(511, 10).sym(0x00).done()},
        // 29 zeros: one ZRL, run 13; then 32 zeros: two ZRL, run 0.
        {"ZRL runs of 29 and 32 zeros",
         [](Block& b) {
             b.zz(30) = 2;
             b.zz(63) = -2;
         },
         Bits().sym(0).sym(0xF0).sym(0xD2).b("10").sym(0xF0).sym(0xF0).sym(0x02).b("01").done()},
    };
    for (const BlockCase& c : cases) {
        Block b;
        c.fill(b);
        EXPECT_EQ(seq_code({b}, 0), c.expected) << c.name;
    }
}

TEST(SeqEncoder, StuffsEveryFFByte) {
    // DC diff 255 then -256: size 8 and 9; the bits 11111111 form a whole
    // data byte and must be followed by 0x00.
    Block a, b;
    a.c[0] = 255;
    b.c[0] = -1;  // diff -256
    const Bytes got = seq_code({a, b}, 0);
    EXPECT_EQ(got, Bits().sym(8).v(255, 8).sym(0).sym(9).v(0xFF, 9).sym(0).done());
    EXPECT_EQ(got[1], 0xFF);
    EXPECT_EQ(got[2], 0x00);
}

// Long dense rows: the stage goes to the stream many times within a row,
// with 0xFF bytes (value bits 11111111) all through it and at its ends.
// Every row form gives the bytes the bit model gives.
TEST(SeqEncoder, DenseRowsStuffAcrossStageFlushes) {
    std::vector<Block> blocks(60);
    Bits want;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const int step = 1 + static_cast<int>(i % 3);  // runs of 0, 1 and 2 zeros
        want.sym(0);                                   // DC 0
        int last = 0;
        for (int k = step; k < 64; k += step) {
            const bool neg = (k / step + static_cast<int>(i)) % 4 == 0;
            blocks[i].zz(k) = static_cast<short>(neg ? -255 : 255);
            want.sym(static_cast<unsigned>((step - 1) << 4 | 8)).v(neg ? 0 : 255, 8);
            last = k;
        }
        if (last != 63) want.sym(0);
    }
    const Bytes expected = want.done();
    ASSERT_GT(expected.size(), 6000u);  // the stage holds 1 KB
    for (VrJSimdLevel ceiling : {VrJSimd_None, VrJSimd_Sse2, VrJSimd_Avx2}) {
        vrj_select_kernels(VrJK_Mmx16, ceiling);
        EXPECT_EQ(seq_code(blocks, 0), expected) << ceiling;
        vrj_select_kernels(VrJK_Auto);
    }
}

// ---------------------------------------------------------------------------
// Restarts
// ---------------------------------------------------------------------------

TEST(SeqEncoder, RestartMarkersAndPadding) {
    struct Case {
        unsigned short interval;
        int blocks;
        short dc;
    } cases[] = {{1, 10, 0}, {3, 7, 5}, {4, 4, 5}, {65535, 3, 1}};
    for (const Case& c : cases) {
        std::vector<Block> blocks(c.blocks);
        for (Block& b : blocks) b.c[0] = c.dc;
        Bits want;
        short pred = 0;
        int marker = 0;
        for (int i = 0; i < c.blocks; ++i) {
            if (i > 0 && i % c.interval == 0) {
                want.rst(marker);
                marker = (marker + 1) & 7;
                pred = 0;
            }
            const int diff = c.dc - pred;
            pred = c.dc;
            if (diff == 0) {
                want.sym(0);
            } else {
                const int s = vrj_enc_size(diff);
                want.sym(s).v(static_cast<unsigned>(diff), s);
            }
            want.sym(0);
        }
        EXPECT_EQ(seq_code(blocks, c.interval), want.done())
            << "interval " << c.interval << " blocks " << c.blocks;
    }
    // Byte-aligned data before a marker gets no padding byte, and RST7 wraps to RST0.
    const Bytes aligned = seq_code(std::vector<Block>(10), 1);
    const Bytes want = {0,    0,    0xFF, 0xD0, 0,    0,    0xFF, 0xD1, 0,    0,    0xFF, 0xD2, 0,
                        0,    0xFF, 0xD3, 0,    0,    0xFF, 0xD4, 0,    0,    0xFF, 0xD5, 0,    0,
                        0xFF, 0xD6, 0,    0,    0xFF, 0xD7, 0,    0,    0xFF, 0xD0, 0,    0};
    EXPECT_EQ(aligned, want);

    // The longest interval: the first marker comes after 65535 MCUs.
    const Bytes longest = seq_code(std::vector<Block>(65536), 65535);
    ASSERT_EQ(longest.size(), 2u * 65536 + 2);
    EXPECT_EQ(longest[2 * 65535], 0xFF);
    EXPECT_EQ(longest[2 * 65535 + 1], 0xD0);
    EXPECT_EQ(std::count(longest.begin(), longest.end(), 0xFF), 1);
}

TEST(SeqEncoder, InterleavedRestartCountsMcusNotBlocks) {
    // Two components, 2 + 1 blocks per MCU, 3 MCUs, restart every 2 MCUs.
    VrJScanInfo scan = {};
    scan.CompNumber = 2;
    scan.Comp[0] = {0, 1, 0, 0};
    scan.Comp[1] = {1, 2, 1, 1};
    scan.Se = 63;
    const VrJEncCompEntry entries[2] = {{0, 2}, {128, 1}};
    VrJMemOStream s;
    VrJSeqEncoder e(192, 3, scan, entries, 2, &s);
    e.SetTbls(kIdentity, kIdentity);
    std::vector<short> band(3 * 192, 0);
    for (int m = 0; m < 3; ++m) {
        band[m * 192] = 1;        // first luma block: DC 1
        band[m * 192 + 64] = 1;   // second luma block: diff 0
        band[m * 192 + 128] = 2;  // chroma: DC 2
    }
    e.EncodeMCURow(band.data());
    e.FinishScan();
    Bits want;
    for (int m = 0; m < 3; ++m) {
        if (m == 2) want.rst(0);
        const bool first = m % 2 == 0;  // predictions restart with the interval
        if (first)
            want.sym(1).b("1").sym(0);
        else
            want.sym(0).sym(0);
        want.sym(0).sym(0);
        if (first)
            want.sym(2).b("10").sym(0);
        else
            want.sym(0).sym(0);
    }
    EXPECT_EQ(contents(s), want.done());
}

// ---------------------------------------------------------------------------
// Modes, tables, headers
// ---------------------------------------------------------------------------

TEST(HuffEncoder, StatisticsModeWritesNothingThenOutputStartsFresh) {
    // 9 blocks a row, 2 block rows, restart every 4 blocks.
    std::vector<Block> blocks(9);
    for (int i = 0; i < 9; ++i) {
        blocks[i].c[0] = static_cast<short>(i * 3);
        blocks[i].zz(1 + i) = static_cast<short>(i - 4);
    }
    const std::vector<short> band = row_of(blocks);
    struct Case {
        const char* name;
        std::function<VrJEnthropyEncoder*(VrJOStream*)> make;
    } cases[] = {
        {"sequential",
         [](VrJOStream* s) { return new VrJSeqCompEncoder(64, 9, 2, 0, 1, 1, 1, 0, 0, 4, s); }},
        {"DC first",
         [](VrJOStream* s) {
             return new VrJPrgDCFirstCompEncoder(64, 9, 2, 0, 1, 1, 1, 0, 0, 4, s);
         }},
        {"DC refinement",
         [](VrJOStream* s) {
             return new VrJPrgDCRefineCompEncoder(64, 9, 2, 0, 1, 1, 1, 0, 4, s);
         }},
        {"AC first",
         [](VrJOStream* s) {
             return new VrJPrgACFirstEncoder(64, 9, 2, 0, 1, 1, 1, 1, 63, 0, 0, 4, s);
         }},
        {"AC refinement",
         [](VrJOStream* s) {
             return new VrJPrgACRefineEncoder(64, 9, 2, 0, 1, 1, 1, 1, 63, 0, 0, 4, s);
         }},
    };
    for (const Case& c : cases) {
        VrJMemOStream s;
        std::unique_ptr<VrJEnthropyEncoder> e(c.make(&s));
        for (int row = 0; row < 3; ++row)
            e->EncodeMCURow(band.data());  // the third is past the end
        e->FinishScan();
        EXPECT_TRUE(contents(s).empty()) << c.name;

        // Output pass from the counts: rows and restarts start again at the top.
        e->BuildOptimalTbls();
        for (int row = 0; row < 3; ++row) e->EncodeMCURow(band.data());
        e->FinishScan();
        const Bytes got = contents(s);
        std::vector<int> markers;
        for (std::size_t i = 0; i + 1 < got.size(); ++i)
            if (got[i] == 0xFF && got[i + 1] != 0) markers.push_back(got[i + 1]);
        EXPECT_EQ(markers, (std::vector<int>{0xD0, 0xD1, 0xD2, 0xD3})) << c.name;  // 18 blocks
    }
}

TEST(HuffEncoder, ModeErrorsAndMissingCodes) {
    VrJMemOStream s;
    VrJHuffTbl* written[4] = {};
    {
        VrJSeqCompEncoder e(64, 1, 1, 0, 1, 1, 1, 0, 0, 0, &s);
        EXPECT_THROW(e.WriteTbls(written, 0), VrJExcept_Internal);
        e.SetTbls(StdDCTbls, StdACTbls);
        EXPECT_THROW(e.SetTbls(StdDCTbls, StdACTbls), VrJExcept_Internal);
        EXPECT_THROW(e.BuildOptimalTbls(), VrJExcept_Internal);
    }
    {
        VrJPrgACRefineEncoder e(64, 1, 1, 0, 1, 1, 1, 1, 63, 0, 0, 0, &s);
        EXPECT_THROW(e.WriteTbls(written, 1), VrJExcept_Internal);
        e.SetTbls(kIdentity, kIdentity);
        EXPECT_THROW(e.BuildOptimalTbls(), VrJExcept_Internal);
    }
    {
        VrJPrgDCRefineCompEncoder e(64, 1, 1, 0, 1, 1, 1, 0, 0, &s);
        EXPECT_THROW(e.WriteTbls(written, 0), VrJExcept_Internal);
        e.SetTbls(PrgDCTbls, PrgACFirstTbls);
        EXPECT_THROW(e.SetTbls(PrgDCTbls, PrgACFirstTbls), VrJExcept_Internal);
    }
    // A DC table with sizes 0 and 1 only: size 2 has no code.
    int counts[17] = {};
    counts[2] = 2;
    const unsigned char values[2] = {0, 1};
    const VrJHuffTbl small(counts, values);
    const VrJHuffTbl* dc[4] = {&small};
    Block b;
    b.c[0] = 2;
    EXPECT_THROW(seq_code({b}, 0, dc, StdACTbls), VrJExcept_Internal);
    b.c[0] = 1;
    EXPECT_NO_THROW(seq_code({b}, 0, dc, StdACTbls));
    for (VrJHuffTbl* t : written) delete t;
}

TEST(HuffEncoder, WriteTblsSkipsTablesEqualToTheWrittenOnes) {
    VrJHuffTbl* dcWritten[4] = {};
    VrJHuffTbl* acWritten[4] = {};
    VrJScanInfo scan = {};
    scan.CompNumber = 2;
    scan.Comp[0] = {0, 1, 0, 0};
    scan.Comp[1] = {1, 2, 1, 1};
    scan.Se = 63;
    const VrJEncCompEntry entries[2] = {{0, 1}, {64, 1}};

    VrJMemOStream s1;
    VrJSeqEncoder e1(128, 1, scan, entries, 0, &s1);
    e1.SetTbls(StdDCTbls, StdACTbls);
    e1.WriteTbls(dcWritten, 0);
    e1.WriteTbls(acWritten, 1);
    const Bytes first = contents(s1);
    // Four DHT segments, DC ids 0 and 1 then AC ids 0 and 1.
    std::vector<int> classes;
    for (std::size_t p = 0; p + 4 < first.size();) {
        ASSERT_EQ(first[p], 0xFF);
        ASSERT_EQ(first[p + 1], 0xC4);
        const int len = first[p + 2] << 8 | first[p + 3];
        classes.push_back(first[p + 4]);
        p += 2 + len;
        if (p == first.size()) break;
    }
    EXPECT_EQ(classes, (std::vector<int>{0x00, 0x01, 0x10, 0x11}));
    ASSERT_NE(dcWritten[0], nullptr);
    EXPECT_TRUE(*dcWritten[0] == *StdDCTbls[0]);
    EXPECT_TRUE(*acWritten[1] == *StdACTbls[1]);
    EXPECT_EQ(dcWritten[2], nullptr);

    // Equal tables: nothing. A different AC table under id 0: only that one.
    VrJMemOStream s2;
    VrJSeqCompEncoder e2(64, 1, 1, 0, 1, 1, 1, 1, 1, 0, &s2);
    e2.SetTbls(StdDCTbls, StdACTbls);
    e2.WriteTbls(dcWritten, 0);
    e2.WriteTbls(acWritten, 1);
    EXPECT_TRUE(contents(s2).empty());

    VrJHuffTbl* const keep = acWritten[0];
    VrJMemOStream s3;
    VrJPrgACFirstEncoder e3(64, 1, 1, 0, 1, 1, 1, 1, 5, 0, 0, 0, &s3);
    e3.SetTbls(PrgDCTbls, PrgACFirstTbls);
    e3.WriteTbls(dcWritten, 0);  // an AC encoder writes no DC table
    EXPECT_TRUE(contents(s3).empty());
    e3.WriteTbls(acWritten, 1);
    const Bytes third = contents(s3);
    ASSERT_GE(third.size(), 5u);
    EXPECT_EQ(third[4], 0x10);
    EXPECT_EQ(third.size(), static_cast<std::size_t>(2 + (third[2] << 8 | third[3])));
    EXPECT_EQ(acWritten[0], keep);  // copied into the caller's table
    EXPECT_TRUE(*acWritten[0] == *PrgACFirstTbls[0]);

    for (int i = 0; i < 4; ++i) {
        delete dcWritten[i];
        delete acWritten[i];
    }
}

TEST(HuffEncoder, ScanHeaders) {
    VrJScanInfo scan = {};
    scan.CompNumber = 3;
    scan.Comp[0] = {0, 1, 0, 0};
    scan.Comp[1] = {1, 2, 1, 1};
    scan.Comp[2] = {2, 3, 1, 1};
    scan.Se = 63;
    const VrJEncCompEntry entries[3] = {{0, 4}, {256, 1}, {320, 1}};
    VrJScanInfo dcScan = scan;
    dcScan.Se = 0;
    dcScan.Comp[1].Ta = dcScan.Comp[2].Ta = 0;
    dcScan.Al = 1;
    VrJScanInfo dcRefine = dcScan;
    dcRefine.Ah = 1;
    dcRefine.Al = 0;

    struct Case {
        const char* name;
        std::function<VrJEnthropyEncoder*(VrJOStream*)> make;
        Bytes sos;
    } cases[] = {
        {"sequential interleaved",
         [&](VrJOStream* s) { return new VrJSeqEncoder(384, 1, scan, entries, 0, s); },
         {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}},
        {"sequential one component",
         [](VrJOStream* s) { return new VrJSeqCompEncoder(64, 1, 1, 0, 1, 1, 7, 1, 0, 0, s); },
         {0xFF, 0xDA, 0, 8, 1, 7, 0x10, 0, 63, 0}},
        {"DC first interleaved",
         [&](VrJOStream* s) { return new VrJPrgDCFirstEncoder(384, 1, dcScan, entries, 0, s); },
         {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x10, 3, 0x10, 0, 0, 0x01}},
        {"DC refinement interleaved",
         [&](VrJOStream* s) { return new VrJPrgDCRefineEncoder(384, 1, dcRefine, entries, 0, s); },
         {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x10, 3, 0x10, 0, 0, 0x10}},
        {"DC first one component",
         [](VrJOStream* s) {
             return new VrJPrgDCFirstCompEncoder(64, 1, 1, 0, 1, 1, 9, 2, 1, 0, s);
         },
         {0xFF, 0xDA, 0, 8, 1, 9, 0x10, 0, 0, 0x02}},
        {"DC refinement one component",
         [](VrJOStream* s) { return new VrJPrgDCRefineCompEncoder(64, 1, 1, 0, 1, 1, 9, 2, 0, s); },
         {0xFF, 0xDA, 0, 8, 1, 9, 0x00, 0, 0, 0x32}},
        {"AC first",
         [](VrJOStream* s) {
             return new VrJPrgACFirstEncoder(64, 1, 1, 0, 1, 1, 4, 6, 63, 2, 1, 0, s);
         },
         {0xFF, 0xDA, 0, 8, 1, 4, 0x01, 6, 63, 0x02}},
        {"AC refinement",
         [](VrJOStream* s) {
             return new VrJPrgACRefineEncoder(64, 1, 1, 0, 1, 1, 4, 1, 5, 1, 0, 0, s);
         },
         {0xFF, 0xDA, 0, 8, 1, 4, 0x00, 1, 5, 0x21}},
    };
    for (const Case& c : cases) {
        VrJMemOStream s;
        std::unique_ptr<VrJEnthropyEncoder> e(c.make(&s));
        e->WriteScanHeader();  // in statistics mode too
        EXPECT_EQ(contents(s), c.sos) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Progressive edge cases (identity tables)
// ---------------------------------------------------------------------------

// One row of blocks through a progressive one-component encoder, output mode.
template <class Enc>
Bytes prg_code(Enc& e, VrJMemOStream& s, const std::vector<Block>& blocks) {
    e.SetTbls(kIdentity, kIdentity);
    const std::vector<short> band = row_of(blocks);
    e.EncodeMCURow(band.data());
    e.FinishScan();
    return contents(s);
}

TEST(PrgEncoder, ACFirstEndOfBandRuns) {
    struct Case {
        int blocks;
        unsigned short restart;
        Bytes expected;
    } cases[] = {
        // 32767 blocks: EOB14 with 14 one-bits; the remaining 5 at FinishScan.
        {32772, 0, Bits().sym(0xE0).v(0x3FFF, 14).sym(0x20).v(1, 2).done()},
        {32767, 0, Bits().sym(0xE0).v(0x3FFF, 14).done()},
        {1, 0, Bits().sym(0x00).done()},
        // Runs cut by restart markers: 10, 10, then 5 at the end.
        {25, 10, Bits().sym(0x30).v(2, 3).rst(0).sym(0x30).v(2, 3).rst(1).sym(0x20).v(1, 2).done()},
    };
    for (const Case& c : cases) {
        VrJMemOStream s;
        VrJPrgACFirstEncoder e(64, c.blocks, 1, 0, 1, 1, 1, 1, 63, 0, 0, c.restart, &s);
        EXPECT_EQ(prg_code(e, s, std::vector<Block>(c.blocks)), c.expected)
            << c.blocks << " blocks, restart " << c.restart;
    }
}

TEST(PrgEncoder, ACFirstPointTransformAndRuns) {
    // Al = 1: -3 becomes -1 (bits of -2: "0"); 1 becomes 0. The zeros ending
    // block 0 and the zero block 1 form a run of two, sent before block 2.
    std::vector<Block> blocks(3);
    blocks[0].zz(1) = -3;
    blocks[0].zz(3) = 1;
    blocks[2].zz(20) = 4;  // 2 after the transform; 19 zeros before: ZRL, run 3
    VrJMemOStream s;
    VrJPrgACFirstEncoder e(64, 3, 1, 0, 1, 1, 1, 1, 63, 1, 0, 0, &s);
    EXPECT_EQ(
        prg_code(e, s, blocks),
        Bits().sym(0x01).b("0").sym(0x10).b("0").sym(0xF0).sym(0x32).b("10").sym(0x00).done());
}

TEST(PrgEncoder, DCScans) {
    // DC first with Al 1 (arithmetic shift: -3 >> 1 = -2), then the refinement
    // bits (-3 >> 0) & 1 etc.; the refinement counts nothing in statistics mode.
    std::vector<Block> blocks(3);
    blocks[0].c[0] = -3;
    blocks[1].c[0] = 6;
    blocks[2].c[0] = 7;
    {
        VrJMemOStream s;
        VrJPrgDCFirstCompEncoder e(64, 3, 1, 0, 1, 1, 1, 1, 0, 0, &s);
        // diffs -2, 5, 0
        EXPECT_EQ(prg_code(e, s, blocks), Bits().sym(2).b("01").sym(3).b("101").sym(0).done());
    }
    {
        VrJMemOStream s;
        VrJPrgDCRefineCompEncoder e(64, 3, 1, 0, 1, 1, 1, 0, 2, &s);
        const std::vector<short> band = row_of(blocks);
        e.EncodeMCURow(band.data());  // statistics: no rows, no restarts counted
        e.FinishScan();
        EXPECT_TRUE(contents(s).empty());
        VrJHuffTbl* written[4] = {};
        e.BuildOptimalTbls();
        e.WriteTbls(written, 0);
        e.WriteTbls(written, 1);
        EXPECT_TRUE(contents(s).empty());
        EXPECT_EQ(written[0], nullptr);
        e.EncodeMCURow(band.data());
        e.FinishScan();
        EXPECT_EQ(contents(s), Bits().b("10").rst(0).b("1").done());
    }
}

TEST(PrgEncoder, ACRefinement) {
    struct Case {
        const char* name;
        void (*fill)(std::vector<Block>&);
        int blocks;
        Bytes expected;
    } cases[] = {
        {"Al 1 first, -3 refines with bit 1; 1 newly non-zero, sign 1",
         [](std::vector<Block>& b) {
             b[0].zz(1) = -3;
             b[0].zz(2) = 1;
         },
         1,
         // zz1: |-3| = 3 > 1: buffered bit 1; zz2: newly non-zero, run 0 -> 0x01, sign 1, then the
         // bit
         Bits().sym(0x01).b("1").b("1").sym(0x00).done()},
        {"more than 15 zeros then only a correction: no ZRL, joins the run",
         [](std::vector<Block>& b) { b[0].zz(20) = 2; }, 1, Bits().sym(0x00).b("0").done()},
        // zz3 correction bit 1; 19 zeros before zz21: ZRL with the bit, run 3
        // -> 0x31, sign 0; the rest ends in a run of one.
        {"more than 15 zeros then a newly non-zero: ZRL",
         [](std::vector<Block>& b) {
             b[0].zz(3) = 3;
             b[0].zz(21) = -1;
         },
         1, Bits().sym(0xF0).b("1").sym(0x31).b("0").sym(0x00).done()},
        {"correction bits wait for the end-of-band run",
         [](std::vector<Block>& b) {
             b[0].zz(5) = -2;
             b[1].zz(1) = 3;
             b[2].zz(2) = -1;
         },
         3,
         // blocks 0 and 1 form a run of 2 with bits 0, 1; block 2: the run, then 0x11 sign 0
         Bits().sym(0x10).b("0").b("01").sym(0x11).b("0").sym(0x00).done()},
    };
    for (const Case& c : cases) {
        std::vector<Block> blocks(c.blocks);
        c.fill(blocks);
        VrJMemOStream s;
        VrJPrgACRefineEncoder e(64, c.blocks, 1, 0, 1, 1, 1, 1, 63, 0, 0, 0, &s);
        EXPECT_EQ(prg_code(e, s, blocks), c.expected) << c.name;
    }
}

TEST(PrgEncoder, ACRefinementFlushesAbove1985Bits) {
    // Every block has 63 old coefficients: 63 correction bits, no new ones.
    // 31 blocks hold 1953 bits; the 32nd makes 2016 > 1985, so the run of 32
    // goes out at once; 3 more blocks end the scan.
    const int n = 35;
    std::vector<Block> blocks(n);
    for (int i = 0; i < n; ++i)
        for (int k = 1; k < 64; ++k)
            blocks[i].zz(k) = static_cast<short>((k + i) % 3 == 0 ? 3 : -2);
    Bits want;
    want.sym(0x50).v(0, 5);
    for (int i = 0; i < 32; ++i)
        for (int k = 1; k < 64; ++k) want.v((k + i) % 3 == 0 ? 1 : 0, 1);
    want.sym(0x10).v(1, 1);
    for (int i = 32; i < n; ++i)
        for (int k = 1; k < 64; ++k) want.v((k + i) % 3 == 0 ? 1 : 0, 1);
    VrJMemOStream s;
    VrJPrgACRefineEncoder e(64, n, 1, 0, 1, 1, 1, 1, 63, 0, 0, 0, &s);
    EXPECT_EQ(prg_code(e, s, blocks), want.done());
}

// ---------------------------------------------------------------------------
// Sequential and progressive AC encoders: each row form the processor runs
// (SSE2 masks, bit-scan instructions) against the portable one, byte for byte
// ---------------------------------------------------------------------------

TEST(HuffEncoder, ProcessorFormMatchesPortable) {
    // Two rows of four 4:2:0 MCUs (Y 2x2, Cb, Cr), dense to empty blocks,
    // long zero runs, magnitudes up to the largest each table pass codes.
    std::mt19937 rng(777);
    auto band_of = [&](int maxMag) {
        std::vector<short> band(2 * 4 * 384);
        for (std::size_t b = 0; b < band.size() / 64; ++b) {
            short* blk = &band[64 * b];
            const unsigned density = rng() % 5;  // 0 (DC only) to 4 (3 in 4 non-zero)
            blk[0] = static_cast<short>(static_cast<int>(rng() % 2047) - 1023);
            for (int k = 1; k < 64; ++k)
                if (rng() % 4 < density) {
                    const int m = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxMag));
                    blk[k] = static_cast<short>(rng() % 2 ? -m : m);
                }
            if (b % 7 == 0) blk[63] = 1;  // a run up to the last coefficient
        }
        return band;
    };
    VrJScanInfo scan = {};
    scan.CompNumber = 3;
    scan.Comp[0] = {1, 0, 0, 0};
    scan.Comp[1] = {2, 1, 1, 0};
    scan.Comp[2] = {3, 1, 1, 0};
    scan.Se = 63;
    const VrJEncCompEntry entries[3] = {{0, 4}, {256, 1}, {320, 1}};
    // One-component scans take the Y component: 8 x 4 blocks, restart every 5.
    struct Case {
        const char* name;
        bool stdTables;  // the standard tables, else optimal ones from a statistics pass
        std::function<VrJEnthropyEncoder*(VrJOStream*)> make;
    } cases[] = {
        {"sequential interleaved", true,
         [&](VrJOStream* s) { return new VrJSeqEncoder(384, 4, scan, entries, 3, s); }},
        {"sequential interleaved, optimal", false,
         [&](VrJOStream* s) { return new VrJSeqEncoder(384, 4, scan, entries, 3, s); }},
        {"sequential one component", true,
         [](VrJOStream* s) { return new VrJSeqCompEncoder(384, 8, 4, 0, 2, 2, 1, 0, 0, 5, s); }},
        {"sequential one component, optimal", false,
         [](VrJOStream* s) { return new VrJSeqCompEncoder(384, 8, 4, 0, 2, 2, 1, 0, 0, 5, s); }},
        {"AC first", false,
         [](VrJOStream* s) {
             return new VrJPrgACFirstEncoder(384, 8, 4, 0, 2, 2, 1, 1, 63, 1, 0, 5, s);
         }},
        {"AC refinement", false,
         [](VrJOStream* s) {
             return new VrJPrgACRefineEncoder(384, 8, 4, 0, 2, 2, 1, 1, 63, 0, 0, 5, s);
         }},
    };
    auto code = [](const Case& c, VrJSimdLevel ceiling, const std::vector<short>& band) {
        vrj_select_kernels(VrJK_Mmx16, ceiling);
        VrJMemOStream s;
        std::unique_ptr<VrJEnthropyEncoder> e(c.make(&s));
        vrj_select_kernels(VrJK_Auto);
        for (int pass = c.stdTables ? 1 : 0; pass < 2; ++pass) {
            if (pass == 1) {
                if (c.stdTables)
                    e->SetTbls(StdDCTbls, StdACTbls);
                else
                    e->BuildOptimalTbls();
            }
            for (int row = 0; row < 2; ++row) e->EncodeMCURow(band.data() + row * 4 * 384);
            e->FinishScan();
        }
        return contents(s);
    };
    // Every size boundary (2^k - 1, 2^k and their negatives) up to maxMag,
    // after runs of 0 to 63 zeros (exact multiples of 16 give ZRL then
    // run 0), and blocks ending on the last coefficient or before it.
    auto extremes_of = [&](int maxMag) {
        std::vector<int> values;
        for (int k = 1; k <= 15; ++k)
            for (int m : {(1 << k) - 1, 1 << k})
                if (m <= maxMag) {
                    values.push_back(m);
                    values.push_back(-m);
                }
        values.push_back(maxMag);
        values.push_back(-maxMag);
        std::vector<short> band(2 * 4 * 384);
        std::size_t next = 0;
        int run = 0;
        for (std::size_t b = 0; b < band.size() / 64; ++b) {
            short* blk = &band[64 * b];
            blk[0] = static_cast<short>(b % 2 ? 1023 : -1024);  // DC differences of size 11
            for (int k = 1 + run % 64; k < 64; k += 1 + run % 64, ++run)
                blk[vrj_zigzag[k]] = static_cast<short>(values[next++ % values.size()]);
            if (b % 3 == 0) blk[63] = static_cast<short>(values[next++ % values.size()]);
            ++run;
        }
        return band;
    };
    // The standard AC tables code sizes up to 10; own tables up to 15.
    const std::vector<short> bands[2][2] = {{band_of(1023), extremes_of(1023)},
                                            {band_of(32767), extremes_of(32767)}};
    for (const Case& c : cases)
        for (int kind = 0; kind < 2; ++kind) {
            const std::vector<short>& band = bands[c.stdTables ? 0 : 1][kind];
            // Every row form: portable masks, SSE2 masks, and those with BMI.
            const Bytes portable = code(c, VrJSimd_None, band);
            EXPECT_GT(portable.size(), kind == 0 ? 100u : 20u) << c.name;
            for (VrJSimdLevel ceiling : {VrJSimd_Sse2, VrJSimd_Avx2})
                EXPECT_EQ(code(c, ceiling, band), portable) << c.name << " " << ceiling;
        }
}

// Every sequential form refuses what has no code: an AC coefficient of
// -32768 (size 16) with any table, and a size the table lacks.
TEST(HuffEncoder, EveryFormRefusesUncodableCoefficients) {
    for (VrJSimdLevel ceiling : {VrJSimd_None, VrJSimd_Sse2, VrJSimd_Avx2})
        for (int run : {0, 14, 15, 20}) {
            SCOPED_TRACE(std::to_string(ceiling) + " run " + std::to_string(run));
            vrj_select_kernels(VrJK_Mmx16, ceiling);
            Block b;
            b.zz(1 + run) = -32768;
            EXPECT_THROW(seq_code({b}, 0, StdDCTbls, StdACTbls), VrJExcept_Internal);
            // The standard AC table has no size 11; 1023 (size 10) it codes.
            b.zz(1 + run) = 1024;
            EXPECT_THROW(seq_code({b}, 0, StdDCTbls, StdACTbls), VrJExcept_Internal);
            b.zz(1 + run) = -1023;
            EXPECT_NO_THROW(seq_code({b}, 0, StdDCTbls, StdACTbls));
            vrj_select_kernels(VrJK_Auto);
        }
}

// ---------------------------------------------------------------------------
// Coefficient masks: the SSE2 forms against the portable ones
// ---------------------------------------------------------------------------

#if defined(__SSE2__)
TEST(BlockMasks, Sse2MatchesPortable) {
    std::vector<Block> blocks;
    const short extremes[] = {0, 1, -1, 2, -2, 32767, -32767, -32768, 16384, -16384, 8191, -8192};
    for (short v : extremes) {
        Block b;
        std::fill(b.c, b.c + 64, v);
        blocks.push_back(b);
    }
    Block alternating;
    for (int i = 0; i < 64; ++i) alternating.c[i] = static_cast<short>(i % 2 ? -32768 : 32767);
    blocks.push_back(alternating);
    std::mt19937 rng(4321);
    for (int n = 0; n < 400; ++n) {
        Block b;
        for (short& c : b.c) {
            switch (rng() % 4) {
                case 0:
                    break;  // zero
                case 1:
                    c = static_cast<short>(static_cast<int>(rng() % 65536) - 32768);
                    break;
                default: {
                    // Magnitudes near 1 << al, where the "one" mask flips.
                    const int m = static_cast<int>((rng() % 4) << (rng() % 16));
                    c = static_cast<short>(rng() % 2 ? -m : m);
                }
            }
        }
        blocks.push_back(b);
    }
    for (const Block& b : blocks) {
        EXPECT_EQ(vrj_nonzero_mask_sse2(b.c), vrj_nonzero_mask_portable(b.c));
        for (int al = 0; al <= 15; ++al) {
            std::uint64_t nzS, oneS, nzP, oneP, nzOnly;
            vrj_block_masks_sse2(b.c, al, &nzS, &oneS);
            vrj_block_masks_portable(b.c, al, &nzP, &oneP);
            vrj_block_masks_sse2(b.c, al, &nzOnly, nullptr);
            ASSERT_EQ(nzS, nzP) << "al " << al << " first " << b.c[0];
            ASSERT_EQ(oneS, oneP) << "al " << al << " first " << b.c[0];
            ASSERT_EQ(nzOnly, nzP);
        }
    }
    // -32768 is magnitude 32768: still non-zero at al 15, and exactly one there.
    std::uint64_t nz, one;
    vrj_block_masks_sse2(blocks[7].c, 15, &nz, &one);
    EXPECT_EQ(nz, ~std::uint64_t(0));
    EXPECT_EQ(one, ~std::uint64_t(0));
}
#endif

}  // namespace
