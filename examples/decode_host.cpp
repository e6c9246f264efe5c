// decode_host: a small outside host of vrjpeg40. Decodes a JPEG file to a
// binary PPM/PGM, or with --selftest encodes and decodes an image in memory.
#include <vrjpeg/vrjpeg.h>
#include <vrjpeg/vrjstreams.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

static int decode_file(const char* in, const char* out) {
    VrJFileIStream stream(in);
    VrJDInfoHeader hdr(&stream, 1);  // the markers up to the first scan
    VrJDecompressor::InpParams params;
    if (hdr.ColorSpace() == VrJCS_YCbCr) {  // deliver RGB; gray stays gray
        params.ConvertColorSpace = 1;
        params.OutColorSpace = VrJCS_RGB;
    }
    VrJDecompressor dec(&stream, params, &hdr, 0);
    const int comps = dec.OutputComponents();
    if (comps != 1 && comps != 3) throw std::runtime_error("only gray or RGB output here");
    FILE* f = std::fopen(out, "wb");
    if (!f) throw std::runtime_error("cannot create output");
    std::fprintf(f, "P%d\n%lu %lu\n255\n", comps == 1 ? 5 : 6, hdr.Width(), hdr.Height());
    try {
        for (unsigned long y = 0; y < hdr.Height(); ++y)
            std::fwrite(dec.GetNextImageRow(), comps, hdr.Width(), f);
    } catch (...) {
        std::fclose(f);  // a corrupt stream ends the loop with an exception
        throw;
    }
    return std::fclose(f) == 0 ? 0 : 1;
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
    try {
        if (argc == 2 && std::strcmp(argv[1], "--selftest") == 0) return selftest();
        if (argc != 3) {
            std::fprintf(stderr, "usage: decode_host IN.jpg OUT.ppm | --selftest\n");
            return 2;
        }
        return decode_file(argv[1], argv[2]);
    } catch (const VrExcept& e) {
        std::fprintf(stderr, "decode_host: %s (%s)\n", e.what(), e.where());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "decode_host: %s\n", e.what());
    }
    return 1;
}
