// Accurate decoding end to end: bias and PSNR against a double-precision
// reference decode (inverse DCT, triangle upsampling and colour formula in
// doubles, rounded once), with djpeg's default decode as the peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/internal.h"
#include "dsp/kernels.h"
#include "oracle/oracle.h"
#include "support/exact_idct.h"
#include "support/output_params.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

using oracle::Space;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Params = VrJDecompressor::InpParams;
using Sampling = std::vector<std::array<int, 2>>;

const Sampling k420 = {{2, 2}, {1, 1}, {1, 1}};
const Sampling k422 = {{2, 1}, {1, 1}, {1, 1}};
const Sampling k444 = {{1, 1}, {1, 1}, {1, 1}};

// Selects a kernel set for the scope, then the one in use before (the
// portable twin's, where it runs).
struct KernelScope {
    explicit KernelScope(VrJKernelKind k) : kind(vrj_kernels().Kind), level(vrj_kernels().Level) {
        vrj_select_kernels(k);
    }
    ~KernelScope() { vrj_select_kernels(kind, level); }
    VrJKernelKind kind;
    VrJSimdLevel level;
};

// The accurate decode with djpeg's default upsampling, to RGB or gray.
Params accurate_params(bool color) {
    Params p;
    p.AccurateIdct = 1;
    p.SmoothUpsampling = 1;
    p.ConvertColorSpace = color ? 1 : 0;
    p.OutColorSpace = VrJCS_RGB;
    return p;
}

oracle::Image decode(const Bytes& jpeg, const Params& p) {
    VrJMemIStream s(jpeg.data(), jpeg.size());
    VrJDecompressor d(&s, p, 1);
    oracle::Image img;
    img.width = static_cast<int>(d.OutputWidth());
    img.height = static_cast<int>(d.OutputHeight());
    img.comps = d.OutputComponents();
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * img.comps);
    for (int y = 0; y < img.height; ++y)
        std::memcpy(img.row(y), d.GetNextImageRow(),
                    static_cast<std::size_t>(img.width) * img.comps);
    return img;
}

// ---------------------------------------------------------------------------
// The double-precision reference
// ---------------------------------------------------------------------------

using vrjtest::component_plane;
using vrjtest::Plane;

// The triangle filter: an output sample takes 3/4 of the nearer input
// sample and 1/4 of the farther one in each direction that is upsampled 2x.
double upsampled(const Plane& p, int fx, int fy, int x, int y) {
    const int sx = x / fx, sy = y / fy;
    const int nx = fx == 2 ? (x & 1 ? sx + 1 : sx - 1) : sx;
    const int ny = fy == 2 ? (y & 1 ? sy + 1 : sy - 1) : sy;
    const double wx = fx == 2 ? 0.75 : 1.0, wy = fy == 2 ? 0.75 : 1.0;
    return wy * (wx * p.at(sx, sy) + (1 - wx) * p.at(nx, sy)) +
           (1 - wy) * (wx * p.at(sx, ny) + (1 - wx) * p.at(nx, ny));
}

inline std::uint8_t to_byte(double v) {
    return static_cast<std::uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
}

// Gray or YCbCr (to RGB) files of samplings 1x1, 2x1 and 2x2.
oracle::Image reference_decode(const Bytes& jpeg) {
    const oracle::Coefficients co = oracle::read_coefficients(jpeg);
    std::vector<Plane> planes;
    for (const oracle::Component& c : co.comps) planes.push_back(component_plane(co, c));
    oracle::Image img;
    img.width = co.width;
    img.height = co.height;
    img.comps = static_cast<int>(planes.size());
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * img.comps);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            double s[3];
            for (std::size_t c = 0; c < planes.size(); ++c)
                s[c] =
                    upsampled(planes[c], co.max_h / co.comps[c].h, co.max_v / co.comps[c].v, x, y);
            std::uint8_t* out = img.row(y) + x * img.comps;
            if (img.comps == 1) {
                out[0] = to_byte(s[0]);
                continue;
            }
            const double db = s[1] - 128, dr = s[2] - 128;
            out[0] = to_byte(s[0] + 1.402 * dr);
            out[1] = to_byte(s[0] - 0.344136 * db - 0.714136 * dr);
            out[2] = to_byte(s[0] + 1.772 * db);
        }
    return img;
}

// Mean of (a - ref) per channel.
std::vector<double> mean_error(const oracle::Image& a, const oracle::Image& ref) {
    const std::size_t comps = static_cast<std::size_t>(a.comps);
    std::vector<double> m(comps, 0.0);
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        m[i % comps] += double(a.pixels[i]) - double(ref.pixels[i]);
    for (double& v : m) v /= static_cast<double>(a.pixels.size() / comps);
    return m;
}

// ---------------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------------

oracle::Image noise(int w, int h, int comps, std::uint32_t seed) {
    oracle::Image img;
    img.width = w;
    img.height = h;
    img.comps = comps;
    img.pixels.resize(static_cast<std::size_t>(w) * h * comps);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& p : img.pixels) p = static_cast<std::uint8_t>(byte(rng));
    return img;
}

// A reduced crop of one of the real photographs when the machine has them
// (bench/fetch_photos.sh), else an empty image.
oracle::Image photo_crop(const char* file, int w, int h, bool gray) {
    // VRJ_PHOTOS: the folder bench/fetch_photos.sh unpacked the package into.
    const char* root = std::getenv("VRJ_PHOTOS");
    const std::string dirs[] = {
        std::string(root ? root : "build/photos/extracted") + "/usr/share/backgrounds/mate/nature",
        "bench/photos/usr/share/backgrounds/mate/nature"};
    for (const std::string& d : dirs) {
        std::error_code ec;
        if (!std::filesystem::is_directory(d, ec)) continue;
        std::ifstream f(d + "/" + file, std::ios::binary);
        if (!f) continue;
        const Bytes jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        oracle::DecodeOptions o;
        o.out = gray ? Space::Gray : Space::RGB;
        const oracle::Image full = oracle::decode(jpeg, o).img;
        // A third of the size, each pixel the mean of 3 x 3: no trace of the
        // file's own 8 x 8 grid and tables is left to be matched again.
        if (full.width < 3 * w || full.height < 3 * h) continue;
        oracle::Image img;
        img.width = w;
        img.height = h;
        img.comps = full.comps;
        img.pixels.resize(static_cast<std::size_t>(w) * h * img.comps);
        const int x0 = (full.width - 3 * w) / 2, y0 = (full.height - 3 * h) / 2;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < img.comps; ++c) {
                    int sum = 0;
                    for (int dy = 0; dy < 3; ++dy)
                        for (int dx = 0; dx < 3; ++dx)
                            sum += full.at(x0 + 3 * x + dx, y0 + 3 * y + dy, c);
                    img.row(y)[x * img.comps + c] = static_cast<std::uint8_t>((sum + 4) / 9);
                }
        return img;
    }
    return oracle::Image();
}

struct Source {
    const char* name;
    oracle::Image img;
    bool photo = false;
};

// Kept for the process: the photographs are decoded once.
const std::vector<Source>& sources(bool gray) {
    static std::vector<Source> cache[2];
    std::vector<Source>& s = cache[gray ? 1 : 0];
    if (!s.empty()) return s;
    const int comps = gray ? 1 : 3;
    s = {{"synthetic", oracle::synth(203, 141, comps, 11)}, {"noise", noise(160, 120, comps, 4)}};
    // VRJ_ACCURACY_SIZE=WxH takes larger crops (up to a third of a photo's
    // size) for a full run by hand; the suite keeps them small.
    int w = 256, h = 192;
    if (const char* size = std::getenv("VRJ_ACCURACY_SIZE")) std::sscanf(size, "%dx%d", &w, &h);
    for (const char* name : {"Aqua.jpg", "LadyBird.jpg", "Wood.jpg", "Garden.jpg", "Storm.jpg"}) {
        oracle::Image p = photo_crop(name, w, h, gray);
        if (!p.pixels.empty()) s.push_back({name, std::move(p), true});
    }
    return s;
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

// On q100 and q95 files from libjpeg (4:4:4, 4:2:2, 4:2:0, gray) the
// accurate decode with smooth upsampling has no bias: every channel's mean
// error against the reference is within 0.05 levels (measured up to 0.016
// on the synthetic and noise images), and its PSNR against the reference is
// at least djpeg's default decode's minus 0.1 dB (measured -0.03 to +1.7 dB).
// On photographs whose chroma sits on a few values (a grey sky) rounding the
// chroma samples to integers before the colour step leaves a bias of up to
// 0.11 levels in an 8-bit pipeline: there the bound is djpeg's own bias plus
// 0.01 (measured 0.003 above it at most where djpeg's passes 0.05).
TEST(AccurateDecoding, UnbiasedAndAsCloseAsDjpeg) {
    struct Mode {
        const char* name;
        bool gray;
        Sampling sampling;
    };
    const Mode modes[] = {
        {"444", false, k444}, {"422", false, k422}, {"420", false, k420}, {"gray", true, {}}};
    for (const Mode& m : modes) {
        for (const Source& src : sources(m.gray)) {
            for (int quality : {100, 95}) {
                oracle::EncodeOptions o;
                o.quality = quality;
                o.sampling = m.sampling;
                if (m.gray) o.in = o.jpeg = Space::Gray;
                const Bytes jpeg = oracle::encode(src.img, o);
                const oracle::Image ref = reference_decode(jpeg);
                const oracle::Image ours = decode(jpeg, accurate_params(!m.gray));
                const oracle::Image theirs = oracle::decode(jpeg).img;
                ASSERT_EQ(ours.pixels.size(), ref.pixels.size());
                ASSERT_EQ(theirs.pixels.size(), ref.pixels.size());
                const std::vector<double> bias = mean_error(ours, ref);
                const std::vector<double> peer = mean_error(theirs, ref);
                const double db = oracle::psnr(ours, ref), djpeg = oracle::psnr(theirs, ref);
                std::printf("%s %s q%d: bias", m.name, src.name, quality);
                for (double b : bias) std::printf(" %+.3f", b);
                std::printf(", PSNR %.2f dB; djpeg bias", db);
                for (double b : peer) std::printf(" %+.3f", b);
                std::printf(", PSNR %.2f dB\n", djpeg);
                for (std::size_t c = 0; c < bias.size(); ++c)
                    EXPECT_LE(std::fabs(bias[c]),
                              src.photo ? std::max(0.05, std::fabs(peer[c]) + 0.01) : 0.05)
                        << m.name << " " << src.name << " q" << quality << " channel " << c;
                EXPECT_GE(db, djpeg - 0.1) << m.name << " " << src.name << " q" << quality;
            }
        }
    }
}

// A flat colour decodes as djpeg decodes it, and the accurate rows do not
// depend on the kernel set.
TEST(AccurateDecoding, FlatColourAndEveryKernelSet) {
    oracle::Image flat;
    flat.width = 48;
    flat.height = 32;
    flat.comps = 3;
    for (int i = 0; i < flat.width * flat.height; ++i)
        flat.pixels.insert(flat.pixels.end(), {200, 60, 30});
    for (const Sampling& s : {k420, k444}) {
        oracle::EncodeOptions o;
        o.quality = 75;
        o.sampling = s;
        const Bytes jpeg = oracle::encode(flat, o);
        const oracle::Image ours = decode(jpeg, accurate_params(true));
        EXPECT_EQ(ours.pixels, oracle::decode(jpeg).img.pixels);
        EXPECT_EQ(ours.at(7, 7, 1), 60);
    }
    const Bytes jpeg = oracle::encode(oracle::synth(203, 141, 3, 3), [] {
        oracle::EncodeOptions o;
        o.quality = 90;
        o.sampling = k420;
        o.progressive = true;
        return o;
    }());
    const oracle::Image want = decode(jpeg, accurate_params(true));
    for (VrJKernelKind k : {VrJK_Scalar, VrJK_Mmx16, VrJK_Mmx16Portable}) {
        KernelScope scope(k);
        EXPECT_EQ(decode(jpeg, accurate_params(true)).pixels, want.pixels) << k;
    }
}

}  // namespace

namespace {

// YCCK to CMYK with the accurate path rounds as libjpeg's decode does: no
// bias against it (measured under 0.01) and no sample more than 3 levels off
// (the two transforms' roundings meet at the synthetic image's hard edges).
TEST(AccurateDecoding, YcckToCmykFollowsLibjpeg) {
    oracle::EncodeOptions o;
    o.quality = 95;
    o.in = Space::CMYK;
    o.jpeg = Space::YCCK;
    o.sampling = {{1, 1}, {1, 1}, {1, 1}, {1, 1}};
    const Bytes jpeg = oracle::encode(oracle::synth(96, 80, 4, 7), o);
    Params p;
    p.AccurateIdct = 1;
    p.ConvertColorSpace = 1;
    p.OutColorSpace = VrJCS_CMYK;
    const oracle::Image ours = decode(jpeg, p);
    oracle::DecodeOptions lo;
    lo.out = Space::CMYK;
    const oracle::Image theirs = oracle::decode(jpeg, lo).img;
    ASSERT_EQ(ours.pixels.size(), theirs.pixels.size());
    for (double b : mean_error(ours, theirs)) {
        std::printf("CMYK bias against libjpeg %+.4f\n", b);
        EXPECT_LE(std::fabs(b), 0.05);
    }
    EXPECT_LE(oracle::max_abs_diff(ours, theirs), 3);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------

// Our encoder on RGB (or gray) rows, quality tables, standard Huffman tables.
Bytes encode_ours(const oracle::Image& img, int quality, const Sampling& s, bool accurate,
                  bool whole = false) {
    VrJCompressor::CompSampling sampling[3];
    for (std::size_t c = 0; c < s.size() && c < 3; ++c) sampling[c] = {s[c][0], s[c][1]};
    const VrJCompressor::OutputParams p = vrjtest::output_params(
        static_cast<unsigned long>(img.width), static_cast<unsigned long>(img.height), img.comps,
        img.comps == 1 ? VrJCS_Gray : VrJCS_RGB, VrJCT_Baseline, 0, 0,
        img.comps == 3 && !s.empty() ? sampling : nullptr);
    VrJVectorOStream out;
    VrJCompressor c(&out, p, quality, VrJCInfoHeader::RU_Unknown, 0, 0, nullptr, 0);
    c.SetAccurateEncoding(accurate ? 1 : 0);
    c.SetWholeLevels(whole ? 1 : 0);
    for (int y = 0; y < img.height; ++y) c.PutNextImageRow(img.row(y));
    return out.Data();
}

// A smooth wallpaper: slow colour gradients and soft round shapes, with a
// faint seeded grain, the kind of image where a colour bias shows.
oracle::Image smooth_wallpaper(int w, int h) {
    oracle::Image img;
    img.width = w;
    img.height = h;
    img.comps = 3;
    img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> grain(-0.6, 0.6);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = double(x) / w, v = double(y) / h;
            const double blob = std::exp(-((u - 0.6) * (u - 0.6) + (v - 0.4) * (v - 0.4)) * 9);
            const double rgb[3] = {40 + 150 * u + 50 * blob, 70 + 90 * v + 30 * blob,
                                   170 - 80 * u * v + 60 * blob};
            for (int c = 0; c < 3; ++c) img.row(y)[3 * x + c] = to_byte(rgb[c] + grain(rng));
        }
    return img;
}

// q100 4:4:4 (and gray): decoded by libjpeg, the accurate encoding's mean
// error per channel against the source is within 0.05 levels (measured up
// to 0.048; the default path is 0.2 to 1.3 off in R and B) and its PSNR no
// more than 0.3 dB below cjpeg's (measured -0.21 to +0.5 dB: where the
// source's own YCbCr integers come back exactly from cjpeg's file, the
// unrounded chroma we code gains nothing).
TEST(AccurateEncoding, UnbiasedAtQuality100) {
    for (bool gray : {false, true})
        for (const Source& src : sources(gray)) {
            const Sampling s = gray ? Sampling() : k444;
            const Bytes ours = encode_ours(src.img, 100, s, true);
            const Bytes plain = encode_ours(src.img, 100, s, false);
            oracle::EncodeOptions o;
            o.quality = 100;
            o.sampling = s;
            if (gray) o.in = o.jpeg = Space::Gray;
            const Bytes theirs = oracle::encode(src.img, o);
            const oracle::Image back = oracle::decode(ours).img;
            const std::vector<double> bias = mean_error(back, src.img);
            const double db = oracle::psnr(back, src.img);
            const double cjpeg = oracle::psnr(oracle::decode(theirs).img, src.img);
            std::printf("%s %s: bias", gray ? "gray" : "444", src.name);
            for (double b : bias) std::printf(" %+.3f", b);
            std::printf(" PSNR %.2f dB (default path bias", db);
            for (double b : mean_error(oracle::decode(plain).img, src.img))
                std::printf(" %+.3f", b);
            std::printf("), cjpeg %.2f dB bias", cjpeg);
            for (double b : mean_error(oracle::decode(theirs).img, src.img))
                std::printf(" %+.3f", b);
            std::printf("\n");
            for (double b : bias) EXPECT_LE(std::fabs(b), 0.05) << src.name;
            EXPECT_GE(db, cjpeg - 0.3) << src.name;
        }
}

// The bytes of a stream from its first SOS on: what the image costs,
// without the headers (whose tables and segments the two encoders write
// differently).
double scan_bytes(const Bytes& jpeg) {
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return static_cast<double>(jpeg.size() - i);
    return static_cast<double>(jpeg.size());
}

// 4:2:0 (and gray) at q75, q85 and q95 on photographs and a smooth
// wallpaper, all decoded by libjpeg: at cjpeg's size the accurate
// encoding's PSNR is at least cjpeg's (measured 0.0 to 0.5 dB above). Our
// curve is sampled at qualities around q and read at cjpeg's scan size
// (log size, linear between the two qualities that bracket it); the
// qualities' own sizes are printed beside.
TEST(AccurateEncoding, AsGoodAsCjpegAtTheSameSize) {
    std::vector<Source> images = {{"wallpaper", smooth_wallpaper(320, 200), false}};
    for (bool gray : {false, true})
        for (const Source& s : sources(gray))
            if (s.photo) images.push_back(s);
    for (const Source& src : images)
        for (int quality : {75, 85, 95}) {
            const Sampling sampling = src.img.comps == 1 ? Sampling() : k420;
            oracle::EncodeOptions o;
            o.quality = quality;
            if (src.img.comps == 1) o.in = o.jpeg = Space::Gray;
            const Bytes theirs = oracle::encode(src.img, o);
            const double cjpeg = oracle::psnr(oracle::decode(theirs).img, src.img);
            const double target = std::log(scan_bytes(theirs));
            struct Point {
                double logSize, db;
            };
            std::vector<Point> curve;
            for (int q = quality - 6; q <= std::min(100, quality + 6); ++q) {
                const Bytes ours = encode_ours(src.img, q, sampling, true);
                curve.push_back(
                    {std::log(scan_bytes(ours)), oracle::psnr(oracle::decode(ours).img, src.img)});
            }
            double at = -1;
            for (std::size_t i = 0; i + 1 < curve.size(); ++i) {
                const Point a = curve[i], b = curve[i + 1];
                if ((a.logSize - target) * (b.logSize - target) <= 0 && a.logSize != b.logSize)
                    at = a.db + (b.db - a.db) * (target - a.logSize) / (b.logSize - a.logSize);
            }
            const Point same = curve[6];
            std::printf(
                "%s%s q%d: %.2f dB at cjpeg's size (same quality %.2f dB at size %.4f), "
                "cjpeg %.2f dB\n",
                src.img.comps == 1 ? "gray " : "", src.name, quality, at, same.db,
                std::exp(same.logSize - target), cjpeg);
            ASSERT_GT(at, 0) << src.name << " q" << quality << ": no quality near cjpeg's size";
            EXPECT_GE(at, cjpeg) << src.name << " q" << quality;
        }
}

// Pixels that libjpeg decoded from a q85 file (4:2:0 or 4:4:4), encoded
// again at q95 and at the file's own tables (q85): with whole levels the
// accurate encoding comes back within 0.3 dB of cjpeg at q95 (measured
// -0.24 to +0.19 dB on the photographs; the finer default 0.05 to 3 dB
// under cjpeg), and never below the finer default by more than the noise
// image's 0.05 dB; at the file's own tables it finds the file's levels
// again (0.05 to 21 dB above the finer default, 4:4:4 up to 0.8 dB under
// cjpeg, 4:2:0 up to 18 dB under it: the chroma that libjpeg's
// downsampling recovers exactly).
TEST(AccurateEncoding, WholeLevelsFindADecodedJpegsLevels) {
    for (const Source& src : sources(false))
        for (const Sampling& s : {k420, k444}) {
            oracle::EncodeOptions o;
            o.quality = 85;
            o.sampling = s;
            const oracle::Image decoded = oracle::decode(oracle::encode(src.img, o)).img;
            for (int quality : {95, 85}) {
                o.quality = quality;
                const double cjpeg =
                    oracle::psnr(oracle::decode(oracle::encode(decoded, o)).img, decoded);
                const double fine = oracle::psnr(
                    oracle::decode(encode_ours(decoded, quality, s, true)).img, decoded);
                const double whole = oracle::psnr(
                    oracle::decode(encode_ours(decoded, quality, s, true, true)).img, decoded);
                std::printf(
                    "%s %s q85 at q%d: whole levels %.2f dB, finer %.2f dB, cjpeg %.2f dB\n",
                    src.name, s == k420 ? "420" : "444", quality, whole, fine, cjpeg);
                EXPECT_GE(whole, fine - 0.1) << src.name << " q" << quality;
                if (quality == 95) {
                    EXPECT_GE(whole, cjpeg - 0.3) << src.name;
                }
            }
        }
}

}  // namespace
