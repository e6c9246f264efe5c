// What a hostile stream can make the decoder allocate and do.
//
// The decompressor allocates everything before it reads scan data: the band
// buffer (MCUs per row x blocks per MCU x 128 bytes), the row buffer (MCU
// height x padded width x components bytes), the resampling index tables,
// and per scan a decoder, its Huffman lookup blocks and a stream clone. These
// tests check that the heap in use after construction stays within that
// figure for the largest geometries a header can declare, that the number of
// scans is bounded by the progression checks, and that repeated table
// segments replace tables instead of piling up.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "decode/entropy_decoder.h"
#include "support/heap_counted.h"
#include "support/jpeg_builder.h"
#include "support/probes.h"

namespace {

// Bytes in use on the C heap (the base allocator is malloc). Sanitizer
// builds replace malloc, so the figures are taken in the release build only.
std::size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Per scan beyond its lookup blocks: the decoder object and the stream clone
// (the memory stream's object with its 1 KB buffer), with allocator overhead.
const std::size_t kScanOverhead = 2048;
// Header tables, component records, the decoder array and allocator slack.
const std::size_t kFixedOverhead = 64 * 1024;

struct Geometry {
    unsigned long mcusPerRow, blocksPerMCU, mcuWidth, mcuHeight, paddedWidth;
};

Geometry geometry(unsigned long width, const std::vector<std::array<int, 4>>& comps) {
    int maxH = 1, maxV = 1, blocks = 0;
    for (const auto& c : comps) {
        maxH = std::max(maxH, comps.size() == 1 ? 1 : c[1]);
        maxV = std::max(maxV, comps.size() == 1 ? 1 : c[2]);
        blocks += comps.size() == 1 ? 1 : c[1] * c[2];
    }
    const unsigned long mw = 8ul * maxH, mh = 8ul * maxV;
    const unsigned long padded = (width + mw - 1) / mw * mw;
    return {padded / mw, static_cast<unsigned long>(blocks), mw, mh, padded};
}

// The documented figure: band + rows + index tables + per-scan parts.
std::size_t allocation_bound(const Geometry& g, std::size_t comps, std::size_t scans,
                             std::size_t tablesPerScan) {
    const std::size_t band = g.mcusPerRow * g.blocksPerMCU * 64 * sizeof(short);
    const std::size_t rows = g.mcuHeight * g.paddedWidth * comps;
    const std::size_t index = comps * g.mcuHeight * g.mcuWidth * sizeof(int);
    return band + rows + index + scans * (kScanOverhead + tablesPerScan * sizeof(VrJHuffDecTbl)) +
           kFixedOverhead;
}

std::vector<std::array<int, 4>> comps_of(int count, int h, int v) {
    std::vector<std::array<int, 4>> c;
    for (int i = 0; i < count; ++i) c.push_back({i + 1, h, v, 0});
    return c;
}

// One sequential scan per component, every table id distinct where possible,
// so each scan builds its own DC and AC blocks.
Bytes sequential_stream(int width, int height, const std::vector<std::array<int, 4>>& comps,
                        int dataBytes) {
    JB j;
    j.soi().tables(4).sof(0xC1, width, height, comps);
    for (std::size_t i = 0; i < comps.size(); ++i)
        j.sos({{comps[i][0], static_cast<int>(i % 4), static_cast<int>(i % 4)}}).zeros(dataBytes);
    return j.eoi().b;
}

// One component, every coefficient first sent with Al = 13 and refined down
// to 0: the longest progression the checks admit, 64 x 14 scans.
JB full_progression() {
    JB j;
    j.soi().tables(1).sof(0xC2, 8, 8, {{1, 1, 1, 0}});
    for (int k = 0; k < 64; ++k) {
        j.sos({{1, 0, 0}}, k, k, 0, 13).zeros(1);
        for (int al = 12; al >= 0; --al) j.sos({{1, 0, 0}}, k, k, al + 1, al).zeros(1);
    }
    return j;
}

struct Built {
    std::size_t bytes;  // heap in use while the decompressor lives
    int scans;
};

Built construct(const Bytes& jpeg) {
    const std::size_t before = heap_in_use();
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor d(&in, VrJDecompressor::InpParams(), 1);
    const std::size_t after = heap_in_use();
    return {after > before ? after - before : 0, VrJDecompressorProbe::scans(d)};
}

}  // namespace

// The largest frames a header can declare: 65535 samples wide with every
// factor at 4 and up to eight components, and factors that do not divide
// each other. The heap in use after construction stays within the documented
// figure, and with a few hundred bytes of data the first band fails at once.
TEST(Bounds, LargestFramesAllocateTheDocumentedFigureAndFailOnShortData) {
    struct Case {
        const char* name;
        std::vector<std::array<int, 4>> comps;
    };
    const Case cases[] = {
        {"8 components 4x4", comps_of(8, 4, 4)},
        {"4 components 4x4", comps_of(4, 4, 4)},
        {"1 component (factors ignored)", comps_of(1, 4, 4)},
        {"3 components 4x3 3x2 1x4", {{1, 4, 3, 0}, {2, 3, 2, 1}, {3, 1, 4, 2}}},
        {"2 components 1x1 4x4", {{1, 1, 1, 0}, {2, 4, 4, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes jpeg = sequential_stream(65535, 65535, c.comps, 32);
        ASSERT_LE(jpeg.size(), 1024u);
        const Geometry g = geometry(65535, c.comps);
        const std::size_t bound = allocation_bound(g, c.comps.size(), c.comps.size(), 2);
        // The worst case of the format: 2048 MCUs of 128 blocks, 32 rows of
        // 65536 pixels of 8 samples, and some 256 KB for the rest (16 lookup
        // blocks of about 7 KB among it).
        EXPECT_LE(bound, 33554432u + 16777216u + 256 * 1024);
        if (VRJ_HEAP_COUNTED) {
            const Built b = construct(jpeg);
            EXPECT_EQ(b.scans, static_cast<int>(c.comps.size()));
            EXPECT_LE(b.bytes, bound);
            // The band and row buffers are really that large (no lazy growth
            // later, when rows are requested).
            EXPECT_GE(b.bytes, g.mcusPerRow * g.blocksPerMCU * 128 +
                                   g.mcuHeight * g.paddedWidth * c.comps.size());
        }
        VrJMemIStream in(jpeg.data(), jpeg.size());
        VrJDecompressor d(&in, VrJDecompressor::InpParams(), 1);
        ExpectRaise<VrJExcept_EndOfScan>([&] { d.GetNextImageRow(); }, msg::EndOfScan);
        // The failure is kept: later calls fail the same way, quickly.
        EXPECT_THROW(d.GetNextImageRow(), VrJExcept_BadJPEGStream);
    }
}

// Each scan must add or refine coefficients, so a component takes part in
// at most 64 x 14 scans. The full progression decodes; any further scan is
// refused while the constructor reads the scan headers.
TEST(Bounds, ScanCountIsBoundedByTheProgressionChecks) {
    JB full = full_progression();
    const Bytes jpeg = JB(full).eoi().b;
    {
        VrJMemIStream in(jpeg.data(), jpeg.size());
        VrJDecompressor d(&in, VrJDecompressor::InpParams(), 1);
        EXPECT_EQ(VrJDecompressorProbe::scans(d), 64 * 14);
        for (int y = 0; y < 8; ++y) {
            const unsigned char* row = d.GetNextImageRow();
            for (int x = 0; x < 8; ++x) ASSERT_EQ(row[x], 128) << x << "," << y;
        }
    }
    if (VRJ_HEAP_COUNTED) {
        // Every scan of one component holds at most one lookup block.
        const Built b = construct(jpeg);
        EXPECT_LE(b.bytes, allocation_bound(geometry(8, {{1, 1, 1, 0}}), 1, 64 * 14, 1));
    }

    struct Extra {
        const char* name;
        int ss, se, ah, al;
        bool badScan;  // BadScan (malformed) rather than BadJPEGStream (adds nothing)
    };
    const Extra extras[] = {
        {"DC first again", 0, 0, 0, 0, false},
        {"DC refinement below Al 0", 0, 0, 1, 0, false},
        {"AC first again", 5, 9, 0, 0, false},
        {"AC refinement below Al 0", 63, 63, 1, 0, false},
        {"AC first of one coefficient, high Al", 1, 1, 0, 13, false},
        {"refinement from Ah 14", 1, 1, 14, 13, true},
    };
    for (const Extra& e : extras) {
        SCOPED_TRACE(e.name);
        const Bytes more = JB(full).sos({{1, 0, 0}}, e.ss, e.se, e.ah, e.al).zeros(1).eoi().b;
        auto build = [&] {
            VrJMemIStream in(more.data(), more.size());
            VrJDecompressor d(&in, VrJDecompressor::InpParams(), 1);
        };
        if (e.badScan)
            ExpectRaise<VrJExcept_BadScan>(build, msg::BadScan);
        else
            ExpectRaise<VrJExcept_BadJPEGStream>(build, msg::BadStream);
    }
}

// Thousands of table and application segments, before the frame and between
// scans, replace the tables of their ids: the heap in use is that of one set.
TEST(Bounds, RepeatedTableSegmentsDoNotAccumulate) {
    auto stream = [](int repeats) {
        JB j;
        j.soi();
        for (int i = 0; i < repeats; ++i) {
            j.tables(4);
            j.seg(0xFE, Bytes(200, 'c'));
            j.seg(0xE5, Bytes(300, 'a'));
        }
        j.sof(0xC2, 16, 16, {{1, 1, 1, 0}, {2, 1, 1, 1}});
        j.sos({{1, 0, 0}, {2, 1, 0}}, 0, 0, 0, 0).zeros(2);
        for (int i = 0; i < repeats; ++i) j.tables(4).dri(0);
        j.sos({{1, 0, 0}}, 1, 63).zeros(2).sos({{2, 0, 1}}, 1, 63).zeros(2);
        return j.eoi().b;
    };
    const Bytes once = stream(1), many = stream(2000);
    ASSERT_GT(many.size(), 1000 * once.size() / 2);
    for (const Bytes* s : {&once, &many}) {
        VrJMemIStream in(s->data(), s->size());
        VrJDecompressor d(&in, VrJDecompressor::InpParams(), 1);
        for (int y = 0; y < 16; ++y) ASSERT_EQ(d.GetNextImageRow()[0], 128);
    }
    if (VRJ_HEAP_COUNTED) {
        const Built a = construct(once), b = construct(many);
        EXPECT_LE(b.bytes, a.bytes + 4096) << a.bytes << " vs " << b.bytes;
    }
}

// Threads add bands in flight only within InpParams::ThreadMemory: the
// hand-made files whose every band has a little data (a restart interval per
// MCU row) and those of huge frames with almost none keep their heap under
// 64 MiB at any thread count, with every decoding option of one band's size.
TEST(Bounds, ThreadsStayWithinTheMemoryLimit) {
    if (!VRJ_HEAP_COUNTED) GTEST_SKIP() << "the sanitizers' allocators keep their own books";
    const char* files[] = {"hostile-restart-rows-8comp.jpg", "hostile-restart-rows-4comp.jpg",
                           "hostile-huge-8comp-8bytes.jpg", "hostile-huge-gray-cut.jpg",
                           "hostile-huge-4x4-cmyk.jpg"};
    for (const char* name : files) {
        std::ifstream f(std::string(VRJ_TEST_REGRESSION_DIR) + "/" + name, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(bytes.empty()) << name;
        for (int threads : {8, 16})
            for (int tolerant : {0, 1}) {
                const std::size_t before = heap_in_use();
                std::size_t peak = 0;
                try {
                    VrJMemIStream in(bytes.data(), bytes.size());
                    VrJDecompressor::InpParams p;
                    p.Threads = threads;
                    p.Tolerant = tolerant;
                    VrJDecompressor d(&in, p, 1);
                    for (unsigned long y = 0; y < d.OutputHeight(); ++y) {
                        d.GetNextImageRow();
                        if (y % 32 == 0) peak = std::max(peak, heap_in_use() - before);
                    }
                } catch (const VrJExcept&) {
                }
                EXPECT_LT(peak, std::size_t(64) << 20)
                    << name << " threads " << threads << (tolerant ? " tolerant" : "");
            }
    }
}
