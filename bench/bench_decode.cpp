// bench_decode: decode throughput of vrjpeg40 against the system libjpeg.
//
//   bench_decode [--quick]                 all cases, megapixels per second
//   bench_decode --make-file F [--size WxH] [--progressive] [--gray] [--quality Q]
//                                          writes a test image (made by libjpeg)
//   bench_decode --decode-file F --lib vrj|libjpeg
//                                          decodes F to RGB once and exits (for
//                                          peak-memory measurements, see README.md)
//
// Both decoders run single-threaded on the same in-memory streams and deliver
// RGB (or gray) rows; the rows are consumed by a checksum so nothing is elided.
// jpeglib.h needs size_t and FILE declared first.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ---- libjpeg helpers -------------------------------------------------------

struct ThrowingErrors {
    jpeg_error_mgr mgr;
    ThrowingErrors() {
        jpeg_std_error(&mgr);
        mgr.error_exit = [](j_common_ptr cinfo) {
            char text[JMSG_LENGTH_MAX];
            (*cinfo->err->format_message)(cinfo, text);
            throw std::runtime_error(text);
        };
        mgr.output_message = [](j_common_ptr) {};
    }
};

// A photo-like test image: gradients, texture, edges and flat areas.
Bytes synth(int w, int h, int comps) {
    Bytes img(static_cast<size_t>(w) * h * comps);
    std::uint32_t state = 12345;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = static_cast<int>(state >> 28) - 8;
            const bool edge = ((x / 97 + y / 61) & 1) != 0;
            for (int c = 0; c < comps; ++c) {
                int v = (x * 255 / std::max(1, w - 1) * (c + 1) +
                         y * 255 / std::max(1, h - 1) * (3 - c)) /
                        4;
                v += ((x * (3 + c) + y * 5) & 15) - 8 + noise;
                if (edge) v += c == 1 ? 40 : -40;
                img[(static_cast<size_t>(y) * w + x) * comps + c] =
                    static_cast<unsigned char>(std::min(255, std::max(0, v)));
            }
        }
    }
    return img;
}

struct EncodeCase {
    int width, height;
    bool gray;
    int h0, v0;  // luma sampling (chroma 1x1)
    int quality;
    bool progressive;
};

Bytes encode(const EncodeCase& s) {
    const int comps = s.gray ? 1 : 3;
    const Bytes img = synth(s.width, s.height, comps);
    ThrowingErrors err;
    jpeg_compress_struct ci;
    ci.err = &err.mgr;
    jpeg_create_compress(&ci);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&ci, &buf, &size);
    ci.image_width = static_cast<JDIMENSION>(s.width);
    ci.image_height = static_cast<JDIMENSION>(s.height);
    ci.input_components = comps;
    ci.in_color_space = s.gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&ci);
    jpeg_set_quality(&ci, s.quality, TRUE);
    if (!s.gray) {
        ci.comp_info[0].h_samp_factor = s.h0;
        ci.comp_info[0].v_samp_factor = s.v0;
    }
    if (s.progressive) jpeg_simple_progression(&ci);
    jpeg_start_compress(&ci, TRUE);
    while (ci.next_scanline < ci.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(img.data() + static_cast<size_t>(ci.next_scanline) *
                                                             s.width * comps);
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    Bytes out(buf, buf + size);
    std::free(buf);
    return out;
}

// ---- the two decoders ----------------------------------------------------------

// Returns a checksum of the delivered rows.
std::uint32_t decode_vrj(const Bytes& jpeg) {
    VrJMemIStream stream(jpeg.data(), jpeg.size());
    VrJDecompressor::InpParams p;
    VrJDInfoHeader probe;
    {
        VrJMemIStream head(jpeg.data(), jpeg.size());
        probe.OverrideFromStream(&head, 1);
    }
    if (probe.ColorSpace() == VrJCS_YCbCr) {
        p.ConvertColorSpace = 1;
        p.OutColorSpace = VrJCS_RGB;
    }
    VrJDecompressor d(&stream, p, 1);
    const unsigned long h = d.GetInfoHeader().Height();
    const size_t rowBytes = static_cast<size_t>(d.GetInfoHeader().Width()) * d.OutputComponents();
    std::uint32_t sum = 0;
    for (unsigned long y = 0; y < h; ++y) {
        const unsigned char* row = d.GetNextImageRow();
        sum = sum * 31 + row[(y * 7) % rowBytes];
    }
    return sum;
}

struct LibjpegMode {
    const char* name;
    bool fancy;
    J_DCT_METHOD dct;
};

std::uint32_t decode_libjpeg(const Bytes& jpeg, const LibjpegMode& m) {
    ThrowingErrors err;
    jpeg_decompress_struct ci;
    ci.err = &err.mgr;
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&ci, TRUE);
    if (ci.num_components == 3) ci.out_color_space = JCS_RGB;
    ci.do_fancy_upsampling = m.fancy ? TRUE : FALSE;
    ci.dct_method = m.dct;
    jpeg_start_decompress(&ci);
    const size_t rowBytes = static_cast<size_t>(ci.output_width) * ci.output_components;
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

// ---- timing ---------------------------------------------------------------------

template <class F>
double best_seconds(F&& f, double budget, int minReps) {
    using Clock = std::chrono::steady_clock;
    double best = 1e30, total = 0;
    for (int rep = 0; rep < minReps || total < budget; ++rep) {
        const auto t0 = Clock::now();
        volatile std::uint32_t sink = f();
        (void)sink;
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::min(best, s);
        total += s;
        if (rep > 1000) break;
    }
    return best;
}

int run_all(bool quick) {
    const int w = quick ? 320 : 1920, h = quick ? 240 : 1080;
    const EncodeCase cases[] = {
        {w, h, false, 2, 2, 75, false},
        {w, h, false, 1, 1, 95, false},
        {w, h, false, 2, 2, 75, true},
        {w, h, true, 1, 1, 75, false},
    };
    const char* names[] = {"420 q75", "444 q95", "420 q75 progressive", "gray q75"};
    const LibjpegMode modes[] = {{"libjpeg", true, JDCT_ISLOW},
                                 {"libjpeg nofancy", false, JDCT_ISLOW},
                                 {"libjpeg ifast", true, JDCT_IFAST}};
    const double budget = quick ? 0.0 : 1.5;
    const int reps = quick ? 1 : 5;
    std::printf("%dx%d, best of >= %d runs, single thread, megapixels per second\n", w, h, reps);
    std::printf("%-22s %10s %10s %16s %14s %10s\n", "case", "vrjpeg40", "libjpeg",
                "libjpeg nofancy", "libjpeg ifast", "vrj/libjpeg");
    const double mp = static_cast<double>(w) * h / 1e6;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Bytes jpeg = encode(cases[i]);
        const double tv = best_seconds([&] { return decode_vrj(jpeg); }, budget, reps);
        double tl[3];
        for (int m = 0; m < 3; ++m)
            tl[m] = best_seconds([&] { return decode_libjpeg(jpeg, modes[m]); }, budget, reps);
        std::printf("%-22s %10.1f %10.1f %16.1f %14.1f %10.2f\n", names[i], mp / tv, mp / tl[0],
                    mp / tl[1], mp / tl[2], tl[0] / tv);
    }
    return 0;
}

Bytes read_file(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) throw std::runtime_error(std::string("cannot open ") + path);
    Bytes data;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    return data;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: bench_decode [--quick]\n"
        "       bench_decode --make-file F [--size WxH] [--progressive] [--gray] [--quality Q]\n"
        "       bench_decode --decode-file F --lib vrj|libjpeg\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        bool quick = false, progressive = false, grayImg = false;
        const char* decodeFile = nullptr;
        const char* makeFile = nullptr;
        std::string lib = "vrj";
        int w = 8000, h = 6000, quality = 75;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            const bool more = i + 1 < argc;
            if (a == "--quick")
                quick = true;
            else if (a == "--progressive")
                progressive = true;
            else if (a == "--gray")
                grayImg = true;
            else if (a == "--decode-file" && more)
                decodeFile = argv[++i];
            else if (a == "--make-file" && more)
                makeFile = argv[++i];
            else if (a == "--lib" && more)
                lib = argv[++i];
            else if (a == "--quality" && more)
                quality = std::atoi(argv[++i]);
            else if (a == "--size" && more) {
                if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 1 || h < 1 || w > 65535 ||
                    h > 65535)
                    return usage();
            } else
                return usage();
        }
        if (makeFile) {
            const Bytes jpeg = encode({w, h, grayImg, 2, 2, quality, progressive});
            FILE* f = std::fopen(makeFile, "wb");
            if (!f || std::fwrite(jpeg.data(), 1, jpeg.size(), f) != jpeg.size())
                throw std::runtime_error("cannot write file");
            std::fclose(f);
            return 0;
        }
        if (decodeFile) {
            const Bytes jpeg = read_file(decodeFile);
            std::uint32_t sum;
            if (lib == "vrj")
                sum = decode_vrj(jpeg);
            else if (lib == "libjpeg")
                sum = decode_libjpeg(jpeg, {"libjpeg", true, JDCT_ISLOW});
            else
                return usage();
            std::printf("%s: %zu bytes decoded, checksum %08x\n", lib.c_str(), jpeg.size(), sum);
            return 0;
        }
        return run_all(quick);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_decode: %s\n", e.what());
        return 1;
    }
}
