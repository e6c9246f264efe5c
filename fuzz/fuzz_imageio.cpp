// fuzz_imageio: the tool's PNG, PPM, PGM and PAM readers on arbitrary bytes,
// opened and read row by row as `vrjpeg encode` reads its input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

#include "imageio.h"

namespace fuzz_imageio_impl {

// Rows read at most: a header may declare 65535 x 65535 pixels, which is
// legitimate work proportional to the declared size.
const std::size_t kByteBudget = std::size_t(1) << 22;

volatile unsigned g_sink;

}  // namespace fuzz_imageio_impl

using namespace fuzz_imageio_impl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The tool takes up to 8 bytes to tell the format, then hands over the rest.
    const std::size_t n = size < 8 ? size : 8;
    if (!tool::isPng(data, n) && !tool::isPnm(data, n)) return 0;
    std::vector<uint8_t> rest(data + n, data + size);
    // fmemopen refuses an empty buffer; one byte more is read as the end.
    std::FILE* f = rest.empty() ? std::tmpfile() : fmemopen(rest.data(), rest.size(), "rb");
    if (!f) return 0;
    unsigned warnings = 0;
    try {
        std::unique_ptr<tool::ImageReader> img =
            tool::openImage(f, data, n, "in", [&](const std::string& w) { warnings += w.size(); });
        const tool::ImageInfo& info = img->info();
        if (info.width == 0 || info.height == 0 || info.width > 65535 || info.height > 65535 ||
            info.channels < 1 || info.channels > 8)
            __builtin_trap();
        std::vector<uint8_t> row(info.rowBytes() + 1, 0xA5);
        std::size_t spent = 0;
        for (std::uint32_t y = 0; y < info.height && spent <= kByteBudget; ++y) {
            img->readRow(row.data());
            // The reader writes exactly one row.
            if (row[info.rowBytes()] != 0xA5) __builtin_trap();
            g_sink = g_sink + row[0];
            spent += info.rowBytes();
        }
        const tool::Metadata& m = img->metadata();
        g_sink = g_sink + static_cast<unsigned>(m.icc.size() + m.exif.size() + m.xmp.size());
    } catch (const tool::Error&) {
    } catch (const std::bad_alloc&) {
    }
    g_sink = g_sink + warnings;
    std::fclose(f);
    return 0;
}
