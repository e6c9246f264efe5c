// The typed problem records: each anomaly of damaged libjpeg-made and
// hand-built files gives its kind, position and scan, in strict and tolerant
// mode; what strict mode decodes as if intact keeps its rows; threaded
// decoding records exactly what one thread does; the records are bounded.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "oracle/oracle.h"
#include "support/jpeg_builder.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

struct Decoded {
    Bytes rows;          // every row, back to back
    std::string raised;  // the exception's class, empty when none
    int count = 0;
    std::vector<VrJProblem> records;
    VrJProblemKind first = VrJPK_None;
    std::string firstClass;
};

Decoded decode(const Bytes& jpeg, bool tolerant, int threads = 1) {
    Decoded r;
    try {
        VrJMemIStream s(jpeg.data(), jpeg.size());
        VrJDecompressor::InpParams p;
        p.Tolerant = tolerant ? 1 : 0;
        p.Threads = threads;
        VrJDecompressor d(&s, p, 1);
        const std::size_t n = d.OutputWidth() * static_cast<std::size_t>(d.OutputComponents());
        for (unsigned long y = 0; y < d.OutputHeight(); ++y) {
            const unsigned char* row = d.GetNextImageRow();
            r.rows.insert(r.rows.end(), row, row + n);
        }
        r.count = d.ProblemCount();
        for (int i = 0; i < d.KeptProblemCount(); ++i) r.records.push_back(d.Problem(i));
        r.first = d.FirstProblemKind();
        if (d.FirstProblemClass()) r.firstClass = d.FirstProblemClass();
    } catch (const VrJExcept& e) {
        r.raised = typeid(e).name();
    }
    return r;
}

bool same(const std::vector<VrJProblem>& a, const std::vector<VrJProblem>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].Kind != b[i].Kind || a[i].Offset != b[i].Offset || a[i].Scan != b[i].Scan)
            return false;
    return true;
}

std::string show(const std::vector<VrJProblem>& v) {
    std::string s;
    for (const VrJProblem& p : v)
        s += std::string(VrJProblemKindName(p.Kind)) + " at " + std::to_string(p.Offset) +
             " scan " + std::to_string(p.Scan) + "; ";
    return s;
}

oracle::EncodeOptions options(int comps, int restartRows, bool progressive) {
    oracle::EncodeOptions o;
    if (comps == 1) o.in = o.jpeg = oracle::Space::Gray;
    o.restart_in_rows = restartRows;
    o.progressive = progressive;
    return o;
}

Bytes encode(int comps, int restartRows = 0, bool progressive = false) {
    return oracle::encode(oracle::synth(96, 80, comps, 5),
                          options(comps, restartRows, progressive));
}

// The offset of the first marker code, and just past its segment's header.
std::size_t marker_at(const Bytes& jpeg, int code) {
    for (const oracle::Segment& s : oracle::segments(jpeg))
        if (s.code == code) return s.offset;
    return 0;
}
std::size_t header_end(const Bytes& jpeg, int code) {
    const std::size_t at = marker_at(jpeg, code);
    return at + 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
}

// Offsets of the restart markers in the (first) scan's data.
std::vector<std::size_t> restart_markers(const Bytes& jpeg) {
    std::vector<std::size_t> at;
    for (std::size_t i = header_end(jpeg, 0xDA); i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) at.push_back(i);
    return at;
}

Bytes inserted(Bytes b, std::size_t at, std::size_t n, std::uint8_t value = 0x12) {
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), n, value);
    return b;
}

// Damage that strict mode always decoded as if intact: now recorded, with the
// rows as before, and the same records in tolerant mode.
TEST(DamageRecords, WhatStrictModeDecodesIsRecorded) {
    const Bytes base = encode(3), rst = encode(1, 1);
    const std::vector<std::size_t> markers = restart_markers(rst);
    ASSERT_GE(markers.size(), 4u);
    const std::size_t dqtEnd = header_end(base, 0xDB);
    // A sequential scan header with Se 62: the scan decodes as 0..63.
    Bytes se62 = base;
    const std::size_t sos = marker_at(base, 0xDA);
    ASSERT_EQ(3, se62[sos + 4]);         // components
    se62[sos + 2 + 2 + 1 + 6 + 1] = 62;  // marker, length, count, 3 x 2 bytes, Ss
    struct Case {
        const char* name;
        Bytes intact, damaged;
        VrJProblemKind kind;
        std::size_t offset;
        int scan;
    } cases[] = {
        {"junk before EOI", base, inserted(base, base.size() - 2, 300), VrJPK_ExtraneousBytes,
         base.size() - 2, 0},
        {"junk between segments", base, inserted(base, dqtEnd, 7), VrJPK_ExtraneousBytes, dqtEnd,
         -1},
        {"junk before a restart marker", rst, inserted(rst, markers[2], 5), VrJPK_ExtraneousBytes,
         markers[2], 0},
        {"sequential scan with Se 62", base, se62, VrJPK_BadData, sos, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded intact = decode(c.intact, false);
        ASSERT_EQ("", intact.raised);
        EXPECT_EQ(0, intact.count);
        for (bool tolerant : {false, true}) {
            SCOPED_TRACE(tolerant ? "tolerant" : "strict");
            const Decoded d = decode(c.damaged, tolerant);
            ASSERT_EQ("", d.raised);
            EXPECT_EQ(intact.rows, d.rows);
            ASSERT_EQ(1, d.count) << show(d.records);
            EXPECT_EQ(c.kind, d.records[0].Kind);
            EXPECT_EQ(c.offset, d.records[0].Offset);
            EXPECT_EQ(c.scan, d.records[0].Scan);
            EXPECT_EQ(c.kind, d.first);
            EXPECT_EQ("VrJExcept_BadJPEGStream", d.firstClass);
        }
    }
}

// A frame that declares fewer rows than the scan holds: the restart
// intervals after the last MCU are data left after the scan.
TEST(DamageRecords, DataAfterTheLastMcu) {
    const Bytes rst = encode(1, 1);
    const std::vector<std::size_t> markers = restart_markers(rst);
    Bytes shorter = rst;
    const std::size_t sof = marker_at(rst, 0xC0);  // marker, length, precision, height
    shorter[sof + 5] = 0;
    shorter[sof + 6] = 40;  // 5 of the 10 rows of blocks
    for (bool tolerant : {false, true}) {
        const Decoded d = decode(shorter, tolerant);
        ASSERT_EQ("", d.raised);
        ASSERT_EQ(1, d.count) << show(d.records);
        EXPECT_EQ(VrJPK_DataAfterScan, d.records[0].Kind);
        EXPECT_EQ(markers[4], d.records[0].Offset);  // where RST4 follows the last interval
    }
    // A restart marker right after the last MCU, with nothing behind it (some
    // encoders end so), is no problem.
    Bytes trailing = rst;
    const Bytes rst0{0xFF, 0xD0};
    const std::size_t eoi = trailing.size() - 2;
    const int n = static_cast<int>(markers.size());
    trailing.insert(trailing.begin() + static_cast<std::ptrdiff_t>(eoi), rst0.begin(), rst0.end());
    trailing[eoi + 1] = static_cast<std::uint8_t>(0xD0 + n % 8);
    EXPECT_EQ(0, decode(trailing, false).count);
}

// A hand-built block whose four runs of 15 zeros carry its last value to
// index 64: decoded as always (the value lands on the spare entry), and
// recorded where the reader stood.
TEST(DamageRecords, RunPastTheLastCoefficient) {
    JB j;
    j.soi().dqt(0).sof0(8, 8, {{1, 1, 1, 0}}).dht(0, 0);
    // AC codes: 0 is run 15 size 1, 1 is EOB.
    Bytes ac{0x10, 2};
    for (int i = 0; i < 15; ++i) ac.push_back(0);
    ac.push_back(0xF1);
    ac.push_back(0x00);
    j.seg(0xC4, ac).sos({{1, 0, 0}});
    const std::size_t data = j.b.size();
    // DC 0, then four times code 0 with a one bit: 0 01 01 01 01, padded.
    j.raw({0x2A, 0xFF, 0x00}).eoi();
    for (bool tolerant : {false, true}) {
        const Decoded d = decode(j.b, tolerant);
        ASSERT_EQ("", d.raised);
        ASSERT_EQ(1, d.count) << show(d.records);
        EXPECT_EQ(VrJPK_ACRunOverflow, d.records[0].Kind);
        EXPECT_EQ(data + 3, d.records[0].Offset);
        EXPECT_EQ(0, d.records[0].Scan);
    }
}

// Faults that strict mode raises: tolerant mode records their kinds.
TEST(DamageRecords, TolerantKinds) {
    const Bytes rst = encode(3, 1);
    const std::vector<std::size_t> markers = restart_markers(rst);
    ASSERT_GE(markers.size(), 4u);
    Bytes huff = rst;  // sixteen one bits in interval 1: no such code
    for (std::size_t i = (markers[0] + markers[1]) / 2, k = 0; k < 4; i += 2, ++k) {
        huff[i] = 0xFF;
        huff[i + 1] = 0x00;
    }
    Bytes missing = rst;
    missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(markers[1]),
                  missing.begin() + static_cast<std::ptrdiff_t>(markers[1]) + 2);
    Bytes stray = rst;  // RST1 numbered as RST5: far off, the search goes on
    stray[markers[1] + 1] = 0xD5;
    Bytes other = rst;  // the end of the image where RST1 belongs
    other[markers[1] + 1] = 0xD9;
    // RST1's code hit: no marker of this format, passed over as damaged data
    // (strict mode refuses the file).
    Bytes hit = rst;
    hit[markers[1] + 1] = 0x53;
    struct Case {
        const char* name;
        Bytes data;
        VrJProblemKind kind;
        const char* exceptClass;
    } cases[] = {
        {"bad code", huff, VrJPK_BadHuffmanCode, "VrJExcept_HuffErr"},
        {"marker missing", missing, VrJPK_RestartResync, "VrJExcept_EndOfScan"},
        {"marker out of order", stray, VrJPK_RestartOutOfOrder, "VrJExcept_EndOfScan"},
        {"another marker", other, VrJPK_RestartMissing, "VrJExcept_EndOfScan"},
        {"restart code hit", hit, VrJPK_RestartResync, "VrJExcept_EndOfScan"},
        {"cut", Bytes(rst.begin(), rst.begin() + static_cast<std::ptrdiff_t>(markers[2] + 40)),
         VrJPK_PrematureEnd, "VrJExcept_EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE("", decode(c.data, false).raised);
        const Decoded d = decode(c.data, true);
        ASSERT_EQ("", d.raised);
        ASSERT_GE(d.count, 1);
        EXPECT_EQ(c.kind, d.records[0].Kind) << show(d.records);
        EXPECT_EQ(c.exceptClass, d.firstClass);
        EXPECT_GT(d.records[0].Offset, markers[0]);
        EXPECT_LE(d.records[0].Offset, c.data.size());
    }
}

// Every problem counted, the first 64 kept; past them the records are
// empty, past the count an error.
TEST(DamageRecords, RecordsAreBounded) {
    oracle::EncodeOptions o = options(1, 0, false);
    o.restart_interval = 1;  // one block per interval: 300 markers
    const Bytes rst = oracle::encode(oracle::synth(160, 120, 1, 3), o);
    Bytes junk = rst;
    const std::vector<std::size_t> markers = restart_markers(rst);
    ASSERT_GT(markers.size(), 100u);
    for (std::size_t i = 100; i-- > 0;) junk = inserted(junk, markers[i], 1);
    VrJMemIStream s(junk.data(), junk.size());
    VrJDecompressor::InpParams p;
    VrJDecompressor d(&s, p, 1);
    for (unsigned long y = 0; y < d.OutputHeight(); ++y) d.GetNextImageRow();
    EXPECT_EQ(100, d.ProblemCount());
    EXPECT_EQ(VrJProblemLog::MaxRecords, d.KeptProblemCount());
    EXPECT_EQ(markers[63] + 63, d.Problem(63).Offset);
    EXPECT_EQ(VrJPK_ExtraneousBytes, d.Problem(63).Kind);
    EXPECT_EQ(VrJPK_None, d.Problem(64).Kind);
    EXPECT_EQ(VrJPK_None, d.Problem(99).Kind);
    EXPECT_THROW(d.Problem(100), VrJExcept_BadParams);
    EXPECT_THROW(d.Problem(-1), VrJExcept_BadParams);
}

// Threads: the records of one thread, in order, whatever the damage and the
// lanes (intervals of one MCU row begin chains at every band).
TEST(DamageRecords, ThreadsRecordWhatOneThreadDoes) {
    for (int comps : {3, 1}) {
        for (bool progressive : {false, true}) {
            SCOPED_TRACE(std::to_string(comps) + (progressive ? " progressive" : " sequential"));
            const Bytes rst =
                oracle::encode(oracle::synth(120, 400, comps, 9), options(comps, 1, progressive));
            const std::vector<std::size_t> markers = restart_markers(rst);
            ASSERT_GE(markers.size(), 10u);
            std::vector<Bytes> damaged;
            damaged.push_back(inserted(inserted(rst, markers[6], 3), markers[2], 9));
            Bytes x = rst;
            for (std::size_t i = 0; i < 12; ++i) x[markers[4] + 5 + i] ^= 0x5A;
            damaged.push_back(x);
            damaged.push_back(inserted(rst, rst.size() - 2, 40));
            for (const Bytes& bad : damaged) {
                for (bool tolerant : {false, true}) {
                    const Decoded one = decode(bad, tolerant, 1);
                    for (int threads : {2, 8}) {
                        const Decoded many = decode(bad, tolerant, threads);
                        EXPECT_EQ(one.raised, many.raised);
                        EXPECT_EQ(one.rows, many.rows);
                        EXPECT_EQ(one.count, many.count);
                        EXPECT_TRUE(same(one.records, many.records)) << show(one.records) << "\n"
                                                                     << show(many.records);
                    }
                }
            }
        }
    }
}

}  // namespace
