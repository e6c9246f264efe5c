// decode_host: a small outside host of vrjpeg40. Decodes a JPEG file to a binary
// PGM (gray) or PPM (everything else, CMYK and YCCK converted to RGB), or with
// --selftest encodes and decodes an image in memory. Exit status 0 on success,
// 1 on any failure (with one line on standard error), 2 on a usage error.
#include <vrjpeg/vrjpeg.h>
#include <vrjpeg/vrjstreams.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

// Closes out and removes the partial file when a write or the decoding fails.
struct OutputFile {
    const char* path;
    std::FILE* f;
    explicit OutputFile(const char* p) : path(p), f(std::fopen(p, "wb")) {
        if (!f) throw std::system_error(errno, std::generic_category(), p);
    }
    ~OutputFile() {
        if (f) {
            std::fclose(f);
            std::remove(path);
        }
    }
    void write(const void* data, std::size_t n) {
        if (std::fwrite(data, 1, n, f) != n)
            throw std::system_error(errno, std::generic_category(), path);
    }
    void close() {
        std::FILE* done = f;
        f = nullptr;
        if (std::fclose(done) != 0) {
            const int e = errno;
            std::remove(path);
            throw std::system_error(e, std::generic_category(), path);
        }
    }
};

static int decode_file(const char* in, const char* out) {
    VrJFileIStream stream(in);       // std::system_error when in cannot be opened
    VrJDInfoHeader hdr(&stream, 1);  // the markers up to the first scan
    // A PPM cannot hold components of an unknown colour space: refused
    // before the output is made.
    if (hdr.ColorSpace() == VrJCS_Unknown)
        throw std::runtime_error("components of an unknown colour space; no PPM for them");
    VrJDecompressor::InpParams params;
    if (hdr.ColorSpace() != VrJCS_Gray) {
        // RGB from every colour space; CMYK and YCCK files hold inverted ink,
        // as Adobe writes them, and become R = C x K / 255 on the stored
        // samples, as djpeg makes them.
        params.ConvertColorSpace = 1;
        params.OutColorSpace = VrJCS_RGB;
        params.ExtendedConversion = 1;
    }
    VrJDecompressor dec(&stream, params, &hdr, 0);
    const int comps = dec.OutputComponents();  // 1 or 3
    const unsigned long w = hdr.Width(), h = hdr.Height();

    OutputFile file(out);
    char head[64];
    const int n = std::snprintf(head, sizeof head, "P%d\n%lu %lu\n255\n", comps == 1 ? 5 : 6, w, h);
    file.write(head, static_cast<std::size_t>(n));
    for (unsigned long y = 0; y < h; ++y) {
        file.write(dec.GetNextImageRow(), comps * w);  // VrJExcept on a damaged stream
    }
    file.close();
    return 0;
}

static int selftest() {
    const unsigned long w = 40, h = 24;
    VrJCompressor::OutputParams p = {8, w, h, 3,       VrJCS_RGB, VrJCT_Baseline,
                                     1, 0, 0, nullptr, nullptr};
    VrJVectorOStream out;
    {
        VrJCompressor enc(&out, p, 90, nullptr, 0);
        std::vector<unsigned char> row(w * 3);
        for (unsigned long y = 0; y < h; ++y) {
            for (unsigned long x = 0; x < w; ++x) {
                row[3 * x] = static_cast<unsigned char>(x * 6);
                row[3 * x + 1] = static_cast<unsigned char>(y * 10);
                row[3 * x + 2] = 128;
            }
            enc.PutNextImageRow(row.data());
        }
    }
    VrJMemIStream in(out.Data().data(), out.Data().size());
    VrJDecompressor::InpParams params;
    params.ConvertColorSpace = 1;
    params.OutColorSpace = VrJCS_RGB;
    VrJDecompressor dec(&in, params, 1);
    int worst = 0;
    for (unsigned long y = 0; y < h; ++y) {
        const unsigned char* r = dec.GetNextImageRow();
        for (unsigned long x = 0; x < w; ++x) {
            int d = std::abs(int(r[3 * x + 1]) - int(y * 10));
            if (d > worst) worst = d;
        }
    }
    std::printf("vrjpeg40 %s: %lu bytes, %lux%lu, largest green error %d\n", VrJVersion(),
                static_cast<unsigned long>(out.Data().size()), dec.GetInfoHeader().Width(),
                dec.GetInfoHeader().Height(), worst);
    return worst <= 12 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--selftest") == 0) {
        try {
            return selftest();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "decode_host: selftest: %s\n", e.what());
            return 1;
        }
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: decode_host IN.jpg OUT.ppm | --selftest\n");
        return 2;
    }
    // The library raises VrJExcept subclasses (with where(), the raise site);
    // the ready-made file streams raise std::system_error; allocation failures
    // are std::bad_alloc. All derive from std::exception.
    try {
        return decode_file(argv[1], argv[2]);
    } catch (const VrJExcept& e) {
        std::fprintf(stderr, "decode_host: %s: %s (at %s)\n", argv[1], e.what(), e.where());
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "decode_host: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "decode_host: %s: %s\n", argv[1], e.what());
    }
    return 1;
}
