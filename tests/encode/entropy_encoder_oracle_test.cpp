// Our scans in whole streams, read back exactly by libjpeg and our decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encode/entropy_encoder.h"
#include "oracle/oracle.h"
#include "vrjstreams.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;

// Quantized coefficients of a frame laid out as the compressor's bands: one
// MCU row each, MCU after MCU, components in frame order, v rows of h blocks.
struct Frame {
    // The frame's own copy, already adjusted for the one-component case. The bands are packed from
    // it in the constructor, and it is also what the read-back is compared with, so a later change
    // to co needs a new pack().
    oracle::Coefficients co;
    int mcusX = 0, mcusY = 0, blocksPerMcu = 0;
    // Offset of each component's first block inside an MCU, counted in blocks. For 4:2:0 the
    // values are 0, 4 and 5, with blocksPerMcu 6.
    std::vector<int> firstBlock;
    std::vector<std::vector<short>> bands;

    // The order matters: the MCU counts and the sampling factors must be final before the block
    // offsets are summed, and pack() needs all of them. 50 x 37 in 4:2:0 gives 16 x 16 MCUs, so
    // (50 + 15) / 16 = 4 across and (37 + 15) / 16 = 3 down.
    explicit Frame(const oracle::Coefficients& c) : co(c) {
        const int n = static_cast<int>(co.comps.size());
        const int mw = 8 * co.max_h, mh = 8 * co.max_v;
        mcusX = (co.width + mw - 1) / mw;
        mcusY = (co.height + mh - 1) / mh;
        if (n == 1) {  // one component: one block per MCU
            mcusX = co.comps[0].width_in_blocks;
            mcusY = co.comps[0].height_in_blocks;
            // JPEG codes a lone component one block per MCU whatever its sampling factors are.
            // Forcing them to 1 keeps the band layout, the encoder arguments and the SOF byte
            // consistent with that.
            co.comps[0].h = co.comps[0].v = 1;
        }
        for (const oracle::Component& comp : co.comps) {
            firstBlock.push_back(blocksPerMcu);
            blocksPerMcu += comp.h * comp.v;
        }
        pack();
    }
    // Distance between two MCUs of a band in coefficients, not bytes: 6 blocks give 384.
    int stride() const { return blocksPerMcu * 64; }
    void pack() {
        // Starting from zeros matters, because blocks skipped below keep this value.
        bands.assign(mcusY, std::vector<short>(static_cast<std::size_t>(mcusX) * stride(), 0));
        for (int my = 0; my < mcusY; ++my)
            for (int mx = 0; mx < mcusX; ++mx)
                for (std::size_t c = 0; c < co.comps.size(); ++c) {
                    const oracle::Component& comp = co.comps[c];
                    for (int y = 0; y < comp.v; ++y)
                        for (int x = 0; x < comp.h; ++x) {
                            const int bx = mx * comp.h + x, by = my * comp.v + y;
                            // Partial MCUs at the right and bottom can reach past the component's
                            // stored blocks. Those positions stay zero, while padding blocks that
                            // are stored get copied like real ones.
                            if (bx >= comp.array_width || by >= comp.array_height) continue;
                            short* dst =
                                &bands[my][mx * stride() + (firstBlock[c] + y * comp.h + x) * 64];
                            // Coefficients keep the order they have in the oracle's block; the
                            // band only rearranges whole blocks. In 4:2:0 the luma block x = 1, y
                            // = 1 of MCU 2 starts at 2 * 384 + (0 + 1 * 2 + 1) * 64 = 960.
                            const std::int16_t* src = comp.block(bx, by);
                            for (int i = 0; i < 64; ++i) dst[i] = src[i];
                        }
                }
    }
};

// One scan of a script. comps holds indexes into the frame's components, not the ids written to
// the stream. Ss to Se is the coefficient range in zigzag order, Ah the previous point transform
// (0 on a first pass) and Al the one this scan codes down to.
struct ScanDef {
    std::vector<int> comps;
    int Ss, Se, Ah, Al;
};

// The first component uses Huffman tables 0 and the others share tables 1. The quantization
// selector in the SOF follows the same split, but is written out separately there.
int table_id(int comp) { return comp == 0 ? 0 : 1; }

// Picks the encoder class from the number of components, the mode, Ss and Ah. The caller owns the
// returned object. dc and ac receive the fixed tables that suit the scan type; assemble() uses
// them only when it doesn't build optimal ones.
VrJEnthropyEncoder* make_encoder(const Frame& f, const ScanDef& d, bool progressive,
                                 unsigned short restart, VrJOStream* s,
                                 const VrJHuffTbl* const** dc, const VrJHuffTbl* const** ac) {
    const int stride = f.stride();
    if (d.comps.size() == 1) {
        const int c = d.comps[0];
        const oracle::Component& k = f.co.comps[c];
        const int first = f.firstBlock[c] * 64, id = k.id, t = table_id(c);
        // The component's real size in blocks, not rounded up to whole MCUs. The bands still hold
        // the padding: luma of 50 x 37 is 7 x 5 blocks, but its bands have room for 8 x 6.
        const int w = k.width_in_blocks, hb = k.height_in_blocks;
        if (!progressive) {
            *dc = StdDCTbls;
            *ac = StdACTbls;
            return new VrJSeqCompEncoder(stride, w, hb, first, k.h, k.v, id, t, t, restart, s);
        }
        // In progressive mode a scan that starts at coefficient 0 carries DC only; the AC scans
        // are handled after this block.
        if (d.Ss == 0) {
            *dc = PrgDCTbls;
            *ac = PrgACFirstTbls;
            if (d.Ah == 0)
                return new VrJPrgDCFirstCompEncoder(stride, w, hb, first, k.h, k.v, id, d.Al, t,
                                                    restart, s);
            return new VrJPrgDCRefineCompEncoder(stride, w, hb, first, k.h, k.v, id, d.Al, restart,
                                                 s);
        }
        *dc = PrgDCTbls;
        // Ah == 0 means the first pass over this range; otherwise the scan adds one bit to values
        // already sent. The two passes use different symbols, hence the separate AC tables.
        if (d.Ah == 0) {
            *ac = PrgACFirstTbls;
            return new VrJPrgACFirstEncoder(stride, w, hb, first, k.h, k.v, id, d.Ss, d.Se, d.Al, t,
                                            restart, s);
        }
        *ac = PrgACRefineTbls;
        return new VrJPrgACRefineEncoder(stride, w, hb, first, k.h, k.v, id, d.Ss, d.Se, d.Al, t,
                                         restart, s);
    }
    // Several components from here on. A progressive scan of this kind can hold only DC, so Ss
    // isn't checked, and a script must not interleave AC. At most four components fit in entries.
    VrJScanInfo scan = {};
    scan.CompNumber = static_cast<int>(d.comps.size());
    VrJEncCompEntry entries[4];
    for (int i = 0; i < scan.CompNumber; ++i) {
        const int c = d.comps[i];
        // Interleaved progressive scans have no AC data, so their AC table number is simply 0.
        scan.Comp[i] = {c, f.co.comps[c].id, table_id(c), progressive ? 0 : table_id(c)};
        entries[i] = {f.firstBlock[c] * 64, f.co.comps[c].h * f.co.comps[c].v};
    }
    scan.Ss = d.Ss;
    scan.Se = d.Se;
    scan.Ah = d.Ah;
    scan.Al = d.Al;
    if (!progressive) {
        *dc = StdDCTbls;
        *ac = StdACTbls;
        return new VrJSeqEncoder(stride, f.mcusX, scan, entries, restart, s);
    }
    *dc = PrgDCTbls;
    *ac = PrgACFirstTbls;
    if (d.Ah == 0) return new VrJPrgDCFirstEncoder(stride, f.mcusX, scan, entries, restart, s);
    return new VrJPrgDCRefineEncoder(stride, f.mcusX, scan, entries, restart, s);
}

// SOI, DQT, SOF, DRI, then every scan (its DHT, SOS and data), EOI.
Bytes assemble(const Frame& f, const std::vector<ScanDef>& scans, bool progressive,
               unsigned short restart, bool optimize) {
    // Declared before the encoders, which write through a pointer to it, so it outlives each of
    // them.
    VrJMemOStream s;
    s.PutMarker(0xD8);
    // Table 0 comes from component 0 and table 1 from component 1. Component 2 also selects table
    // 1, so both chroma components must have the same quantization.
    for (int q = 0; q < 2 && q < static_cast<int>(f.co.comps.size()); ++q) {
        s.PutMarker(0xDB);
        // Segment length: 2 length bytes + 1 table byte + 64 values = 67. The table byte has a
        // zero high half, which means 8-bit values, so entries must not exceed 255.
        s.PutWord(67);
        s.PutByte(static_cast<unsigned char>(q));
        const std::array<unsigned, 64>& quant = f.co.comps[q].quant;
        // A DQT segment lists its values in zigzag order, while quant is indexed in natural order.
        for (int k = 0; k < 64; ++k) s.PutByte(static_cast<unsigned char>(quant[vrj_zigzag[k]]));
    }
    const int n = static_cast<int>(f.co.comps.size());
    s.PutMarker(progressive ? 0xC2 : 0xC0);
    s.PutWord(static_cast<unsigned short>(8 + 3 * n));
    s.PutByte(8);
    s.PutWord(static_cast<unsigned short>(f.co.height));
    s.PutWord(static_cast<unsigned short>(f.co.width));
    s.PutByte(static_cast<unsigned char>(n));
    for (int c = 0; c < n; ++c) {
        s.PutByte(static_cast<unsigned char>(f.co.comps[c].id));
        s.PutByte(static_cast<unsigned char>(f.co.comps[c].h << 4 | f.co.comps[c].v));
        s.PutByte(static_cast<unsigned char>(c == 0 ? 0 : 1));
    }
    // The interval counts MCUs of the scan at hand. In a one-component scan an MCU is a single
    // block, so the same number covers less of the image there than in an interleaved scan.
    if (restart) {
        s.PutMarker(0xDD);
        s.PutWord(4);
        s.PutWord(restart);
    }
    // Shared by all scans, first index 0 for DC and 1 for AC, so that WriteTbls for a later scan
    // sees what earlier scans left here. The entries are freed after the last scan.
    VrJHuffTbl* written[2][4] = {};
    for (const ScanDef& d : scans) {
        const VrJHuffTbl* const* dc = nullptr;
        const VrJHuffTbl* const* ac = nullptr;
        std::unique_ptr<VrJEnthropyEncoder> e(
            make_encoder(f, d, progressive, restart, &s, &dc, &ac));
        // Optimal tables need two runs over the same bands: the first must be complete, FinishScan
        // included, before BuildOptimalTbls, and the second codes the data after the tables and
        // the scan header. With fixed tables SetTbls replaces the first run.
        if (optimize) {
            for (const std::vector<short>& band : f.bands) e->EncodeMCURow(band.data());
            e->FinishScan();
            e->BuildOptimalTbls();
        } else {
            e->SetTbls(dc, ac);
        }
        e->WriteTbls(written[0], 0);
        e->WriteTbls(written[1], 1);
        e->WriteScanHeader();
        for (const std::vector<short>& band : f.bands) e->EncodeMCURow(band.data());
        e->FinishScan();
    }
    for (auto& cls : written)
        for (VrJHuffTbl* t : cls) delete t;
    s.PutMarker(0xD9);
    s.Flush();
    return Bytes(s.Data(), s.Data() + s.Size());
}

// Every real block (inside the component's own size) as libjpeg reads it back.
void expect_same_coefficients(const Frame& f, const Bytes& jpeg, const std::string& what) {
    oracle::Coefficients got;
    try {
        got = oracle::read_coefficients(jpeg);
    } catch (const oracle::Error& e) {
        // An unreadable stream becomes a failure with the case name rather than an exception that
        // ends the test, so the row comparison in the caller still runs.
        ADD_FAILURE() << what << ": libjpeg: " << e.what();
        return;
    }
    // libjpeg recovers from many kinds of damaged data with only a warning, so a successful read
    // isn't enough.
    EXPECT_EQ(got.warnings, 0) << what;
    ASSERT_EQ(got.comps.size(), f.co.comps.size()) << what;
    for (std::size_t c = 0; c < got.comps.size(); ++c) {
        const oracle::Component& a = f.co.comps[c];
        const oracle::Component& b = got.comps[c];
        int bad = 0;
        // Only the real size is compared: one-component scans don't code the padding blocks, so
        // those may differ. bad counts each mismatch, but only the first one per component is
        // printed in detail.
        for (int by = 0; by < a.height_in_blocks; ++by)
            for (int bx = 0; bx < a.width_in_blocks; ++bx)
                for (int i = 0; i < 64; ++i)
                    if (a.block(bx, by)[i] != b.block(bx, by)[i] && bad++ == 0)
                        ADD_FAILURE() << what << ": component " << c << " block (" << bx << ","
                                      << by << ") coefficient " << i << ": " << b.block(bx, by)[i]
                                      << " instead of " << a.block(bx, by)[i];
        EXPECT_EQ(bad, 0) << what << ": component " << c;
    }
}

// Realistic coefficients, taken from libjpeg's own coding of a synthetic image. The seed fixes the
// image, so a case gets the same data on each run.
oracle::Coefficients photo(int w, int h, int comps, std::uint32_t seed, int quality) {
    oracle::EncodeOptions o;
    o.quality = quality;
    if (comps == 1) {
        o.in = oracle::Space::Gray;
        o.jpeg = oracle::Space::Gray;
    }
    return oracle::read_coefficients(oracle::encode(oracle::synth(w, h, comps, seed), o));
}

// Coefficients no photo has: long zero runs, full-size values, empty blocks,
// blocks with only coefficient 63.
void stress(oracle::Coefficients& co, std::uint32_t seed) {
    // mt19937 with plain % yields the same sequence on each platform, which the standard
    // distributions don't promise. Adding or reordering a draw changes all the data after it.
    std::mt19937 rng(seed);
    for (oracle::Component& comp : co.comps)
        for (std::size_t b = 0; b < comp.blocks.size() / 64; ++b) {
            std::int16_t* blk = &comp.blocks[b * 64];
            const int kind = static_cast<int>(rng() % 4);
            // DC lies in -1023..1023, so a difference of two is at most 2046 and fits the 11 bits
            // that 8-bit baseline JPEG allows. AC values in the same range fit its limit of 10
            // bits.
            blk[0] = static_cast<std::int16_t>(static_cast<int>(rng() % 2047) - 1023);
            for (int i = 1; i < 64; ++i) {
                int v = 0;
                if (kind == 1 && rng() % 8 == 0) v = static_cast<int>(rng() % 2047) - 1023;
                if (kind == 2 && rng() % 2 == 0) v = static_cast<int>(rng() % 7) - 3;
                blk[i] = static_cast<std::int16_t>(v);
            }
            // About half of these blocks stay without AC. In the rest 62 zeros precede the value,
            // which sequential coding sends as three runs of 16 and one of 14. The value 1 shifts
            // to 0 at Al = 1, so it first appears in the refinement scan.
            if (kind == 3 && rng() % 2)
                blk[vrj_zigzag[63]] = static_cast<std::int16_t>(rng() % 2 ? 1 : -700);
        }
}

// All AC values +-2 or +-3: after an Al = 1 first scan the refinement has
// only correction bits (63 per block), so its runs are cut at 1985 bits.
void dense(oracle::Coefficients& co, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (oracle::Component& comp : co.comps)
        for (std::size_t b = 0; b < comp.blocks.size() / 64; ++b)
            for (int i = 1; i < 64; ++i) {
                // Both 2 and 3 become 1 after the shift by Al = 1, so no coefficient is new in the
                // refinement. 31 blocks give 1953 correction bits and 32 give 2016, so a run must
                // span about 32 blocks to reach the cut.
                const int m = 2 + static_cast<int>(rng() % 2);
                comp.blocks[b * 64 + i] = static_cast<std::int16_t>(rng() % 2 ? m : -m);
            }
}

const std::vector<ScanDef> kSeqInterleaved = {{{0, 1, 2}, 0, 63, 0, 0}};
// Component 1 comes first on purpose of order: tables 1 are needed in the stream before tables 0.
const std::vector<ScanDef> kSeqSeparate = {
    {{1}, 0, 63, 0, 0}, {{0}, 0, 63, 0, 0}, {{2}, 0, 63, 0, 0}};
const std::vector<ScanDef> kSeqGray = {{{0}, 0, 63, 0, 0}};
// Luma AC is sent in two ranges at Al = 2 and then refined over 1..63 in two steps. As in each
// script here, all coefficients must end at Al = 0, or the exact comparison would fail.
const std::vector<ScanDef> kPrgColor = {
    {{0, 1, 2}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2},  {{1}, 1, 63, 0, 1},      {{2}, 1, 63, 0, 1},
    {{0}, 6, 63, 0, 2},      {{0}, 1, 63, 2, 1}, {{0, 1, 2}, 0, 0, 1, 0}, {{1}, 1, 63, 1, 0},
    {{2}, 1, 63, 1, 0},      {{0}, 1, 63, 1, 0}};
// Has DC scans of a single component, first and refining, which use other encoder classes than the
// interleaved ones. Coefficients 10..63 are sent at full precision in one scan.
const std::vector<ScanDef> kPrgGray = {{{0}, 0, 0, 0, 2},   {{0}, 1, 9, 0, 1}, {{0}, 0, 0, 2, 1},
                                       {{0}, 10, 63, 0, 0}, {{0}, 1, 9, 1, 0}, {{0}, 0, 0, 1, 0}};
// Meant for the 120 x 64 frame of 15 x 8 = 120 blocks, long enough for the cut in the refinement
// runs; a restart interval of 50 blocks still leaves room for it.
const std::vector<ScanDef> kPrgDense = {{{0}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 1}, {{0}, 1, 63, 1, 0}};

// comps must cover each component index used by script, and progressive must suit its scans. A
// restart of 0 writes no DRI segment.
struct Case {
    const char* name;
    int comps;
    int width, height;
    int data;  // 0 photo, 1 stress, 2 dense
    const std::vector<ScanDef>* script;
    bool progressive;
    unsigned short restart;
    bool optimize;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing parameter is printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// All rows our decompressor delivers for a stream.
Bytes decode_rows(const Bytes& jpeg) {
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor d(&in, VrJDecompressor::InpParams(), 1);
    const std::size_t w =
        d.GetInfoHeader().Width() * static_cast<std::size_t>(d.OutputComponents());
    Bytes rows;
    for (unsigned long y = 0; y < d.GetInfoHeader().Height(); ++y) {
        // The row is copied before the next call, so nothing depends on how long the returned
        // pointer stays valid.
        const unsigned char* r = d.GetNextImageRow();
        rows.insert(rows.end(), r, r + w);
    }
    return rows;
}

class OracleReadsBack : public ::testing::TestWithParam<Case> {};

TEST_P(OracleReadsBack, SameCoefficients) {
    const Case& c = GetParam();
    oracle::Coefficients co = photo(c.width, c.height, c.comps, 7, 75);
    if (c.data == 1) stress(co, 11);
    if (c.data == 2) dense(co, 13);
    // Must follow stress() and dense(), because Frame copies the coefficients and packs its bands
    // on construction.
    const Frame f(co);
    const Bytes ours = assemble(f, *c.script, c.progressive, c.restart, c.optimize);
    expect_same_coefficients(f, ours, c.name);

    // Our decompressor sees the same coefficients in our stream as in
    // libjpeg's coding of them, so it must deliver the same rows.
    oracle::EncodeOptions o;
    o.optimize = true;
    // Written from f.co, the same adjusted copy that was packed for our encoders. The scan layout
    // and Huffman tables may differ between the two streams; only the decoded rows have to match.
    const Bytes theirs = oracle::write_coefficients(f.co, o);
    EXPECT_EQ(decode_rows(ours), decode_rows(theirs)) << c.name;
}

// Color frames are 4:2:0 with partial MCUs (50 x 37: luma 7 x 5 blocks,
// chroma 4 x 3), so one-component scans stop at the component's own edge.
const Case kCases[] = {
    {"seq_interleaved_std", 3, 50, 37, 0, &kSeqInterleaved, false, 0, false},
    {"seq_interleaved_opt_rst3", 3, 50, 37, 0, &kSeqInterleaved, false, 3, true},
    {"seq_separate_std_rst5", 3, 50, 37, 0, &kSeqSeparate, false, 5, false},
    {"seq_separate_opt_stress", 3, 50, 37, 1, &kSeqSeparate, false, 2, true},
    {"seq_interleaved_std_stress", 3, 50, 37, 1, &kSeqInterleaved, false, 1, false},
    {"seq_gray_opt_rst7", 1, 45, 30, 0, &kSeqGray, false, 7, true},
    {"prg_color_std", 3, 50, 37, 0, &kPrgColor, true, 0, false},
    {"prg_color_opt_rst2", 3, 50, 37, 0, &kPrgColor, true, 2, true},
    {"prg_color_opt_stress_rst3", 3, 50, 37, 1, &kPrgColor, true, 3, true},
    {"prg_gray_std_rst4", 1, 45, 30, 0, &kPrgGray, true, 4, false},
    {"prg_gray_opt_stress", 1, 45, 30, 1, &kPrgGray, true, 0, true},
    {"prg_dense_opt", 1, 120, 64, 2, &kPrgDense, true, 0, true},
    {"prg_dense_opt_rst50", 1, 120, 64, 2, &kPrgDense, true, 50, true},
    {"prg_dense_std", 1, 120, 64, 2, &kPrgDense, true, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Scans, OracleReadsBack, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             // googletest builds the test name from this, so case names must be
                             // unique and contain only letters, digits and underscores.
                             return std::string(i.param.name);
                         });

}  // namespace
