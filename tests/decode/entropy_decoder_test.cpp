// Tests of the entropy decoders: hand-built bit streams through the sequential
// and progressive Huffman decoders.
#include "decode/entropy_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dsp/block_mask.h"
#include "vrjstreams.h"

namespace {

// --- Test-side encoding ---------------------------------------------------------

// Canonical codes of a table (T.81 Annex C), computed here independently.
struct Codes {
    unsigned code[256] = {};
    int len[256] = {};
    explicit Codes(const VrJHuffTbl& t) {
        unsigned c = 0;
        int p = 0;
        for (int l = 1; l <= 16; ++l) {
            for (int i = 0; i < t.Counts()[l]; ++i) {
                code[t.Values()[p]] = c++;
                len[t.Values()[p]] = l;
                ++p;
            }
            c <<= 1;
        }
    }
};

// Writes bits MSB first with 0xFF stuffing; pads with 1-bits before markers.
struct BitWriter {
    std::vector<unsigned char> out;
    unsigned acc = 0;
    int n = 0;
    void put(unsigned v, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            acc = (acc << 1) | ((v >> i) & 1);
            if (++n == 8) {
                out.push_back(static_cast<unsigned char>(acc));
                if ((acc & 0xFF) == 0xFF) out.push_back(0);
                acc = 0;
                n = 0;
            }
        }
    }
    void sym(const Codes& c, int s) {
        ASSERT_NE(c.len[s], 0) << "symbol " << s << " not in table";
        put(c.code[s], c.len[s]);
    }
    // Value v of size category s as the extra bits (T.81 F.1.2.1).
    void value(int v, int s) { put(static_cast<unsigned>(v < 0 ? v + (1 << s) - 1 : v), s); }
    void pad() {
        if (n) put(0xFF, 8 - n);
    }
    void marker(int code) {
        pad();
        out.push_back(0xFF);
        out.push_back(static_cast<unsigned char>(code));
    }
    void raw(std::initializer_list<unsigned char> b) {
        pad();
        out.insert(out.end(), b);
    }
};

int size_of(int v) {
    int a = std::abs(v), s = 0;
    while (a) {
        ++s;
        a >>= 1;
    }
    return s;
}

// A sequential block given as 64 coefficients in zigzag order (T.81 F.1.2).
void encode_seq_block(BitWriter& w, const Codes& dc, const Codes& ac, const int* zz, int& pred) {
    const int diff = zz[0] - pred;
    pred = zz[0];
    const int s = size_of(diff);
    w.sym(dc, s);
    if (s) w.value(diff, s);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        if (zz[k] == 0) {
            ++run;
            continue;
        }
        while (run > 15) {
            w.sym(ac, 0xF0);
            run -= 16;
        }
        const int sz = size_of(zz[k]);
        w.sym(ac, run << 4 | sz);
        w.value(zz[k], sz);
        run = 0;
    }
    if (run) w.sym(ac, 0x00);
}

// --- Tiny tables -------------------------------------------------------------------

// DC: sizes 0..15 and a symbol 0x13 (size 3 once masked), the last with a 9-bit code.
VrJHuffTbl small_dc() {
    int counts[17] = {0, 0, 0, 4, 4, 0, 8, 0, 0, 1};
    const unsigned char values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x13};
    return VrJHuffTbl(counts, values);
}

// AC: every r/1 and r/2, ZRL, EOB0..EOB14, r/0 symbols, 0x0F; codes of 5, 7
// and 10 bits, with unused code space left (so undecodable codes exist).
VrJHuffTbl small_ac() {
    int counts[17] = {0, 0, 0, 0, 0, 8, 0, 16, 0, 0, 25};
    const unsigned char values[] = {
        0x00, 0x01, 0x02, 0x11, 0xF0, 0x12, 0x21, 0x22,                          // 5 bits
        0x31, 0x32, 0x41, 0x42, 0x51, 0x52, 0x61, 0x62, 0x71, 0x72, 0x81, 0x82,  // 7 bits
        0x91, 0x92, 0xA1, 0xA2,                                                  //
        0xB1, 0xB2, 0xC1, 0xC2, 0xD1, 0xD2, 0xE1, 0xE2, 0xF1, 0xF2, 0x10, 0x20,  // 10 bits
        0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0x0F};
    return VrJHuffTbl(counts, values);
}

// A single-code table: symbol 0 coded as "0" (so 1 bit per block).
VrJHuffTbl one_bit_tbl() {
    int counts[17] = {0, 1};
    const unsigned char values[] = {0};
    return VrJHuffTbl(counts, values);
}

struct Src {
    std::vector<unsigned char> bytes;
    std::unique_ptr<VrJMemIStream> stream;
    explicit Src(BitWriter w, bool eoi = true) {
        w.pad();
        bytes = w.out;
        if (eoi && (bytes.size() < 2 || bytes[bytes.size() - 2] != 0xFF)) {
            bytes.push_back(0xFF);
            bytes.push_back(0xD9);
        }
        stream.reset(new VrJMemIStream(bytes.data(), bytes.size()));
    }
};

// A source of at most chunk bytes per read: the reader meets the end of the
// stream's buffer at every position, with any number of bits held.
class ChunkSource : public VrJIStream {
public:
    ChunkSource(const std::vector<unsigned char>& data, unsigned long chunk)
        : m_data(data), m_chunk(chunk) {}
    VrJIStream* Clone() override { return new ChunkSource(*this); }

protected:
    unsigned long do_seek(long, ORIGIN) override { return 0; }
    long do_read(unsigned char* dest, unsigned long max) override {
        std::size_t n = m_data.size() - m_at;
        if (n > max) n = max;
        if (n > m_chunk) n = m_chunk;
        std::copy(m_data.begin() + static_cast<long>(m_at),
                  m_data.begin() + static_cast<long>(m_at + n), dest);
        m_at += n;
        return static_cast<long>(n);
    }

private:
    std::vector<unsigned char> m_data;
    std::size_t m_at = 0;
    unsigned long m_chunk;
};

class DhufTest : public ::testing::Test {
protected:
    void SetUp() override { vrj_select_kernels(VrJK_Scalar); }
    void TearDown() override { vrj_select_kernels(VrJK_Auto); }

    VrJHuffTbl dcT = small_dc();
    VrJHuffTbl acT = small_ac();
    Codes dc{dcT};
    Codes ac{acT};
    const VrJHuffTbl* dcs[4] = {&dcT, nullptr, nullptr, nullptr};
    const VrJHuffTbl* acs[4] = {&acT, nullptr, nullptr, nullptr};
    const int* zz = vrj_zigzag;
};

// One-component sequential decoder over a row of n single blocks.
std::unique_ptr<VrJSeqCompDecoder> seq_row(VrJIStream* s, int n, const VrJHuffTbl* const* dcs,
                                           const VrJHuffTbl* const* acs, unsigned short restart = 0,
                                           int rows = 1) {
    return std::unique_ptr<VrJSeqCompDecoder>(
        new VrJSeqCompDecoder(s, 64, n, rows, 0, 1, 1, 0, 0, dcs, acs, restart));
}

// --- Sequential decoding ------------------------------------------------------------

TEST_F(DhufTest, SequentialBlockSymbolsAndPrediction) {
    BitWriter w;
    // Block 0: DC 5; AC 1 at k=1, -2 at k=3, ZRL to k=20, -1 at k=23, a 15-bit value at k=24.
    w.sym(dc, 3), w.value(5, 3);
    w.sym(ac, 0x01), w.value(1, 1);
    w.sym(ac, 0x12), w.value(-2, 2);
    w.sym(ac, 0xF0);                       // k 4 -> 20
    w.sym(ac, 0x31), w.value(-1, 1);       // k 23
    w.sym(ac, 0x0F), w.value(-32767, 15);  // k 24, 15-bit value
    w.sym(ac, 0x00);
    // Block 1: DC symbol 0x13 is size 3: diff -7 -> DC -2; r/0 symbol 0x50 ends the block.
    w.sym(dc, 0x13), w.value(-7, 3);
    w.sym(ac, 0xB2), w.value(3, 2);  // 10-bit code, k = 12
    w.sym(ac, 0x50);
    // Block 2: diff 0, no AC at all: a block ending with a coefficient at 63.
    w.sym(dc, 0);
    for (int i = 0; i < 3; ++i) w.sym(ac, 0xF0);  // k = 49
    w.sym(ac, 0xE1), w.value(1, 1);               // k = 63: the block ends without EOB
    Src src(w);
    std::vector<short> band(3 * 64, 0);
    auto d = seq_row(src.stream.get(), 3, dcs, acs);
    d->DecodeMCURow(band.data());
    std::vector<short> want(3 * 64, 0);
    want[0] = 5, want[zz[1]] = 1, want[zz[3]] = -2, want[zz[23]] = -1, want[zz[24]] = -32767;
    want[64] = -2, want[64 + zz[12]] = 3;
    want[128] = -2, want[128 + 63] = 1;
    EXPECT_EQ(band, want);
}

TEST_F(DhufTest, ZrlAtEndAndRunPastBlockEndStayInsideBlock) {
    BitWriter w;
    // Block 0: ZRL x3 reaches k=49; the fourth ZRL (k >= 48) ends the block.
    w.sym(dc, 1), w.value(1, 1);
    for (int i = 0; i < 4; ++i) w.sym(ac, 0xF0);
    // Block 1: coefficients up to k=62, then r=15 carries k to 77: position 0.
    w.sym(dc, 0);
    for (int i = 0; i < 3; ++i) w.sym(ac, 0xF0);  // k = 49
    for (int k = 49; k <= 61; ++k) w.sym(ac, 0x01), w.value(1, 1);
    w.sym(ac, 0xF2), w.value(-3, 2);
    // Block 2 follows normally.
    w.sym(dc, 2), w.value(2, 2);
    w.sym(ac, 0x00);
    Src src(w);
    std::vector<short> band(5 * 64, 77);  // blocks 1..3 decoded, 0 and 4 are guards
    std::vector<short> want = band;
    auto d = seq_row(src.stream.get(), 3, dcs, acs);
    d->DecodeMCURow(band.data() + 64);
    want[64] = 1;
    want[128] = -3;  // the DC (1) was overwritten by the value at k=77
    for (int k = 49; k <= 61; ++k) want[128 + zz[k]] = 1;
    want[192] = 3;
    EXPECT_EQ(band, want);
}

TEST_F(DhufTest, InterleavedScanUsesSlotsAndTables) {
    // Two components: A with 2x1 blocks (slot 0, tables 0), B with 1 block
    // (slot 1, tables 1 = the standard K.4/K.6); two MCUs in the row.
    const VrJHuffTbl* dcs2[4] = {&dcT, StdDCTbls[1], nullptr, nullptr};
    const VrJHuffTbl* acs2[4] = {&acT, StdACTbls[1], nullptr, nullptr};
    Codes dc1(*StdDCTbls[1]), ac1(*StdACTbls[1]);
    VrJDecCompEntry e[2] = {{0, 2, 0, 0, 0}, {128, 1, 1, 1, 1}};
    std::mt19937 rng(7);
    std::vector<short> want(2 * 192, 0);
    BitWriter w;
    int pred[2] = {0, 0};
    for (int m = 0; m < 2; ++m)
        for (int b = 0; b < 3; ++b) {
            const int c = b < 2 ? 0 : 1;
            int blk[64] = {};
            blk[0] = static_cast<int>(rng() % 200) - 100;
            blk[1] = c ? -40 : 1;
            blk[5] = 2;
            if (c) blk[40] = 300, blk[63] = -5;
            encode_seq_block(w, c ? dc1 : dc, c ? ac1 : ac, blk, pred[c]);
            for (int k = 0; k < 64; ++k)
                want[m * 192 + b * 64 + zz[k]] = static_cast<short>(blk[k]);
        }
    Src src(w);
    VrJSeqDecoder d(src.stream.get(), 192, 2, 2, e, dcs2, acs2, 0);
    std::vector<short> band(2 * 192, 0);
    d.DecodeMCURow(band.data());
    EXPECT_EQ(band, want);
}

// Random blocks with the standard tables, several MCU rows, 4:2:0 layout and
// restarts: the decoder must reproduce every coefficient.
TEST_F(DhufTest, RandomRoundTripWithRestarts) {
    const VrJHuffTbl* sdc[4] = {StdDCTbls[0], StdDCTbls[1], nullptr, nullptr};
    const VrJHuffTbl* sac[4] = {StdACTbls[0], StdACTbls[1], nullptr, nullptr};
    Codes dcl(*sdc[0]), acl(*sac[0]), dcc(*sdc[1]), acc(*sac[1]);
    VrJDecCompEntry e[3] = {{0, 4, 0, 0, 0}, {256, 1, 1, 1, 1}, {320, 1, 2, 1, 1}};
    const int stride = 384, mcus = 5, rows = 4, restart = 3;
    std::mt19937 rng(12345);
    std::vector<short> want(static_cast<size_t>(rows) * mcus * stride, 0);
    BitWriter w;
    int pred[3] = {};
    int marker = 0;
    for (int m = 0; m < rows * mcus; ++m) {
        if (m && m % restart == 0) {
            w.marker(0xD0 + (marker++ & 7));
            pred[0] = pred[1] = pred[2] = 0;
        }
        for (int b = 0; b < 6; ++b) {
            const int c = b < 4 ? 0 : b - 3;
            int blk[64] = {};
            blk[0] = static_cast<int>(rng() % 2001) - 1000;  // differences fit 11 bits
            for (int k = 1; k < 64; ++k) {
                const unsigned r = rng() % 100;
                if (r < 12)
                    blk[k] = static_cast<int>(rng() % 61) - 30;
                else if (r < 13)
                    blk[k] = static_cast<int>(rng() % 2047) - 1023;
            }
            encode_seq_block(w, c ? dcc : dcl, c ? acc : acl, blk, pred[c]);
            for (int k = 0; k < 64; ++k)
                want[static_cast<size_t>(m) * stride + e[c].FirstCoef + (b < 4 ? b * 64 : 0) +
                     zz[k]] = static_cast<short>(blk[k]);
        }
    }
    Src src(w);
    {
        VrJSeqDecoder d(src.stream.get(), stride, mcus, 3, e, sdc, sac, restart);
        std::vector<short> band(want.size(), 0);
        for (int r = 0; r < rows; ++r)
            d.DecodeMCURow(band.data() + static_cast<size_t>(r) * mcus * stride);
        EXPECT_EQ(band, want);
    }
    // The same through sources of small chunks: refills meet the buffer's
    // end, stuffed bytes and markers at every offset.
    int stuffed = 0;
    for (std::size_t i = 0; i + 1 < src.bytes.size(); ++i)
        stuffed += src.bytes[i] == 0xFF && src.bytes[i + 1] == 0x00;
    EXPECT_GT(stuffed, 3);
    // With bytes of no use before each restart marker (passed over by the
    // marker search) the reader holds whole bytes there that go back to the
    // stream: as many as it read ahead, whatever the source's chunks.
    std::vector<unsigned char> junk;
    for (std::size_t i = 0; i < src.bytes.size(); ++i) {
        if (src.bytes[i] == 0xFF && i + 1 < src.bytes.size() && (src.bytes[i + 1] & 0xF8) == 0xD0)
            junk.insert(junk.end(), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
        junk.push_back(src.bytes[i]);
    }
    for (unsigned long chunk : {1ul, 2ul, 3ul, 5ul, 7ul, 9ul, 1024ul, 1025ul, 1026ul, 1027ul})
        for (const auto* bytes : {&src.bytes, &junk}) {
            ChunkSource s(*bytes, chunk);
            VrJSeqDecoder d(&s, stride, mcus, 3, e, sdc, sac, restart);
            std::vector<short> band(want.size(), 0);
            for (int r = 0; r < rows; ++r)
                d.DecodeMCURow(band.data() + static_cast<size_t>(r) * mcus * stride);
            EXPECT_EQ(band, want) << "chunks of " << chunk << (bytes == &junk ? " with junk" : "");
        }
}

TEST_F(DhufTest, OneComponentScanSkipsBlocksOutsideComponent) {
    // h = 2, v = 2, 3 blocks wide, 3 block rows; MCU stride 6 blocks (another
    // component follows in each MCU). Blocks outside the component stay.
    const int stride = 6 * 64;
    BitWriter w;
    int pred = 0;
    for (int i = 0; i < 9; ++i) {
        int blk[64] = {};
        blk[0] = i + 1;
        encode_seq_block(w, dc, ac, blk, pred);
    }
    Src src(w);
    VrJSeqCompDecoder d(src.stream.get(), stride, 3, 3, 0, 2, 2, 0, 0, dcs, acs, 0);
    std::vector<short> band(2 * stride, -1);
    d.DecodeMCURow(band.data());
    auto dcAt = [&](int mcu, int blk) { return band[mcu * stride + blk * 64]; };
    // Row 0: blocks 1,2 in MCU 0 (positions 0,1), 3 in MCU 1 (position 0).
    EXPECT_EQ(dcAt(0, 0), 1);
    EXPECT_EQ(dcAt(0, 1), 2);
    EXPECT_EQ(dcAt(1, 0), 3);
    EXPECT_EQ(dcAt(1, 1), -1);  // beyond the component's width
    EXPECT_EQ(dcAt(0, 2), 4);
    EXPECT_EQ(dcAt(0, 3), 5);
    EXPECT_EQ(dcAt(1, 2), 6);
    EXPECT_EQ(dcAt(1, 3), -1);
    EXPECT_EQ(band[4 * 64], -1);  // the other component
    EXPECT_EQ(band[1], -1);       // zero AC coefficients are not written
    // Second MCU row: one block row left; the other rows untouched.
    std::fill(band.begin(), band.end(), -1);
    d.DecodeMCURow(band.data());
    EXPECT_EQ(dcAt(0, 0), 7);
    EXPECT_EQ(dcAt(0, 1), 8);
    EXPECT_EQ(dcAt(1, 0), 9);
    EXPECT_EQ(dcAt(0, 2), -1);
    // Used up: further calls decode nothing.
    std::fill(band.begin(), band.end(), -1);
    d.DecodeMCURow(band.data());
    EXPECT_EQ(band, std::vector<short>(2 * stride, -1));
}

TEST_F(DhufTest, StoresThroughSelectedOrderTable) {
    vrj_select_kernels(VrJK_Mmx16Portable);
    BitWriter w;
    w.sym(dc, 0);
    w.sym(ac, 0x01), w.value(1, 1);  // zigzag 1: natural position 1, transposed 8
    w.sym(ac, 0x00);
    Src src(w);
    std::vector<short> band(64, 0);
    seq_row(src.stream.get(), 1, dcs, acs)->DecodeMCURow(band.data());
    EXPECT_EQ(band[8], 1);
    EXPECT_EQ(band[1], 0);
}

// --- Restarts -------------------------------------------------------------------------

// n blocks of DC value 1 (diff from a reset prediction) with markers after every
// `every` blocks numbered from first; returns the DCs decoded.
std::vector<short> decode_with_markers(const VrJHuffTbl* const* dcs, const VrJHuffTbl* const* acs,
                                       const Codes& dc, const Codes& ac, int n, int every,
                                       unsigned short interval, int first = 0) {
    BitWriter w;
    int pred = 0, mk = first;
    for (int i = 0; i < n; ++i) {
        if (i && every && i % every == 0) {
            w.marker(0xD0 + (mk++ & 7));
            pred = 0;
        }
        int blk[64] = {1};
        encode_seq_block(w, dc, ac, blk, pred);
    }
    Src src(w);
    std::vector<short> band(static_cast<size_t>(n) * 64, 0);
    seq_row(src.stream.get(), n, dcs, acs, interval)->DecodeMCURow(band.data());
    std::vector<short> out;
    for (int i = 0; i < n; ++i) out.push_back(band[static_cast<size_t>(i) * 64]);
    return out;
}

TEST_F(DhufTest, RestartNumbersWrapAndResetPrediction) {
    // 2 blocks per interval, 20 intervals: RST0..RST7 used more than twice.
    auto out = decode_with_markers(dcs, acs, dc, ac, 40, 2, 2);
    EXPECT_EQ(out, std::vector<short>(40, 1));  // predictions reset at each marker
}

TEST_F(DhufTest, RestartErrors) {
    // Wrong number: the first marker is RST1.
    EXPECT_THROW(decode_with_markers(dcs, acs, dc, ac, 4, 2, 2, 1), VrJExcept_EndOfScan);
    // Interval 0 never reads markers: the bits end at the first one.
    EXPECT_THROW(decode_with_markers(dcs, acs, dc, ac, 4, 2, 0), VrJExcept_EndOfScan);
    // Markers later than the interval says.
    EXPECT_THROW(decode_with_markers(dcs, acs, dc, ac, 6, 3, 2), VrJExcept_EndOfScan);
}

TEST_F(DhufTest, Interval65535ExpectsFirstMarkerAfter65535Mcus) {
    // 1-bit codes: DC size 0, EOB. 65535 blocks, RST0, then a block of DC 3.
    VrJHuffTbl one = one_bit_tbl();
    int counts[17] = {0, 1, 1};
    const unsigned char vals[] = {0, 2};
    VrJHuffTbl dc2(counts, vals);  // "0" size 0, "10" size 2
    Codes c1(one), c2(dc2);
    const VrJHuffTbl* d[4] = {&dc2, nullptr, nullptr, nullptr};
    const VrJHuffTbl* a[4] = {&one, nullptr, nullptr, nullptr};
    BitWriter w;
    w.sym(c2, 2), w.value(2, 2);
    w.sym(c1, 0);
    for (int i = 1; i < 65535; ++i) w.put(0, 2);  // blocks 1..65534
    w.marker(0xD0);
    w.sym(c2, 2), w.value(3, 2);
    w.sym(c1, 0);
    Src src(w);
    const int perRow = 4096, rows = 16;
    VrJSeqCompDecoder dec(src.stream.get(), 64, perRow, rows + 1, 0, 1, 1, 0, 0, d, a, 65535);
    std::vector<short> band(perRow * 64);
    for (int r = 0; r < rows; ++r) {
        std::fill(band.begin(), band.end(), 0);
        dec.DecodeMCURow(band.data());
        if (r == 0) {
            EXPECT_EQ(band[0], 2);
        }
    }
    EXPECT_EQ(band[(perRow - 2) * 64], 2);  // block 65534: prediction carried
    EXPECT_EQ(band[(perRow - 1) * 64], 3);  // block 65535: after RST0, reset prediction
}

// --- Stream ends and markers ----------------------------------------------------------

TEST_F(DhufTest, DataEndingAtLastMcuDecodes) {
    // One block: 11 bits; two blocks: 22 bits, so the last EOB is decoded with
    // only 7 bits left before the marker.
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        BitWriter w;
        int pred = 0;
        const int dcs_[2] = {4, -3};
        for (int i = 0; i < n; ++i) {
            int blk[64] = {dcs_[i]};
            encode_seq_block(w, dc, ac, blk, pred);
        }
        Src src(w);
        std::vector<short> band(128, 0);
        auto d = seq_row(src.stream.get(), n, dcs, acs);
        d->DecodeMCURow(band.data());
        EXPECT_EQ(band[0], 4);
        EXPECT_EQ(band[64], n == 2 ? -3 : 0);
    }
}

TEST_F(DhufTest, TruncatedAndUndecodableData) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        int which;  // 0 EndOfScan, 1 EOF, 2 HuffErr
    };
    // A DC code of 3 bits with 3 extra bits, then AC needing more.
    const std::vector<Case> cases = {
        {"marker before the block ends", {0x6A, 0xFF, 0xD9}, 0},
        {"undecodable bits cut by a marker", {0x6B, 0xFF, 0x00, 0xFF, 0xD9}, 0},
        {"0xFF 0xFF ends the bits", {0x6A, 0xFF, 0xFF, 0xD9}, 0},
        {"marker right at the start", {0xFF, 0xD9}, 0},
        {"source ends without marker", {0x6A}, 1},
        {"stuffed 0xFF then end", {0x6A, 0xFF, 0x00}, 1},
        // 0x6B: DC size 3 ("011") value 010; then 26 one-bits (stuffed 0xFF)
        // match no code of up to 16 bits.
        {"no code matches", {0x6B, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xD9}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrJMemIStream s(c.bytes.data(), c.bytes.size());
        std::vector<short> band(64, 0);
        auto d = seq_row(&s, 1, dcs, acs);
        switch (c.which) {
            case 0:
                EXPECT_THROW(d->DecodeMCURow(band.data()), VrJExcept_EndOfScan);
                break;
            case 1:
                EXPECT_THROW(d->DecodeMCURow(band.data()), VrJExcept_EOF);
                break;
            default:
                EXPECT_THROW(d->DecodeMCURow(band.data()), VrJExcept_HuffErr);
                break;
        }
    }
}

TEST_F(DhufTest, ShortCodeBeforeMarkerIsTaken) {
    // 8 bits before the marker: DC "000" (size 0), then a 3-bit EOB found with
    // 5 bits left (zero-padded lookup, code within the bits that are there).
    int counts[17] = {0, 0, 0, 1};
    const unsigned char v[] = {0};
    VrJHuffTbl eob3(counts, v);
    const VrJHuffTbl* a[4] = {&eob3, nullptr, nullptr, nullptr};
    const std::vector<unsigned char> bytes = {0x03, 0xFF, 0xD9};  // 000 000 11 (padding)
    VrJMemIStream s(bytes.data(), bytes.size());
    std::vector<short> band(64, 9);
    auto d = seq_row(&s, 1, dcs, a);
    d->DecodeMCURow(band.data());
    EXPECT_EQ(band[0], 0);
    EXPECT_EQ(band[1], 9);
}

// --- Constructor checks ----------------------------------------------------------------

TEST_F(DhufTest, ConstructorsRefuseBadScans) {
    const std::vector<unsigned char> bytes = {0xFF, 0xD9};
    VrJMemIStream s(bytes.data(), bytes.size());
    const VrJDecCompEntry ok = {0, 1, 0, 0, 0};
    struct Case {
        const char* name;
        int count;
        VrJDecCompEntry e;
    };
    const std::vector<Case> cases = {
        {"five components", 5, ok},
        {"slot 4", 1, {0, 1, 4, 0, 0}},
        {"slot -1", 1, {0, 1, -1, 0, 0}},
        {"DC id 4", 1, {0, 1, 0, 4, 0}},
        {"AC id -1", 1, {0, 1, 0, 0, -1}},
        {"DC table missing", 1, {0, 1, 0, 1, 0}},
        {"AC table missing", 1, {0, 1, 0, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrJDecCompEntry e[5] = {c.e, c.e, c.e, c.e, c.e};
        EXPECT_THROW((void)VrJSeqDecoder(&s, 64, 1, c.count, e, dcs, acs, 0), VrJExcept_BadScan);
        if (c.count == 5 || c.e.Ta == 0) {
            EXPECT_THROW((void)VrJPrgDCFirstDecoder(&s, 64, 1, c.count, 0, e, dcs, 0),
                         VrJExcept_BadScan);
        }
    }
    EXPECT_THROW((void)VrJPrgDCRefineDecoder(&s, 64, 1, 5, 0, nullptr, 0), VrJExcept_BadScan);
    EXPECT_THROW((void)VrJSeqCompDecoder(&s, 64, 1, 1, 0, 1, 1, 1, 0, dcs, acs, 0),
                 VrJExcept_BadScan);
    EXPECT_THROW((void)VrJSeqCompDecoder(&s, 64, 1, 1, 0, 1, 1, 0, 3, dcs, acs, 0),
                 VrJExcept_BadScan);
    EXPECT_THROW((void)VrJPrgDCFirstCompDecoder(&s, 64, 1, 1, 0, 1, 1, 0, 2, dcs, 0),
                 VrJExcept_BadScan);
    EXPECT_THROW((void)VrJPrgACFirstDecoder(&s, 64, 1, 1, 0, 1, 1, 1, 63, 0, 1, acs, 0),
                 VrJExcept_BadScan);
    EXPECT_THROW((void)VrJPrgACRefineDecoder(&s, 64, 1, 1, 0, 1, 1, 1, 63, 0, 3, acs, 0),
                 VrJExcept_BadScan);
    // A valid construction reads nothing yet.
    VrJSeqDecoder fine(&s, 64, 1, 1, &ok, dcs, acs, 0);
}

// --- Progressive -----------------------------------------------------------------------

TEST_F(DhufTest, DcFirstScalesAndRefineSetsBitOnNegatives) {
    // Two interleaved components, Al = 1; DC values 3 and -5 (diffs 3, -5), then
    // 2 and -5 (diffs -1, 0).
    VrJDecCompEntry e[2] = {{0, 1, 0, 0, 0}, {64, 1, 1, 0, 0}};
    BitWriter w;
    for (int d : {3, -5, -1, 0}) {
        const int s = size_of(d);
        w.sym(dc, s);
        if (s) w.value(d, s);
    }
    Src src(w);
    VrJPrgDCFirstDecoder first(src.stream.get(), 128, 2, 2, 1, e, dcs, 0);
    std::vector<short> band(256, 0);
    first.DecodeMCURow(band.data());
    EXPECT_EQ(band[0], 6);
    EXPECT_EQ(band[64], -10);
    EXPECT_EQ(band[128], 4);
    EXPECT_EQ(band[192], -10);
    EXPECT_EQ(band[1], 0);
    // Refinement at Al = 0: bits 1 1 0 1.
    BitWriter r;
    r.put(0xD, 4);
    Src rsrc(r);
    VrJPrgDCRefineDecoder refine(rsrc.stream.get(), 128, 2, 2, 0, e, 0);
    refine.DecodeMCURow(band.data());
    EXPECT_EQ(band[0], 7);
    EXPECT_EQ(band[64], -9);  // -10 | 1
    EXPECT_EQ(band[128], 4);
    EXPECT_EQ(band[192], -9);
    // The one-component forms on the same data.
    Src s1(w), s2(r);
    VrJPrgDCFirstCompDecoder f1(s1.stream.get(), 64, 4, 1, 0, 1, 1, 1, 0, dcs, 0);
    VrJPrgDCRefineCompDecoder r1(s2.stream.get(), 64, 4, 1, 0, 1, 1, 0, 0);
    std::vector<short> b1(256, 0);
    f1.DecodeMCURow(b1.data());
    r1.DecodeMCURow(b1.data());
    EXPECT_EQ(b1[0], 7);
    EXPECT_EQ(b1[64], -3);  // one prediction: 3, -2, -3, -3, scaled by 2
    EXPECT_EQ(b1[128], -6);
    EXPECT_EQ(b1[192], -5);
}

TEST_F(DhufTest, AcFirstBandsRunsAndZrl) {
    // Ss = 1, Se = 10, Al = 2; 2 blocks per row, 3 rows.
    BitWriter w;
    // Block 0: value 1 at k=3 (r=2), ZRL carries k to 20 > Se: block ends.
    w.sym(ac, 0x21), w.value(1, 1);
    w.sym(ac, 0xF0);
    // Block 1: value -2 at k=10 = Se (r=9): ends; EOB run then starts in block 2.
    w.sym(ac, 0x92), w.value(-2, 2);
    // Block 2: EOB2 with bits 01: run 4 + 1 - 1 = 4 -> blocks 3..6 passed over
    // (spanning the rows), block 7 decoded.
    w.sym(ac, 0x20), w.put(1, 2);
    w.sym(ac, 0x01), w.value(-1, 1), w.sym(ac, 0x00);
    Src src(w);
    VrJPrgACFirstDecoder d(src.stream.get(), 64, 2, 4, 0, 1, 1, 1, 10, 2, 0, acs, 0);
    std::vector<short> all;
    for (int row = 0; row < 4; ++row) {
        std::vector<short> band(128, 0);
        d.DecodeMCURow(band.data());
        all.insert(all.end(), band.begin(), band.end());
    }
    std::vector<short> want(512, 0);
    want[zz[3]] = 4;
    want[64 + zz[10]] = -8;
    want[7 * 64 + zz[1]] = -4;
    EXPECT_EQ(all, want);
}

TEST_F(DhufTest, AcFirstEob14WithAllBitsSet) {
    // Block 0: EOB14 with 14 one bits: passes over the next 2^15 - 2 blocks.
    BitWriter w;
    w.sym(ac, 0xE0), w.put(0x3FFF, 14);
    w.sym(ac, 0x01), w.value(1, 1), w.sym(ac, 0x00);
    Src src(w);
    const int perRow = 1024, rows = 33;
    VrJPrgACFirstDecoder d(src.stream.get(), 64, perRow, rows, 0, 1, 1, 1, 63, 0, 0, acs, 0);
    std::vector<short> band(perRow * 64);
    int found = -1;
    for (int r = 0; r < rows; ++r) {
        std::fill(band.begin(), band.end(), 0);
        d.DecodeMCURow(band.data());
        for (int i = 0; i < perRow; ++i)
            if (band[i * 64 + 1]) found = r * perRow + i;
        if (found >= 0) break;
    }
    EXPECT_EQ(found, 32767);
}

TEST_F(DhufTest, AcFirstRestartClearsRun) {
    // Interval 2: block 0 starts a run of 5 (EOB2 bits 10 -> 4 + 2 - 1); block 1 is
    // passed over; after RST0 block 2 is decoded, not passed over.
    BitWriter w;
    w.sym(ac, 0x20), w.put(2, 2);
    w.marker(0xD0);
    w.sym(ac, 0x01), w.value(1, 1), w.sym(ac, 0x00);
    w.sym(ac, 0x00);
    Src src(w);
    VrJPrgACFirstDecoder d(src.stream.get(), 64, 4, 1, 0, 1, 1, 1, 63, 0, 0, acs, 2);
    std::vector<short> band(256, 0);
    d.DecodeMCURow(band.data());
    EXPECT_EQ(band[128 + 1], 1);
    EXPECT_EQ(band[1], 0);
    EXPECT_EQ(band[64 + 1], 0);
}

TEST_F(DhufTest, AcRefineCorrectionsAndSkips) {
    // Ss = 1, Se = 8, Al = 1 (p1 = 2). Block 0 before: k1 = 4, k2 = -6, k5 = 2.
    std::vector<short> band(3 * 64, 0);
    band[zz[1]] = 4, band[zz[2]] = -6, band[zz[5]] = 2;
    // Block 1 before: k3 = -2; it lies in an EOB run started by block 0.
    band[64 + zz[3]] = -2;
    BitWriter w;
    // Block 0: symbol 0x11 (r=1, new value): sign bit 1 -> +2. Skip: k1 non-zero
    // (correct 1 -> 6), k2 non-zero (correct 0 -> stays), k3 zero (r -> 0), k4
    // zero (r -> -1): new value at k4.
    w.sym(ac, 0x11), w.put(1, 1), w.put(1, 1), w.put(0, 1);
    // Then 0x01 with sign 0 -> -2: k5 non-zero (correct 1 -> 4), k6 zero: lands at k6.
    w.sym(ac, 0x01), w.put(0, 1), w.put(1, 1);
    // EOB1 with bit 0: run 1 -> block 1 passed with corrections. Remaining k7..k8
    // are zero (no bits). Block 1: k3 -> correction bit 1 -> -4.
    w.sym(ac, 0x10), w.put(0, 1);
    w.put(1, 1);
    // Block 2: ZRL over zeros: k1..k8 are all zero, 16 zeros to skip > band: ZRL
    // runs past Se, no value; block ends when k passes Se.
    w.sym(ac, 0xF0);
    Src src(w);
    VrJPrgACRefineDecoder d(src.stream.get(), 64, 3, 1, 0, 1, 1, 1, 8, 1, 0, acs, 0);
    std::vector<short> before2(band.begin() + 128, band.end());
    d.DecodeMCURow(band.data());
    EXPECT_EQ(band[zz[1]], 6);
    EXPECT_EQ(band[zz[2]], -6);
    EXPECT_EQ(band[zz[4]], 2);
    EXPECT_EQ(band[zz[5]], 4);
    EXPECT_EQ(band[zz[6]], -2);
    EXPECT_EQ(band[zz[3]], 0);
    EXPECT_EQ(band[64 + zz[3]], -4);
    EXPECT_EQ(band[64 + zz[1]], 0);
    // The ZRL past Se lands no value inside the band (only position 0 could
    // take it, and V is 0 for ZRL).
    EXPECT_EQ(std::vector<short>(band.begin() + 128, band.end()), before2);
}

TEST_F(DhufTest, AcRefineValuePastSeLandsAtPositionZero) {
    // Ss = 1, Se = 63, all AC zero: three ZRLs bring k to 49; 0xF1 then needs a
    // 16th zero where only 15 remain, so the value lands at index 64: position 0.
    BitWriter w;
    for (int i = 0; i < 3; ++i) w.sym(ac, 0xF0);
    w.sym(ac, 0xF1), w.put(1, 1);
    w.sym(ac, 0x00);  // next block: EOB, nothing to correct
    Src src(w);
    VrJPrgACRefineDecoder d(src.stream.get(), 64, 2, 1, 64, 1, 1, 1, 63, 0, 0, acs, 0);
    std::vector<short> band(4 * 64, 0);
    band[64] = 100, band[128] = 50;
    std::vector<short> want = band;
    d.DecodeMCURow(band.data());
    want[64] = 1;
    EXPECT_EQ(band, want);
}

TEST_F(DhufTest, AcRefineRunSpansRowsAndRestartClearsIt) {
    // One block per row. Row 0 block: EOB3 with bits 000 -> run 7.
    for (bool withRestart : {false, true}) {
        SCOPED_TRACE(withRestart);
        BitWriter w;
        w.sym(ac, 0x30), w.put(0, 3);
        w.put(1, 1);  // row 1: correction of its non-zero k1 (run continues)
        if (withRestart) {
            w.marker(0xD0);
            w.sym(ac, 0x01), w.put(1, 1), w.sym(ac, 0x00);  // row 2 decoded: +2 at k1
        } else {
            w.put(1, 1);  // row 2: correction only
        }
        Src src(w);
        VrJPrgACRefineDecoder d(src.stream.get(), 64, 1, 3, 0, 1, 1, 1, 63, 1, 0, acs,
                                withRestart ? 2 : 0);
        std::vector<short> band(64, 0);
        d.DecodeMCURow(band.data());
        band.assign(64, 0), band[zz[1]] = 2;
        d.DecodeMCURow(band.data());
        EXPECT_EQ(band[zz[1]], 4);
        band.assign(64, 0);
        if (!withRestart) band[zz[1]] = -2;
        d.DecodeMCURow(band.data());
        EXPECT_EQ(band[zz[1]], withRestart ? 2 : -4);
    }
}

// --- Hostile data ------------------------------------------------------------------------

// Random bytes (rich in 0xFF, stuffing and RST codes) through every decoder:
// each run ends in a decode or a typed exception, and nothing outside the
// band's blocks is touched.
TEST_F(DhufTest, RandomDataStaysInsideBandAndEndsTyped) {
    std::mt19937 rng(99);
    const int stride = 3 * 64, mcus = 4, guard = 256;
    VrJDecCompEntry e[2] = {{0, 2, 0, 0, 0}, {128, 1, 1, 0, 0}};
    int decoded = 0, raised = 0;
    for (int iter = 0; iter < 700; ++iter) {
        std::vector<unsigned char> bytes(static_cast<size_t>(rng() % 300));
        for (auto& b : bytes) {
            const unsigned r = rng() % 16;
            b = r == 0   ? 0xFF
                : r == 1 ? 0x00
                : r == 2 ? static_cast<unsigned char>(0xD0 + rng() % 8)
                         : static_cast<unsigned char>(rng());
        }
        VrJMemIStream s(bytes.data(), bytes.size());
        const unsigned short restart = static_cast<unsigned short>(rng() % 3);
        const int al = static_cast<int>(rng() % 3);
        const int ss = 1 + static_cast<int>(rng() % 63);
        const int se = ss + static_cast<int>(rng() % (64 - ss));
        std::unique_ptr<VrJEnthropyDecoder> d;
        switch (iter % 7) {
            case 0:
                d.reset(new VrJSeqDecoder(&s, stride, mcus, 2, e, dcs, acs, restart));
                break;
            case 1:
                d.reset(new VrJSeqCompDecoder(&s, stride, 7, 4, 64, 2, 1, 0, 0, dcs, acs, restart));
                break;
            case 2:
                d.reset(new VrJPrgDCFirstDecoder(&s, stride, mcus, 2, al, e, dcs, restart));
                break;
            case 3:
                d.reset(new VrJPrgDCRefineCompDecoder(&s, stride, 8, 2, 0, 2, 1, al, restart));
                break;
            case 4:
                d.reset(
                    new VrJPrgDCFirstCompDecoder(&s, stride, 4, 2, 128, 1, 1, al, 0, dcs, restart));
                break;
            case 5:
                d.reset(new VrJPrgACFirstDecoder(&s, stride, 7, 3, 0, 2, 1, ss, se, al, 0, acs,
                                                 restart));
                break;
            default:
                d.reset(new VrJPrgACRefineDecoder(&s, stride, 8, 3, 0, 2, 1, ss, se, al, 0, acs,
                                                  restart));
                break;
        }
        std::vector<short> buf(guard + stride * mcus + guard);
        for (auto& v : buf) v = static_cast<short>(static_cast<int>(rng() % 9) - 4);
        const std::vector<short> before = buf;
        try {
            for (int row = 0; row < 3; ++row) d->DecodeMCURow(buf.data() + guard);
            ++decoded;
        } catch (const VrJExcept_BadJPEGStream&) {
            ++raised;
        }
        for (int i = 0; i < guard; ++i) {
            ASSERT_EQ(buf[i], before[i]) << "iteration " << iter;
            ASSERT_EQ(buf[buf.size() - 1 - i], before[buf.size() - 1 - i]) << "iteration " << iter;
        }
    }
    EXPECT_GT(raised, 0);
    EXPECT_GT(decoded, 0);
}

// --- Non-zero mask -------------------------------------------------------------------

// The SSE2 mask of the refinement decoder against its portable form, for both
// order tables, every band Ss..Se, and blocks that are random (sparse and
// dense) or extreme: all zero, all set, one coefficient, values whose low or
// high byte alone is non-zero, and the 16-bit limits.
TEST(NonzeroMask, Sse2AndPortableAgree) {
#if !defined(__SSE2__)
    GTEST_SKIP() << "no SSE2 form in this build";
#else
    std::vector<std::vector<short> > blocks;
    std::mt19937 rng(7);
    for (int density : {2, 8, 50, 95}) {
        for (int n = 0; n < 4; ++n) {
            std::vector<short> b(64);
            for (auto& v : b)
                v = rng() % 100 < static_cast<unsigned>(density) ? static_cast<short>(rng()) : 0;
            blocks.push_back(b);
        }
    }
    blocks.emplace_back(64, 0);
    for (short v : {short(1), short(-1), short(256), short(-256), short(32767), short(-32768)}) {
        blocks.emplace_back(64, v);
        std::vector<short> alt(64, 0);
        for (int i = 0; i < 64; i += 2) alt[i] = v;
        blocks.push_back(alt);
    }
    for (int pos : {0, 7, 8, 31, 32, 63}) {
        std::vector<short> one(64, 0);
        one[pos] = -32768;
        blocks.push_back(one);
    }
    for (const int* order : {vrj_zigzag, vrj_zigzag_t}) {
        const VrJZigzagMaskTbl tbl(order);
        const VrJZigzagMaskTbl* built = nonzero_mask_tbl(order, VrJMasks_Sse2);
        ASSERT_NE(built, nullptr);
        EXPECT_EQ(std::memcmp(built, &tbl, sizeof tbl), 0);  // the compiler's table
        EXPECT_EQ(nonzero_mask_tbl(order, VrJMasks_Portable), nullptr);
        for (size_t i = 0; i < blocks.size(); ++i) {
            const short* blk = blocks[i].data();
            // Full band, by hand: bit k for each non-zero blk[order[k]].
            std::uint64_t want = 0;
            for (int k = 0; k < 64; ++k)
                if (blk[order[k]]) want |= std::uint64_t(1) << k;
            ASSERT_EQ(nonzero_mask_sse2(blk, tbl, 0, 63), want) << "block " << i;
            for (int ss = 0; ss < 64; ++ss) {
                for (int se = ss; se < 64; ++se) {
                    const std::uint64_t p = nonzero_mask_portable(blk, order, ss, se);
                    ASSERT_EQ(nonzero_mask_sse2(blk, tbl, ss, se), p)
                        << "block " << i << " band " << ss << ".." << se;
                    ASSERT_EQ(nonzero_mask(blk, order, built, ss, se), p);
                    ASSERT_EQ(nonzero_mask(blk, order, nullptr, ss, se), p);
                }
            }
        }
    }
    // Any other order takes the portable form.
    EXPECT_EQ(nonzero_mask_tbl(vrj_zigzag + 1, VrJMasks_Sse2), nullptr);
#endif
}

}  // namespace
