// bench_tolerant: figures for real-photo use of vrjpeg40.
//
//   bench_tolerant [--quick]
//
// 1. Heap of the decoder header for a stream with 1 MB of APPn segments
//    (sixteen 64 KB segments, and a 1 MB ICC profile in 17 chunks), with the
//    segments kept and without: peak and retained bytes while the header is
//    built, counted by wrapping malloc.
// 2. Decode time of a 4000x3000 4:2:0 file (baseline and progressive, made by
//    the library) in strict and tolerant mode, intact and cut at half its
//    length; best of several runs, single thread, rows to RGB.
// --quick runs everything once on small images (ctest keeps it working).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

// ---- heap counting ----------------------------------------------------------
// The executable's malloc family wraps glibc's, so the library's allocations
// (all through malloc) are counted while g_on is set.

extern "C" {
// glibc's own entry points, declared by hand. The wrappers below must call these, since calling
// malloc or free there would recurse into themselves.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {

// Constants initialise these, so they are valid even for allocations made before main. They are
// plain variables without locking, which suits counting on one thread.
bool g_on = false;
long long g_now = 0, g_peak = 0;

// Freeing a block that was allocated before counting began lowers g_now too, so it can drop below
// zero.
void count(long long delta) {
    if (!g_on) return;
    g_now += delta;
    g_peak = std::max(g_peak, g_now);
}

}  // namespace

extern "C" void* malloc(std::size_t n) {
    void* p = __libc_malloc(n);
    // Counts the usable size, not n, because free is given no size and has to subtract the same
    // figure for the two to cancel.
    if (p) count(static_cast<long long>(malloc_usable_size(p)));
    return p;
}

extern "C" void* calloc(std::size_t a, std::size_t b) {
    void* p = __libc_calloc(a, b);
    if (p) count(static_cast<long long>(malloc_usable_size(p)));
    return p;
}

extern "C" void* realloc(void* p, std::size_t n) {
    // The old size must be read first, as the block may be gone after the call.
    const long long old = p ? static_cast<long long>(malloc_usable_size(p)) : 0;
    void* q = __libc_realloc(p, n);
    // On success only the net change counts. A null result for n == 0 means the block was freed,
    // so its size comes off; a null result for another n leaves the old block alive and the count
    // unchanged.
    if (q)
        count(static_cast<long long>(malloc_usable_size(q)) - old);
    else if (n == 0)
        count(-old);
    return q;
}

extern "C" void free(void* p) {
    // The size has to be read while the block still exists.
    if (p) count(-static_cast<long long>(malloc_usable_size(p)));
    __libc_free(p);
}

namespace {

using bench::Bytes;

// The length field is big-endian and includes its own two bytes: a payload of 9 is written as 00
// 0B. The largest payload that fits is 65533, which gives FF FF.
void put_segment(Bytes& b, int marker, const Bytes& payload) {
    b.push_back(0xFF);
    b.push_back(static_cast<unsigned char>(marker));
    b.push_back(static_cast<unsigned char>((payload.size() + 2) >> 8));
    b.push_back(static_cast<unsigned char>(payload.size() + 2));
    b.insert(b.end(), payload.begin(), payload.end());
}

Bytes encode(int w, int h, bool progressive, const VrJSegmentList& segments) {
    const Bytes img = bench::synthetic(w, h).px;
    VrJCompressor::OutputParams p;
    p.Precision = 8;
    p.Width = static_cast<unsigned long>(w);
    p.Height = static_cast<unsigned long>(h);
    p.ComponentNumber = 3;
    p.ColorSpace = VrJCS_RGB;
    p.CompType = progressive ? VrJCT_Progressive : VrJCT_Baseline;
    p.HuffmanCoding = 1;
    p.OptimizeTables = 0;
    p.RestartInterval = 0;
    p.Sampling = nullptr;
    p.CompIds = nullptr;
    VrJVectorOStream out;
    {
        // The inner scope destroys the compressor before the output is read.
        VrJCompressor c(&out, p, 85, VrJCInfoHeader::RU_DotsPerInch, 72, 72, nullptr, 0, segments);
        for (int y = 0; y < h; ++y)
            c.PutNextImageRow(img.data() + static_cast<std::size_t>(y) * w * 3);
    }
    return out.Data();
}

// ---- 1. header heap -------------------------------------------------------------

void header_heap(const char* name, const Bytes& file) {
    for (int keep : {0, 1}) {
        // Created before counting starts, so that the figures cover the header object and not the
        // stream.
        VrJMemIStream s(file.data(), file.size());
        g_now = g_peak = 0;
        g_on = true;
        long long retained;
        {
            VrJDInfoHeader h(&s, 1, keep);
            // Read while the header is still alive; after the scope closes, its memory would
            // already be released.
            retained = g_now;
            if (keep && h.SegmentCount() == 0) std::printf("  (no segment kept!)\n");
        }
        g_on = false;
        std::printf("  %-34s keep=%d  peak %8lld bytes, held after parsing %8lld bytes\n", name,
                    keep, g_peak, retained);
    }
}

// ---- 2. tolerant decode time -------------------------------------------------------

double decode_ms(const Bytes& jpeg, bool tolerant, int* problems) {
    // The clock starts before the stream and decompressor are built, so header parsing and setup
    // are part of the time.
    const auto t0 = std::chrono::steady_clock::now();
    VrJMemIStream s(jpeg.data(), jpeg.size());
    VrJDecompressor::InpParams p;
    p.ConvertColorSpace = 1;
    p.OutColorSpace = VrJCS_RGB;
    p.Tolerant = tolerant ? 1 : 0;
    VrJDecompressor d(&s, p, 1);
    std::uint32_t sum = 0;
    const unsigned long w = d.GetInfoHeader().Width() * 3;
    for (unsigned long y = 0; y < d.GetInfoHeader().Height(); ++y) {
        const unsigned char* r = d.GetNextImageRow();
        // Here w is the row length in bytes, so this touches the first, a middle and the last byte
        // of the row.
        sum += r[0] + r[w / 2] + r[w - 1];
    }
    *problems = d.ProblemCount();
    const auto t1 = std::chrono::steady_clock::now();
    if (sum == 1) std::printf(" ");  // keeps the rows alive
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void tolerant_time(int w, int h, bool progressive, int runs) {
    const Bytes intact = encode(w, h, progressive, VrJSegmentList());
    // Keeps the first half of the bytes, so the data simply stops. Only the tolerant mode is run
    // on it.
    const Bytes cut(intact.begin(),
                    intact.begin() + static_cast<std::ptrdiff_t>(intact.size() / 2));
    struct Row {
        const char* what;
        const Bytes* file;
        bool tolerant;
    };
    const Row rows[] = {{"intact, strict", &intact, false},
                        {"intact, tolerant", &intact, true},
                        {"cut at 50%, tolerant", &cut, true}};
    std::printf("  %dx%d %s, %zu bytes:\n", w, h,
                progressive ? "progressive 4:2:0" : "baseline 4:2:0", intact.size());
    for (const Row& r : rows) {
        // The minimum is the run least disturbed by other load. The problem count printed is that
        // of the last run.
        double best = 1e30;
        int problems = 0;
        for (int i = 0; i < runs; ++i)
            best = std::min(best, decode_ms(*r.file, r.tolerant, &problems));
        // Pixels per millisecond divided by 1000 is megapixels per second: 12000000 pixels in 100
        // ms print as 120.0.
        std::printf("    %-22s %8.1f ms  %6.1f MP/s  problems %d\n", r.what, best,
                    w * static_cast<double>(h) / best / 1000.0, problems);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    std::printf("Header heap for 1 MB of segments:\n");
    Bytes tail;
    // A minimal frame header (8 bits, 8x8, one component) and a scan header. No tables or coded
    // data follow, since header_heap only builds the header object.
    put_segment(tail, 0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11, 0});
    put_segment(tail, 0xDA, {1, 1, 0, 0, 63, 0});
    Bytes many = {0xFF, 0xD8};
    // 65533 bytes is the most a segment can carry; sixteen of them make 1048528 bytes of payload.
    for (int i = 0; i < 16; ++i)
        put_segment(many, 0xE5, Bytes(65533, static_cast<unsigned char>(i)));
    many.insert(many.end(), tail.begin(), tail.end());
    header_heap("16 APP5 segments of 65533 bytes", many);
    Bytes profile(1 << 20, 7);
    // The first four bytes hold the profile's size, big-endian: 00 10 00 00 is 1048576, equal to 1
    // << 20. The "acsp" signature at offset 36 is likewise part of the ICC header.
    profile[0] = 0;
    profile[1] = 0x10;
    profile[2] = profile[3] = 0;
    std::memcpy(&profile[36], "acsp", 4);
    VrJSegmentList icc;
    icc.AddIccProfile(profile.data(), static_cast<unsigned long>(profile.size()));
    Bytes iccFile = {0xFF, 0xD8};
    // A segment has room for 65519 profile bytes beside the 14-byte ICC chunk header. Sixteen
    // would hold 1048304 bytes, so the profile needs a seventeenth.
    for (int i = 0; i < icc.Count(); ++i) {
        const VrJSegment s = icc.Segment(i);
        put_segment(iccFile, s.Marker, Bytes(s.Data, s.Data + s.Length));
    }
    iccFile.insert(iccFile.end(), tail.begin(), tail.end());
    header_heap("1 MB ICC profile in 17 chunks", iccFile);

    std::printf("Decode time, strict and tolerant:\n");
    const int w = quick ? 400 : 4000, h = quick ? 300 : 3000, runs = quick ? 1 : 5;
    tolerant_time(w, h, false, runs);
    tolerant_time(w, h, true, runs);
    return 0;
}
