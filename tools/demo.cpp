// demo: the built-in demo: a synthetic photo-like image through every encoder mode and back.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "imageio.h"
#include "tool.h"
#include "vrjstreams.h"

namespace tool {

namespace {

// xorshift32: a fixed sequence on every platform, unlike the standard
// distributions.
struct Rng {
    // Must not start at zero: shifting and xoring zero gives zero, so next() would return zero
    // forever. From a nonzero seed the state cannot reach zero, because each of the three steps is
    // reversible.
    std::uint32_t s;
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

// The range test comes before the cast because converting a double outside the target's range is
// undefined. Adding 0.5 turns the cast's truncation into rounding: 25.4 gives 25, 25.5 gives 26,
// and 254.9 becomes 255.4 and so 255.
std::uint8_t clamp255(double v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5);
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Result {
    std::size_t bytes;
    double psnr, encodeSec, decodeSec;
};

std::vector<unsigned char> encodeOnce(const std::vector<std::uint8_t>& rgb,
                                      const VrJCompressor::OutputParams& p, int quality) {
    // The sink is declared first so that it outlives the compressor holding its address. The
    // result is taken while enc is still alive, so the stream has to be complete once the last row
    // has been put.
    VrJVectorOStream sink;
    VrJCompressor enc(&sink, p, quality, VrJCInfoHeader::RU_AspectRatio, 1, 1, nullptr, 0);
    const std::size_t rowBytes = static_cast<std::size_t>(p.Width) * 3;
    for (unsigned long y = 0; y < p.Height; ++y) enc.PutNextImageRow(rgb.data() + y * rowBytes);
    return sink.Data();
}

// Decodes jpeg; with ref, returns the sum of squared differences against it.
double decodeOnce(const std::vector<unsigned char>& jpeg, std::uint32_t w, std::uint32_t h,
                  const std::vector<std::uint8_t>* ref) {
    VrJDecompressor::InpParams ip;
    ip.ConvertColorSpace = 1;
    ip.OutColorSpace = VrJCS_RGB;
    VrJMemIStream src(jpeg.data(), jpeg.size());
    VrJDecompressor dec(&src, ip, 1);
    // The loop below indexes both the decoded row and ref using w and h, so a different size or
    // component count would read out of bounds.
    if (dec.OutputComponents() != 3 || dec.GetInfoHeader().Width() != w ||
        dec.GetInfoHeader().Height() != h)
        throw Error("demo: the decoded image does not match the encoded one");
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 3;
    double sq = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
        const unsigned char* row = dec.GetNextImageRow();
        // Timing runs pass no reference: the row is still fetched so that the decoding work is
        // done, but the comparison stays out of the measured time and the result is 0.
        if (!ref) continue;
        const std::uint8_t* r = ref->data() + y * rowBytes;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            // Widening before subtracting keeps the sign: 10 against 250 gives -240, which adds
            // 57600.
            double d = static_cast<double>(row[i]) - r[i];
            sq += d * d;
        }
    }
    return sq;
}

// The best of a few runs, so one scheduling hiccup does not set the speed.
template <class F>
double bestSeconds(F&& f) {
    double best = std::numeric_limits<double>::infinity(), total = 0;
    // At least two runs and at most seven, stopping once 0.15 s have been spent. Runs of 0.1 s
    // stop after two, runs of 0.04 s after four (0.16 s), and runs of 0.01 s use all seven.
    for (int i = 0; i < 7 && (i < 2 || total < 0.15); ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = seconds(std::chrono::steady_clock::now() - t0);
        best = std::min(best, s);
        total += s;
    }
    return best;
}

Result runOne(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
              VrJCompressionType type, bool optimize, int quality) {
    VrJCompressor::OutputParams p{};
    p.Precision = 8;
    p.Width = w;
    p.Height = h;
    p.ComponentNumber = 3;
    p.ColorSpace = VrJCS_RGB;
    p.CompType = type;
    p.HuffmanCoding = 1;
    p.OptimizeTables = optimize ? 1 : 0;
    p.RestartInterval = 0;
    p.Sampling = nullptr;
    p.CompIds = nullptr;

    // This first encoding supplies the size, the input for the quality check and the input for
    // every timed decode. The timed encodes below throw their output away.
    std::vector<unsigned char> jpeg = encodeOnce(rgb, p, quality);
    double sq = decodeOnce(jpeg, w, h, &rgb);
    double enc = bestSeconds([&] { encodeOnce(rgb, p, quality); });
    double dec = bestSeconds([&] { decodeOnce(jpeg, w, h, nullptr); });
    // Averaged over samples, not pixels, hence the 3. The cast comes first so that w * h is not
    // computed in 32 bits.
    double mse = sq / (static_cast<double>(w) * h * 3);
    // An exact match would divide by zero, so it is reported as infinity. Otherwise a mean squared
    // error of 6.5025 gives 65025 / 6.5025 = 10000, which is 40 dB.
    double psnr =
        mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mse);
    return {jpeg.size(), psnr, enc, dec};
}

}  // namespace

std::vector<std::uint8_t> synthesizeImage(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * h * 3);
    // One generator serves the whole image in scan order: a ground pixel draws twice, a sky pixel
    // once. Adding, removing or reordering a draw changes the random part of every later pixel.
    Rng rng{0x9E3779B9u};
    const double pi = 3.14159265358979323846;
    for (std::uint32_t y = 0; y < h; ++y) {
        // Positions are fractions of the image, so the scene keeps its layout at any size. The
        // checkerboard's squares are the exception, being measured in pixels.
        const double fy = static_cast<double>(y) / h;
        for (std::uint32_t x = 0; x < w; ++x) {
            const double fx = static_cast<double>(x) / w;
            double r, g, b;
            if (fy < 0.45) {
                // Sky: a smooth vertical gradient with soft clouds.
                double cloud = 0.5 + 0.25 * std::sin(fx * 9 + std::sin(fy * 13) * 2) *
                                         std::sin(fy * 17 + fx * 3);
                r = 90 + 110 * fy + 60 * cloud;
                g = 140 + 80 * fy + 50 * cloud;
                b = 230 - 40 * fy + 20 * cloud;
            } else {
                // Ground: warm tones with a grainy texture and furrows.
                double furrow = std::sin((fx * 40 + fy * fy * 60) * pi);
                r = 120 + 50 * furrow + 40 * std::sin(fx * 7);
                g = 100 + 35 * furrow + 30 * std::cos(fy * 11);
                b = 50 + 20 * furrow;
                double grain = static_cast<double>(rng.next() % 25) - 12;
                // One grain value from -12 to 12 drives all three channels, weaker in green and
                // blue, so the texture varies brightness more than hue.
                r += grain;
                g += grain * 0.8;
                b += grain * 0.6;
            }
            // Sharp-edged objects: a red disc, a dark bar and a checkerboard.
            double dx = fx - 0.7, dy = (fy - 0.3) * h / w;
            // dy was rescaled by h / w, so both distances are in units of the width and the disc
            // stays round in a non-square image. Its radius is sqrt(0.012), about 110 pixels at a
            // width of 1000.
            if (dx * dx + dy * dy < 0.012) {
                r = 220;
                g = 30 + 20 * fy;
                b = 40;
            }
            if (fx > 0.1 && fx < 0.16 && fy > 0.2 && fy < 0.85) r = g = b = 25;
            // Later shapes overwrite earlier ones. The squares are 8 pixels wide and counted from
            // the image's corner, not the board's: pixel (8, 0) has sum 1 and is light, (8, 8) has
            // sum 2 and is dark.
            if (fx > 0.3 && fx < 0.5 && fy > 0.6 && fy < 0.8)
                r = g = b = (((x / 8) + (y / 8)) & 1) ? 235 : 20;
            // A little sensor noise everywhere.
            double noise = static_cast<double>(rng.next() % 7) - 3;
            std::uint8_t* p = img.data() + (static_cast<std::size_t>(y) * w + x) * 3;
            // The same offset, -3 to 3, goes to all three channels. Shapes and ground can exceed 0
            // to 255 by now, so clamping is left to this last step.
            p[0] = clamp255(r + noise);
            p[1] = clamp255(g + noise);
            p[2] = clamp255(b + noise);
        }
    }
    return img;
}

void runDemo(std::FILE* out, const DemoOptions& o) {
    const std::vector<std::uint8_t> rgb = synthesizeImage(o.width, o.height);
    const double mp = static_cast<double>(o.width) * o.height / 1e6;
    std::fprintf(out, "vrjpeg demo: %u x %u synthetic RGB image (%.2f MP), library %s\n\n", o.width,
                 o.height, mp, VrJVersion());
    // The column widths repeat those of the row format in the loop below; change both together.
    std::fprintf(out, "%-12s %7s %9s %8s %9s %12s %12s\n", "mode", "quality", "bytes", "bits/px",
                 "PSNR dB", "encode MP/s", "decode MP/s");
    struct Mode {
        const char* name;
        VrJCompressionType type;
        bool optimize;
    };
    // "optimized" is the baseline type with table optimisation switched on, not a separate
    // compression type.
    static const Mode modes[] = {
        {"baseline", VrJCT_Baseline, false},
        {"progressive", VrJCT_Progressive, false},
        {"optimized", VrJCT_Baseline, true},
    };
    static const int qualities[] = {50, 75, 90};
    for (const Mode& m : modes) {
        for (int q : qualities) {
            Result r = runOne(rgb, o.width, o.height, m.type, m.optimize, q);
            double bpp =
                static_cast<double>(r.bytes) * 8 / (static_cast<double>(o.width) * o.height);
            // A run too short for the clock can measure as zero seconds; it prints 0.0 instead of
            // dividing by zero.
            std::fprintf(out, "%-12s %7d %9zu %8.3f %9.2f %12.1f %12.1f\n", m.name, q, r.bytes, bpp,
                         r.psnr, r.encodeSec > 0 ? mp / r.encodeSec : 0.0,
                         r.decodeSec > 0 ? mp / r.decodeSec : 0.0);
            // Each mode and quality takes several timed runs, so the finished line is pushed out
            // before the next one starts.
            std::fflush(out);
        }
    }
}

}  // namespace tool
