// bench_threads_decode: threaded decoding of one large photograph, against
// our own single thread and libjpeg-turbo's (a peer, one thread).
//
//   bench_threads_decode [--rounds N] [--size WxH] [--quality Q] [--threads N,N,...]
//                        [--files plain,restart,progressive,gray] [--quick]
//                        [PHOTO.jpg]
//
// PHOTO (bench/fetch_photos.sh fetches Elephants_5640x3172.jpg) is decoded
// once and resampled, bilinearly, to the size (default 12000x8000); without
// one a synthetic image stands in. libjpeg encodes it at q75 (or --quality) 4:2:0, without
// restart intervals, with one per MCU row, progressive (its default script), and as gray
// without restart intervals (--files picks some of: plain,restart,progressive,gray). Each round
// times every column once per file, in turn, so slow drifts hit all columns alike; the table gives
// the median time, the range over the rounds, and each column's speed-up over our one thread
// (median, and range over the rounds). Run it pinned to the cores it may use, for example
//   flock /tmp/vrj-bench-cores.lock taskset -c 3-10 bench_threads_decode PHOTO
//
// Columns: vrj with 1, 2 and 8 threads (or --threads); turbo default
// (JDCT_ISLOW, fancy upsampling) and turbo fastest (JDCT_IFAST, no fancy
// upsampling). Every decoder delivers RGB rows, which are touched once.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

using bench::Bytes;
using bench::Image;
using bench::ThrowingErrors;

Image synthetic(int w, int h) {
    Image img;
    img.w = w;
    img.h = h;
    img.px.resize(static_cast<size_t>(w) * h * 3);
    std::uint32_t seed = 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            unsigned char* p = &img.px[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<unsigned char>((x * 255) / w + (seed >> 29));
            p[1] = static_cast<unsigned char>((y * 255) / h + (seed >> 28 & 7));
            p[2] = static_cast<unsigned char>(((x + y) & 255) ^ (seed >> 30));
        }
    return img;
}

Bytes encode(const Image& img, int restartRows, int quality, bool progressive = false) {
    bench::EncodeSettings s;  // 4:2:0
    s.restartRows = restartRows;
    s.quality = quality;
    s.progressive = progressive;
    return bench::encode_libjpeg(img, s);
}

Image gray(const Image& img) {
    Image g;
    g.w = img.w;
    g.h = img.h;
    g.comps = 1;
    g.px.resize(static_cast<size_t>(img.w) * img.h);
    for (size_t i = 0; i < g.px.size(); ++i) {
        const unsigned char* p = &img.px[i * 3];
        g.px[i] = static_cast<unsigned char>((p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8);
    }
    return g;
}

// Gray files are delivered as gray by both.
bool is_gray(const Bytes& jpeg) {
    for (size_t i = 2; i + 9 < jpeg.size();) {
        if (jpeg[i] != 0xFF) return false;
        const int code = jpeg[i + 1];
        if (code >= 0xC0 && code <= 0xC2) return jpeg[i + 9] == 1;
        i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
    }
    return false;
}

volatile unsigned g_sink;

void vrj_decode(const Bytes& jpeg, int threads) {
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor::InpParams p;
    if (!is_gray(jpeg)) {
        p.ConvertColorSpace = 1;
        p.OutColorSpace = VrJCS_RGB;
    }
    p.Threads = threads;
    VrJDecompressor d(&in, p, 1);
    const unsigned long h = d.GetInfoHeader().Height();
    unsigned sum = 0;
    for (unsigned long y = 0; y < h; ++y) sum += d.GetNextImageRow()[y & 63];
    g_sink = sum;
}

void turbo_decode(const Bytes& jpeg, bool fastest) {
    ThrowingErrors err;
    jpeg_decompress_struct ci;
    ci.err = &err.mgr;
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&ci, TRUE);
    ci.out_color_space = is_gray(jpeg) ? JCS_GRAYSCALE : JCS_RGB;
    ci.dct_method = fastest ? JDCT_IFAST : JDCT_ISLOW;
    ci.do_fancy_upsampling = fastest ? FALSE : TRUE;
    jpeg_start_decompress(&ci);
    std::vector<unsigned char> row(static_cast<size_t>(ci.output_width) * 3);  // wide enough
    JSAMPROW r = row.data();
    unsigned sum = 0;
    while (ci.output_scanline < ci.output_height) {
        jpeg_read_scanlines(&ci, &r, 1);
        sum += row[ci.output_scanline & 63];
    }
    g_sink = sum;
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7, w = 12000, h = 8000, quality = 75;
    std::vector<int> threads = {1, 2, 8};
    const char* photo = nullptr;
    std::string which = "plain,restart,progressive,gray";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 16 || h < 16) {
                std::fprintf(stderr, "bad --size\n");
                return 2;
            }
        } else if (a == "--quality" && i + 1 < argc) {
            quality = std::min(100, std::max(1, std::atoi(argv[++i])));
        } else if (a == "--threads" && i + 1 < argc) {
            threads.clear();
            for (const char* p = argv[++i]; *p;) {
                threads.push_back(std::max(1, std::atoi(p)));
                while (*p && *p != ',') ++p;
                if (*p) ++p;
            }
        } else if (a == "--files" && i + 1 < argc) {
            which = argv[++i];
        } else if (a == "--quick") {
            rounds = 1;
            w = 1200;
            h = 800;
        } else if (a[0] != '-') {
            photo = argv[i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--rounds N] [--size WxH] [--quality Q] [--threads N,...] "
                         "[--files F,...] "
                         "[--quick] "
                         "[PHOTO]\n",
                         argv[0]);
            return 2;
        }
    }
    const Image img = photo ? bench::resample(bench::decode_photo(bench::read_file(photo)), w, h)
                            : synthetic(w, h);
    struct File {
        const char* name;
        Bytes jpeg;
    };
    auto wanted = [&](const char* name) {
        return ("," + which + ",").find(std::string(",") + name + ",") != std::string::npos;
    };
    std::vector<File> files;
    if (wanted("plain")) files.push_back({"no restarts", encode(img, 0, quality)});
    if (wanted("restart")) files.push_back({"restart per MCU row", encode(img, 1, quality)});
    if (wanted("progressive")) files.push_back({"progressive", encode(img, 0, quality, true)});
    if (wanted("gray")) files.push_back({"gray, no restarts", encode(gray(img), 0, quality)});

    struct Column {
        std::string name;
        std::function<void(const Bytes&)> run;
    };
    std::vector<Column> cols;
    for (int t : threads)
        cols.push_back(
            {"vrj " + std::to_string(t) + "T", [t](const Bytes& j) { vrj_decode(j, t); }});
    cols.push_back({"turbo default", [](const Bytes& j) { turbo_decode(j, false); }});
    cols.push_back({"turbo fastest", [](const Bytes& j) { turbo_decode(j, true); }});

    std::printf("%dx%d %s, q%d 4:2:0, %d rounds\n", w, h, photo ? photo : "(synthetic)", quality,
                rounds);
    // times[file][column][round], in ms
    std::vector<std::vector<std::vector<double>>> times(
        files.size(), std::vector<std::vector<double>>(cols.size()));
    for (const File& f : files)
        for (const Column& c : cols) c.run(f.jpeg);  // warm-up
    for (int r = 0; r < rounds; ++r)
        for (size_t fi = 0; fi < files.size(); ++fi)
            for (size_t ci = 0; ci < cols.size(); ++ci) {
                const auto t0 = std::chrono::steady_clock::now();
                cols[ci].run(files[fi].jpeg);
                const auto t1 = std::chrono::steady_clock::now();
                times[fi][ci].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
    for (size_t fi = 0; fi < files.size(); ++fi) {
        std::printf("\n%s (%.1f MB)\n", files[fi].name, files[fi].jpeg.size() / 1e6);
        std::printf("  %-14s %9s %17s %8s %15s\n", "", "median ms", "range ms", "speed-up",
                    "range");
        const std::vector<double>& base = times[fi][0];
        for (size_t ci = 0; ci < cols.size(); ++ci) {
            const std::vector<double>& t = times[fi][ci];
            std::vector<double> ratios;
            for (size_t r = 0; r < t.size(); ++r) ratios.push_back(base[r] / t[r]);
            std::printf("  %-14s %9.1f %8.1f-%-8.1f %7.2fx %6.2f-%.2fx\n", cols[ci].name.c_str(),
                        median(t), *std::min_element(t.begin(), t.end()),
                        *std::max_element(t.begin(), t.end()), median(ratios),
                        *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()));
        }
    }
    return 0;
}
