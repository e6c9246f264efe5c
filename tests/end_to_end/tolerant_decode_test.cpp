// Tolerant decoding of cut and damaged libjpeg-made files, against the intact
// file's rows and against the coefficients libjpeg reads from the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "oracle/oracle.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Result {
    std::vector<Bytes> rows;
    int problems = 0;
    std::string firstClass, firstText;
    std::string raised;  // class of the exception, empty when none
    std::string message;
};

Result run(const Bytes& jpeg, bool tolerant) {
    Result r;
    try {
        VrJMemIStream s(jpeg.data(), jpeg.size());
        VrJDecompressor::InpParams p;
        p.Tolerant = tolerant ? 1 : 0;
        VrJDecompressor d(&s, p, 1);
        const std::size_t n = d.GetInfoHeader().Width() * d.OutputComponents();
        for (unsigned long y = 0; y < d.GetInfoHeader().Height(); ++y) {
            const unsigned char* row = d.GetNextImageRow();
            r.rows.emplace_back(row, row + n);
        }
        r.problems = d.ProblemCount();
        if (d.FirstProblemClass()) r.firstClass = d.FirstProblemClass();
        if (d.FirstProblem()) r.firstText = d.FirstProblem();
    } catch (const VrJExcept& e) {
        r.raised = typeid(e).name();
        r.message = e.what();
    }
    return r;
}

struct Fixture {
    const char* name;
    int width, height, comps;
    oracle::EncodeOptions options;
    bool sequential;
};

oracle::EncodeOptions opts(oracle::Space in, oracle::Space jpeg) {
    oracle::EncodeOptions o;
    o.in = in;
    o.jpeg = jpeg;
    return o;
}

std::vector<Fixture> fixtures() {
    std::vector<Fixture> f;
    const auto rgb = opts(oracle::Space::RGB, oracle::Space::YCbCr);
    const auto gray = opts(oracle::Space::Gray, oracle::Space::Gray);
    f.push_back({"baseline.420", 75, 53, 3, rgb, true});
    auto r = rgb;
    r.sampling = {{1, 1}, {1, 1}, {1, 1}};
    r.restart_interval = 3;
    f.push_back({"restart3.444", 61, 37, 3, r, true});
    auto g = gray;
    f.push_back({"baseline.gray", 57, 41, 1, g, true});
    g.restart_in_rows = 1;
    f.push_back({"restart.rows.gray", 57, 41, 1, g, true});
    auto p = rgb;
    p.progressive = true;
    f.push_back({"progressive.420", 75, 53, 3, p, false});
    auto pg = gray;
    pg.progressive = true;
    pg.restart_interval = 2;
    f.push_back({"progressive.restart2.gray", 57, 41, 1, pg, false});
    return f;
}

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

Bytes make(const Fixture& f) {
    return oracle::encode(oracle::synth(f.width, f.height, f.comps, 7), f.options);
}

// The offset just past the frame header: cuts before it leave no image.
std::size_t frame_end(const Bytes& jpeg) {
    for (const oracle::Segment& s : oracle::segments(jpeg))
        if (s.code == 0xC0 || s.code == 0xC1 || s.code == 0xC2) return s.end;
    return jpeg.size();
}

const char* const kEofMessage = "Bad input JPEG stream: premature end of file";

std::vector<std::size_t> cuts_of(const Bytes& jpeg) {
    std::vector<std::size_t> cuts;
    for (std::size_t c = 0; c < jpeg.size(); ++c) cuts.push_back(c);
    return cuts;
}

class Tolerant : public ::testing::TestWithParam<Fixture> {};

// An intact file decodes the same either way, with nothing to report.
TEST_P(Tolerant, IntactFileIsUnchanged) {
    const Bytes jpeg = make(GetParam());
    const Result strict = run(jpeg, false), tolerant = run(jpeg, true);
    ASSERT_EQ(strict.raised, "");
    ASSERT_EQ(tolerant.raised, "");
    EXPECT_EQ(tolerant.rows, strict.rows);
    EXPECT_EQ(tolerant.problems, 0);
    EXPECT_EQ(tolerant.firstClass, "");
}

// Every cut: strict mode raises the end-of-file exception it always did;
// tolerant mode decodes once the frame header is complete and reports the
// end of file first, and in a sequential file every MCU row whose data lies
// before the cut is the intact file's.
TEST_P(Tolerant, CutFiles) {
    const Fixture& f = GetParam();
    const Bytes jpeg = make(f);
    const Result intact = run(jpeg, false);
    ASSERT_EQ(intact.raised, "");
    std::vector<std::size_t> ends;
    if (f.sequential) ends = oracle::row_data_ends(jpeg);
    const std::size_t frame = frame_end(jpeg);
    const int mcuHeight = f.comps == 1 ? 8 : f.options.sampling.empty() ? 16 : 8;
    std::size_t rowsCompared = 0;
    for (const std::size_t cut : cuts_of(jpeg)) {
        SCOPED_TRACE(testing::Message() << f.name << " cut at " << cut << " of " << jpeg.size());
        const Bytes part(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut));
        const Result strict = run(part, false);
        EXPECT_EQ(strict.raised, typeid(VrJExcept_EOF).name());
        EXPECT_EQ(strict.message, kEofMessage);

        const Result t = run(part, true);
        if (cut < frame) {
            EXPECT_EQ(t.raised, typeid(VrJExcept_EOF).name());
            continue;
        }
        ASSERT_EQ(t.raised, "") << t.message;
        ASSERT_EQ(t.rows.size(), intact.rows.size());
        EXPECT_GE(t.problems, 1);
        EXPECT_EQ(t.firstClass, "VrJExcept_EOF");
        EXPECT_EQ(t.firstText, kEofMessage);
        for (std::size_t r = 0; r < ends.size() && ends[r] <= cut; ++r) {
            for (int y = 0; y < mcuHeight; ++y) {
                const std::size_t row = r * mcuHeight + y;
                if (row >= t.rows.size()) break;
                ASSERT_EQ(t.rows[row], intact.rows[row]) << "MCU row " << r << ", row " << row;
                ++rowsCompared;
            }
        }
    }
    if (f.sequential) {
        EXPECT_GT(rowsCompared, 100u * intact.rows.size());
    }
}

// Damage inside the entropy data that creates or destroys no marker: tolerant
// mode never raises, and reports a problem.
TEST_P(Tolerant, DamagedDataNeverRaises) {
    const Bytes jpeg = make(GetParam());
    std::size_t dataStart = 0, dataEnd = 0;
    for (const oracle::Segment& s : oracle::segments(jpeg)) {
        if (s.code != 0xDA) continue;
        dataStart = s.offset + 2 + (jpeg[s.offset + 2] << 8 | jpeg[s.offset + 3]);
        dataEnd = s.end;
        break;
    }
    ASSERT_LT(dataStart + 8, dataEnd);
    std::mt19937 rng(11);
    int reported = 0;
    for (int trial = 0; trial < 60; ++trial) {
        Bytes bad = jpeg;
        const int changes = 1 + trial % 4;
        for (int i = 0; i < changes; ++i) {
            const std::size_t at = dataStart + 1 + rng() % (dataEnd - dataStart - 1);
            if (bad[at] == 0xFF || bad[at - 1] == 0xFF) continue;
            bad[at] = static_cast<std::uint8_t>(rng() % 255);  // never 0xFF
        }
        const Result t = run(bad, true);
        ASSERT_EQ(t.raised, "") << "trial " << trial << ": " << t.message;
        if (t.problems > 0) ++reported;
    }
    EXPECT_GT(reported, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Tolerant, ::testing::ValuesIn(fixtures()),
                         [](const testing::TestParamInfo<Fixture>& i) {
                             std::string n = i.param.name;
                             for (char& c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

// Restart intervals of one MCU row each, in an interleaved (4:2:0) and a
// one-component file. The offsets of the restart markers are the row
// boundaries, so every row but the damaged ones can be checked exactly.
struct RestartFile {
    Bytes jpeg;
    std::vector<std::size_t> rst;  // offset of each RSTn marker
    int mcuHeight;
};

RestartFile restart_file(int comps) {
    oracle::EncodeOptions o = comps == 1 ? opts(oracle::Space::Gray, oracle::Space::Gray)
                                         : opts(oracle::Space::RGB, oracle::Space::YCbCr);
    o.restart_in_rows = 1;
    RestartFile f;
    f.jpeg = oracle::encode(oracle::synth(70, 90, comps, 3), o);
    f.mcuHeight = comps == 1 ? 8 : 16;
    for (const oracle::Segment& s : oracle::segments(f.jpeg))
        if (s.code == 0xDA)
            for (std::size_t i = s.offset; i + 1 < s.end; ++i)
                if (f.jpeg[i] == 0xFF && f.jpeg[i + 1] >= 0xD0 && f.jpeg[i + 1] <= 0xD7)
                    f.rst.push_back(i);
    return f;
}

// Rows of MCU rows outside [first, last] equal the intact file's.
void expect_rows_outside(const Result& t, const Result& intact, int mcuHeight, int first,
                         int last) {
    ASSERT_EQ(t.raised, "") << t.message;
    ASSERT_EQ(t.rows.size(), intact.rows.size());
    for (std::size_t row = 0; row < t.rows.size(); ++row) {
        const int mcuRow = static_cast<int>(row) / mcuHeight;
        if (mcuRow >= first && mcuRow <= last) continue;
        EXPECT_EQ(t.rows[row], intact.rows[row]) << "row " << row;
    }
}

TEST(TolerantRestart, CorruptIntervalEndsAtTheNextMarker) {
    for (int comps : {3, 1}) {
        SCOPED_TRACE(comps);
        const RestartFile f = restart_file(comps);
        ASSERT_GE(f.rst.size(), 4u);
        const Result intact = run(f.jpeg, false);
        // All-one bits in the middle of MCU row 2 (between RST1 and RST2):
        // no Huffman code is sixteen ones.
        Bytes bad = f.jpeg;
        const std::size_t mid = (f.rst[0] + f.rst[1]) / 2;
        for (std::size_t i = mid; i < mid + 8; i += 2) {
            bad[i] = 0xFF;
            bad[i + 1] = 0x00;
        }
        const Result t = run(bad, true);
        expect_rows_outside(t, intact, f.mcuHeight, 1, 1);
        EXPECT_EQ(t.problems, 1);
        EXPECT_EQ(t.firstClass, "VrJExcept_HuffErr");
        EXPECT_EQ(t.firstText, std::string("Bad input JPEG stream: Huffman decoding error"));
        EXPECT_EQ(run(bad, false).raised, typeid(VrJExcept_HuffErr).name());
    }
}

TEST(TolerantRestart, MissingMarkerLosesOnlyItsInterval) {
    for (int comps : {3, 1}) {
        SCOPED_TRACE(comps);
        const RestartFile f = restart_file(comps);
        const Result intact = run(f.jpeg, false);
        // Without the marker between MCU rows 1 and 2 the decoder finds the
        // one after row 2: row 2 is lost, row 3 on decode again.
        Bytes bad = f.jpeg;
        bad.erase(bad.begin() + static_cast<std::ptrdiff_t>(f.rst[1]),
                  bad.begin() + static_cast<std::ptrdiff_t>(f.rst[1] + 2));
        const Result t = run(bad, true);
        expect_rows_outside(t, intact, f.mcuHeight, 2, 2);
        EXPECT_GE(t.problems, 1);
        EXPECT_EQ(t.firstClass, "VrJExcept_EndOfScan");
        EXPECT_EQ(run(bad, false).raised, typeid(VrJExcept_EndOfScan).name());
    }
}

// Whether the first passes of the scans of a progressive file cover every
// coefficient of comps components (ids 1 to comps).
bool sends_every_coefficient(const Bytes& jpeg, int comps) {
    std::vector<std::vector<bool>> sent(comps, std::vector<bool>(64, false));
    for (const oracle::Segment& s : oracle::segments(jpeg)) {
        if (s.code != 0xDA) continue;
        const std::uint8_t* p = jpeg.data() + s.offset + 4;
        const int ns = p[0];
        const int ss = p[1 + 2 * ns], se = p[2 + 2 * ns], ah = p[3 + 2 * ns] >> 4;
        if (ah != 0) continue;
        for (int i = 0; i < ns; ++i)
            for (int k = ss; k <= se; ++k) sent[p[1 + 2 * i] - 1][k] = true;
    }
    for (const auto& c : sent)
        for (bool b : c)
            if (!b) return false;
    return true;
}

// A progressive file that ends after some of its scans: what was never
// sent (and every refinement bit that never came) is zero, exactly as in the
// coefficients libjpeg reads from the same bytes. Those coefficients, written
// as a complete sequential file, must decode to the same rows.
TEST(TolerantProgressive, MissingScansDecodeAsZero) {
    oracle::EncodeOptions o = opts(oracle::Space::RGB, oracle::Space::YCbCr);
    o.progressive = true;
    const Bytes full = oracle::encode(oracle::synth(48, 40, 3, 5), o);
    int scans = 0;
    for (const oracle::Segment& s : oracle::segments(full)) scans += s.code == 0xDA;
    ASSERT_GE(scans, 6);
    int unsentCases = 0;
    for (int kept = 1; kept < scans; ++kept) {
        SCOPED_TRACE(kept);
        const Bytes part = oracle::truncate_after_scans(full, kept);  // ends with EOI
        // Strict mode refuses coefficients that no scan sends, but takes
        // missing refinements; tolerant mode reports the former.
        const bool unsent = !sends_every_coefficient(part, 3);
        unsentCases += unsent;
        const Result strict = run(part, false);
        EXPECT_EQ(strict.raised, unsent ? typeid(VrJExcept_BadJPEGStream).name() : "");
        const Result t = run(part, true);
        ASSERT_EQ(t.raised, "") << t.message;
        EXPECT_EQ(t.problems, unsent ? 1 : 0);
        if (unsent) {
            EXPECT_EQ(t.firstClass, "VrJExcept_BadJPEGStream");
            EXPECT_EQ(t.firstText, std::string("Bad input JPEG stream"));
        } else {
            EXPECT_EQ(t.rows, strict.rows);
        }

        oracle::EncodeOptions seq;
        seq.progressive = false;
        const Bytes same = oracle::write_coefficients(oracle::read_coefficients(part), seq);
        const Result expect = run(same, false);
        ASSERT_EQ(expect.raised, "");
        EXPECT_EQ(t.rows, expect.rows);
    }
    EXPECT_GE(unsentCases, 2);
}

// A progressive file that lost a scan in the middle (a stray marker ate
// it): the later refinement of the same band comes out of sequence. Strict
// mode refuses it; tolerant mode decodes over it with problems, as libjpeg
// does with warnings (the refinement reads another history of nonzero
// coefficients than it was coded for, so both decode damage from there on,
// each its own way). A scan sent again at the same step
// makes nothing more precise, and stays refused (scans stay bounded).
TEST(TolerantProgressive, ScanOutOfSequence) {
    oracle::EncodeOptions o = opts(oracle::Space::Gray, oracle::Space::Gray);
    o.progressive = true;
    const Bytes full = oracle::encode(oracle::synth(64, 48, 1, 9), o);
    std::vector<oracle::Segment> sos;
    const std::vector<oracle::Segment> segs = oracle::segments(full);
    for (std::size_t i = 0; i + 1 < segs.size(); ++i)
        if (segs[i].code == 0xDA) sos.push_back({segs[i].offset, 0xDA, segs[i + 1].offset});
    ASSERT_EQ(sos.size(), 6u);  // DC, 1-5, 6-63, AC refinement to bit 1, DC and AC to bit 0
    Bytes lost(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(sos[3].offset));
    lost.insert(lost.end(), full.begin() + static_cast<std::ptrdiff_t>(sos[3].end), full.end());
    EXPECT_EQ(run(lost, false).raised, typeid(VrJExcept_BadJPEGStream).name());
    const Result t = run(lost, true);
    ASSERT_EQ(t.raised, "") << t.message;
    EXPECT_GE(t.problems, 1);
    EXPECT_GE(oracle::decode(lost).warnings, 1);

    Bytes twice(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(sos[2].offset));
    twice.insert(twice.end(), full.begin() + static_cast<std::ptrdiff_t>(sos[1].offset),
                 full.end());
    EXPECT_EQ(run(twice, true).raised, typeid(VrJExcept_BadJPEGStream).name());
}

// A stream cut inside the markers after the frame: no scan, so every
// sample is the level shift; a stream without EOI: complete rows, one problem.
TEST(TolerantEnds, CutBeforeScansAndMissingEoi) {
    const Bytes full =
        oracle::encode(oracle::synth(20, 12, 1, 2), opts(oracle::Space::Gray, oracle::Space::Gray));
    const Bytes noScan(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(frame_end(full)));
    const Result a = run(noScan, true);
    ASSERT_EQ(a.raised, "") << a.message;
    for (const Bytes& row : a.rows)
        for (std::uint8_t v : row) ASSERT_EQ(v, 128);
    EXPECT_GE(a.problems, 1);
    EXPECT_EQ(a.firstClass, "VrJExcept_EOF");

    const Bytes noEoi(full.begin(), full.end() - 2);
    const Result b = run(noEoi, true);
    EXPECT_EQ(b.rows, run(full, false).rows);
    EXPECT_EQ(b.problems, 1);
    EXPECT_EQ(b.firstClass, "VrJExcept_EOF");
}

// The decoding options work on the patched data too.
TEST(TolerantEnds, WithDecodingOptions) {
    oracle::EncodeOptions o = opts(oracle::Space::RGB, oracle::Space::YCbCr);
    for (bool progressive : {false, true}) {
        o.progressive = progressive;
        const Bytes full = oracle::encode(oracle::synth(50, 34, 3, 8), o);
        for (std::size_t cut = frame_end(full); cut < full.size(); cut += 37) {
            SCOPED_TRACE(cut);
            const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
            VrJMemIStream s(part.data(), part.size());
            VrJDecompressor::InpParams p;
            p.Tolerant = 1;
            p.ScaleDenom = 2;
            p.SmoothUpsampling = 1;
            p.ConvertColorSpace = 1;
            p.OutColorSpace = VrJCS_RGB;
            VrJDecompressor d(&s, p, 1);
            for (unsigned long y = 0; y < d.OutputHeight(); ++y)
                ASSERT_NE(d.GetNextImageRow(), nullptr);
            EXPECT_GE(d.ProblemCount(), 1);
        }
    }
}

// Hostile input in tolerant mode: the regression files and arbitrary byte
// damage anywhere (markers included) decode or raise the library's
// exception, never anything else (the sanitizer build watches memory).
// Every row is read, none kept: hostile frames can be large.
void run_any(const Bytes& jpeg) {
    try {
        VrJMemIStream s(jpeg.data(), jpeg.size());
        VrJDecompressor::InpParams p;
        p.Tolerant = 1;
        VrJDecompressor d(&s, p, 1);
        for (unsigned long y = 0; y < d.GetInfoHeader().Height(); ++y) d.GetNextImageRow();
    } catch (const VrJExcept&) {
    } catch (const std::bad_alloc&) {  // a hostile geometry may ask for much
    }
}

TEST(TolerantHostile, RegressionFilesAndArbitraryDamage) {
    for (const auto& e : std::filesystem::directory_iterator(VRJ_TEST_REGRESSION_DIR)) {
        if (e.path().extension() != ".jpg") continue;
        std::ifstream f(e.path(), std::ios::binary);
        const Bytes b((std::istreambuf_iterator<char>(f)), {});
        run_any(b);
    }
    oracle::EncodeOptions o = opts(oracle::Space::RGB, oracle::Space::YCbCr);
    o.progressive = true;
    o.restart_interval = 2;
    const Bytes prog = oracle::encode(oracle::synth(40, 32, 3, 1), o);
    o.progressive = false;
    const Bytes seq = oracle::encode(oracle::synth(40, 32, 3, 1), o);
    std::mt19937 rng(5);
    for (const Bytes* base : {&prog, &seq}) {
        for (int trial = 0; trial < 300; ++trial) {
            Bytes bad = *base;
            for (int i = 0; i < 1 + trial % 6; ++i)
                bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
            if (trial % 3 == 0) bad.resize(rng() % bad.size());
            run_any(bad);
        }
    }
}

}  // namespace
