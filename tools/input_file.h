// input_file: the tool's input files: opened before anything is read, told apart by
// their first bytes, and JPEG files decoded row by row.
#ifndef VRJ_TOOLS_INPUT_FILE_H
#define VRJ_TOOLS_INPUT_FILE_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "imageio.h"
#include "vrjpeg.h"

namespace tool {

// An open input: a path, or "-" for standard input. Opening reads nothing,
// so the output can be checked against it first.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // "standard input" for "-", else the path: the name messages use.
    const std::string& name() const { return m_name; }
    const struct stat& status() const { return m_st; }

    // Takes the first bytes (up to 8) that tell the format.
    void readHead();
    const unsigned char* head() const { return m_head; }
    std::size_t headSize() const { return m_headSize; }
    bool isJpeg() const { return m_headSize >= 2 && m_head[0] == 0xFF && m_head[1] == 0xD8; }

    // The rest of the file after the head, as a stream.
    std::FILE* rest();
    // A seekable descriptor (the caller's to close) that reads the whole
    // file from its first byte: the file itself, or for a pipe or device a
    // temporary copy that is already unlinked.
    int seekableCopy();

private:
    std::string m_name;
    int m_fd = -1;
    struct stat m_st {};
    off_t m_start = 0;  // offset of the first byte (standard input may not start at 0)
    unsigned char m_head[8];
    std::size_t m_headSize = 0;
    std::FILE* m_file = nullptr;
    std::unique_ptr<char[]> m_buffer;  // m_file's, larger than stdio's own
};

// Rethrows the exception being handled as an Error naming the file it
// concerns; an Error already carrying a name passes unchanged.
[[noreturn]] void rethrowNamed(const std::string& name);

// The header of a stream that holds an image with at least one scan, read
// from a clone of it; an Error naming the file otherwise (as djpeg, which
// refuses a file without a scan).
VrJDInfoHeader probeHeader(VrJIStream& stream, const std::string& name);

// After the decompressor refused a stream's scans with maxScans set: an
// Error naming the limit and how to raise it when the stream (a fresh
// clone, walked from where it stands) holds more scans than that; nothing
// otherwise.
void explainScanLimit(VrJIStream& stream, int maxScans, const std::string& name);

// What a decompressor met, for one line: empty for none, else the first
// problem's kind and position, and how many there were ("extraneous bytes
// before a marker at byte 1234; 3 problems").
std::string describeProblems(const VrJDecompressor& dec);

// How JPEG inputs are decoded.
struct JpegOptions {
    int maxScans = 0;  // files of more scans are refused; 0: no limit
    // A damaged or cut file decodes as far as it goes; false (--strict): any
    // problem ends in an Error, also one that decodes as if intact.
    bool tolerant = true;
    bool keepSegments = true;  // APPn and COM segments read for the metadata
    int threads = 1;           // the decompressor's (and the compressor's, when encoding)
    bool accurate = false;     // AccurateIdct: the accurate transform and colour step
    bool smooth = false;       // SmoothUpsampling
};

// A JPEG file decoded row by row.
class JpegReader {
public:
    // fd: a seekable descriptor, owned from here on. Reads the frame header
    // (of a copy of the stream) for colourSpace().
    JpegReader(int fd, const std::string& name, const JpegOptions& options);
    ~JpegReader();

    VrJColorSpace colorSpace() const { return m_space; }
    // Starts decoding with params (the options' fields are filled in); the
    // header and the output's size and components are then known.
    void start(VrJDecompressor::InpParams params);
    const VrJDInfoHeader& header() const { return m_dec->GetInfoHeader(); }
    int components() const { return m_dec->OutputComponents(); }
    unsigned long outputWidth() const { return m_dec->OutputWidth(); }
    unsigned long outputHeight() const { return m_dec->OutputHeight(); }
    const unsigned char* nextRow();
    // What tolerant decoding met: empty for a complete image, else one line
    // naming the file and the first problem's kind. Complete once every row
    // is read.
    std::string damage() const;
    // The ICC profile, EXIF, XMP (its extension merged in), comments and
    // density of the kept segments, for a PNG; *xmpProblem says why an
    // extension could not be merged.
    Metadata metadata(std::string* xmpProblem = nullptr) const;

private:
    std::string m_name;
    JpegOptions m_options;
    VrJColorSpace m_space = VrJCS_Unknown;
    std::unique_ptr<VrJIStream> m_stream;
    std::unique_ptr<VrJDecompressor> m_dec;
};

// A JPEG file as an image to encode again: gray, RGB, or plain CMYK. Its
// metadata() holds its APPn and COM segments as they are.
std::unique_ptr<ImageReader> openJpegImage(int fd, const std::string& name,
                                           const JpegOptions& options);

}  // namespace tool

#endif
