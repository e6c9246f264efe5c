// bench_options: the decoding options (scaled, smooth, accurate) against
// libjpeg-turbo's matching settings and against our own full-size decode.
//
//   bench_options [--rounds N] [--size WxH]... [--only WORD] [--quick] [PHOTO.jpg]
//
// PHOTO (any colour JPEG; a synthetic image without one) is cut to each
// size's aspect around its centre and box-resampled (default 1920x1080 and
// 4000x3000); libjpeg makes 4:2:0 streams at q75 and q95, baseline and
// progressive, from those pixels. Each round times every case once per
// column in turn, so drifts of the machine hit all columns alike; the table
// gives the best round's megapixels per second (of the full image) and the ratio
// range over the rounds. Pin the process with taskset.
//
// Cases, all delivering RGB rows: "1/s" scaled decoding against libjpeg's
// scale_denom decode (its defaults otherwise) and against our full-size
// decode; "smooth" and "accurate" (and both) against libjpeg's defaults
// (JDCT_ISLOW, fancy upsampling). "lj full" is libjpeg's full-size default
// decode, for its own gain from scaling.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

using bench::Bytes;
using bench::decode_photo;
using bench::fit;
using bench::Image;
using bench::synthetic;
using bench::ThrowingErrors;

// ---- the decoders: a checksum of the delivered rows --------------------------

struct VrjMode {
    int scale = 1, smooth = 0, accurate = 0;
};

std::uint32_t decode_vrj(const Bytes& jpeg, const VrjMode& m) {
    VrJMemIStream stream(jpeg.data(), jpeg.size());
    VrJDecompressor::InpParams p;
    p.ConvertColorSpace = 1;
    p.OutColorSpace = VrJCS_RGB;
    p.ScaleDenom = m.scale;
    p.SmoothUpsampling = m.smooth;
    p.AccurateIdct = m.accurate;
    VrJDecompressor d(&stream, p, 1);
    const unsigned long h = d.OutputHeight();
    const size_t rowBytes = static_cast<size_t>(d.OutputWidth()) * 3;
    std::uint32_t sum = 0;
    for (unsigned long y = 0; y < h; ++y) sum = sum * 31 + d.GetNextImageRow()[(y * 7) % rowBytes];
    return sum;
}

std::uint32_t decode_libjpeg(const Bytes& jpeg, unsigned scale) {
    ThrowingErrors err;
    jpeg_decompress_struct ci;
    ci.err = &err.mgr;
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&ci, TRUE);
    ci.out_color_space = JCS_RGB;
    ci.scale_num = 1;
    ci.scale_denom = scale;
    jpeg_start_decompress(&ci);
    const size_t rowBytes = static_cast<size_t>(ci.output_width) * 3;
    std::vector<unsigned char> row(rowBytes);
    std::uint32_t sum = 0;
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&ci, &r, 1);
        sum = sum * 31 + row[(ci.output_scanline * 7) % rowBytes];
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    return sum;
}

double seconds(const std::function<std::uint32_t()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    volatile std::uint32_t sink = f();
    (void)sink;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

struct Case {
    std::string name;
    VrjMode ours;
    unsigned libjpegScale;  // the peer column: libjpeg at this scale, its defaults
};

}  // namespace

int main(int argc, char** argv) {
    try {
        int rounds = 5;
        bool quick = false;
        std::vector<std::pair<int, int>> sizes;
        const char* photo = nullptr;
        std::string only;  // keeps the cases whose name holds it
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--rounds" && i + 1 < argc) {
                rounds = std::max(1, std::atoi(argv[++i]));
            } else if (a == "--size" && i + 1 < argc) {
                int w = 0, h = 0;
                if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 16 || h < 16) return 2;
                sizes.push_back({w, h});
            } else if (a == "--only" && i + 1 < argc) {
                only = argv[++i];
            } else if (a == "--quick") {
                quick = true;
            } else if (a[0] != '-') {
                photo = argv[i];
            } else {
                std::fprintf(
                    stderr,
                    "usage: bench_options [--rounds N] [--size WxH]... [--only WORD] [--quick] "
                    "[PHOTO.jpg]\n");
                return 2;
            }
        }
        if (quick) {
            rounds = 1;
            sizes = {{320, 240}};
        }
        if (sizes.empty()) sizes = {{1920, 1080}, {4000, 3000}};
        Image source;
        if (photo) source = decode_photo(bench::read_file(photo));
        const Case cases[] = {
            {"1/2", {2, 0, 0}, 2},    {"1/4", {4, 0, 0}, 4},      {"1/8", {8, 0, 0}, 8},
            {"smooth", {1, 1, 0}, 1}, {"accurate", {1, 0, 1}, 1}, {"smooth+accurate", {1, 1, 1}, 1},
        };
        std::printf(
            "%s, %d rounds, single thread; megapixels of the full image per second (best round)\n",
            photo ? photo : "synthetic image", rounds);
        std::printf("%-34s %9s %9s %9s %9s %13s %13s\n", "case", "vrj", "libjpeg", "vrj full",
                    "lj full", "vrj/libjpeg", "vrj/vrj full");
        for (const auto& size : sizes) {
            const Image img =
                photo ? fit(source, size.first, size.second) : synthetic(size.first, size.second);
            const double mp = static_cast<double>(img.w) * img.h / 1e6;
            for (int quality : {75, 95})
                for (int progressive = 0; progressive < 2; ++progressive) {
                    bench::EncodeSettings settings;  // 4:2:0
                    settings.quality = quality;
                    settings.progressive = progressive != 0;
                    const Bytes jpeg = bench::encode_libjpeg(img, settings);
                    for (const Case& c : cases) {
                        char name[96];
                        std::snprintf(name, sizeof name, "%dx%d q%d %s %s", img.w, img.h, quality,
                                      progressive ? "prog" : "base", c.name.c_str());
                        if (!only.empty() && std::string(name).find(only) == std::string::npos)
                            continue;
                        std::vector<double> tv, tl, tf, tj, rl, rf;
                        for (int r = 0; r < rounds; ++r) {
                            const double a = seconds([&] { return decode_vrj(jpeg, c.ours); });
                            const double b =
                                seconds([&] { return decode_libjpeg(jpeg, c.libjpegScale); });
                            const double f = seconds([&] { return decode_vrj(jpeg, VrjMode()); });
                            const double j = seconds([&] { return decode_libjpeg(jpeg, 1); });
                            tj.push_back(j);
                            tv.push_back(a);
                            tl.push_back(b);
                            tf.push_back(f);
                            rl.push_back(b / a);
                            rf.push_back(f / a);
                        }
                        char ratioL[40], ratioF[40];
                        std::snprintf(ratioL, sizeof ratioL, "%.2f-%.2f",
                                      *std::min_element(rl.begin(), rl.end()),
                                      *std::max_element(rl.begin(), rl.end()));
                        std::snprintf(ratioF, sizeof ratioF, "%.2f-%.2f",
                                      *std::min_element(rf.begin(), rf.end()),
                                      *std::max_element(rf.begin(), rf.end()));
                        std::printf("%-34s %9.1f %9.1f %9.1f %9.1f %13s %13s\n", name,
                                    mp / best(tv), mp / best(tl), mp / best(tf), mp / best(tj),
                                    ratioL, ratioF);
                        std::fflush(stdout);
                    }
                }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_options: %s\n", e.what());
        return 1;
    }
}
