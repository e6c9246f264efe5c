// imageio: the tool's image files: PNG (through libpng), PPM, PGM and PAM.
#ifndef VRJ_TOOLS_IMAGEIO_H
#define VRJ_TOOLS_IMAGEIO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

// A failure of the tool itself (bad input file, unsupported format); the
// text is printed after "vrjpeg: ".
struct Error : std::runtime_error {
    explicit Error(const std::string& what) : std::runtime_error(what) {}
};

// What the samples of an image mean.
enum class Layout { Gray, RGB, CMYK, Other };

// Interleaved 8-bit image, rows top to bottom without padding.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    Layout layout = Layout::Other;
    std::vector<std::uint8_t> pixels;

    std::size_t rowBytes() const { return static_cast<std::size_t>(width) * channels; }
    const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * rowBytes(); }
    std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * rowBytes(); }
};

using WarningSink = std::function<void(const std::string&)>;

// Reads a PNG, PPM (P6), PGM (P5) or PAM (P7) image, told apart by its first
// bytes. Alpha is dropped and 16-bit samples are reduced to 8 bits, each with
// a warning. name is used in messages.
Image readImage(std::FILE* in, const std::string& name, const WarningSink& warn);

enum class Format { PNG, PPM, PGM, PAM };

// The format an output path asks for by its extension; false when unknown.
bool formatFromPath(const std::string& path, Format* format);

// Writes an image row by row: the header first, then each row as it comes.
class ImageWriter {
public:
    virtual ~ImageWriter();
    virtual void writeRow(const std::uint8_t* row) = 0;
    // Completes the file (libpng's end chunk); call after the last row.
    virtual void finish() = 0;
};

// tupleType is the PAM TUPLTYPE (empty: none written). Refuses layouts the
// format cannot hold with an Error.
std::unique_ptr<ImageWriter> makeWriter(Format format, std::FILE* out, std::uint32_t width,
                                        std::uint32_t height, int channels,
                                        const std::string& tupleType);

}  // namespace tool

#endif
