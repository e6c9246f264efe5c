// Shared by the benchmarks: libjpeg with a throwing error manager, a photo
// decoded to RGB, cut or resampled to a size, a synthetic image, libjpeg's
// encoding of an image, the median of timings, and file reading.
#ifndef VRJ_BENCH_BENCH_COMMON_H
#define VRJ_BENCH_BENCH_COMMON_H

// jpeglib.h needs size_t and FILE declared first.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<unsigned char>;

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

struct Image {
    int w = 0, h = 0, comps = 3;
    Bytes px;
};

// Any JPEG, decoded by libjpeg to RGB.
inline Image decode_photo(const Bytes& jpeg) {
    ThrowingErrors err;
    jpeg_decompress_struct ci;
    ci.err = &err.mgr;
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&ci, TRUE);
    ci.out_color_space = JCS_RGB;
    jpeg_start_decompress(&ci);
    Image img;
    img.w = static_cast<int>(ci.output_width);
    img.h = static_cast<int>(ci.output_height);
    img.px.resize(static_cast<size_t>(img.w) * img.h * 3);
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW row = img.px.data() + static_cast<size_t>(ci.output_scanline) * img.w * 3;
        jpeg_read_scanlines(&ci, &row, 1);
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    return img;
}

// The centre of an RGB photo at the target aspect, resampled to w x h (box
// filter when shrinking, nearest sample when growing).
inline Image fit(const Image& src, int w, int h) {
    double cw = src.w, ch = src.h;
    if (cw / ch > static_cast<double>(w) / h)
        cw = ch * w / h;
    else
        ch = cw * h / w;
    const double x0 = (src.w - cw) / 2, y0 = (src.h - ch) / 2, sx = cw / w, sy = ch / h;
    Image out;
    out.w = w;
    out.h = h;
    out.px.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        const int ya = static_cast<int>(y0 + y * sy);
        const int yb = std::max(ya + 1, static_cast<int>(y0 + (y + 1) * sy));
        for (int x = 0; x < w; ++x) {
            const int xa = static_cast<int>(x0 + x * sx);
            const int xb = std::max(xa + 1, static_cast<int>(x0 + (x + 1) * sx));
            for (int c = 0; c < 3; ++c) {
                unsigned sum = 0, n = 0;
                for (int yy = ya; yy < std::min(yb, src.h); ++yy)
                    for (int xx = xa; xx < std::min(xb, src.w); ++xx, ++n)
                        sum += src.px[(static_cast<size_t>(yy) * src.w + xx) * 3 + c];
                out.px[(static_cast<size_t>(y) * w + x) * 3 + c] =
                    static_cast<unsigned char>(n ? (sum + n / 2) / n : 0);
            }
        }
    }
    return out;
}

// Bilinear resampling of the whole image to w x h: a large image with the
// photo's texture and no blocks of repeated pixels.
inline Image resample(const Image& src, int w, int h) {
    Image out;
    out.w = w;
    out.h = h;
    out.px.resize(static_cast<size_t>(w) * h * 3);
    const double sx = static_cast<double>(src.w) / w, sy = static_cast<double>(src.h) / h;
    for (int y = 0; y < h; ++y) {
        const double fy = std::max(0.0, (y + 0.5) * sy - 0.5);
        const int y0 = std::min(static_cast<int>(fy), src.h - 1), y1 = std::min(y0 + 1, src.h - 1);
        const double ay = fy - y0;
        for (int x = 0; x < w; ++x) {
            const double fx = std::max(0.0, (x + 0.5) * sx - 0.5);
            const int x0 = std::min(static_cast<int>(fx), src.w - 1);
            const int x1 = std::min(x0 + 1, src.w - 1);
            const double ax = fx - x0;
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int xx, int yy) {
                    return static_cast<double>(
                        src.px[(static_cast<size_t>(yy) * src.w + xx) * 3 + c]);
                };
                const double v = (1 - ay) * ((1 - ax) * at(x0, y0) + ax * at(x1, y0)) +
                                 ay * ((1 - ax) * at(x0, y1) + ax * at(x1, y1));
                out.px[(static_cast<size_t>(y) * w + x) * 3 + c] =
                    static_cast<unsigned char>(std::lround(v));
            }
        }
    }
    return out;
}

// Gradients, texture and edges, for runs without a photograph (1 or 3
// components).
inline Image synthetic(int w, int h, int comps = 3) {
    Image img;
    img.w = w;
    img.h = h;
    img.comps = comps;
    img.px.resize(static_cast<size_t>(w) * h * comps);
    std::uint32_t state = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = static_cast<int>(state >> 28) - 8;
            const bool edge = ((x / 97 + y / 61) & 1) != 0;
            for (int c = 0; c < comps; ++c) {
                int v = (x * 255 / std::max(1, w - 1) * (c + 1) +
                         y * 255 / std::max(1, h - 1) * (3 - c)) /
                        4;
                v += ((x * (3 + c) + y * 5) & 15) - 8 + noise + (edge ? (c == 1 ? 40 : -40) : 0);
                img.px[(static_cast<size_t>(y) * w + x) * comps + c] =
                    static_cast<unsigned char>(std::min(255, std::max(0, v)));
            }
        }
    return img;
}

// What libjpeg is told beyond jpeg_set_defaults; the defaults here are its own.
struct EncodeSettings {
    int quality = 75;
    int h0 = 2, v0 = 2;  // luma sampling, chroma 1x1
    bool progressive = false;
    bool optimize = false;
    int restartRows = 0;  // restart interval in MCU rows (libjpeg's restart_in_rows)
    J_DCT_METHOD dct = JDCT_ISLOW;
};

// An RGB or gray image encoded by libjpeg into memory.
inline Bytes encode_libjpeg(const Image& img, const EncodeSettings& s = {}) {
    ThrowingErrors err;
    jpeg_compress_struct ci;
    ci.err = &err.mgr;
    jpeg_create_compress(&ci);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&ci, &buf, &size);
    ci.image_width = static_cast<JDIMENSION>(img.w);
    ci.image_height = static_cast<JDIMENSION>(img.h);
    ci.input_components = img.comps;
    ci.in_color_space = img.comps == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&ci);
    jpeg_set_quality(&ci, s.quality, TRUE);
    ci.dct_method = s.dct;
    ci.optimize_coding = s.optimize ? TRUE : FALSE;
    ci.restart_in_rows = s.restartRows;
    if (img.comps == 3) {
        ci.comp_info[0].h_samp_factor = s.h0;
        ci.comp_info[0].v_samp_factor = s.v0;
    }
    if (s.progressive) jpeg_simple_progression(&ci);
    jpeg_start_compress(&ci, TRUE);
    const size_t stride = static_cast<size_t>(img.w) * img.comps;
    while (ci.next_scanline < ci.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(img.px.data() + ci.next_scanline * stride);
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    Bytes out(buf, buf + size);
    std::free(buf);
    return out;
}

// The median of timings (the upper one of an even count; 0 for none).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

inline Bytes read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace bench

#endif
