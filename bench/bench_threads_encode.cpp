// bench_threads_encode: one large photograph encoded on 1, 2 and 8 threads,
// libjpeg-turbo's single thread beside, every column interleaved round by
// round in one process.
//
//   bench_threads_encode [--rounds N] [--size WxH] [--quick] PHOTO.jpg
//
// PHOTO is decoded once and scaled (bilinear, deterministic) to the size,
// default 12000x8000; bench/fetch_photos.sh fetches Elephants_5640x3172.jpg.
// Cases: q75 and q95, 4:2:0, baseline. Columns: vrj with 1, 2 and 8 threads
// (checked to give identical bytes), turbo with JDCT_IFAST and with its
// default JDCT_ISLOW. The table gives the median time and, for the
// speed-ups, the median and the range of the rounds. Last, the joiner of the
// pieces alone: pieces of random entropy-coded bytes of the q95 output's
// size, joined at every bit offset, as a share of the 8-thread time (the
// joins run on the pool, in order, beside the coding).
//
// Run pinned to cores nobody else is timing on, e.g.
//   flock /tmp/vrj-bench-cores.lock taskset -c 3-10 bench_threads_encode PHOTO
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.h"
#include "encode/encode_threads.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

using bench::Bytes;
using bench::Image;
using bench::median;
using bench::ThrowingErrors;

// Both libraries write into memory kept from round to round, so that the
// first touch of fresh pages (on the host's thread) is not timed.
struct Sink : VrJOStream {
    Bytes data = Bytes(64 << 20);
    std::size_t size = 0;

protected:
    long do_write(const unsigned char* p, unsigned long n) override {
        if (size + n > data.size()) data.resize(2 * (size + n));
        std::memcpy(data.data() + size, p, n);
        size += n;
        return static_cast<long>(n);
    }
    void do_flush() override {}
    void do_copy(VrJOStream*) const override {}
};

struct TurboBuffer {
    unsigned char* buf = static_cast<unsigned char*>(std::malloc(64 << 20));
    unsigned long capacity = 64 << 20, size = 0;
    ~TurboBuffer() { std::free(buf); }
};

void encode_turbo(const Image& img, int quality, J_DCT_METHOD dct, TurboBuffer& out) {
    ThrowingErrors err;
    jpeg_compress_struct ci;
    ci.err = &err.mgr;
    jpeg_create_compress(&ci);
    // libjpeg writes into the given buffer while it is big enough.
    unsigned char* buf = out.buf;
    unsigned long size = out.capacity;
    jpeg_mem_dest(&ci, &buf, &size);
    ci.image_width = static_cast<JDIMENSION>(img.w);
    ci.image_height = static_cast<JDIMENSION>(img.h);
    ci.input_components = 3;
    ci.in_color_space = JCS_RGB;
    jpeg_set_defaults(&ci);
    jpeg_set_quality(&ci, quality, TRUE);
    ci.dct_method = dct;
    jpeg_start_compress(&ci, TRUE);
    const size_t stride = static_cast<size_t>(img.w) * 3;
    while (ci.next_scanline < ci.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(img.px.data() + ci.next_scanline * stride);
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    if (buf != out.buf) {  // it grew
        std::free(out.buf);
        out.buf = buf;
        out.capacity = size;
    }
    out.size = size;
}

void encode_vrj(const Image& img, int quality, int threads, Sink& out) {
    VrJCompressor::OutputParams p{};
    p.Precision = 8;
    p.Width = static_cast<unsigned long>(img.w);
    p.Height = static_cast<unsigned long>(img.h);
    p.ComponentNumber = 3;
    p.ColorSpace = VrJCS_RGB;
    p.CompType = VrJCT_Baseline;
    p.HuffmanCoding = 1;
    out.size = 0;
    VrJCompressor c(&out, p, quality, nullptr, 0);
    c.SetThreads(threads);
    const size_t stride = static_cast<size_t>(img.w) * 3;
    for (int y = 0; y < img.h; ++y) c.PutNextImageRow(img.px.data() + y * stride);
}

double seconds(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Stuffed random bytes as a piece holds them, in pieces of pieceBytes,
// joined behind every bit offset in turn; seconds for total bytes.
double joiner_seconds(std::size_t total, std::size_t pieceBytes) {
    std::mt19937 rng(1);
    const int kinds = 8;
    std::vector<std::unique_ptr<VrJMemOStream>> streams;
    std::vector<VrJPieceLog> logs;
    for (int k = 0; k < kinds; ++k) {
        streams.emplace_back(new VrJMemOStream);
        Bytes b;
        while (b.size() < pieceBytes) {
            const unsigned char v = static_cast<unsigned char>(rng());
            b.push_back(v);
            if (v == 0xFF) b.push_back(0);
        }
        streams.back()->Write(b.data(), static_cast<unsigned long>(b.size()));
        streams.back()->Flush();
        // Tail bits 1, 3, ..., so the offsets run through every value.
        logs.push_back(VrJPieceLog{streams.back().get(), false, b.size(), 0, 0, 0x55, 2 * k + 1});
        logs.back().TailCount %= 8;
    }
    VrJMemOStream out;
    VrJPieceJoiner joiner;
    joiner.Reset();
    const std::size_t pieces = total / pieceBytes + 1;
    const double t = seconds([&] {
        for (std::size_t i = 0; i < pieces; ++i) joiner.Add(logs[i % kinds], &out);
        joiner.Finish(&out);
        out.Flush();
    });
    if (out.Size() < total) throw std::runtime_error("joiner lost bytes");
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5, w = 12000, h = 8000;
    const char* photo = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 16 || h < 16) {
                std::fprintf(stderr, "bench_threads_encode: bad size %s\n", argv[i]);
                return 2;
            }
        } else if (a == "--quick") {
            rounds = 1;
            w = 640;
            h = 480;
        } else if (a[0] != '-' && !photo) {
            photo = argv[i];
        } else {
            std::fprintf(stderr,
                         "usage: bench_threads_encode [--rounds N] [--size WxH] [--quick] "
                         "PHOTO.jpg\n");
            return 2;
        }
    }
    if (!photo) {
        std::fprintf(stderr, "bench_threads_encode: no photo (bench/fetch_photos.sh)\n");
        return 2;
    }
    const Image img = bench::resample(bench::decode_photo(bench::read_file(photo)), w, h);
    const double mp = static_cast<double>(w) * h / 1e6;

    struct Column {
        const char* name;
        std::function<void(int quality)> run;
    };
    Sink sinks[3];
    TurboBuffer turbo[2];
    const Column cols[] = {
        {"vrj 1", [&](int q) { encode_vrj(img, q, 1, sinks[0]); }},
        {"vrj 2", [&](int q) { encode_vrj(img, q, 2, sinks[1]); }},
        {"vrj 8", [&](int q) { encode_vrj(img, q, 8, sinks[2]); }},
        {"turbo ifast", [&](int q) { encode_turbo(img, q, JDCT_IFAST, turbo[0]); }},
        {"turbo default", [&](int q) { encode_turbo(img, q, JDCT_ISLOW, turbo[1]); }},
    };
    const int ncols = sizeof cols / sizeof cols[0];
    const int qualities[] = {75, 95};
    std::size_t sizes[2] = {0, 0};
    std::vector<double> t[2][ncols];
    for (int r = 0; r < rounds; ++r)
        for (int qi = 0; qi < 2; ++qi) {
            for (int c = 0; c < ncols; ++c)
                t[qi][c].push_back(seconds([&] { cols[c].run(qualities[qi]); }));
            for (int c = 1; c < 3; ++c)
                if (sinks[c].size != sinks[0].size ||
                    std::memcmp(sinks[c].data.data(), sinks[0].data.data(), sinks[0].size) != 0) {
                    std::fprintf(stderr, "threads changed the bytes (%s)\n", cols[c].name);
                    return 1;
                }
            sizes[qi] = sinks[0].size;
        }

    std::printf(
        "%dx%d (%.0f MP), %d rounds; median seconds; speed-up: median of the rounds' "
        "(range)\n",
        w, h, mp, rounds);
    for (int qi = 0; qi < 2; ++qi) {
        std::printf("\nq%d 4:2:0 (%.1f MB)\n", qualities[qi], sizes[qi] / 1e6);
        for (int c = 0; c < ncols; ++c) {
            std::printf("  %-14s %7.3f s %7.1f MP/s", cols[c].name, median(t[qi][c]),
                        mp / median(t[qi][c]));
            if (c == 1 || c == 2) {
                std::vector<double> x;
                for (int r = 0; r < rounds; ++r) x.push_back(t[qi][0][r] / t[qi][c][r]);
                std::printf("   %.2fx of 1 thread (%.2fx - %.2fx)", median(x),
                            *std::min_element(x.begin(), x.end()),
                            *std::max_element(x.begin(), x.end()));
            }
            if (c >= 3)
                std::printf("   vrj 8 is %.2fx faster", median(t[qi][c]) / median(t[qi][2]));
            std::printf("\n");
        }
    }
    // One piece per MCU row of the q95 file.
    const std::size_t rows = static_cast<std::size_t>((h + 15) / 16);
    const std::size_t piece = std::max<std::size_t>(64, sizes[1] / rows);
    std::vector<double> tj;
    for (int r = 0; r < rounds; ++r) tj.push_back(joiner_seconds(sizes[1], piece));
    std::printf("\njoiner: %.1f MB in pieces of %zu bytes, %.4f s (%.0f MB/s), %.1f%% of vrj 8\n",
                sizes[1] / 1e6, piece, median(tj), sizes[1] / 1e6 / median(tj),
                100 * median(tj) / median(t[1][2]));
    return 0;
}
