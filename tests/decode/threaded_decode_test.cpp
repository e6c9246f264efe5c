// Threaded decoding (InpParams::Threads) against one thread: libjpeg-made
// files of every kind, restart setting and decoding option give the same
// rows; cut and damaged files the same exception at the same row, or in
// tolerant mode the same rows and problems; coefficient mode and transforms
// the same bands. Run under ThreadSanitizer by test.sh.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "oracle/oracle.h"
#include "support/tolerant_recode.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Params = VrJDecompressor::InpParams;
using oracle::Space;

const int kThreads[] = {2, 3, 8};
// Speculative decoding of files without restart markers begins at 4 lanes;
// 5 gives shares of uneven sizes.
const int kSpecThreads[] = {2, 4, 5, 8};

// Everything a host can see of one decoding.
struct Result {
    Bytes rows;  // every row delivered, back to back
    unsigned long rowsDone = 0;
    std::string raised;  // class, message and place of the exception; empty when none
    std::string again;   // what the next call raised
    int problems = 0;
    std::string first, firstClass;
    bool operator==(const Result& o) const {
        return rows == o.rows && rowsDone == o.rowsDone && raised == o.raised && again == o.again &&
               problems == o.problems && first == o.first && firstClass == o.firstClass;
    }
};

void PrintTo(const Result& r, std::ostream* os) {
    *os << r.rowsDone << " rows, raised '" << r.raised << "', again '" << r.again << "', "
        << r.problems << " problems, first '" << r.firstClass << "'";
}

std::string describe(const std::exception& e) {
    std::string s = std::string(typeid(e).name()) + ": " + e.what();
    if (const VrExcept* v = dynamic_cast<const VrExcept*>(&e))
        s += std::string(" at ") + v->where();
    return s;
}

Result decode(const Bytes& jpeg, Params p, int threads) {
    p.Threads = threads;
    Result r;
    try {
        VrJMemIStream in(jpeg.data(), jpeg.size());
        VrJDecompressor d(&in, p, 1);
        const std::size_t n = d.OutputWidth() * static_cast<std::size_t>(d.OutputComponents());
        try {
            for (; r.rowsDone < d.OutputHeight(); ++r.rowsDone) {
                const unsigned char* row = d.GetNextImageRow();
                r.rows.insert(r.rows.end(), row, row + n);
            }
        } catch (const std::exception& e) {
            r.raised = describe(e);
            try {
                d.GetNextImageRow();
            } catch (const std::exception& e2) {
                r.again = describe(e2);
            }
        }
        r.problems = d.ProblemCount();
        if (d.FirstProblem()) r.first = d.FirstProblem();
        if (d.FirstProblemClass()) r.firstClass = d.FirstProblemClass();
    } catch (const std::exception& e) {
        r.raised = "construction: " + describe(e);
    }
    return r;
}

// ---------------------------------------------------------------------------
// The files
// ---------------------------------------------------------------------------

struct Kind {
    const char* name;
    int width, height, comps;
    oracle::EncodeOptions options;
};

std::vector<Kind> kinds() {
    std::vector<Kind> k;
    oracle::EncodeOptions rgb;  // YCbCr 4:2:0
    k.push_back({"420", 203, 291, 3, rgb});
    oracle::EncodeOptions o = rgb;
    o.sampling = {{2, 1}, {1, 1}, {1, 1}};
    k.push_back({"422", 197, 133, 3, o});
    o.sampling = {{1, 1}, {1, 1}, {1, 1}};
    k.push_back({"444", 171, 101, 3, o});
    o.sampling = {{1, 2}, {1, 1}, {2, 1}};  // odd factors: the generic converter
    k.push_back({"odd", 121, 143, 3, o});
    oracle::EncodeOptions g;
    g.in = g.jpeg = Space::Gray;
    k.push_back({"gray", 187, 109, 1, g});
    oracle::EncodeOptions c;
    c.in = Space::CMYK;
    c.jpeg = Space::YCCK;
    k.push_back({"ycck", 99, 117, 4, c});
    c.jpeg = Space::CMYK;
    k.push_back({"cmyk", 99, 117, 4, c});
    o = rgb;
    o.progressive = true;
    k.push_back({"progressive.420", 203, 291, 3, o});
    o.sampling = {{1, 1}, {1, 1}, {1, 1}};
    k.push_back({"progressive.444", 171, 101, 3, o});
    g.progressive = true;
    k.push_back({"progressive.gray", 187, 109, 1, g});
    o = rgb;
    o.force_baseline = false;
    o.quality = 12;  // 16-bit tables: an extended frame
    k.push_back({"extended", 133, 97, 3, o});
    return k;
}

struct Restart {
    const char* name;
    unsigned mcus;
    int rows;
};
const Restart kRestarts[] = {{"none", 0, 0},     {"every.mcu", 1, 0}, {"every.3", 3, 0},
                             {"every.7", 7, 0},  {"per.row", 0, 1},   {"two.rows", 0, 2},
                             {"every.40", 40, 0}};

Bytes make(const Kind& k, const Restart& r) {
    oracle::EncodeOptions o = k.options;
    o.restart_interval = r.mcus;
    o.restart_in_rows = r.rows;
    return oracle::encode(oracle::synth(k.width, k.height, k.comps, 3), o);
}

Params convert(const Kind& k) {
    Params p;
    if (k.comps == 3) {
        p.ConvertColorSpace = 1;
        p.OutColorSpace = VrJCS_RGB;
    } else if (k.comps == 4 && k.options.jpeg == Space::YCCK) {
        p.ConvertColorSpace = 1;
        p.OutColorSpace = VrJCS_CMYK;
    }
    return p;
}

struct Option {
    const char* name;
    void (*apply)(Params&, const Kind&);
};
const Option kOptions[] = {
    {"stored", [](Params& p, const Kind&) { p = Params(); }},
    {"converted", [](Params&, const Kind&) {}},
    {"scaled.2", [](Params& p, const Kind&) { p.ScaleDenom = 2; }},
    {"scaled.8", [](Params& p, const Kind&) { p.ScaleDenom = 8; }},
    {"smooth", [](Params& p, const Kind&) { p.SmoothUpsampling = 1; }},
    {"accurate", [](Params& p, const Kind&) { p.AccurateIdct = 1; }},
    {"extended",
     [](Params& p, const Kind& k) {
         p.ConvertColorSpace = 1;
         p.ExtendedConversion = 1;
         p.OutColorSpace = k.comps == 3 ? VrJCS_Gray : VrJCS_RGB;
     }},
    {"tolerant", [](Params& p, const Kind&) { p.Tolerant = 1; }},
};

// Every kind, restart setting and option: the rows of one thread.
TEST(ThreadedDecode, RowsAreThoseOfOneThread) {
    for (const Kind& k : kinds()) {
        for (const Restart& r : kRestarts) {
            const Bytes jpeg = make(k, r);
            for (const Option& o : kOptions) {
                Params p = convert(k);
                o.apply(p, k);
                const Result one = decode(jpeg, p, 1);
                ASSERT_EQ(one.raised, "") << k.name << " " << r.name << " " << o.name;
                for (int t : kThreads)
                    EXPECT_EQ(decode(jpeg, p, t), one)
                        << k.name << " " << r.name << " " << o.name << " threads " << t;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Cut and damaged files
// ---------------------------------------------------------------------------

struct Damage {
    std::string name;
    Bytes jpeg;
};

// The offsets of the RSTn markers of the file.
std::vector<std::size_t> restart_markers(const Bytes& j) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i + 1 < j.size(); ++i)
        if (j[i] == 0xFF && j[i + 1] >= 0xD0 && j[i + 1] <= 0xD7) at.push_back(i);
    return at;
}

std::size_t first_scan_data(const Bytes& j) {
    for (const oracle::Segment& s : oracle::segments(j))
        if (s.code == 0xDA) return s.offset + 2 + (j[s.offset + 2] << 8 | j[s.offset + 3]);
    return j.size();
}

std::vector<Damage> damages(const Bytes& j) {
    std::vector<Damage> d;
    const std::size_t data = first_scan_data(j);
    for (int i = 1; i <= 12; ++i) {
        const std::size_t cut = data + (j.size() - data) * i / 13;
        d.push_back({"cut at " + std::to_string(cut), Bytes(j.begin(), j.begin() + cut)});
    }
    for (int i = 1; i <= 6; ++i) {
        Bytes b = j;
        const std::size_t at = data + (j.size() - data) * i / 7;
        b[at] = static_cast<std::uint8_t>(b[at] ^ 0x5A);
        if (b[at] == 0xFF) b[at] = 0x7F;
        if (b[at - 1] == 0xFF) b[at - 1] = 0x7E;
        d.push_back({"byte flipped at " + std::to_string(at), b});
    }
    const std::vector<std::size_t> rst = restart_markers(j);
    for (std::size_t k = 0; k < rst.size(); k += (rst.size() + 4) / 5) {
        const std::size_t at = rst[k];
        for (int shift : {1, 2, 5}) {
            Bytes b = j;
            b[at + 1] = static_cast<std::uint8_t>(0xD0 + ((b[at + 1] - 0xD0 + shift) & 7));
            d.push_back({"RST " + std::to_string(k) + " renumbered +" + std::to_string(shift), b});
        }
        Bytes gone = j;
        gone.erase(gone.begin() + static_cast<std::ptrdiff_t>(at),
                   gone.begin() + static_cast<std::ptrdiff_t>(at) + 2);
        d.push_back({"RST " + std::to_string(k) + " removed", gone});
        Bytes other = j;
        other[at + 1] = 0xD9;
        d.push_back({"RST " + std::to_string(k) + " replaced by EOI", other});
        const Bytes stray =
            oracle::insert_at(j, at, {0xFF, static_cast<std::uint8_t>(j[at + 1] ^ 4)});
        d.push_back({"stray RST before " + std::to_string(k), stray});
        const Bytes garbage = oracle::insert_at(j, at, {0x12, 0x34, 0xFF, 0x00, 0x56});
        d.push_back({"garbage before RST " + std::to_string(k), garbage});
    }
    return d;
}

// Strict and tolerant mode, damaged files of a few kinds: the same as one thread.
TEST(ThreadedDecode, DamagedFilesFailOrArePatchedAsWithOneThread) {
    const std::vector<Kind> all = kinds();
    const struct {
        int kind;
        Restart restart;
    } cases[] = {{0, {"per.row", 0, 1}}, {0, {"every.mcu", 1, 0}}, {0, {"none", 0, 0}},
                 {0, {"every.7", 7, 0}}, {4, {"per.row", 0, 1}},   {7, {"per.row", 0, 1}},
                 {9, {"every.3", 3, 0}}, {2, {"two.rows", 0, 2}}};
    for (const auto& c : cases) {
        const Kind& k = all[static_cast<std::size_t>(c.kind)];
        const Bytes jpeg = make(k, c.restart);
        for (const Damage& dmg : damages(jpeg)) {
            for (int tolerant = 0; tolerant < 2; ++tolerant) {
                Params p = convert(k);
                p.Tolerant = tolerant;
                const Result one = decode(dmg.jpeg, p, 1);
                for (int t : kThreads)
                    EXPECT_EQ(decode(dmg.jpeg, p, t), one)
                        << k.name << " " << c.restart.name << " " << dmg.name
                        << (tolerant ? " tolerant" : " strict") << " threads " << t;
            }
        }
    }
}

// Files without restart markers whose data is long enough to be shared out
// (speculative decoding, about 16 KiB a thread and more): whole, cut and
// damaged, strict and tolerant, the same as one thread. The cuts and flips
// land in every share, also on its first bytes, where a guessed start is
// most often wrong.
TEST(ThreadedDecode, SpeculativeScansAreThoseOfOneThread) {
    const std::vector<Kind> all = kinds();
    const struct {
        int kind, width, height, quality;
        bool damaged;  // also cut and damaged
    } cases[] = {{0, 720, 560, 95, true},
                 {2, 560, 440, 92, false},
                 {5, 440, 400, 95, true},
                 {1, 880, 520, 90, false}};
    for (const auto& c : cases) {
        Kind k = all[static_cast<std::size_t>(c.kind)];
        oracle::EncodeOptions o = k.options;
        o.quality = c.quality;
        const Bytes jpeg = oracle::encode(oracle::synth(c.width, c.height, k.comps, 7), o);
        ASSERT_GT(jpeg.size(), 160000u) << k.name;  // shared out at 8 threads
        std::vector<Damage> cases2 = {{"whole", jpeg}};
        if (c.damaged) {
            const std::vector<Damage> d = damages(jpeg);
            cases2.insert(cases2.end(), d.begin(), d.end());
        }
        const std::size_t data = first_scan_data(jpeg);
        for (int t : kSpecThreads) {
            if (!c.damaged) break;
            // Each share's first bytes at t threads.
            for (int i = 1; i < t; ++i) {
                Bytes b = jpeg;
                const std::size_t at = data + (jpeg.size() - 2 - data) * i / t + 3;
                b[at] = static_cast<std::uint8_t>(b[at] == 0x00 ? 0x3C : 0x00);
                cases2.push_back({"share start " + std::to_string(i) + "/" + std::to_string(t), b});
            }
        }
        for (const Damage& dmg : cases2) {
            for (int tolerant = 0; tolerant < 2; ++tolerant) {
                Params p = convert(k);
                p.Tolerant = tolerant;
                const Result one = decode(dmg.jpeg, p, 1);
                if (dmg.name == "whole") {
                    ASSERT_EQ(one.raised, "") << k.name;
                }
                for (int t : kSpecThreads)
                    EXPECT_EQ(decode(dmg.jpeg, p, t), one)
                        << k.name << " " << dmg.name << (tolerant ? " tolerant" : " strict")
                        << " threads " << t;
            }
        }
        // Stored components and a scaled decode of the whole file too.
        for (int scaled = 0; scaled < 2; ++scaled) {
            Params p;
            if (scaled) {
                p = convert(k);
                p.ScaleDenom = 4;
            }
            const Result one = decode(jpeg, p, 1);
            for (int t : kSpecThreads)
                EXPECT_EQ(decode(jpeg, p, t), one)
                    << k.name << " scaled " << scaled << " threads " << t;
        }
    }
}

// ---------------------------------------------------------------------------
// Coefficient mode and transforms
// ---------------------------------------------------------------------------

// scaled: an option that would drop scans, which coefficient mode decodes all the same.
Bytes bands(const Bytes& jpeg, int threads, int tolerant, int scaled = 0) {
    VrJMemIStream in(jpeg.data(), jpeg.size());
    Params p;
    p.Threads = threads;
    p.Tolerant = tolerant;
    if (scaled) p.ScaleDenom = 8;
    VrJDecompressor d(&in, p, 1);
    Bytes out;
    for (unsigned long b = 0; b < d.CoefficientBandCount(); ++b) {
        const VrJCoefBand& band = d.GetNextCoefficientBand();
        for (int c = 0; c < band.ComponentNumber; ++c) {
            const VrJCoefBand::Component& comp = band.Comp[c];
            const std::size_t n = static_cast<std::size_t>(comp.BlocksPerRow) * comp.Rows * 64;
            const auto* p8 = reinterpret_cast<const std::uint8_t*>(comp.Blocks);
            out.insert(out.end(), p8, p8 + n * sizeof(short));
        }
    }
    return out;
}

Bytes transformed(const Bytes& jpeg, int threads) {
    VrJMemIStream in(jpeg.data(), jpeg.size());
    Params p;
    p.Threads = threads;
    VrJDecompressor d(&in, p, 1);
    VrJTransformer::Params tp;
    tp.Transform = VrJTransformer::Rotate90;
    VrJTransformer t(&d, tp);
    Bytes out;
    for (unsigned long b = 0; b < t.BandCount(); ++b) {
        const VrJCoefBand& band = t.GetNextCoefficientBand();
        for (int c = 0; c < band.ComponentNumber; ++c) {
            const VrJCoefBand::Component& comp = band.Comp[c];
            const std::size_t n = static_cast<std::size_t>(comp.BlocksPerRow) * comp.Rows * 64;
            const auto* p8 = reinterpret_cast<const std::uint8_t*>(comp.Blocks);
            out.insert(out.end(), p8, p8 + n * sizeof(short));
        }
    }
    return out;
}

TEST(ThreadedDecode, CoefficientBandsAndTransformsAreThoseOfOneThread) {
    for (const Kind& k : kinds()) {
        for (const Restart& r : {kRestarts[0], kRestarts[1], kRestarts[4], kRestarts[3]}) {
            const Bytes jpeg = make(k, r);
            const Bytes one = bands(jpeg, 1, 0), rotated = transformed(jpeg, 1);
            for (int t : kThreads) {
                EXPECT_EQ(bands(jpeg, t, 0), one) << k.name << " " << r.name << " threads " << t;
                EXPECT_EQ(bands(jpeg, t, 1), one) << k.name << " " << r.name << " threads " << t;
                EXPECT_EQ(bands(jpeg, t, 0, 1), one)
                    << k.name << " " << r.name << " scaled, threads " << t;
                EXPECT_EQ(transformed(jpeg, t), rotated)
                    << k.name << " " << r.name << " threads " << t;
            }
        }
    }
}

// A memory limit too small to keep every MCU start of the search: the
// shares past it read their data once more.
TEST(ThreadedDecode, SpeculationWithinASmallMemoryLimit) {
    const Kind k = kinds()[2];  // 4:4:4: one MCU per block triple
    oracle::EncodeOptions o = k.options;
    o.quality = 92;
    const Bytes jpeg = oracle::encode(oracle::synth(760, 760, 3, 7), o);  // 9025 MCUs
    for (int tolerant = 0; tolerant < 2; ++tolerant) {
        Params p = convert(k);
        p.Tolerant = tolerant;
        p.ThreadMemory = 1;  // 1 MiB: a quarter holds about 8000 MCU starts
        const Result one = decode(jpeg, p, 1);
        ASSERT_EQ(one.raised, "");
        for (int t : kSpecThreads)
            EXPECT_EQ(decode(jpeg, p, t), one) << "threads " << t << (tolerant ? " tolerant" : "");
    }
}

// Coefficient mode and a transform of files that speculative decoding shares out.
TEST(ThreadedDecode, SpeculativeCoefficientBandsAreThoseOfOneThread) {
    const std::vector<Kind> all = kinds();
    for (int kind : {0, 5}) {
        const Kind& k = all[static_cast<std::size_t>(kind)];
        oracle::EncodeOptions o = k.options;
        o.quality = 95;
        const Bytes jpeg = oracle::encode(oracle::synth(720, 560, k.comps, 7), o);
        const Bytes one = bands(jpeg, 1, 0), rotated = transformed(jpeg, 1);
        for (int t : kSpecThreads) {
            EXPECT_EQ(bands(jpeg, t, 0), one) << k.name << " threads " << t;
            EXPECT_EQ(bands(jpeg, t, 1), one) << k.name << " tolerant, threads " << t;
            EXPECT_EQ(transformed(jpeg, t), rotated) << k.name << " threads " << t;
        }
    }
}

// ---------------------------------------------------------------------------
// Bands of zeros and the memory limit
// ---------------------------------------------------------------------------

// Once every scan's data has ended, the rows, planes and blocks of the
// first band of zeros serve for the rest (with every option, at any thread
// count and memory limit): they must be what the complete stream of zero
// blocks decodes to.
TEST(ThreadedDecode, BandsOfZerosAreThoseOfTheCompleteStream) {
    const std::vector<Kind> all = kinds();
    const struct {
        int kind;
        Restart restart;
    } cases[] = {{0, {"none", 0, 0}},
                 {0, {"per.row", 0, 1}},
                 {4, {"none", 0, 0}},
                 {7, {"none", 0, 0}},
                 {1, {"every.7", 7, 0}}};
    for (const auto& c : cases) {
        const Kind& k = all[static_cast<std::size_t>(c.kind)];
        const Bytes jpeg = make(k, c.restart);
        const std::size_t data = first_scan_data(jpeg);
        for (int part : {1, 3}) {
            const Bytes cut(
                jpeg.begin(),
                jpeg.begin() + static_cast<std::ptrdiff_t>(data + (jpeg.size() - data) * part / 5));
            const Bytes whole = vrjtest::tolerant_recode(cut, VrJCT_Baseline);
            for (const Option& o : kOptions) {
                Params p = convert(k);
                o.apply(p, k);
                p.Tolerant = 0;
                Result expected = decode(whole, p, 1);
                ASSERT_EQ(expected.raised, "") << k.name << " " << o.name;
                p.Tolerant = 1;
                for (int t : {1, 3, 8}) {
                    for (int mib : {0, 1}) {
                        p.ThreadMemory = mib;
                        const Result got = decode(cut, p, t);
                        EXPECT_GT(got.problems, 0);
                        EXPECT_EQ(got.rows, expected.rows)
                            << k.name << " " << c.restart.name << " cut " << part << "/5 " << o.name
                            << " threads " << t << " limit " << mib;
                    }
                }
                if (!p.ScaleDenom || p.ScaleDenom == 1) {
                    p = Params();
                    const Bytes blocks = bands(whole, 1, 0);
                    for (int t : {1, 3}) EXPECT_EQ(bands(cut, t, 1), blocks) << k.name << " " << t;
                }
            }
        }
    }
}

// A limit of one band still decodes every kind as one thread does, and a
// negative limit is refused.
TEST(ThreadedDecode, MemoryLimit) {
    const std::vector<Kind> all = kinds();
    for (const Restart& r : {kRestarts[0], kRestarts[4]}) {
        const Bytes jpeg = make(all[0], r);
        Params p = convert(all[0]);
        const Result one = decode(jpeg, p, 1);
        for (int mib : {1, 2, 1000})
            for (int t : {2, 8}) {
                p.ThreadMemory = mib;
                EXPECT_EQ(decode(jpeg, p, t), one) << r.name << " " << mib << " MiB, " << t;
            }
        p.ThreadMemory = -1;
        EXPECT_NE(decode(jpeg, p, 4).raised.find("construction: "), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// The pool's own life
// ---------------------------------------------------------------------------

// More threads than there are lanes, and the most a host may ask for.
TEST(ThreadedDecode, ManyThreads) {
    const std::vector<Kind> all = kinds();
    for (const Restart& r : {kRestarts[0], kRestarts[4]}) {
        const Bytes jpeg = make(all[0], r);
        const Params p = convert(all[0]);
        const Result one = decode(jpeg, p, 1);
        for (int t : {17, 64, 1000}) EXPECT_EQ(decode(jpeg, p, t), one) << r.name << " " << t;
    }
}

// Destroyed after any number of rows (none, some, all): the workers are
// joined and nothing leaks (ASan), nothing races (TSan).
TEST(ThreadedDecode, DestroyedMidImage) {
    const std::vector<Kind> all = kinds();
    for (const Kind* k : {&all[0], &all[7]}) {
        const Bytes jpeg = make(*k, kRestarts[4]);
        for (unsigned long stop : {0ul, 1ul, 17ul, 100ul, 291ul}) {
            VrJMemIStream in(jpeg.data(), jpeg.size());
            Params p = convert(*k);
            p.Threads = 8;
            VrJDecompressor d(&in, p, 1);
            for (unsigned long y = 0; y < stop && y < d.OutputHeight(); ++y) d.GetNextImageRow();
        }
    }
}

// A host stream whose clones (which the decoders read; the decompressor's
// own walk over the scans reads the stream itself) fail once a read reaches
// failAt, with the host's own exception.
class FailingStream : public VrJIStream {
public:
    FailingStream(const Bytes* data, std::size_t failAt, bool badAlloc)
        : m_data(data), m_failAt(failAt), m_badAlloc(badAlloc) {}
    FailingStream(const FailingStream&) = default;
    VrJIStream* Clone() override {
        FailingStream* s = new FailingStream(*this);
        s->m_clone = true;
        return s;
    }

protected:
    unsigned long do_seek(long, ORIGIN) override { throw std::logic_error("no seek"); }
    long do_read(unsigned char* dest, unsigned long max) override {
        if (m_at >= m_data->size()) return 0;
        if (m_clone && m_at >= m_failAt) {
            if (m_badAlloc) throw std::bad_alloc();
            throw std::runtime_error("host stream failed");
        }
        // Small reads, so that the failure comes close to its offset.
        const std::size_t end = m_clone ? std::min(m_failAt, m_data->size()) : m_data->size();
        const std::size_t n = std::min<std::size_t>({max, end - m_at, 64});
        std::memcpy(dest, m_data->data() + m_at, n);
        m_at += n;
        return static_cast<long>(n);
    }

private:
    const Bytes* m_data;
    std::size_t m_at = 0, m_failAt;
    bool m_badAlloc;
    bool m_clone = false;
};

// The host stream's exception (also std::bad_alloc) reaches the host's call
// from the workers, and comes again on the next call.
TEST(ThreadedDecode, HostStreamFailuresReachTheHost) {
    const std::vector<Kind> all = kinds();
    for (const Kind* k : {&all[0], &all[7]}) {
        for (const Restart& r : {kRestarts[0], kRestarts[4]}) {
            const Bytes jpeg = make(*k, r);
            const std::size_t data = first_scan_data(jpeg);
            for (int bad = 0; bad < 2; ++bad)
                for (int i = 1; i <= 4; ++i) {
                    const std::size_t at = data + (jpeg.size() - data) * i / 5;
                    for (int t : {1, 2, 8}) {
                        SCOPED_TRACE(testing::Message() << k->name << " " << r.name << " at " << at
                                                        << " threads " << t);
                        FailingStream in(&jpeg, at, bad != 0);
                        Params p = convert(*k);
                        p.Threads = t;
                        VrJDecompressor d(&in, p, 1);
                        std::string raised;
                        try {
                            for (unsigned long y = 0; y < d.OutputHeight(); ++y)
                                d.GetNextImageRow();
                        } catch (const std::exception& e) {
                            raised = describe(e);
                        }
                        EXPECT_EQ(raised, bad ? describe(std::bad_alloc())
                                              : describe(std::runtime_error("host stream failed")));
                        std::string again;
                        try {
                            d.GetNextImageRow();
                        } catch (const std::exception& e) {
                            again = describe(e);
                        }
                        EXPECT_EQ(again, raised);
                    }
                }
        }
    }
}

// A host stream whose clones made once *lie is set read one byte altered:
// the speculative search then finds band starts that the decoders, whose
// clones came before, never reach. Each band's start must be confirmed by
// the band before it, so the rows stay those of the true data.
class LyingStream : public VrJIStream {
public:
    LyingStream(const Bytes* data, std::size_t lieAt, const bool* lie)
        : m_data(data), m_lieAt(lieAt), m_lie(lie) {}
    LyingStream(const LyingStream&) = default;
    VrJIStream* Clone() override {
        LyingStream* s = new LyingStream(*this);
        s->m_lying = *m_lie;
        return s;
    }

protected:
    unsigned long do_seek(long, ORIGIN) override { throw std::logic_error("no seek"); }
    long do_read(unsigned char* dest, unsigned long max) override {
        if (m_at >= m_data->size()) return 0;
        const std::size_t n = std::min<std::size_t>({max, m_data->size() - m_at, 512});
        std::memcpy(dest, m_data->data() + m_at, n);
        if (m_lying && m_lieAt >= m_at && m_lieAt < m_at + n) {
            unsigned char& b = dest[m_lieAt - m_at];
            b = b == 0x00 ? 0x3C : 0x00;
        }
        m_at += n;
        return static_cast<long>(n);
    }

private:
    const Bytes* m_data;
    std::size_t m_at = 0, m_lieAt;
    const bool* m_lie;
    bool m_lying = false;
};

TEST(ThreadedDecode, SpeculationIsConfirmedByTheTrueDecoding) {
    const Kind k = kinds()[0];
    oracle::EncodeOptions o = k.options;
    o.quality = 95;
    const Bytes jpeg = oracle::encode(oracle::synth(720, 560, 3, 7), o);
    const std::size_t data = first_scan_data(jpeg);
    for (int tolerant = 0; tolerant < 2; ++tolerant) {
        Params p = convert(k);
        p.Tolerant = tolerant;
        const Result one = decode(jpeg, p, 1);
        for (int i = 1; i <= 5; ++i) {
            const std::size_t at = data + (jpeg.size() - data) * i / 6 + 5;
            for (int t : kSpecThreads) {
                bool lie = false;
                LyingStream in(&jpeg, at, &lie);
                p.Threads = t;
                Result r;
                VrJDecompressor d(&in, p, 1);
                lie = true;  // the decoders have their clones
                const std::size_t n = d.OutputWidth() * std::size_t(d.OutputComponents());
                for (; r.rowsDone < d.OutputHeight(); ++r.rowsDone) {
                    const unsigned char* row = d.GetNextImageRow();
                    r.rows.insert(r.rows.end(), row, row + n);
                }
                r.problems = d.ProblemCount();
                if (d.FirstProblem()) r.first = d.FirstProblem();
                if (d.FirstProblemClass()) r.firstClass = d.FirstProblemClass();
                EXPECT_EQ(r, one) << "lie at " << at << " threads " << t
                                  << (tolerant ? " tolerant" : " strict");
            }
        }
    }
}

}  // namespace
