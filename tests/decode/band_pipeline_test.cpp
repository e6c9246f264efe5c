// The band pipeline's paths for files without restart markers, against one
// thread: speculative decoding of one scan (interleaved colour and
// one-component gray), waiting for the search before the first band (its
// chains surely run) and decoding beside it (the default); and files of
// several scans (progressive, or sequential), whose scans decode side by
// side across the bands. Whole, cut and
// damaged files give the rows, exceptions and problems of one thread. Run
// under ThreadSanitizer by test.sh.
#include "decode/band_pipeline.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "oracle/oracle.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Params = VrJDecompressor::InpParams;
using oracle::Space;

struct Result {
    Bytes rows;
    unsigned long rowsDone = 0;
    std::string raised;
    int problems = 0;
    std::string first;
    bool operator==(const Result& o) const {
        return rows == o.rows && rowsDone == o.rowsDone && raised == o.raised &&
               problems == o.problems && first == o.first;
    }
};

void PrintTo(const Result& r, std::ostream* os) {
    *os << r.rowsDone << " rows, raised '" << r.raised << "', " << r.problems
        << " problems, first '" << r.first << "'";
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
            r.raised = std::string(typeid(e).name()) + ": " + e.what();
        }
        r.problems = d.ProblemCount();
        if (d.FirstProblem()) r.first = d.FirstProblem();
    } catch (const std::exception& e) {
        r.raised = std::string("construction: ") + typeid(e).name();
    }
    return r;
}

std::size_t scan_data(const Bytes& j) {
    for (const oracle::Segment& s : oracle::segments(j))
        if (s.code == 0xDA) return s.offset + 2 + (j[s.offset + 2] << 8 | j[s.offset + 3]);
    return j.size();
}

struct File {
    const char* name;
    Bytes jpeg;
    Params params;
};

// Long enough to be shared out at 8 threads (16 KiB of data a lane).
std::vector<File> files() {
    std::vector<File> f;
    oracle::EncodeOptions o;  // 4:2:0
    o.quality = 95;
    Params rgb;
    rgb.ConvertColorSpace = 1;
    rgb.OutColorSpace = VrJCS_RGB;
    f.push_back({"420", oracle::encode(oracle::synth(720, 560, 3, 7), o), rgb});
    o.sampling = {{1, 1}, {1, 1}, {1, 1}};
    f.push_back({"444", oracle::encode(oracle::synth(480, 400, 3, 5), o), rgb});
    oracle::EncodeOptions g;
    g.in = g.jpeg = Space::Gray;
    g.quality = 95;
    f.push_back({"gray", oracle::encode(oracle::synth(1000, 720, 1, 7), g), Params()});
    // Narrower than a lane's share of rows: a band start in nearly every share.
    f.push_back({"gray.narrow", oracle::encode(oracle::synth(72, 6000, 1, 3), g), Params()});
    return f;
}

class SpeculativeDecode : public ::testing::Test {
protected:
    void TearDown() override { vrj_spec_wait_for_search(false); }
};

TEST_F(SpeculativeDecode, RowsAreThoseOfOneThread) {
    for (const File& f : files()) {
        ASSERT_GT(f.jpeg.size() - scan_data(f.jpeg), 8u * 16 * 1024) << f.name;
        const Result one = decode(f.jpeg, f.params, 1);
        ASSERT_EQ(one.raised, "") << f.name;
        for (int wait = 0; wait < 2; ++wait) {
            vrj_spec_wait_for_search(wait != 0);
            for (int t : {2, 4, 8})
                EXPECT_EQ(decode(f.jpeg, f.params, t), one)
                    << f.name << " threads " << t << (wait ? " waiting" : " beside");
        }
    }
}

// Cuts, and flips at each share's first bytes (where a guessed start is most
// often wrong) and inside the shares, strict and tolerant.
TEST_F(SpeculativeDecode, DamageFallsBackToOneThread) {
    vrj_spec_wait_for_search(true);
    for (const File& f : files()) {
        const Bytes& j = f.jpeg;
        const std::size_t data = scan_data(j);
        std::vector<std::pair<std::string, Bytes>> cases;
        for (int i = 1; i <= 4; ++i) {
            const std::size_t cut = data + (j.size() - data) * i / 5;
            cases.push_back({"cut at " + std::to_string(cut), Bytes(j.begin(), j.begin() + cut)});
        }
        for (int i = 1; i < 16; i += 2) {
            Bytes b = j;
            const std::size_t at = data + (j.size() - 2 - data) * i / 16 + (i & 2 ? 2 : 0);
            b[at] = static_cast<std::uint8_t>(b[at] == 0x00 ? 0x3C : 0x00);
            if (b[at - 1] == 0xFF) b[at] = 0x00;
            cases.push_back({"flip at " + std::to_string(at), b});
        }
        for (const auto& c : cases)
            for (int tolerant = 0; tolerant < 2; ++tolerant) {
                Params p = f.params;
                p.Tolerant = tolerant;
                const Result one = decode(c.second, p, 1);
                for (int t : {4, 8})
                    EXPECT_EQ(decode(c.second, p, t), one)
                        << f.name << " " << c.first << (tolerant ? " tolerant" : " strict")
                        << " threads " << t;
            }
    }
}

// Progressive files and sequential files of several scans: every scan on
// the bands in turn, each band once the scans before have decoded it.
TEST(ScansSideBySide, RowsAreThoseOfOneThread) {
    // The files are small: their bands are narrower than the pipeline takes
    // side by side by default.
    vrj_wave_any_band(true);
    struct Reset {
        ~Reset() { vrj_wave_any_band(false); }
    } reset;
    oracle::EncodeOptions o;
    o.progressive = true;
    o.quality = 90;
    Params rgb;
    rgb.ConvertColorSpace = 1;
    rgb.OutColorSpace = VrJCS_RGB;
    oracle::EncodeOptions g = o;
    g.in = g.jpeg = Space::Gray;
    oracle::EncodeOptions f = o;
    f.sampling = {{1, 1}, {1, 1}, {1, 1}};
    // Sequential files of several scans: one per component, and luma then
    // chroma interleaved.
    oracle::EncodeOptions seq3;
    seq3.quality = 90;
    seq3.scans = {{{0}}, {{1}}, {{2}}};
    oracle::EncodeOptions seq2 = seq3;
    seq2.scans = {{{0}}, {{1, 2}}};
    const std::vector<File> all = {
        {"420", oracle::encode(oracle::synth(320, 248, 3, 7), o), rgb},
        {"444", oracle::encode(oracle::synth(200, 152, 3, 5), f), rgb},
        {"gray", oracle::encode(oracle::synth(240, 200, 1, 3), g), Params()},
        // More bands than the pipeline holds: its slots go round.
        {"420.tall", oracle::encode(oracle::synth(96, 1400, 3, 3), o), rgb},
        {"sequential.3scans", oracle::encode(oracle::synth(200, 360, 3, 5), seq3), rgb},
        {"sequential.2scans", oracle::encode(oracle::synth(200, 360, 3, 5), seq2), rgb}};
    for (const File& file : all) {
        const Bytes& j = file.jpeg;
        int scans = 0;
        for (const oracle::Segment& seg : oracle::segments(j)) scans += seg.code == 0xDA;
        ASSERT_GE(scans, 2) << file.name;
        const std::size_t data = scan_data(j);
        std::vector<std::pair<std::string, Bytes>> cases = {{"whole", j}};
        for (int i = 1; i <= 5; ++i) {
            const std::size_t cut = data + (j.size() - data) * i / 6;
            cases.push_back({"cut at " + std::to_string(cut), Bytes(j.begin(), j.begin() + cut)});
            Bytes b = j;
            const std::size_t at = cut - 7;
            b[at] = static_cast<std::uint8_t>(b[at] ^ 0x5A);
            if (b[at] == 0xFF) b[at] = 0x7F;
            if (b[at - 1] == 0xFF) b[at - 1] = 0x7E;
            cases.push_back({"flip at " + std::to_string(at), b});
        }
        for (const auto& c : cases)
            for (int tolerant = 0; tolerant < 2; ++tolerant) {
                Params p = file.params;
                p.Tolerant = tolerant;
                const Result one = decode(c.second, p, 1);
                if (c.first == "whole") {
                    ASSERT_EQ(one.raised, "") << file.name;
                }
                for (int t : {2, 3, 5, 8})
                    EXPECT_EQ(decode(c.second, p, t), one)
                        << file.name << " " << c.first << (tolerant ? " tolerant" : " strict")
                        << " threads " << t;
            }
    }
}

}  // namespace
