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

struct ScanList {
    std::vector<ScanHeader> scans;
    bool complete = false;  // the walk reached EOI
};

// Walks the markers of a whole JPEG file in memory and lists its scans.
ScanList listScans(const std::vector<std::uint8_t>& data);

const char* colorSpaceName(VrJColorSpace space);

// The info command's report: plain text, or one JSON object.
void printInfo(std::FILE* out, const std::string& name, const std::vector<std::uint8_t>& data,
               bool json);

struct DemoOptions {
    std::uint32_t width = 1024;
    std::uint32_t height = 768;
};
// Synthesises the photo-like test image, interleaved RGB.
std::vector<std::uint8_t> synthesizeImage(std::uint32_t width, std::uint32_t height);
void runDemo(std::FILE* out, const DemoOptions& options);

// A transform command line that cannot run; an empty text asks for the usage.
struct UsageProblem : std::runtime_error {
    explicit UsageProblem(const std::string& what) : std::runtime_error(what) {}
};

// The transform command (transform.cpp): words are its arguments after the
// command name. Usage problems are thrown as UsageProblem, failures as the
// library's exceptions, Error or std::system_error.
int runTransform(const std::vector<std::string>& words, bool verbose);

}  // namespace tool

#endif
