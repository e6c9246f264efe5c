// bench_encode: encoding speed and size of this library against libjpeg, single thread.
//
// For each case the same synthetic RGB image is encoded with both libraries
// (4:2:0, same quality), best of several runs; printed are megapixels per
// second, the speed ratio and the file sizes.
// Usage: bench_encode [width height [runs]] | --quick (320x240, one run; a smoke test).
// jpeglib.h needs size_t and FILE declared first.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

// Compares encoding speed and output size of this library and libjpeg on one generated RGB image.
// main builds the pixels once with synth, then for each Mode times encode_vrj and encode_libjpeg
// through best_seconds. Both encoders write to memory and return the compressed size, so disk
// speed plays no part. The generator starts from a fixed seed, so a given size always produces the
// same noise.
std::vector<unsigned char> synth(int w, int h) {
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
    unsigned s = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            s = s * 1103515245u + 12345u;
            const int n = static_cast<int>((s >> 16) & 15) - 8;
            unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
            const double fx = x / static_cast<double>(w), fy = y / static_cast<double>(h);
            int r = static_cast<int>(255 * fx) + n;
            int g = static_cast<int>(128 + 100 * std::sin(fx * 20 + fy * 7)) + n;
            int b = ((x / 32 + y / 32) & 1) ? 220 : 40;
            p[0] = static_cast<unsigned char>(r < 0 ? 0 : r > 255 ? 255 : r);
            p[1] = static_cast<unsigned char>(g < 0 ? 0 : g > 255 ? 255 : g);
            p[2] = static_cast<unsigned char>(b + n);
        }
    return px;
}

// One table row. Both encoders translate the same fields into their own parameters, so a new field
// has to be applied in both functions.
struct Mode {
    const char* name;
    int quality;
    bool progressive;
    bool optimize;
};

// Setting up and tearing down the compressor is part of the timed work, as it is in
// encode_libjpeg.
std::size_t encode_vrj(const std::vector<unsigned char>& px, int w, int h, const Mode& m) {
    VrJCompressor::OutputParams p;
    p.Precision = 8;
    p.Width = static_cast<unsigned long>(w);
    p.Height = static_cast<unsigned long>(h);
    p.ComponentNumber = 3;
    p.ColorSpace = VrJCS_RGB;
    p.CompType = m.progressive ? VrJCT_Progressive : VrJCT_Baseline;
    p.HuffmanCoding = 1;
    p.OptimizeTables = m.optimize ? 1 : 0;
    p.RestartInterval = 0;
    p.Sampling = nullptr;
    p.CompIds = nullptr;
    VrJVectorOStream out;
    VrJCompressor c(&out, p, m.quality, VrJCInfoHeader::RU_Unknown, 0, 0, nullptr, 0);
    // Rows are packed RGB without padding, the layout synth produces, and are passed from top to
    // bottom.
    const std::size_t stride = static_cast<std::size_t>(w) * 3;
    for (int y = 0; y < h; ++y) c.PutNextImageRow(px.data() + y * stride);
    return out.Data().size();
}

std::size_t encode_libjpeg(const std::vector<unsigned char>& px, int w, int h, const Mode& m) {
    jpeg_compress_struct ci;
    jpeg_error_mgr err;
    // The standard manager ends the process on a fatal error, so this function returns only after
    // a completed encode.
    ci.err = jpeg_std_error(&err);
    jpeg_create_compress(&ci);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // With buf null, libjpeg allocates the output buffer and enlarges it as needed. buf and size
    // hold their final values only after jpeg_finish_compress.
    jpeg_mem_dest(&ci, &buf, &size);
    ci.image_width = static_cast<JDIMENSION>(w);
    ci.image_height = static_cast<JDIMENSION>(h);
    ci.input_components = 3;
    ci.in_color_space = JCS_RGB;
    // Needs in_color_space to be set already, and resets the other parameters, so the quality,
    // transform and coding choices have to follow it. Its default for colour input is 2x2 luma
    // sampling, that is 4:2:0.
    jpeg_set_defaults(&ci);
    jpeg_set_quality(&ci, m.quality, TRUE);
    ci.dct_method = JDCT_IFAST;  // the same AAN transform family as ours
    ci.optimize_coding = m.optimize ? TRUE : FALSE;
    if (m.progressive) jpeg_simple_progression(&ci);
    jpeg_start_compress(&ci, TRUE);
    const std::size_t stride = static_cast<std::size_t>(w) * 3;
    while (ci.next_scanline < ci.image_height) {
        // The libjpeg interface takes non-const row pointers, but the compressor only reads the
        // samples.
        JSAMPROW row = const_cast<JSAMPROW>(px.data() + ci.next_scanline * stride);
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    // jpeg_destroy_compress does not release the memory destination's buffer; that is left to the
    // caller.
    std::free(buf);
    return size;
}

// Keeps the shortest of the runs, since interruptions by other work can only lengthen a run. runs
// must be at least 1, which main checks; otherwise the start value 1e30 would come back.
template <class F>
double best_seconds(int runs, F f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    // A size counts only when width and height are both given; a single number leaves the default
    // 2048x2048. Text that is not a number becomes 0 in atoi and is rejected by the range check
    // below.
    const int w = quick ? 320 : argc > 2 ? std::atoi(argv[1]) : 2048;
    const int h = quick ? 240 : argc > 2 ? std::atoi(argv[2]) : 2048;
    const int runs = quick ? 1 : argc > 3 ? std::atoi(argv[3]) : 5;
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535 || runs <= 0) {
        std::fprintf(stderr, "usage: bench_encode [width height [runs]]\n");
        return 2;
    }
    const std::vector<unsigned char> px = synth(w, h);
    // Megapixels of one image: 320x240 gives 0.0768, so a best time of 0.001 s prints 76.8 MP/s.
    const double mp = w * static_cast<double>(h) / 1e6;
    const Mode modes[] = {{"q75 4:2:0 baseline", 75, false, false},
                          {"q95 4:2:0 baseline", 95, false, false},
                          {"q75 4:2:0 optimized", 75, false, true},
                          {"q75 4:2:0 progressive", 75, true, false},
                          {"q75 4:2:0 progressive+opt", 75, true, true}};
    std::printf("%dx%d RGB, best of %d runs, single thread (libjpeg: JDCT_IFAST)\n", w, h, runs);
    std::printf("%-28s %10s %10s %7s %12s %12s %7s\n", "case", "vrj MP/s", "ljpg MP/s", "speed",
                "vrj bytes", "ljpg bytes", "size");
    for (const Mode& m : modes) {
        std::size_t sv = 0, sl = 0;
        // The lambda stores the size through its reference capture, so the last run's value
        // remains for the table.
        const double tv = best_seconds(runs, [&] { sv = encode_vrj(px, w, h, m); });
        const double tl = best_seconds(runs, [&] { sl = encode_libjpeg(px, w, h, m); });
        // Speed is libjpeg's time over ours, so 0.03 s against 0.02 s prints 1.50x. Size is our
        // bytes over libjpeg's, so a value below 1 means a smaller stream from this library.
        std::printf("%-28s %10.1f %10.1f %6.2fx %12zu %12zu %6.3f\n", m.name, mp / tv, mp / tl,
                    tl / tv, sv, sl, static_cast<double>(sv) / sl);
    }
    return 0;
}
