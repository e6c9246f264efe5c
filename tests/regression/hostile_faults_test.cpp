// Hostile use of the public interface: a compressor whose band flush fails,
// null pointers and out-of-range enumerations, a sink that drops bytes
// without a word, a frame that waits for DNL, and the scan-count limit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include "oracle/oracle.h"
#include "support/jpeg_builder.h"
#include "support/output_params.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

// Allocation failures on demand: the test links with --wrap=malloc (see
// tests/CMakeLists.txt), so every malloc of this executable, the library's
// allocator included, comes here first.
extern "C" void* __real_malloc(std::size_t size);

namespace {
// Counts down to the malloc that returns null; -1: none. Atomic: a
// compressor with threads allocates on its pool too.
std::atomic<int> g_failingMalloc{-1};
}  // namespace

extern "C" void* __wrap_malloc(std::size_t size) {
    int n = g_failingMalloc.load(std::memory_order_relaxed);
    while (n >= 0 && !g_failingMalloc.compare_exchange_weak(n, n - 1)) {
    }
    if (n == 0) return nullptr;
    return __real_malloc(size);
}

namespace {

const std::vector<std::array<int, 4>> kGray{{1, 1, 1, 0}};
const std::vector<std::array<int, 4>> k444{{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};

// Puts v into an enumeration field the way a careless host might: through
// its bytes, as no valid conversion can.
template <class E>
void store(E& field, int v) {
    static_assert(sizeof(E) == sizeof(int), "enumeration layout");
    std::memcpy(&field, &v, sizeof v);
}

// Runs f; expects a VrJExcept of exactly the class of `expected` with text.
void expect_raise(const char* name, const std::function<void()>& f, const std::type_info& expected,
                  const char* text) {
    try {
        f();
    } catch (const VrJExcept& e) {
        EXPECT_EQ(std::string(typeid(e).name()), std::string(expected.name()))
            << name << ": " << e.what() << " at " << e.where();
        EXPECT_STREQ(e.what(), text) << name;
        return;
    }
    ADD_FAILURE() << name << ": no exception";
}

void decode_all(const Bytes& jpeg, const VrJDecompressor::InpParams& params) {
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor d(&in, params, 1);
    for (unsigned long y = 0; y < d.GetInfoHeader().Height(); ++y) d.GetNextImageRow();
}

// A 16 x 16 YCbCr image of flat blocks.
Bytes flat_ycc() {
    return JB()
        .soi()
        .tables(2)
        .sof0(16, 16, k444)
        .sos({{1, 0, 0}, {2, 1, 1}, {3, 1, 1}})
        .zeros(8)
        .eoi()
        .b;
}

// A memory stream whose copies cannot be made.
class NoCloneIStream : public VrJMemIStream {
public:
    using VrJMemIStream::VrJMemIStream;
    VrJIStream* Clone() override { return nullptr; }
};

// A sink that takes the first `room` bytes and then reports `full` for
// every chunk: a short count (0) or a failure (-1), never an exception.
class QuietSink : public VrJOStream {
public:
    QuietSink(unsigned long room, long full) : m_room(room), m_full(full) {}
    Bytes taken;

protected:
    long do_write(const unsigned char* data, unsigned long count) override {
        if (count == 0) return 0;
        if (taken.size() + count > m_room) return m_full;
        taken.insert(taken.end(), data, data + count);
        return static_cast<long>(count);
    }
    void do_flush() override {}
    void do_copy(VrJOStream*) const override {}

private:
    unsigned long m_room;
    long m_full;
};

}  // namespace

// A band flush that fails (here the scan's memory stream cannot grow) used
// to leave the band's first row behind, and the next row went through a row
// slot that was never set. Now every later call raises the same failure.
TEST(CompressorFailure, AFailedBandFlushStaysRaised) {
    const oracle::Image img = oracle::synth(512, 256, 3, 7);
    auto p = vrjtest::output_params(512, 256, 3, VrJCS_RGB);  // 4:2:0, bands of 16 rows
    VrJVectorOStream out;
    VrJCompressor c(&out, p, 95, nullptr, 0);
    int failedAt = -1;
    for (int y = 0; y < img.height && failedAt < 0; ++y) {
        // From the fourth band on, the first allocation of any call fails:
        // the first growth of the scan's memory stream after that.
        g_failingMalloc = y >= 48 ? 0 : -1;
        try {
            c.PutNextImageRow(img.row(y));
        } catch (const std::bad_alloc&) {
            failedAt = y;
        }
        g_failingMalloc = -1;
    }
    ASSERT_GE(failedAt, 48);
    EXPECT_EQ((failedAt + 1) % 16, 0) << "only a band flush allocates";
    // Past the row buffer's 16 rows and its 32 slots: each call raises again.
    for (int y = failedAt + 1; y < failedAt + 41; ++y)
        EXPECT_THROW(c.PutNextImageRow(img.row(y % img.height)), std::bad_alloc) << y;
}

// With threads the failing allocation may be a worker's (a piece's stream
// growing) or the host's; either way a row call raises it, and every later
// call raises it again.
TEST(CompressorFailure, AFailedAllocationOnThePoolStays) {
    const oracle::Image img = oracle::synth(512, 256, 3, 7);
    // Sequential pieces, and progressive scans coding side by side.
    for (VrJCompressionType type : {VrJCT_Baseline, VrJCT_Progressive}) {
        auto p = vrjtest::output_params(512, 256, 3, VrJCS_RGB);
        p.CompType = type;
        VrJVectorOStream out;
        VrJCompressor c(&out, p, 95, nullptr, 0);
        c.SetThreads(4);
        int failedAt = -1;
        for (int y = 0; y < img.height && failedAt < 0; ++y) {
            if (y >= 48) g_failingMalloc = 0;
            try {
                c.PutNextImageRow(img.row(y));
            } catch (const std::bad_alloc&) {
                failedAt = y;
            }
        }
        g_failingMalloc = -1;
        ASSERT_GE(failedAt, 48) << type;
        for (int y = failedAt + 1; y < failedAt + 41; ++y)
            EXPECT_THROW(c.PutNextImageRow(img.row(y % img.height)), std::bad_alloc) << y;
    }
}

TEST(CompressorFailure, RowArraysCheckTheirIndex) {
    VrJRowArray<unsigned char> rows;
    EXPECT_THROW(rows[0], VrJExcept_Internal);
    rows.allocate(16, 8);
    EXPECT_NE(rows[15], nullptr);
    for (unsigned i : {16u, 31u, 32u, 1000u}) EXPECT_THROW(rows[i], VrJExcept_Internal) << i;
}

// Null pointers and colour-space values outside the enumeration: the
// parameter exception, no crash and no undefined behaviour.
TEST(HostileParameters, NullPointersAndForeignEnumValues) {
    const Bytes ycc = flat_ycc();
    using In = VrJDecompressor::InpParams;
    const auto p = vrjtest::output_params(8, 8, 1, VrJCS_Gray);
    auto withIn = [](int v) {
        In in;
        in.OverrideColorSpace = 1;
        store(in.InColorSpace, v);
        return in;
    };
    auto withOut = [](int v) {
        In in;
        in.ConvertColorSpace = 1;
        store(in.OutColorSpace, v);
        return in;
    };
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"header on null stream", [] { VrJDInfoHeader h(nullptr, 1); }},
        {"header override from null stream",
         [] {
             VrJDInfoHeader h;
             h.OverrideFromStream(nullptr, 0);
         }},
        {"decompressor on null stream", [] { VrJDecompressor d(nullptr, In(), 1); }},
        {"decompressor with header on null stream",
         [] {
             VrJDInfoHeader h;
             VrJDecompressor d(nullptr, In(), &h, 0);
         }},
        {"compressor with header on null stream",
         [&] {
             VrJCInfoHeader h(1, 75, VrJCInfoHeader::RU_Unknown, 0, 0);
             VrJCompressor c(nullptr, p, &h, nullptr, 1, 1);
         }},
        {"compressor on null stream", [&] { VrJCompressor c(nullptr, p, 75, nullptr, 1); }},
        {"compressor with density on null stream",
         [&] {
             VrJCompressor c(nullptr, p, 75, VrJCInfoHeader::RU_DotsPerInch, 72, 72, nullptr, 0);
         }},
        {"null row",
         [&] {
             VrJVectorOStream out;
             VrJCompressor c(&out, p, 75, nullptr, 0);
             c.PutNextImageRow(nullptr);
         }},
        {"memory stream over null",
         [] {
             VrJMemIStream s(nullptr, 5);
             s.GetByte();
         }},
        {"Clone returns null",
         [&] {
             NoCloneIStream in(ycc.data(), ycc.size());
             VrJDecompressor d(&in, In(), 1);
             d.GetNextImageRow();
         }},
        {"InColorSpace 9", [&] { decode_all(ycc, withIn(9)); }},
        {"InColorSpace -1", [&] { decode_all(ycc, withIn(-1)); }},
        {"InColorSpace 1000000", [&] { decode_all(ycc, withIn(1000000)); }},
        {"OutColorSpace 9", [&] { decode_all(ycc, withOut(9)); }},
        {"OutColorSpace -5", [&] { decode_all(ycc, withOut(-5)); }},
    };
    for (const Case& c : cases)
        expect_raise(c.name, c.run, typeid(VrJExcept_BadParams), msg::BadParams);

    // A field that is not in use stays ignored, whatever it holds; an empty
    // memory stream may have no bytes behind it.
    In inIgnored;
    store(inIgnored.InColorSpace, 77);
    EXPECT_NO_THROW(decode_all(ycc, inIgnored));
    In outIgnored;
    store(outIgnored.OutColorSpace, -3);
    EXPECT_NO_THROW(decode_all(ycc, outIgnored));
    VrJMemIStream empty(nullptr, 0);
    EXPECT_THROW(empty.GetByte(), VrJExcept_EOF);

    // A refused row fails the compressor like any other exception.
    VrJVectorOStream out;
    VrJCompressor c(&out, p, 75, nullptr, 0);
    EXPECT_THROW(c.PutNextImageRow(nullptr), VrJExcept_BadParams);
    const unsigned char row[8] = {};
    EXPECT_THROW(c.PutNextImageRow(row), VrJExcept_BadParams);
}

// A sink that stops taking bytes and says so only through its count: the
// stream used to carry on, and the compressor reported a complete image.
TEST(QuietSink, ShortOrNegativeCountsRaise) {
    for (long full : {0L, -1L}) {
        SCOPED_TRACE(full);
        QuietSink direct(100, full);
        for (int i = 0; i < 1024; ++i) direct.PutByte(1);
        ExpectRaise<VrJExcept_EOF>([&] { direct.PutByte(2); }, msg::Eof);

        const oracle::Image img = oracle::synth(64, 64, 1, 3);
        QuietSink sink(1000, full);
        VrJCompressor c(&sink, vrjtest::output_params(64, 64, 1, VrJCS_Gray), 90, nullptr, 0);
        for (int y = 0; y < 63; ++y) c.PutNextImageRow(img.row(y));
        // The scans go to the sink at the last row.
        ExpectRaise<VrJExcept_EOF>([&] { c.PutNextImageRow(img.row(63)); }, msg::Eof);
        ExpectRaise<VrJExcept_EOF>([&] { c.PutNextImageRow(img.row(63)); }, msg::Eof);
        EXPECT_LE(sink.taken.size(), 1000u);
    }
    // A sink that takes everything sees no change.
    QuietSink roomy(1u << 20, 0);
    for (int i = 0; i < 3000; ++i) roomy.PutByte(static_cast<unsigned char>(i));
    roomy.Flush();
    EXPECT_EQ(roomy.taken.size(), 3000u);
}

// T.81 B.2.2: height 0 in the SOF announces a DNL segment after the first
// scan. With DNL it is the unsupported marker (it used to be refused as a
// broken stream); without DNL a broken stream, as before.
TEST(Dnl, ZeroHeightFrameWithDnlIsTheUnsupportedMarker) {
    auto zeroHeight = [](std::function<void(JB&)> between, std::function<void(JB&)> after) {
        JB j;
        j.soi().tables(1).sof0(8, 0, kGray);
        between(j);
        j.sos({{1, 0, 0}}).zeros(4);
        after(j);
        return j.eoi().b;
    };
    auto none = [](JB&) {};
    auto dnl = [](JB& j) { j.seg(0xDC, {0, 8}); };
    struct Case {
        const char* name;
        Bytes data;
        const std::type_info& expected;
        const char* text;
    };
    const Case cases[] = {
        {"DNL after the scan", zeroHeight(none, dnl), typeid(VrJExcept_MarkerNI), msg::MarkerNI},
        {"tables, restarts, then DNL",
         zeroHeight([](JB& j) { j.dri(1).seg(0xFE, {'x'}).dht(0, 1); },
                    [](JB& j) {
                        j.marker(0xD0).zeros(2).marker(0xD1).zeros(1).seg(0xDC, {0, 8});
                    }),
         typeid(VrJExcept_MarkerNI), msg::MarkerNI},
        {"no DNL", zeroHeight(none, none), typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"DNL after a second scan",
         zeroHeight(none,
                    [](JB& j) {
                        j.sos({{1, 0, 0}}).zeros(4).seg(0xDC, {0, 8});
                    }),
         typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"no scan", JB().soi().tables(1).sof0(8, 0, kGray).eoi().b, typeid(VrJExcept_BadJPEGStream),
         msg::BadStream},
        {"cut inside the scan", JB().soi().tables(1).sof0(8, 0, kGray).sos({{1, 0, 0}}).zeros(4).b,
         typeid(VrJExcept_BadJPEGStream), msg::BadStream},
    };
    for (const Case& c : cases) {
        expect_raise(
            c.name,
            [&] {
                VrJMemIStream in(c.data.data(), c.data.size());
                VrJDInfoHeader h(&in, 1);
            },
            c.expected, c.text);
        expect_raise(
            c.name, [&] { decode_all(c.data, VrJDecompressor::InpParams()); }, c.expected, c.text);
    }
}

// Every band reads every scan again; the optional limit refuses a stream of
// more scans in the constructor.
TEST(ScanLimit, RefusesMoreScansBeforeAnyRow) {
    // An 8 x 8 gray image sent one coefficient per scan: 64 scans.
    JB j;
    j.soi().tables(1).sof(0xC2, 8, 8, kGray).sos({{1, 0, 0}}, 0, 0).zeros(1);
    for (int k = 1; k < 64; ++k) j.sos({{1, 0, 0}}, k, k).zeros(1);
    const Bytes many = j.eoi().b;

    VrJDecompressor::InpParams params;
    EXPECT_EQ(params.MaxScans, 0);
    for (int limit : {0, 64, 1000}) {
        params.MaxScans = limit;
        EXPECT_NO_THROW(decode_all(many, params)) << limit;
    }
    for (int limit : {63, 1}) {
        params.MaxScans = limit;
        ExpectRaise<VrJExcept_BadScan>(
            [&] {
                VrJMemIStream in(many.data(), many.size());
                VrJDecompressor d(&in, params, 1);
            },
            msg::BadScan);
    }
    params.MaxScans = -1;
    ExpectRaise<VrJExcept_BadParams>([&] { decode_all(many, params); }, msg::BadParams);
}
