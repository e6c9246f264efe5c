// imageio: the tool's image files: PNG (through libpng), PPM, PGM and PAM, read and
// written one row at a time.
#ifndef VRJ_TOOLS_IMAGEIO_H
#define VRJ_TOOLS_IMAGEIO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tool {

// A failure the tool reports: the text (which names the file it concerns) is
// printed after "vrjpeg: "; where is the library's raise site, if any.
struct Error : std::runtime_error {
    explicit Error(const std::string& what, const std::string& where = "")
        : std::runtime_error(what), where(where) {}
    std::string where;
};

// What the samples of an image mean. CMYK is plain ink: 0 is no ink.
enum class Layout { Gray, RGB, CMYK, Other };

struct ImageInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    Layout layout = Layout::Other;
    std::size_t rowBytes() const { return static_cast<std::size_t>(width) * channels; }
};

// Metadata an image file carries besides its pixels, in the form JPEG
// segments hold it.
struct Metadata {
    std::vector<std::uint8_t> icc;      // the whole ICC profile
    std::vector<std::uint8_t> exif;     // the TIFF structure (no "Exif\0\0" in front)
    std::vector<std::uint8_t> xmp;      // the XMP packet (extended XMP merged in)
    std::vector<std::string> comments;  // JPEG COM segments, PNG Comment text chunks
    // The pixel density: JFIF units (0 aspect ratio, 1 dpi, 2 dpcm), -1 for none.
    int densityUnits = -1;
    unsigned xDensity = 0, yDensity = 0;
    // A JPEG input's APPn and COM segments as they are (marker, payload),
    // which an encoded JPEG copies instead of the three above.
    std::vector<std::pair<int, std::vector<std::uint8_t>>> segments;
};

using WarningSink = std::function<void(const std::string&)>;

// An image read row by row, top to bottom.
class ImageReader {
public:
    virtual ~ImageReader();
    const ImageInfo& info() const { return m_info; }
    const Metadata& metadata() const { return m_meta; }
    // Fills dest with the next row (info().rowBytes() bytes, interleaved).
    virtual void readRow(std::uint8_t* dest) = 0;
    // After the last row: empty for a complete image, else one line saying
    // what was missing or damaged (a JPEG input decoded tolerantly).
    virtual std::string damage() const { return ""; }

protected:
    ImageInfo m_info;
    Metadata m_meta;
};

// True when the first bytes of a file are a PNG signature or a PNM/PAM magic.
bool isPng(const unsigned char* head, std::size_t n);
bool isPnm(const unsigned char* head, std::size_t n);

// Reads the header of a PNG, PPM (P6), PGM (P5) or PAM (P7) image whose first
// n bytes (at most 8) were already taken from in into head. Alpha is dropped
// and 16-bit samples are reduced to 8 bits, each with a warning. Only an
// interlaced PNG is read whole here (every pass touches every row); the
// others are read as rows are asked for. name is used in messages.
std::unique_ptr<ImageReader> openImage(std::FILE* in, const unsigned char* head, std::size_t n,
                                       const std::string& name, const WarningSink& warn);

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

// tupleType is the PAM TUPLTYPE (empty: none written); meta goes into PNG
// chunks (iCCP, eXIf, iTXt XMP, tEXt or iTXt Comment, pHYs) and is dropped
// by the other formats. Refuses
// layouts the format cannot hold with an Error naming name.
std::unique_ptr<ImageWriter> makeWriter(Format format, std::FILE* out, const std::string& name,
                                        const ImageInfo& image, const std::string& tupleType,
                                        const Metadata& meta);

// Sample conversions shared by the commands.
// Plain CMYK (0 = no ink) to and from the inverted form Adobe JPEG files hold.
void invertSamples(std::uint8_t* row, std::size_t n);
// JPEG's luma from RGB (0.299 R + 0.587 G + 0.114 B, rounded).
void rgbToGray(const std::uint8_t* rgb, std::uint8_t* gray, std::uint32_t width);

}  // namespace tool

#endif
