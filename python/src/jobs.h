// jobs: the codec work of the Python module, done without the interpreter's
// lock: decoding into plain memory, encoding rows, transforming a file.
#ifndef VRJ_PYTHON_SRC_JOBS_H
#define VRJ_PYTHON_SRC_JOBS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vrjpeg.h"

namespace vrjpy {

// Bytes to read: a buffer the caller keeps alive, or a file read into memory.
struct Source {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::string path;                 // non-empty: read the file when the job runs
    std::vector<unsigned char> file;  // its bytes
};

// A file that could not be read: errno and the path, for OSError.
struct PathError : std::runtime_error {
    PathError(int e, const std::string& p) : std::runtime_error(p), err(e), path(p) {}
    int err;
    std::string path;
};

// A refusal of the face itself (output the library does not offer for this
// file, a size above the caller's limit); the kind picks the Python class.
struct FaceError : std::runtime_error {
    enum Kind { Unsupported, Limit };
    FaceError(Kind k, const std::string& m) : std::runtime_error(m), kind(k) {}
    Kind kind;
};

// Reads the file of a path source; PathError when it cannot.
void load(Source& s);

enum class Mode { Gray, RGB, CMYK };

struct DecodeOptions {
    Mode mode = Mode::RGB;
    int scale = 1;
    bool fast = false;
    bool strict = true;
    int threads = 1;
    int maxScans = 100;
    std::uint64_t maxPixels = 0;  // 0: no limit
};

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};
using Pixels = std::unique_ptr<unsigned char, FreeDeleter>;

// What a tolerant decoder met.
struct Damage {
    int count = 0;
    std::string first;                 // the strict mode's message for the first
    std::vector<VrJProblem> problems;  // the first few
};

struct DecodedImage {
    Pixels pixels;  // height x width x components, row after row
    unsigned long width = 0, height = 0;
    int components = 0;
    Damage damage;
};

// Decodes src; the library's exceptions, PathError and FaceError pass out.
DecodedImage decode(Source& src, const DecodeOptions& o);

// Everything the header says, segments kept.
struct HeaderInfo {
    unsigned long width = 0, height = 0;
    int components = 0;
    VrJColorSpace space = VrJCS_Unknown;
    VrJCompressionType type = VrJCT_Baseline;
    std::vector<VrJCompInfo> comps;
    unsigned restart = 0;
    int orientation = 0;
    int jfif = 0, adobe = 0;
    std::vector<unsigned char> icc, exif, xmp;
    int iccStatus = 0;
    std::vector<std::vector<unsigned char>> comments;
};
HeaderInfo readHeader(Source& src);

// The name of a colour space, as the module's texts give it ("YCbCr").
const char* colorSpaceName(VrJColorSpace s);

// Rows of an array: row y, pixel x, sample c at base + y * rowStride + x *
// pixelStride + c * sampleStride (strides in bytes, any sign).
struct ImageView {
    const unsigned char* base;
    unsigned long width, height;
    int components;
    std::ptrdiff_t rowStride, pixelStride, sampleStride;
};

struct EncodeOptions {
    int quality = 85;
    int h = 2, v = 2;  // luma sampling of colour images, chroma 1x1
    bool progressive = false;
    bool optimize = false;
    unsigned restartRows = 0;
    bool fast = false;
    int threads = 1;
    std::vector<unsigned char> icc, exif, xmp, comment;
    bool hasIcc = false, hasExif = false, hasXmp = false, hasComment = false;
};

// A JPEG of the image: gray (1 component), RGB (3) or plain-ink CMYK (4).
std::vector<unsigned char> encode(const ImageView& img, const EncodeOptions& o);

struct TransformOptions {
    VrJTransformer::Orientation orientation = VrJTransformer::OR_None;
    bool crop = false;
    unsigned long cropX = 0, cropY = 0, cropW = 0, cropH = 0;
    bool grayscale = false, optimize = false, progressive = false, perfect = false;
    enum Copy { All, Comments, None } copy = All;
    unsigned restartRows = 0;
    bool strict = true;
    int maxScans = 100;
    int threads = 1;
};

struct TransformResult {
    std::vector<unsigned char> bytes;
    Damage damage;
};
TransformResult transform(Source& src, const TransformOptions& o);

}  // namespace vrjpy

#endif
