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

#include "bench_common.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

using bench::Bytes;
using bench::ThrowingErrors;

// Measures how fast JPEG streams held in memory turn into pixel rows, for vrjpeg40 and for libjpeg
// in three configurations. run_all encodes each case once, passes a lambda around decode_vrj or
// decode_libjpeg to best_seconds, and prints megapixels per second from the fastest run. Both
// decode functions fold one byte of each row into a checksum, which gives the work a used result.
// When asked to, main writes a test image or decodes a single file instead, and it turns
// exceptions into exit status 1.
struct EncodeCase {
    int width, height;
    bool gray;
    int h0, v0;  // luma sampling (chroma 1x1)
    int quality;
    bool progressive;
};

// The photo-like synthetic image (gradients, texture, edges), made by libjpeg.
Bytes encode(const EncodeCase& c) {
    bench::EncodeSettings s;
    s.h0 = c.h0;
    s.v0 = c.v0;
    s.quality = c.quality;
    s.progressive = c.progressive;
    return bench::encode_libjpeg(bench::synthetic(c.width, c.height, c.gray ? 1 : 3), s);
}

// ---- the two decoders ----------------------------------------------------------

// Returns a checksum of the delivered rows.
std::uint32_t decode_vrj(const Bytes& jpeg) {
    VrJMemIStream stream(jpeg.data(), jpeg.size());
    VrJDecompressor::InpParams p;
    // The header is probed first because the conversion to RGB has to be chosen in p before the
    // decompressor is constructed.
    VrJDInfoHeader probe;
    {
        // The probe reads through a stream of its own, so the one that feeds the decompressor is
        // still at its start.
        VrJMemIStream head(jpeg.data(), jpeg.size());
        probe.OverrideFromStream(&head, 1);
    }
    // Only YCbCr input is converted. Gray and other colour spaces keep the default parameters,
    // which is why rowBytes below asks for OutputComponents instead of assuming 3.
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
        // The sampled column moves 7 bytes per row and wraps at the row's end: with 960-byte rows,
        // row 3 gives byte 21 and row 140 gives 980 % 960 = 20. The sum wraps modulo 2^32, which
        // is well defined for unsigned values.
        sum = sum * 31 + row[(y * 7) % rowBytes];
    }
    return sum;
}

// One libjpeg configuration to time. With fancy off, chroma is replicated instead of interpolated;
// dct selects the inverse transform.
struct LibjpegMode {
    const char* name;
    bool fancy;
    J_DCT_METHOD dct;
};

std::uint32_t decode_libjpeg(const Bytes& jpeg, const LibjpegMode& m) {
    ThrowingErrors err;
    jpeg_decompress_struct ci;
    // libjpeg reports errors through this manager even while creating the object, so it must be
    // set before jpeg_create_decompress.
    ci.err = &err.mgr;
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&ci, TRUE);
    // These settings belong between the two calls around them: jpeg_read_header fills in defaults
    // that would overwrite earlier values, and jpeg_start_decompress fixes the choices. Gray
    // images keep libjpeg's own output space.
    if (ci.num_components == 3) ci.out_color_space = JCS_RGB;
    ci.do_fancy_upsampling = m.fancy ? TRUE : FALSE;
    ci.dct_method = m.dct;
    jpeg_start_decompress(&ci);
    // output_width and output_components describe the chosen output once jpeg_start_decompress has
    // run, so the row buffer is sized here.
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
    // Runs until both the minimum count and the time budget are met. With minReps 5 and budget
    // 1.5, runs of 0.1 s go on to about 15, while runs of 1 s stop after 5. A budget of 0 leaves
    // just minReps.
    for (int rep = 0; rep < minReps || total < budget; ++rep) {
        const auto t0 = Clock::now();
        // Storing the result in a volatile keeps the compiler from dropping the decode as unused
        // work.
        volatile std::uint32_t sink = f();
        (void)sink;
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::min(best, s);
        total += s;
        // Caps very short runs: the loop ends after rep 1001 even if the budget is not used up.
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
    // Parallel to cases: names[i] labels cases[i], so both lists must change together.
    const char* names[] = {"420 q75", "444 q95", "420 q75 progressive", "gray q75"};
    // The order fixes the table columns, and entry 0 is also the reference for the last column's
    // ratio.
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
        // Encoding happens outside the timed lambdas, so all decoders read the same bytes and none
        // pays for making them.
        const Bytes jpeg = encode(cases[i]);
        const double tv = best_seconds([&] { return decode_vrj(jpeg); }, budget, reps);
        double tl[3];
        for (int m = 0; m < 3; ++m)
            tl[m] = best_seconds([&] { return decode_libjpeg(jpeg, modes[m]); }, budget, reps);
        // Full HD is 2.0736 megapixels, so a best time of 0.02 s prints 103.7. The ratio divides
        // times, libjpeg over vrjpeg40, so a value above 1 means vrjpeg40 was faster.
        std::printf("%-22s %10.1f %10.1f %16.1f %14.1f %10.2f\n", names[i], mp / tv, mp / tl[0],
                    mp / tl[1], mp / tl[2], tl[0] / tv);
    }
    return 0;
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
            // An option that needs a value matches only when another argument follows; as the last
            // argument it falls through to usage().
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
                // Both numbers must parse, so "800x" is refused. 65535 is the largest dimension a
                // JPEG frame header can hold in its 16-bit fields.
                if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 1 || h < 1 || w > 65535 ||
                    h > 65535)
                    return usage();
            } else
                return usage();
        }
        // --make-file takes precedence when --decode-file is given too.
        if (makeFile) {
            // The 2x2 luma sampling has no effect with --gray, because encode_libjpeg applies it
            // to three-component images only.
            const Bytes jpeg = encode({w, h, grayImg, 2, 2, quality, progressive});
            FILE* f = std::fopen(makeFile, "wb");
            // A short write counts as a failure just like a file that cannot be opened.
            if (!f || std::fwrite(jpeg.data(), 1, jpeg.size(), f) != jpeg.size())
                throw std::runtime_error("cannot write file");
            std::fclose(f);
            return 0;
        }
        if (decodeFile) {
            const Bytes jpeg = bench::read_file(decodeFile);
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
        // Failures while running exit with 1, whereas bad arguments exit with 2 through usage().
        std::fprintf(stderr, "bench_decode: %s\n", e.what());
        return 1;
    }
}
