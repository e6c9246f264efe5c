// Tests of the quantization and Huffman tables, against the standard and against libjpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/internal.h"
#include "oracle/oracle.h"
#include "vrjstreams.h"

namespace {

// Checks the quantization and Huffman tables against fixed values, against the DQT and DHT
// segments that libjpeg writes, and by writing tables and reading them back. Helpers serialise a
// table through a VrJVectorOStream or split a JPEG into its segments, so that whole tables can be
// compared as bytes. For Huffman codes a small Decoder turns codes back into symbols, which plays
// the encoder arrays and the decoder arrays off against each other. Truncated and over-full
// entries must end in the matching exception.
typedef std::vector<unsigned char> Bytes;

Bytes quant_bytes(const VrJQuantTbl& t, int id) {
    VrJVectorOStream out;
    t.WriteToStream(&out, id);
    // The stream is buffered; without this, Data() would lack the bytes still waiting.
    out.Flush();
    return out.Data();
}

Bytes huff_bytes(const VrJHuffTbl& t, int id, int ac) {
    VrJVectorOStream out;
    t.WriteToStream(&out, id, ac);
    out.Flush();
    return out.Data();
}

// The marker segments of a JPEG stream up to its first SOS: (code, payload).
std::vector<std::pair<int, Bytes>> segments(const std::vector<std::uint8_t>& jpeg) {
    std::vector<std::pair<int, Bytes>> out;
    std::size_t at = 2;  // after SOI
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const int code = jpeg[at + 1];
        // The length counts its own two bytes but not the marker's. A length of 67 means 65 bytes
        // of payload, and the next marker starts 2 + 67 bytes after this one.
        const std::size_t len = (jpeg[at + 2] << 8) | jpeg[at + 3];
        out.emplace_back(code, Bytes(jpeg.begin() + at + 4, jpeg.begin() + at + 2 + len));
        // Entropy-coded data follows the SOS header with no length of its own, so the walk can't
        // step over it.
        if (code == 0xDA) break;
        at += 2 + len;
    }
    return out;
}

std::vector<std::uint8_t> libjpeg_baseline(int quality) {
    oracle::EncodeOptions o;
    o.quality = quality;
    o.force_baseline = true;
    return oracle::encode(oracle::synth(16, 16, 3), o);
}

// --- quantization tables -----------------------------------------------------------

struct QualityCase {
    int quality;
    // 0 selects the luminance table, 1 the chrominance table.
    int chrominance;
    int index;  // natural order
    unsigned expect;
};

TEST(QuantTbl, QualityScaling) {
    // The scale is 5000 / quality below 50 and 200 - 2 * quality from 50 on; an entry is (base *
    // scale + 50) / 100 in whole numbers. For quality 3, 5000 / 3 gives 1666, and (121 * 1666 +
    // 50) / 100 gives 2016.
    const QualityCase cases[] = {
        {75, 0, 0, 8},                      // 16 at scale 50
        {75, 0, 1, 6},                      // 11
        {51, 1, 63, 97},                    // scale 98: 99 * 98 / 100 rounded
        {3, 0, 53, 2016},                   // scale 1666: 121 * 16.66
        {1, 0, 53, 6050},                   // the largest luminance entry at scale 5000
        {0, 0, 53, 6050},                   // below 1 acts as 1
        {-5, 0, 53, 6050}, {100, 1, 0, 1},  // scale 0: rounded to 0, raised to 1
        {250, 0, 53, 1},                    // above 100 acts as 100
        {50, 0, 53, 121},                   // quality 50 is Table K.1 itself
        {50, 1, 2, 24},                     // and Table K.2
    };
    for (const QualityCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "quality " << c.quality << " chroma " << c.chrominance);
        EXPECT_EQ(VrJQuantTbl(c.quality, c.chrominance, 0, 0)[c.index], c.expect);
    }
    // The scale is 0 at quality 100, so each entry comes out as 0 and has to be raised to 1,
    // because the entries serve as divisors.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(VrJQuantTbl(100, 0, 0, 0)[i], 1);
}

TEST(QuantTbl, PrecisionFollowsTheValues) {
    // An entry such as 121 * 50 = 6050 needs 16 bits. The length is one byte for precision and id
    // plus 64 * 2, so 129; with 8-bit entries it is 65.
    const VrJQuantTbl wide(1, 0, 0, 0);
    EXPECT_EQ(wide.GetPrecision(), 16);
    EXPECT_EQ(wide.GetLength(), 129);
    // The third argument limits the entries to 255, after which they fit 8 bits.
    const VrJQuantTbl clamped(1, 0, 1, 8);
    EXPECT_EQ(clamped.GetPrecision(), 8);
    EXPECT_EQ(clamped.GetLength(), 65);
    EXPECT_EQ(clamped[53], 255);
    EXPECT_EQ(clamped[0], 255);  // 800 before clamping

    // A copy computes its precision again; assignment keeps it.
    unsigned short small[64];
    for (int i = 0; i < 64; ++i) small[i] = static_cast<unsigned short>(i + 1);
    // The values 1 to 64 would fit 8 bits, so the 16 comes from the second argument alone.
    const VrJQuantTbl forced(small, 1);
    EXPECT_EQ(forced.GetPrecision(), 16);
    EXPECT_EQ(VrJQuantTbl(forced).GetPrecision(), 8);
    // The copy would fall back to 8 bits as above; the argument forces 16 again.
    EXPECT_EQ(VrJQuantTbl(forced, 1).GetPrecision(), 16);
    VrJQuantTbl assigned(small, 0);
    assigned = forced;
    EXPECT_EQ(assigned.GetPrecision(), 16);
    // 256 is the first value too large for a byte, and one such entry widens the whole table.
    small[5] = 256;
    EXPECT_EQ(VrJQuantTbl(small, 0).GetPrecision(), 16);
}

// libjpeg's quality scaling is the same formula on the same tables: its DQT
// segments must equal ours byte for byte.
TEST(QuantTbl, MatchesLibjpegAtEveryQualityStep) {
    // The list holds both ends of the range and both sides of 50, where the scaling formula
    // changes.
    for (int q : {1, 5, 24, 25, 50, 51, 75, 90, 99, 100}) {
        SCOPED_TRACE(q);
        std::map<int, Bytes> dqt;
        for (const auto& seg : segments(libjpeg_baseline(q))) {
            if (seg.first != 0xDB) continue;
            std::size_t at = 0;
            // One DQT segment may hold several tables in a row. The high half of a table's first
            // byte gives the precision and the low half the id: 0x01 starts 65 bytes for table 1,
            // 0x11 would start 129.
            while (at < seg.second.size()) {
                const int id = seg.second[at] & 15;
                const std::size_t n = seg.second[at] >> 4 ? 129 : 65;
                // The leading byte stays in the copy because quant_bytes produces it as well.
                dqt[id] = Bytes(seg.second.begin() + at, seg.second.begin() + at + n);
                at += n;
            }
        }
        ASSERT_EQ(dqt.size(), 2u);
        // Limited to 255 to match the baseline output asked of libjpeg; at quality 1 the unlimited
        // entries would need 16 bits.
        EXPECT_EQ(quant_bytes(VrJQuantTbl(q, 0, 1, 8), 0), dqt[0]);
        EXPECT_EQ(quant_bytes(VrJQuantTbl(q, 1, 1, 8), 1), dqt[1]);
    }
}

TEST(QuantTbl, ReadsA16BitEntryWithId3) {
    // Low half 3 is the id. The high half is 2 and not 1, and the reader is expected to take any
    // such non-zero precision as 16 bits.
    Bytes entry{0x23};
    // The entries are (k << 8) | (0x80 + k), for example 0x0181 for k = 1. High and low bytes
    // always differ, so swapped bytes show, and so does a wrong order.
    for (int k = 0; k < 64; ++k) {
        entry.push_back(static_cast<unsigned char>(k));
        entry.push_back(static_cast<unsigned char>(0x80 + k));
    }
    VrJMemIStream in(entry.data(), entry.size());
    int id = -1;
    const VrJQuantTbl t(&in, &id);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(t.GetPrecision(), 16);
    // The stream holds the entries in zigzag order while the table is indexed in natural order;
    // vrj_zigzag[k] is the natural place of the k-th stored entry.
    for (int k = 0; k < 64; ++k) EXPECT_EQ(t[vrj_zigzag[k]], (k << 8) | (0x80 + k)) << k;
    // The reader must stop exactly at the end of the 129 bytes.
    EXPECT_THROW(in.GetByte(), VrJExcept_EOF);

    // Truncated entry.
    VrJMemIStream cut(entry.data(), 100);
    EXPECT_THROW(VrJQuantTbl(&cut, &id), VrJExcept_EOF);
}

TEST(QuantTbl, WriteReadRoundTrip) {
    unsigned short custom[64];
    // The largest entry, 63 * 1000 + 7 = 63007, still fits an unsigned short.
    for (int i = 0; i < 64; ++i) custom[i] = static_cast<unsigned short>(i * 1000 + 7);
    // Covers a table that is 16-bit by its values, an 8-bit one, a custom one, and small values
    // forced to 16 bits. The forced one shows that the reader takes the precision from the entry
    // and doesn't work it out from the values.
    const VrJQuantTbl tables[] = {VrJQuantTbl(1, 0, 0, 0), VrJQuantTbl(75, 1, 0, 0),
                                  VrJQuantTbl(custom, 0), VrJQuantTbl(VrJQuantTbl(90, 0, 0, 0), 1)};
    for (const VrJQuantTbl& t : tables) {
        const Bytes b = quant_bytes(t, 2);
        ASSERT_EQ(b.size(), static_cast<std::size_t>(t.GetLength()));
        VrJMemIStream in(b.data(), b.size());
        int id = -1;
        const VrJQuantTbl back(&in, &id);
        EXPECT_EQ(id, 2);
        EXPECT_EQ(back.GetPrecision(), t.GetPrecision());
        for (int i = 0; i < 64; ++i) EXPECT_EQ(back[i], t[i]) << i;
    }
}

// --- Huffman tables: the lookup tables ---------------------------------------------

struct Decoder {
    unsigned char values[256];
    // Indexed by code length: a code less valoffset of its length is the index of its symbol in
    // values.
    long valoffset[17];
    // The largest code of each length, or -1 where a length has none.
    long maxcode[18];
    // Indexed by the next 8 bits of input; Length 0 means that they don't start with a code of 8
    // bits or fewer.
    VrJFastTblEntry fast[256];
    explicit Decoder(const VrJHuffTbl& t) { t.BuildDecoderTbls(values, valoffset, maxcode, fast); }

    // Decodes a size-bit code the way the entropy decoders do: fast table
    // first, then the maxcode walk. Returns the symbol, or -1.
    int decode(unsigned code, int size, int* len) const {
        // Left alignment puts the first 8 bits of a code on top, padded with zeros if it is
        // shorter. The 9-bit code 0x1FE becomes 0xFF00, which is index 255 in fast.
        const unsigned bits = code << (16 - size);  // left-aligned in 16 bits
        const VrJFastTblEntry& e = fast[bits >> 8];
        if (e.Length) {
            *len = e.Length;
            return e.Symbol;
        }
        // Tries ever longer prefixes until one is no larger than the largest code of its length.
        // For 0xFF00 in Table K.3 the 8-bit prefix 255 is above maxcode 254, and the 9-bit prefix
        // 0x1FE equals its maxcode, so the length is 9.
        for (int l = 1; l <= 16; ++l) {
            const long c = bits >> (16 - l);
            if (c <= maxcode[l]) {
                *len = l;
                return values[c - valoffset[l]];
            }
        }
        return -1;
    }
};

TEST(HuffTbl, K3EncoderAndDecoderTables) {
    const VrJHuffTbl& k3 = *StdDCTbls[0];
    unsigned short code[256];
    int size[256];
    for (int i = 0; i < 256; ++i) {
        // The odd fill values reveal which slots BuildEncoderTbls writes. It must touch only the
        // symbols in the table, so a caller that wants zeros elsewhere has to clear the arrays
        // first.
        code[i] = 0xBEEF;
        size[i] = -7;
    }
    k3.BuildEncoderTbls(code, size);
    EXPECT_EQ(code[0], 0);
    EXPECT_EQ(size[0], 2);
    EXPECT_EQ(code[11], 0x1FE);
    EXPECT_EQ(size[11], 9);
    for (int i = 12; i < 256; ++i) {
        EXPECT_EQ(code[i], 0xBEEF);
        EXPECT_EQ(size[i], -7);
    }

    const Decoder d(k3);
    // There is no 1-bit code, and -1 is below each possible prefix, so a search can't stop at this
    // length.
    EXPECT_EQ(d.maxcode[1], -1);
    EXPECT_EQ(d.maxcode[2], 0);
    EXPECT_EQ(d.valoffset[2], 0);
    // The 3-bit codes 2 to 6 belong to the values at index 1 to 5. The largest is 6, and the
    // offset is 2 - 1 = 1.
    EXPECT_EQ(d.maxcode[3], 6);
    EXPECT_EQ(d.valoffset[3], 1);
    // A bound above each possible code, so that a search running past length 16 comes to an end.
    EXPECT_EQ(d.maxcode[17], 0x7FFFFFFF);
    // The 2-bit code 00 leaves 6 bits open, so the 64 indexes 0 to 63 must all give symbol 0 with
    // length 2.
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(d.fast[i].Symbol, 0);
        EXPECT_EQ(d.fast[i].Length, 2);
    }
    // Eight one bits start only the 9-bit code, so the fast table has to pass this index on to the
    // longer search.
    EXPECT_EQ(d.fast[255].Length, 0);
}

struct NamedTable {
    const char* name;
    const VrJHuffTbl* table;
    // 17 bytes for class, id and the 16 counts, plus one byte for each symbol.
    int length;
};

const NamedTable kProcessTables[] = {
    {"StdLumDC", StdDCTbls[0], 17 + 12},
    {"StdChromDC", StdDCTbls[1], 17 + 12},
    {"StdLumAC", StdACTbls[0], 17 + 162},
    {"StdChromAC", StdACTbls[1], 17 + 162},
    {"PrgLumDC", PrgDCTbls[0], 17 + 12},
    {"PrgChromDC", PrgDCTbls[1], 17 + 12},
    {"PrgLumACFirst", PrgACFirstTbls[0], 17 + 176},
    {"PrgChromACFirst", PrgACFirstTbls[1], 17 + 176},
    {"PrgLumACRefine", PrgACRefineTbls[0], 17 + 32},
    {"PrgChromACRefine", PrgACRefineTbls[1], 17 + 32},
};

// Every code the encoder tables give decodes back to its symbol; the symbols
// are distinct and the AC tables cover exactly the symbols their scans use.
TEST(HuffTbl, ProcessTablesAreConsistentPrefixCodes) {
    for (const VrJHuffTbl* const* arr :
         {StdDCTbls, StdACTbls, PrgDCTbls, PrgACFirstTbls, PrgACRefineTbls}) {
        // Slots 2 and 3 hold null, so code that picks a standard table by index has to allow for a
        // missing one there.
        EXPECT_EQ(arr[2], nullptr);
        EXPECT_EQ(arr[3], nullptr);
    }
    for (const NamedTable& nt : kProcessTables) {
        SCOPED_TRACE(nt.name);
        const VrJHuffTbl& t = *nt.table;
        EXPECT_EQ(t.GetLength(), nt.length);
        const int n = t.GetLength() - 17;
        // Cleared because BuildEncoderTbls leaves the slots of unused symbols as they were.
        unsigned short code[256] = {};
        int size[256] = {};
        t.BuildEncoderTbls(code, size);
        const Decoder d(t);
        std::vector<int> seen(256, 0);
        for (int k = 0; k < n; ++k) {
            const int s = t.Values()[k];
            ++seen[s];
            int len = 0;
            // The symbol is encoded with one set of arrays and decoded with the other, so an error
            // in either shows here.
            EXPECT_EQ(d.decode(code[s], size[s], &len), s);
            EXPECT_EQ(len, size[s]);
            // JPEG keeps the code of all ones free, since the padding at the end of a scan
            // consists of one bits. With size 3 this rules out code 7.
            EXPECT_NE(code[s], (1u << size[s]) - 1) << "all-ones code";
        }
        for (int s = 0; s < 256; ++s) EXPECT_LE(seen[s], 1) << s;
    }
    // The sequential AC tables hold EOB, ZRL and every run/size pair.
    for (const VrJHuffTbl* t : {StdACTbls[0], StdACTbls[1]}) {
        std::vector<int> want;
        // The low half is the size, 1 to 10, and the high half the run, 0 to 15: 160 pairs, which
        // with 0x00 and 0xF0 make the 162 symbols.
        for (int s = 0; s < 256; ++s)
            if (s == 0x00 || s == 0xF0 || ((s & 15) >= 1 && (s & 15) <= 10)) want.push_back(s);
        std::vector<int> got(t->Values(), t->Values() + 162);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
    }
}

// libjpeg writes the Annex K tables for a non-optimized baseline image.
TEST(HuffTbl, StandardTablesMatchLibjpeg) {
    std::map<int, Bytes> dht;  // key: 16 * ac + id
    for (const auto& seg : segments(libjpeg_baseline(75))) {
        if (seg.first != 0xC4) continue;
        std::size_t at = 0;
        while (at < seg.second.size()) {
            // A table inside a DHT segment has no length field; its size is 17 plus the sum of the
            // 16 counts, and the next table starts right behind it.
            std::size_t n = 17;
            for (int i = 1; i <= 16; ++i) n += seg.second[at + i];
            dht[seg.second[at]] = Bytes(seg.second.begin() + at, seg.second.begin() + at + n);
            at += n;
        }
    }
    ASSERT_EQ(dht.size(), 4u);
    EXPECT_EQ(huff_bytes(*StdDCTbls[0], 0, 0), dht[0x00]);
    EXPECT_EQ(huff_bytes(*StdDCTbls[1], 1, 0), dht[0x01]);
    EXPECT_EQ(huff_bytes(*StdACTbls[0], 0, 1), dht[0x10]);
    EXPECT_EQ(huff_bytes(*StdACTbls[1], 1, 1), dht[0x11]);
    // Tables built anew from an index and a kind must equal the shared ones.
    EXPECT_EQ(VrJHuffTbl(0, 0) == *StdDCTbls[0], 1);
    EXPECT_EQ(VrJHuffTbl(1, VrJHuffTbl::PrgACFirst) == *PrgACFirstTbls[1], 1);
}

// --- Huffman tables: DHT entries -------------------------------------------------------

Bytes dht_entry(int p, const std::vector<int>& counts16, int values) {
    Bytes b{static_cast<unsigned char>(p)};
    for (int c : counts16) b.push_back(static_cast<unsigned char>(c));
    // The caller has to pass the sum of the counts here; otherwise the entry holds more or fewer
    // values than it announces.
    for (int i = 0; i < values; ++i) b.push_back(static_cast<unsigned char>(i));
    return b;
}

TEST(HuffTbl, ReadsEntriesAndRoundTrips) {
    for (const NamedTable& nt : kProcessTables) {
        SCOPED_TRACE(nt.name);
        // Id 3 and class 1 are used for the DC tables too: the entry states what the writer was
        // told, and the reader must return just that.
        const Bytes b = huff_bytes(*nt.table, 3, 1);
        ASSERT_EQ(b.size(), static_cast<std::size_t>(nt.table->GetLength()));
        VrJMemIStream in(b.data(), b.size());
        int id = -1, ac = -1;
        const VrJHuffTbl back(&in, &id, &ac);
        EXPECT_EQ(id, 3);
        EXPECT_EQ(ac, 1);
        EXPECT_EQ(back == *nt.table, 1);
        EXPECT_EQ(back.GetLength(), nt.table->GetLength());
    }

    struct ClassCase {
        int p, id, ac;
    };
    // Only bit 4 gives the class: it is set in 0x31 and 0x10 but not in 0x20, whose upper bit is
    // ignored. The id is the whole low half, so 0x0F yields 15 and the reader doesn't refuse it.
    for (const ClassCase& c : {ClassCase{0x31, 1, 1}, ClassCase{0x20, 0, 0}, ClassCase{0x10, 0, 1},
                               ClassCase{0x0F, 15, 0}}) {
        const Bytes b = dht_entry(c.p, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1);
        VrJMemIStream in(b.data(), b.size());
        int id = -1, ac = -1;
        VrJHuffTbl t(&in, &id, &ac);
        EXPECT_EQ(id, c.id) << c.p;
        EXPECT_EQ(ac, c.ac) << c.p;
    }

    // Sixteen zero counts without values are accepted and give an empty table.
    const Bytes empty = dht_entry(0, std::vector<int>(16, 0), 0);
    VrJMemIStream in(empty.data(), empty.size());
    int id, ac;
    EXPECT_EQ(VrJHuffTbl(&in, &id, &ac).GetLength(), 17);

    // The largest entry the reader takes: 255 codes of 16 bits.
    std::vector<int> full(16, 0);
    full[15] = 255;
    const Bytes big = dht_entry(0, full, 255);
    VrJMemIStream bigIn(big.data(), big.size());
    EXPECT_EQ(VrJHuffTbl(&bigIn, &id, &ac).GetLength(), 17 + 255);

    // The cut falls after the counts and 83 of the 255 values.
    const Bytes cut(big.begin(), big.begin() + 100);
    VrJMemIStream cutIn(cut.data(), cut.size());
    EXPECT_THROW(VrJHuffTbl(&cutIn, &id, &ac), VrJExcept_EOF);
}

// Counts that describe more codes than their lengths hold are refused by the
// reader and by the counts constructor.
TEST(HuffTbl, RefusesOverFullCodes) {
    struct BadCounts {
        const char* name;
        std::vector<int> counts16;
    };
    // To check a row, start with one free code, double it at each length and subtract the count.
    // For 1 + 1 + 3 this gives 2 - 1 = 1, again 2 - 1 = 1, then 2 - 3 = -1, which is one code too
    // many. After two 1-bit codes nothing is free, and doubling 0 leaves no room at 16 bits
    // either.
    const BadCounts cases[] = {
        {"three 1-bit codes", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"five 2-bit codes", {0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"1 + 1 + 3", {1, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"complete at 2 bits, then one more", {1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"complete at 1 bit, then a 16-bit code", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const BadCounts& c : cases) {
        SCOPED_TRACE(c.name);
        int total = 0;
        int counts[17] = {0};
        for (int i = 0; i < 16; ++i) {
            total += c.counts16[i];
            // The constructor's array is indexed by code length, so slot 0 is spare and the
            // entry's bytes move up by one.
            counts[i + 1] = c.counts16[i];
        }
        const Bytes b = dht_entry(0x11, c.counts16, total);
        VrJMemIStream in(b.data(), b.size());
        int id, ac;
        EXPECT_THROW(VrJHuffTbl(&in, &id, &ac), VrJExcept_BadHuffTbl);
        const unsigned char values[256] = {};
        EXPECT_THROW(VrJHuffTbl(counts, values), VrJExcept_BadHuffTbl);
    }
}

// 256 codes form a valid prefix code, but a DHT entry holds at most 255.
TEST(HuffTbl, RefusesADhtEntryWith256Values) {
    std::vector<int> counts16(16, 0);
    // 255 codes of 15 bits and one of 16 leave plenty of room, so the total of 256 values is the
    // only ground for refusal.
    counts16[14] = 255;
    counts16[15] = 1;
    const Bytes b = dht_entry(0x00, counts16, 256);
    VrJMemIStream in(b.data(), b.size());
    int id, ac;
    EXPECT_THROW(VrJHuffTbl(&in, &id, &ac), VrJExcept_BadHuffTbl);
}

// A code that fills its lengths exactly (all-ones code included) is a valid
// table; its lookup tables stay inside their arrays (checked under ASan with
// exactly sized heap arrays).
TEST(HuffTbl, CompleteCodesFillTheFastTableExactly) {
    int counts[17] = {0};
    counts[8] = 256;
    unsigned char values[256];
    // Falling values make each symbol differ from its code, so a lookup that returned the index
    // itself would fail.
    for (int i = 0; i < 256; ++i) values[i] = static_cast<unsigned char>(255 - i);
    // The counts constructor accepts the 256 values that the DHT reader turns down.
    const VrJHuffTbl t(counts, values);
    EXPECT_EQ(t.GetLength(), 17 + 256);

    std::unique_ptr<unsigned char[]> v(new unsigned char[256]);
    std::unique_ptr<long[]> off(new long[17]), max(new long[18]);
    std::unique_ptr<VrJFastTblEntry[]> fast(new VrJFastTblEntry[256]);
    t.BuildDecoderTbls(v.get(), off.get(), max.get(), fast.get());
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(fast[i].Length, 8);
        EXPECT_EQ(fast[i].Symbol, 255 - i);
    }
    EXPECT_EQ(max[8], 255);

    int two[17] = {0};
    // Two 1-bit codes: 0 covers the fast indexes 0 to 127 and 1 covers 128 to 255, with the values
    // 255 and 254.
    two[1] = 2;
    const VrJHuffTbl halves(two, values);
    const Decoder d(halves);
    EXPECT_EQ(d.fast[0].Length, 1);
    EXPECT_EQ(d.fast[255].Length, 1);
    EXPECT_EQ(d.fast[255].Symbol, 254);
}

// --- Huffman tables: optimal construction -------------------------------------------------

struct OptimalCase {
    const char* name;
    std::map<int, unsigned long> freq;
    std::map<int, std::pair<unsigned, int>> codes;  // symbol -> (code, length)
};

TEST(HuffTbl, OptimalTables) {
    // The all-ones code must stay free, which lengthens some codes. In 1-1 the second symbol gets
    // 10 and not 1, because 11 is kept back. The single symbol gets 0 and leaves 1 unused. In
    // 5-1-1-1 the three rare symbols get 100, 101 and 110, with 111 free.
    const OptimalCase cases[] = {
        {"5-1-1-1",
         {{0, 5}, {1, 1}, {2, 1}, {3, 1}},
         {{0, {0x0, 1}}, {1, {0x4, 3}}, {2, {0x5, 3}}, {3, {0x6, 3}}}},
        {"1-1", {{0, 1}, {1, 1}}, {{0, {0x0, 1}}, {1, {0x2, 2}}}},
        {"single", {{7, 100}}, {{7, {0x0, 1}}}},
        {"none", {}, {}},
    };
    for (const OptimalCase& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long freq[256] = {0};
        for (const auto& f : c.freq) freq[f.first] = f.second;
        const VrJHuffTbl t(freq);
        EXPECT_EQ(t.GetLength(), 17 + static_cast<int>(c.codes.size()));
        unsigned short code[256] = {};
        int size[256] = {};
        t.BuildEncoderTbls(code, size);
        for (const auto& e : c.codes) {
            EXPECT_EQ(code[e.first], e.second.first) << e.first;
            EXPECT_EQ(size[e.first], e.second.second) << e.first;
        }
    }
    unsigned long freq[256] = {5, 1, 1, 1};
    const VrJHuffTbl t(freq);
    // Counts() is indexed by code length: one code of 1 bit and three of 3 bits.
    EXPECT_EQ(t.Counts()[1], 1);
    EXPECT_EQ(t.Counts()[3], 3);
    EXPECT_EQ(t.Values()[0], 0);
    EXPECT_EQ(t.Values()[3], 3);
}

// Checks that t codes exactly the symbols with a non-zero count, within 16
// bits, as a prefix code without an all-ones code.
void expect_sound_optimal(const unsigned long* freq) {
    const VrJHuffTbl t(freq);
    unsigned short code[256] = {};
    int size[256] = {};
    t.BuildEncoderTbls(code, size);
    const Decoder d(t);
    int coded = 0;
    for (int s = 0; s < 256; ++s) {
        // A symbol that doesn't occur must get no code, so its size stays at the 0 set above.
        if (!freq[s]) {
            EXPECT_EQ(size[s], 0) << s;
            continue;
        }
        ++coded;
        // ASSERT ends the check here because a size outside 1 to 16 would upset the shifts in
        // decode.
        ASSERT_GE(size[s], 1) << s;
        ASSERT_LE(size[s], 16) << s;
        EXPECT_NE(code[s], (1u << size[s]) - 1) << s;
        int len = 0;
        EXPECT_EQ(d.decode(code[s], size[s], &len), s);
        EXPECT_EQ(len, size[s]);
    }
    // The length confirms that the table lists no symbols beyond the coded ones.
    EXPECT_EQ(t.GetLength(), 17 + coded);
}

TEST(HuffTbl, OptimalTablesFoldLongCodesAndSurviveHugeCounts) {
    // Fibonacci counts make a tree 30 levels deep: folded to 16 bits.
    unsigned long fib[256] = {0};
    // Each merged node weighs about as much as the next symbol, so each merge adds one level
    // instead of balancing the tree.
    fib[0] = fib[1] = 1;
    for (int i = 2; i < 31; ++i) fib[i] = fib[i - 1] + fib[i - 2];
    expect_sound_optimal(fib);

    unsigned long all[256];
    // All 256 symbols occur with counts from 1 to 3. Since the all-ones code stays free, 8 bits
    // offer only 255 codes, so at least one symbol needs a longer one.
    for (int i = 0; i < 256; ++i) all[i] = 1 + (i % 3);
    expect_sound_optimal(all);

    // Counts beyond 32 bits must not wrap a merged node to zero.
    unsigned long huge[256] = {0};
    // Two counts of ULONG_MAX can't be added in an unsigned long, yet the rare symbol 3 beside
    // them must still receive a code.
    huge[0] = ULONG_MAX;
    huge[1] = ULONG_MAX;
    huge[2] = 0xFFFFFFFFul;
    huge[3] = 1;
    expect_sound_optimal(huge);
}

TEST(HuffTbl, EqualityIgnoresUnusedValueBytes) {
    // No code has length 0, so the 99 here and the 5 in other0 must not count. The codes in use
    // are 2 + 1 = 3, and a and b agree in just those three values.
    int counts[17] = {99, 0, 2, 1};
    unsigned char a[256], b[256];
    for (int i = 0; i < 256; ++i) {
        a[i] = static_cast<unsigned char>(i);
        b[i] = static_cast<unsigned char>(i < 3 ? i : 200);
    }
    int other0[17] = {5, 0, 2, 1};
    EXPECT_EQ(VrJHuffTbl(counts, a) == VrJHuffTbl(other0, b), 1);
    // Index 2 is the last value in use, so this change must count.
    b[2] = 9;
    EXPECT_EQ(VrJHuffTbl(counts, a) == VrJHuffTbl(counts, b), 0);
    // The same values with one more 3-bit code make a different table.
    int moreCounts[17] = {0, 0, 2, 2};
    EXPECT_EQ(VrJHuffTbl(counts, a) == VrJHuffTbl(moreCounts, a), 0);

    // Not one of the progressive kinds: an empty, usable table.
    const VrJHuffTbl none(0, static_cast<VrJHuffTbl::PrgTblType>(7));
    EXPECT_EQ(none.GetLength(), 17);
}

}  // namespace
