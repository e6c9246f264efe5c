// bench_photo: vrjpeg40 against libjpeg-turbo on real photographs, every case in
// one process with the libraries interleaved round by round.
//
//   bench_photo [--rounds N] [--size WxH]... [--cpu N] [--quick] [--only WORD] PHOTO.jpg
//
// --only keeps the cases whose name contains WORD ("decode", "4:4:4", ...);
// "=NAME" keeps only the case of that whole name ("=512x384 decode q75 4:2:0").
//
// PHOTO is any colour JPEG (bench/fetch_photos.sh fetches Debian wallpapers).
// It is decoded once, cut or scaled to each size (default 1920x1080 and
// 4000x3000), and the test streams are made from those pixels by libjpeg. Each
// round times every case once for every column, in turn, so slow drifts of
// the machine hit all columns alike; the table gives the median throughput
// and, for the ratios, the range over the rounds.
//
// Cases named "accurate" run our accurate paths: decoding with AccurateIdct
// and SmoothUpsampling, encoding with SetAccurateEncoding(1).
//
// Columns: vrj (ours); turbo default (decode: JDCT_ISLOW with fancy
// upsampling, encode: JDCT_ISLOW) and turbo fastest (decode: JDCT_IFAST
// without fancy upsampling, encode: JDCT_IFAST). Both decoders deliver RGB
// (gray for gray files); both encoders take the same RGB rows.
#include <sched.h>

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
#include <utility>
#include <vector>

#include "bench_common.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

using bench::Bytes;
using bench::encode_libjpeg;
using bench::EncodeSettings;
using bench::fit;
using bench::Image;
using bench::median;
using bench::ThrowingErrors;

// Reads rgb as three interleaved bytes per pixel and gives a one-component image of the same size,
// the input for the gray decode case.
Image to_gray(const Image& rgb) {
    Image g;
    g.w = rgb.w;
    g.h = rgb.h;
    g.comps = 1;
    g.px.resize(static_cast<size_t>(g.w) * g.h);
    for (size_t i = 0; i < g.px.size(); ++i) {
        const unsigned char* p = &rgb.px[i * 3];
        // The weights add up to 256, so the shift by 8 divides by their sum and the 128 rounds to
        // nearest. White gives 255 * 256 + 128 = 65408, which shifts down to 255, so the result
        // fits a byte.
        g.px[i] = static_cast<unsigned char>((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
    }
    return g;
}

// ---- encoders ---------------------------------------------------------------

Bytes encode_vrj(const Image& img, const EncodeSettings& s, bool accurate = false) {
    const VrJCompressor::CompSampling sampling[3] = {{s.h0, s.v0}, {1, 1}, {1, 1}};
    VrJCompressor::OutputParams p;
    p.Precision = 8;
    p.Width = static_cast<unsigned long>(img.w);
    p.Height = static_cast<unsigned long>(img.h);
    p.ComponentNumber = img.comps;
    p.ColorSpace = img.comps == 1 ? VrJCS_Gray : VrJCS_RGB;
    p.CompType = s.progressive ? VrJCT_Progressive : VrJCT_Baseline;
    p.HuffmanCoding = 1;
    p.OptimizeTables = s.optimize ? 1 : 0;
    p.RestartInterval = 0;
    p.Sampling = img.comps == 3 ? sampling : nullptr;
    p.CompIds = nullptr;
    VrJVectorOStream out;
    VrJCompressor c(&out, p, s.quality, VrJCInfoHeader::RU_Unknown, 0, 0, nullptr, 0);
    c.SetAccurateEncoding(accurate ? 1 : 0);
    const size_t stride = static_cast<size_t>(img.w) * img.comps;
    for (int y = 0; y < img.h; ++y) c.PutNextImageRow(img.px.data() + y * stride);
    return out.Data();
}

// ---- decoders ---------------------------------------------------------------

// accurate: the accurate transform with smooth upsampling (the tool's default).
std::uint32_t decode_vrj(const Bytes& jpeg, bool accurate = false) {
    VrJMemIStream stream(jpeg.data(), jpeg.size());
    VrJDInfoHeader probe;
    {
        VrJMemIStream head(jpeg.data(), jpeg.size());
        probe.OverrideFromStream(&head, 1);
    }
    VrJDecompressor::InpParams p;
    if (probe.ColorSpace() == VrJCS_YCbCr) {
        p.ConvertColorSpace = 1;
        p.OutColorSpace = VrJCS_RGB;
    }
    p.AccurateIdct = accurate ? 1 : 0;
    p.SmoothUpsampling = accurate ? 1 : 0;
    VrJDecompressor d(&stream, p, 1);
    const unsigned long h = d.GetInfoHeader().Height();
    const size_t rowBytes = static_cast<size_t>(d.GetInfoHeader().Width()) * d.OutputComponents();
    std::uint32_t sum = 0;
    for (unsigned long y = 0; y < h; ++y) sum = sum * 31 + d.GetNextImageRow()[(y * 7) % rowBytes];
    return sum;
}

std::uint32_t decode_libjpeg(const Bytes& jpeg, bool fancy, J_DCT_METHOD dct) {
    ThrowingErrors err;
    jpeg_decompress_struct ci;
    // The error manager has to be in place before jpeg_create_decompress, which may already report
    // errors through it.
    ci.err = &err.mgr;
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&ci, TRUE);
    // These settings belong between jpeg_read_header, which fills in defaults, and
    // jpeg_start_decompress, which acts on them. A one-component file keeps its default output and
    // so stays gray.
    if (ci.num_components == 3) ci.out_color_space = JCS_RGB;
    ci.do_fancy_upsampling = fancy ? TRUE : FALSE;
    ci.dct_method = dct;
    jpeg_start_decompress(&ci);
    const size_t rowBytes = static_cast<size_t>(ci.output_width) * ci.output_components;
    Bytes row(rowBytes);
    std::uint32_t sum = 0;
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW r = row.data();
        // Taken before the read because jpeg_read_scanlines advances output_scanline; the byte
        // picked then matches the one decode_vrj picks for the same row.
        const unsigned y = ci.output_scanline;
        jpeg_read_scanlines(&ci, &r, 1);
        sum = sum * 31 + row[(y * 7) % rowBytes];
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    return sum;
}

// ---- the table ----------------------------------------------------------------

double seconds(const std::function<void()>& fn) {
    // The steady clock never steps backwards, so a clock adjustment during a run can't distort the
    // difference.
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One table row: three ways to do the same job and their times in seconds. Entry r of each time
// vector comes from round r, and ratio_range depends on that pairing.
struct Case {
    // The callables come in the order ours, fastest, default. All three have the same type, so
    // swapping two of them compiles and merely mislabels the columns.
    Case(std::string n, double mp, std::function<void()> o, std::function<void()> f,
         std::function<void()> d)
        : name(std::move(n)),
          megapixels(mp),
          ours(std::move(o)),
          fast(std::move(f)),
          dflt(std::move(d)) {}
    std::string name;
    double megapixels;
    std::function<void()> ours, fast, dflt;  // dflt: turbo default, fast: turbo fastest
    std::vector<double> tOurs, tFast, tDflt;
};

// Compares the two times of the same round, not the medians, so a slow spell that hits both
// cancels out. Ours 0.10 and 0.12 against peer 0.20 and 0.18 give 2.0 and 1.5, hence lo 1.5 and hi
// 2.0. Peer needs at least as many entries as ours; with no entries lo stays 1e9 and hi 0.
void ratio_range(const std::vector<double>& ours, const std::vector<double>& peer, double& lo,
                 double& hi) {
    lo = 1e9;
    hi = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const double r = peer[i] / ours[i];  // > 1: we are faster
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
}

// rgb and gray must outlive the cases; the streams are kept in files.
void add_cases(std::vector<Case>& cases, const Image& rgb, const Image& gray,
               std::vector<Bytes>& files) {
    const std::string size = std::to_string(rgb.w) + "x" + std::to_string(rgb.h);
    const double mp = rgb.w * static_cast<double>(rgb.h) / 1e6;

    struct Dec {
        const char* name;
        EncodeSettings settings;
        bool gray;
    };
    EncodeSettings q75, q95, q95_444, rst, prog;
    q95.quality = 95;
    q95_444.quality = 95;
    q95_444.h0 = q95_444.v0 = 1;
    rst.restartRows = 1;
    prog.progressive = true;
    prog.optimize = true;
    const Dec decs[] = {
        {"decode q75 4:2:0", q75, false},     {"decode q95 4:2:0", q95, false},
        {"decode q95 4:4:4", q95_444, false}, {"decode gray q75", q75, true},
        {"decode q75 restarts", rst, false},  {"decode q75 progressive", prog, false}};
    for (const Dec& d : decs) {
        files.push_back(encode_libjpeg(d.gray ? gray : rgb, d.settings));
        const Bytes* file = &files.back();
        cases.emplace_back(
            size + " " + d.name, mp, [file] { decode_vrj(*file); },
            [file] { decode_libjpeg(*file, false, JDCT_IFAST); },
            [file] { decode_libjpeg(*file, true, JDCT_ISLOW); });
        // The accurate path (AccurateIdct with SmoothUpsampling) on the same
        // file, for the first four cases.
        if (&d - decs < 4)
            cases.emplace_back(
                size + " " + d.name + " accurate", mp, [file] { decode_vrj(*file, true); },
                [file] { decode_libjpeg(*file, false, JDCT_IFAST); },
                [file] { decode_libjpeg(*file, true, JDCT_ISLOW); });
    }

    struct Enc {
        const char* name;
        EncodeSettings settings;
    };
    EncodeSettings opt;
    opt.optimize = true;
    const Enc encs[] = {{"encode q75 4:2:0", q75},
                        {"encode q95 4:2:0", q95},
                        {"encode q95 4:4:4", q95_444},
                        {"encode q75 optimized", opt},
                        {"encode q75 progressive", prog}};
    for (const Enc& e : encs) {
        const Image* img = &rgb;
        EncodeSettings fastSettings = e.settings, dfltSettings = e.settings;
        fastSettings.dct = JDCT_IFAST;
        cases.emplace_back(
            size + " " + e.name, mp, [img, e] { encode_vrj(*img, e.settings); },
            [img, fastSettings] { encode_libjpeg(*img, fastSettings); },
            [img, dfltSettings] { encode_libjpeg(*img, dfltSettings); });
        // Accurate encoding (SetAccurateEncoding) for the first three cases.
        if (&e - encs < 3)
            cases.emplace_back(
                size + " " + e.name + " accurate", mp,
                [img, e] { encode_vrj(*img, e.settings, true); },
                [img, fastSettings] { encode_libjpeg(*img, fastSettings); },
                [img, dfltSettings] { encode_libjpeg(*img, dfltSettings); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5, cpu = -1;
    std::vector<std::pair<int, int>> sizes;
    const char* photo = nullptr;
    bool quick = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--cpu" && i + 1 < argc) {
            cpu = std::atoi(argv[++i]);
        } else if (a == "--size" && i + 1 < argc) {
            int w = 0, h = 0;
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 16 || h < 16) {
                std::fprintf(stderr, "bench_photo: bad size %s\n", argv[i]);
                return 2;
            }
            sizes.push_back({w, h});
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--quick") {
            quick = true;
        } else if (a[0] != '-' && !photo) {
            photo = argv[i];
        } else {
            std::fprintf(stderr,
                         "usage: bench_photo [--rounds N] [--size WxH]... [--cpu N] [--quick] "
                         "[--only WORD] PHOTO.jpg\n");
            return 2;
        }
    }
    if (!photo) {
        std::fprintf(stderr, "bench_photo: no photo given (bench/fetch_photos.sh fetches some)\n");
        return 2;
    }
    if (quick) {
        rounds = 1;
        sizes = {{320, 240}};
    }
    if (sizes.empty()) sizes = {{1920, 1080}, {4000, 3000}};
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
    }

    const Image source = bench::decode_photo(bench::read_file(photo));
    // Reserved up front: the cases point into these vectors.
    std::vector<Image> images, grays;
    images.reserve(sizes.size());
    grays.reserve(sizes.size());
    std::vector<Bytes> files;
    files.reserve(sizes.size() * 8);  // six decode files per size
    std::vector<Case> cases;
    for (const auto& s : sizes) {
        images.push_back(fit(source, s.first, s.second));
        grays.push_back(to_gray(images.back()));
        add_cases(cases, images.back(), grays.back(), files);
    }
    if (!only.empty())
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&](const Case& c) {
                                       if (only[0] == '=') return c.name != only.substr(1);
                                       return c.name.find(only) == std::string::npos;
                                   }),
                    cases.end());

    for (int r = 0; r < rounds; ++r) {
        for (Case& c : cases) {
            c.tOurs.push_back(seconds(c.ours));
            c.tFast.push_back(seconds(c.fast));
            c.tDflt.push_back(seconds(c.dflt));
        }
    }

    std::printf(
        "%s, %d rounds interleaved; megapixels per second (median); ratios are ours/turbo "
        "as min-max over the rounds\n",
        photo, rounds);
    std::printf("%-36s %8s %8s %8s %13s %13s\n", "case", "vrj", "default", "fastest", "vrj/default",
                "vrj/fastest");
    for (const Case& c : cases) {
        double dlo, dhi, flo, fhi;
        ratio_range(c.tOurs, c.tDflt, dlo, dhi);
        ratio_range(c.tOurs, c.tFast, flo, fhi);
        std::printf("%-36s %8.1f %8.1f %8.1f %6.2f-%-6.2f %6.2f-%-6.2f\n", c.name.c_str(),
                    c.megapixels / median(c.tOurs), c.megapixels / median(c.tDflt),
                    c.megapixels / median(c.tFast), dlo, dhi, flo, fhi);
    }
    return 0;
}
