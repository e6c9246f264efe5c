// encode_host: a small outside host of vrjpeg40. Encodes a binary PGM (P5) or
// PPM (P6) file of 8-bit samples to a JPEG file, 4:2:0 for colour, at a quality
// from 1 to 100 (default 90). Exit status 0 on success, 1 on any failure (one
// line on standard error, no output file left), 2 on a usage error.
#include <vrjpeg/vrjpeg.h>
#include <vrjpeg/vrjstreams.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The next number of a PNM header, skipping white space and comments.
unsigned long header_number(std::FILE* f, const char* path) {
    int c = std::fgetc(f);
    while (c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        if (c == '#')
            while (c != '\n' && c != EOF) c = std::fgetc(f);
        c = std::fgetc(f);
    }
    unsigned long n = 0;
    int digits = 0;
    for (; c >= '0' && c <= '9' && digits < 9; ++digits, c = std::fgetc(f)) n = n * 10 + (c - '0');
    if (digits == 0 || digits == 9)
        throw std::runtime_error(std::string(path) + ": not a PGM or PPM file");
    return n;  // the one white-space byte after the number is consumed
}

struct Image {
    File file;
    unsigned long width = 0, height = 0;
    int components = 0;
};

Image open_pnm(const char* path) {
    Image img;
    img.file.reset(std::fopen(path, "rb"));
    if (!img.file) throw std::system_error(errno, std::generic_category(), path);
    std::FILE* f = img.file.get();
    const int p = std::fgetc(f), kind = std::fgetc(f);
    if (p != 'P' || (kind != '5' && kind != '6'))
        throw std::runtime_error(std::string(path) + ": not a binary PGM or PPM file");
    img.components = kind == '5' ? 1 : 3;
    img.width = header_number(f, path);
    img.height = header_number(f, path);
    if (header_number(f, path) != 255)
        throw std::runtime_error(std::string(path) + ": only 8-bit samples (maximum 255)");
    // The codec refuses sizes it cannot write (0, above 65535) with
    // VrJExcept_BadCompressParams; checked here to name the file.
    if (img.width == 0 || img.height == 0 || img.width > 65535 || img.height > 65535)
        throw std::runtime_error(std::string(path) + ": a JPEG holds 1 to 65535 pixels a side");
    return img;
}

int encode_file(const char* in, const char* out, int quality) {
    Image img = open_pnm(in);
    VrJCompressor::OutputParams p = {};
    p.Precision = 8;
    p.Width = img.width;
    p.Height = img.height;
    p.ComponentNumber = img.components;
    p.ColorSpace = img.components == 1 ? VrJCS_Gray : VrJCS_RGB;  // RGB becomes YCbCr 4:2:0
    p.CompType = VrJCT_Baseline;
    p.HuffmanCoding = 1;
    p.OptimizeTables = 1;  // smaller files for a second pass over the coefficients

    std::vector<unsigned char> row(img.width * img.components);
    try {
        VrJFileOStream stream(out);  // std::system_error when out cannot be made
        // A JFIF segment without a density (aspect ratio 1:1).
        VrJCompressor enc(&stream, p, quality, VrJCInfoHeader::RU_AspectRatio, 1, 1, nullptr, 0);
        enc.SetAccurateEncoding(1);  // colour, DCT and quantization rounded to nearest
        for (unsigned long y = 0; y < img.height; ++y) {
            if (std::fread(row.data(), 1, row.size(), img.file.get()) != row.size())
                throw std::runtime_error(std::string(in) + ": the image data end early");
            enc.PutNextImageRow(row.data());  // the last row finishes the stream
        }
    } catch (...) {
        std::remove(out);
        throw;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: encode_host IN.ppm|IN.pgm OUT.jpg [QUALITY]\n");
        return 2;
    }
    const int quality = argc == 4 ? std::atoi(argv[3]) : 90;
    if (quality < 1 || quality > 100) {
        std::fprintf(stderr, "encode_host: the quality is 1 to 100\n");
        return 2;
    }
    try {
        return encode_file(argv[1], argv[2], quality);
    } catch (const VrJExcept& e) {
        std::fprintf(stderr, "encode_host: %s: %s (at %s)\n", argv[2], e.what(), e.where());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "encode_host: %s\n", e.what());
    }
    return 1;
}
