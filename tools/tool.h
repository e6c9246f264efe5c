// tool: declarations shared by the parts of the vrjpeg command-line tool.
#ifndef VRJ_TOOLS_TOOL_H
#define VRJ_TOOLS_TOOL_H

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "vrjpeg.h"

namespace tool {

// A text bar on standard error, drawn only when enabled (standard error is a
// terminal and --quiet was not given). Redraws only when the percentage moves.
class ProgressBar {
public:
    explicit ProgressBar(bool enabled) : m_enabled(enabled) {}
    ~ProgressBar() { clear(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(const char* label, unsigned long done, unsigned long total);
    // Removes the bar from the terminal line.
    void clear();

private:
    bool m_enabled;
    bool m_drawn = false;
    int m_lastPercent = -1;
    const char* m_lastLabel = nullptr;
};

// Feeds the compressor's optimization pass into a ProgressBar.
class OptimizeProgress : public VrJCompressor::OptimizationPassProgressIndicator {
public:
    explicit OptimizeProgress(ProgressBar* bar) : m_bar(bar) {}
    void Show(int show) override;
    void SetRange(int count) override;
    void SetPos(int count) override;
    void SetMessage(const char*) override {}

private:
    ProgressBar* m_bar;
    int m_range = 0;
};

// One SOS segment as found by walking the markers of a file.
struct ScanHeader {
    std::vector<int> compIds;
    int ss = 0, se = 0, ah = 0, al = 0;
};

// One APPn or COM segment: where its marker is, and its payload.
struct SegmentRef {
    int code = 0;  // 0xE0..0xEF, 0xFE
    std::size_t offset = 0;
    std::size_t payload = 0;  // offset of the bytes after the length field
    std::size_t length = 0;   // payload bytes
};

// The first frame header (SOFn) as found by the walk; code 0 without one.
struct FrameHeader {
    int code = 0;  // 0xC0..0xCF
    int precision = 0;
    unsigned width = 0, height = 0;
    std::vector<VrJCompInfo> comps;  // Id, H, V, Tq
};

struct ScanList {
    std::vector<ScanHeader> scans;
    std::vector<SegmentRef> segments;
    FrameHeader frame;
    std::vector<SegmentRef> tables;  // DQT and DRI segments before the first scan
    bool complete = false;           // the walk reached EOI
};

// Walks the markers of a whole JPEG file in memory and lists its scans and
// its APPn and COM segments.
ScanList listScans(const std::vector<std::uint8_t>& data);

const char* colorSpaceName(VrJColorSpace space);

// The info command's report: plain text, or one JSON object. A file the
// library cannot decode (arithmetic coding, lossless, other precisions, no
// scan data, cut before its frame) is described as far as its markers go;
// the reason comes back (empty for a file that decodes).
std::string printInfo(std::FILE* out, const std::string& name,
                      const std::vector<std::uint8_t>& data, bool json);

struct DemoOptions {
    std::uint32_t width = 1024;
    std::uint32_t height = 768;
};
// Synthesises the photo-like test image, interleaved RGB.
std::vector<std::uint8_t> synthesizeImage(std::uint32_t width, std::uint32_t height);
void runDemo(std::FILE* out, const DemoOptions& options);

// A transform option whose value does not parse.
struct UsageProblem : std::runtime_error {
    explicit UsageProblem(const std::string& what) : std::runtime_error(what) {}
};

class InputFile;
class OutputFile;

// The transform command (transform.cpp); vrjpeg.cpp reads the command line
// into these settings.
struct TransformSettings {
    bool optimize = false;
    bool progressive = false;
    bool smallest = false;  // progressive: the scan search
    bool grayscale = false;
    bool perfect = false;
    unsigned restart = 0;  // MCU rows, or MCUs with restartInMcus
    bool restartInMcus = false;
    VrJTransformer::Orientation orientation = VrJTransformer::None;  // the options', composed
    bool crop = false;
    unsigned long cropW = 0, cropH = 0, cropX = 0, cropY = 0;
    enum class Copy { None, Comments, Icc, All } copy = Copy::All;
    // The EXIF orientation applied to the pixels, then set to 1 (exiftran -a).
    bool autoOrient = false;
    int maxScans = 0;      // of the input; 0: no limit
    bool tolerant = true;  // a damaged input transforms as far as it goes
    int threads = 1;       // of the decompressor and of the compressor
    // Bound of the coefficients a whole-image transform holds, in MB (0: none).
    // The frame header alone sets that size, so a tiny file must not be able
    // to claim gigabytes.
    unsigned long maxMemoryMb = 1024;
};

// The value of a transform option, by name: rotate, flip, crop and copy
// parse theirs; transpose and transverse take none. UsageProblem for a value
// that does not parse.
void setTransformOption(TransformSettings* s, const std::string& name, const std::string& value);

// Transforms in into out; 0, or 2 when a damaged input was transformed as far
// as it goes (warned about).
int runTransform(const TransformSettings& s, InputFile& in, OutputFile& out, bool verbose,
                 bool progress, void (*warn)(const std::string&));

}  // namespace tool

#endif
