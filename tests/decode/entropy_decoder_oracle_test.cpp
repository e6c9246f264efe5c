// Entropy decoders against libjpeg: streams made by libjpeg are decoded scan by
// scan with our decoders, band by band, and the coefficients compared.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "decode/entropy_decoder.h"
#include "oracle/oracle.h"
#include "vrjstreams.h"

namespace {

// Frame geometry taken from the SOF segment. Component arrays are indexed by order of appearance
// in that segment, not by id, and first[c] is the position of the component's first block within
// one MCU. With 2x2, 1x1, 1x1 sampling, first is 0, 4, 5 and blocksPerMcu is 6.
struct Frame {
    int width = 0, height = 0, ncomp = 0, maxH = 1, maxV = 1;
    int h[4] = {}, v[4] = {}, id[4] = {}, first[4] = {};
    int blocksPerMcu = 0, mcusPerRow = 0, mcuRows = 0;
    // Real blocks per row, without MCU padding. It rounds up twice: first to the component's own
    // sample width, then to blocks. For width 131 and maxH 2, h = 1 gives 66 samples and 9 blocks,
    // while h = 2 gives 131 samples and 17 blocks, although 9 MCUs have room for 18.
    int wib(int c) const { return ((width * h[c] + maxH - 1) / maxH + 7) / 8; }
    int hib(int c) const { return ((height * v[c] + maxV - 1) / maxV + 7) / 8; }
};

// Owns the tables the scans refer to; one slot per id as DHT defines them.
struct Tables {
    // A later DHT may redefine a slot. The slot then points to the new table, while the old one
    // stays here, so a pointer taken for an earlier scan remains valid.
    std::vector<std::unique_ptr<VrJHuffTbl>> owned;
    const VrJHuffTbl* dc[4] = {};
    const VrJHuffTbl* ac[4] = {};
};

// Reads the stream's markers the way the decompressor would and builds one
// decoder per scan over a memory stream at the scan's entropy-coded data.
std::vector<std::unique_ptr<VrJEnthropyDecoder>> make_decoders(
    const std::vector<std::uint8_t>& j, Frame& f, Tables& t,
    std::vector<std::unique_ptr<VrJMemIStream>>& streams) {
    // Decoders are kept in stream order, which the caller relies on: a refinement scan needs the
    // values left by the scans before it.
    std::vector<std::unique_ptr<VrJEnthropyDecoder>> out;
    unsigned short restart = 0;
    bool progressive = false;
    for (const oracle::Segment& s : oracle::segments(j)) {
        // Skips the two marker bytes and the two length bytes, so p[-2] and p[-1] hold the segment
        // length.
        const std::uint8_t* p = j.data() + s.offset + 4;
        if (s.code == 0xC0 || s.code == 0xC1 || s.code == 0xC2) {
            progressive = s.code == 0xC2;
            f.height = p[1] << 8 | p[2];
            f.width = p[3] << 8 | p[4];
            f.ncomp = p[5];
            int first = 0;
            for (int c = 0; c < f.ncomp; ++c) {
                f.id[c] = p[6 + 3 * c];
                f.h[c] = p[7 + 3 * c] >> 4;
                f.v[c] = p[7 + 3 * c] & 15;
                f.maxH = std::max(f.maxH, f.h[c]);
                f.maxV = std::max(f.maxV, f.v[c]);
                f.first[c] = first;
                first += f.h[c] * f.v[c];
            }
            f.blocksPerMcu = first;
            f.mcusPerRow = (f.width + 8 * f.maxH - 1) / (8 * f.maxH);
            f.mcuRows = (f.height + 8 * f.maxV - 1) / (8 * f.maxV);
        } else if (s.code == 0xC4) {
            // The length counts its own two bytes but not the marker, hence offset + 2.
            const std::uint8_t* end = j.data() + s.offset + 2 + (p[-2] << 8 | p[-1]);
            // One DHT segment can hold several tables. Each takes one class/id byte, 16 counts and
            // n symbols, so the step is 17 + n.
            while (p < end) {
                const int tc = p[0] >> 4, th = p[0] & 15;
                int counts[17] = {};
                int n = 0;
                for (int l = 1; l <= 16; ++l) n += counts[l] = p[l];
                t.owned.emplace_back(new VrJHuffTbl(counts, p + 17));
                (tc ? t.ac : t.dc)[th] = t.owned.back().get();
                p += 17 + n;
            }
        } else if (s.code == 0xDD) {
            // Applies to the scans that follow, since each decoder receives the value current at
            // its SOS.
            restart = static_cast<unsigned short>(p[0] << 8 | p[1]);
        } else if (s.code == 0xDA) {
            const int ns = p[0];
            int comp[4], td[4], ta[4];
            for (int i = 0; i < ns; ++i) {
                // Scans name components by id, so the id is translated to the frame index used by
                // the geometry arrays.
                for (int c = 0; c < f.ncomp; ++c)
                    if (f.id[c] == p[1 + 2 * i]) comp[i] = c;
                td[i] = p[2 + 2 * i] >> 4;
                ta[i] = p[2 + 2 * i] & 15;
            }
            const int ss = p[1 + 2 * ns], se = p[2 + 2 * ns];
            const int ah = p[3 + 2 * ns] >> 4, al = p[3 + 2 * ns] & 15;
            const std::size_t data = s.offset + 2 + (p[-2] << 8 | p[-1]);
            // The stream runs from the first entropy-coded byte to the end of the file, later
            // scans included, so its length does not tell the decoder where its own scan ends.
            streams.emplace_back(new VrJMemIStream(j.data() + data, j.size() - data));
            VrJIStream* in = streams.back().get();
            const int stride = f.blocksPerMcu * 64;
            VrJEnthropyDecoder* d;
            // A scan with one component is not interleaved: it codes just the real blocks, wib by
            // hib, and omits the MCU padding. The decoder still has to place them in the
            // interleaved band, hence the stride, offset and sampling factors.
            if (ns == 1) {
                const int c = comp[0];
                // For 131x77 with 2x2 luma, the first component gets {384, 17, 10, 0, 2, 2} and
                // the second {384, 9, 5, 256, 1, 1}.
                const int a[6] = {stride, f.wib(c), f.hib(c), f.first[c] * 64, f.h[c], f.v[c]};
                if (!progressive)
                    d = new VrJSeqCompDecoder(in, a[0], a[1], a[2], a[3], a[4], a[5], td[0], ta[0],
                                              t.dc, t.ac, restart);
                else if (ss == 0 && ah == 0)
                    d = new VrJPrgDCFirstCompDecoder(in, a[0], a[1], a[2], a[3], a[4], a[5], al,
                                                     td[0], t.dc, restart);
                else if (ss == 0)
                    d = new VrJPrgDCRefineCompDecoder(in, a[0], a[1], a[2], a[3], a[4], a[5], al,
                                                      restart);
                else if (ah == 0)
                    d = new VrJPrgACFirstDecoder(in, a[0], a[1], a[2], a[3], a[4], a[5], ss, se, al,
                                                 ta[0], t.ac, restart);
                else
                    d = new VrJPrgACRefineDecoder(in, a[0], a[1], a[2], a[3], a[4], a[5], ss, se,
                                                  al, ta[0], t.ac, restart);
            } else {
                VrJDecCompEntry e[4];
                // Each entry holds the coefficient offset in the MCU, the blocks per MCU, the
                // position in the scan and the table ids. The third component of a 2x2, 1x1, 1x1
                // frame starts at 5 * 64 = 320.
                for (int i = 0; i < ns; ++i)
                    e[i] = {f.first[comp[i]] * 64, f.h[comp[i]] * f.v[comp[i]], i, td[i], ta[i]};
                // Progressive scans over several components carry DC only, so no AC decoder is
                // chosen here.
                if (!progressive)
                    d = new VrJSeqDecoder(in, stride, f.mcusPerRow, ns, e, t.dc, t.ac, restart);
                else if (ah == 0)
                    d = new VrJPrgDCFirstDecoder(in, stride, f.mcusPerRow, ns, al, e, t.dc,
                                                 restart);
                else
                    d = new VrJPrgDCRefineDecoder(in, stride, f.mcusPerRow, ns, al, e, restart);
            }
            out.emplace_back(d);
        }
    }
    return out;
}

struct Case {
    const char* name;
    int comps;
    oracle::EncodeOptions opt;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Both kernel sets: natural order, and the transposed order of the 16-bit kernel.
class DhufOracle : public ::testing::TestWithParam<std::tuple<Case, bool>> {
protected:
    // The kernel choice is global and outlives the test object, so TearDown puts the automatic
    // choice back for later tests.
    void SetUp() override {
        transposed = std::get<1>(GetParam());
        vrj_select_kernels(transposed ? VrJK_Mmx16Portable : VrJK_Scalar);
    }
    void TearDown() override { vrj_select_kernels(VrJK_Auto); }
    bool transposed = false;
};

TEST_P(DhufOracle, CoefficientsMatchLibjpeg) {
    const Case& c = std::get<0>(GetParam());
    // Neither 131 nor 77 is a multiple of 8, so the right and bottom edges have partly filled
    // blocks and, with subsampling, padding blocks too.
    const oracle::Image img = oracle::synth(131, 77, c.comps, 3);
    oracle::EncodeOptions o = c.opt;
    if (c.comps == 1) o.in = o.jpeg = oracle::Space::Gray;
    const std::vector<std::uint8_t> jpeg = oracle::encode(img, o);
    const oracle::Coefficients want = oracle::read_coefficients(jpeg);

    // Declared before the decoders so that tables and streams, to which the decoders hold raw
    // pointers, are destroyed after them.
    Frame f;
    Tables t;
    std::vector<std::unique_ptr<VrJMemIStream>> streams;
    auto decs = make_decoders(jpeg, f, t, streams);
    ASSERT_FALSE(decs.empty());
    ASSERT_EQ(f.ncomp, static_cast<int>(want.comps.size()));
    const int stride = f.blocksPerMcu * 64;
    std::vector<short> band(static_cast<std::size_t>(stride) * f.mcusPerRow);
    int mismatches = 0;
    for (int row = 0; row < f.mcuRows; ++row) {
        // Cleared once per MCU row and not between scans: the decoders all build up the same
        // coefficients, each advancing one row in its own stream.
        std::fill(band.begin(), band.end(), 0);
        for (auto& d : decs) d->DecodeMCURow(band.data());
        for (int ci = 0; ci < f.ncomp; ++ci) {
            const oracle::Component& oc = want.comps[ci];
            for (int m = 0; m < f.mcusPerRow; ++m)
                for (int by = 0; by < f.v[ci]; ++by)
                    for (int bx = 0; bx < f.h[ci]; ++bx) {
                        const int X = m * f.h[ci] + bx, Y = row * f.v[ci] + by;
                        // Padding blocks are not compared, as a non-interleaved scan never codes
                        // them. With 17 real columns in 9 MCUs of two, X = 17 is skipped.
                        if (X >= f.wib(ci) || Y >= f.hib(ci)) continue;
                        const short* got = band.data() + static_cast<std::size_t>(m) * stride +
                                           (f.first[ci] + by * f.h[ci] + bx) * 64;
                        const std::int16_t* exp = oc.block(X, Y);
                        // i is in natural order. In the transposed layout row and column swap, so
                        // i = 1 is read from 8 and i = 10 (row 1, column 2) from 17. Every
                        // mismatch is counted, but just the first five are reported.
                        for (int i = 0; i < 64; ++i)
                            if (got[transposed ? 8 * (i % 8) + i / 8 : i] != exp[i] &&
                                ++mismatches <= 5)
                                ADD_FAILURE() << "comp " << ci << " block " << X << "," << Y
                                              << " natural pos " << i << " wants " << exp[i];
                    }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

oracle::EncodeOptions opts(int q, bool prog, unsigned restart = 0, bool optimize = false) {
    oracle::EncodeOptions o;
    o.quality = q;
    o.progressive = prog;
    o.restart_interval = restart;
    o.optimize = optimize;
    return o;
}

std::vector<Case> cases() {
    std::vector<Case> v = {
        {"baseline420", 3, opts(75, false)},
        {"baseline_q100_restart1", 3, opts(100, false, 1)},
        {"baseline_optimized_restart7", 3, opts(90, false, 7, true)},
        {"progressive420", 3, opts(75, true)},
        {"progressive_q98_restart3", 3, opts(98, true, 3)},
        {"progressive_gray_restart5", 1, opts(60, true, 5)},
        {"gray_q20", 1, opts(20, false)},
    };
    // Sequential with one scan per component, 2x1 luma, RGB-like ids.
    oracle::EncodeOptions nonint = opts(85, false, 4);
    nonint.sampling = {{2, 1}, {1, 1}, {1, 1}};
    // The components arrive in the order 2, 0, 1, so a decoder must place its blocks by component
    // offset and not by scan order.
    nonint.scans = {{{2}}, {{0}}, {{1}}};
    v.push_back({"noninterleaved422_restart4", 3, nonint});
    // Successive approximation down to Al = 0 with an interleaved DC refinement.
    oracle::EncodeOptions sa = opts(92, true);
    sa.sampling = {{1, 2}, {1, 1}, {1, 1}};
    // Each scan lists components, Ss, Se, Ah, Al. A refinement's Ah equals the Al its coefficients
    // last reached: luma AC goes 3, 2, 1, 0, chroma AC 1, 0 and DC 2, 1, 0. Luma AC starts as two
    // bands, 1-5 and 6-63, which later scans refine as one.
    sa.scans = {{{0, 1, 2}, 0, 0, 0, 2}, {{0}, 1, 5, 0, 3},  {{2}, 1, 63, 0, 1},
                {{1}, 1, 63, 0, 1},      {{0}, 6, 63, 0, 3}, {{0, 1, 2}, 0, 0, 2, 1},
                {{0}, 1, 63, 3, 2},      {{0}, 1, 63, 2, 1}, {{0, 1, 2}, 0, 0, 1, 0},
                {{0}, 1, 63, 1, 0},      {{1}, 1, 63, 1, 0}, {{2}, 1, 63, 1, 0}};
    v.push_back({"successive_approximation_12", 3, sa});
    return v;
}

// Nine cases times two kernel orders give 18 tests.
INSTANTIATE_TEST_SUITE_P(Streams, DhufOracle,
                         ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& i) {
                             // Case names become part of the test name, so they must be unique and
                             // use only letters, digits and underscores.
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) ? "_transposed" : "_natural");
                         });

}  // namespace
