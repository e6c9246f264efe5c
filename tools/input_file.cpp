// input_file: opening inputs, temporary copies of pipes, and JPEG decoding for the commands.
#include "input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "vrjstreams.h"

namespace tool {

namespace {

[[noreturn]] void failErrno(const std::string& name, int err) {
    throw Error(name + ": " + std::strerror(err));
}

// A file that disappears with its descriptor, for a copy of standard input.
int anonymousFile(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string path = base + "/vrjpeg-input-XXXXXX";
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    fd = ::mkstemp(buf.data());
    if (fd < 0) failErrno(name + ": temporary copy in " + base, errno);
    ::unlink(buf.data());
    return fd;
}

void writeAll(int fd, const unsigned char* data, std::size_t n, const std::string& name) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) failErrno(name + ": temporary copy", w < 0 ? errno : EIO);
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

InputFile::InputFile(const std::string& path) : m_name(path == "-" ? "standard input" : path) {
    if (path == "-") {
        m_fd = ::dup(STDIN_FILENO);
        if (m_fd < 0) failErrno(m_name, errno);
    } else {
        do {
            m_fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        } while (m_fd < 0 && errno == EINTR);
        if (m_fd < 0) failErrno(m_name, errno);
    }
    if (::fstat(m_fd, &m_st) != 0) {
        int e = errno;
        ::close(m_fd);
        failErrno(m_name, e);
    }
    if (S_ISDIR(m_st.st_mode)) {
        ::close(m_fd);
        failErrno(m_name, EISDIR);
    }
    if (S_ISREG(m_st.st_mode)) {
        m_start = ::lseek(m_fd, 0, SEEK_CUR);
        if (m_start < 0) m_start = 0;
    }
}

InputFile::~InputFile() {
    if (m_file)
        std::fclose(m_file);
    else if (m_fd >= 0)
        ::close(m_fd);
}

void InputFile::readHead() {
    while (m_headSize < sizeof m_head) {
        ssize_t n = ::read(m_fd, m_head + m_headSize, sizeof m_head - m_headSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failErrno(m_name, errno);
        if (n == 0) break;
        m_headSize += static_cast<std::size_t>(n);
    }
}

std::FILE* InputFile::rest() {
    if (!m_file) {
        m_file = ::fdopen(m_fd, "rb");
        if (!m_file) failErrno(m_name, errno);
    }
    return m_file;
}

int InputFile::seekableCopy() {
    if (S_ISREG(m_st.st_mode)) {
        int fd = ::dup(m_fd);
        if (fd < 0) failErrno(m_name, errno);
        if (::lseek(fd, m_start, SEEK_SET) < 0) {
            int e = errno;
            ::close(fd);
            failErrno(m_name, e);
        }
        return fd;
    }
    // Scans are read more than once, so a pipe is copied to disk first.
    int fd = anonymousFile(m_name);
    try {
        writeAll(fd, m_head, m_headSize, m_name);
        std::vector<unsigned char> buf(1 << 16);
        for (;;) {
            ssize_t n = ::read(m_fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failErrno(m_name, errno);
            if (n == 0) break;
            writeAll(fd, buf.data(), static_cast<std::size_t>(n), m_name);
        }
        if (::lseek(fd, 0, SEEK_SET) != 0) failErrno(m_name, errno);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

void rethrowNamed(const std::string& name) {
    try {
        throw;
    } catch (const Error&) {
        throw;
    } catch (const VrJExcept& e) {
        throw Error(name + ": " + e.what(), e.where());
    } catch (const VrExcept& e) {
        throw Error(name + ": " + e.what(), e.where());
    } catch (const std::system_error& e) {
        throw Error(name + ": " + e.code().message());
    }
}

// ---- JPEG ----------------------------------------------------------------

JpegReader::JpegReader(int fd, const std::string& name, const JpegOptions& options)
    : m_name(name), m_options(options) {
    try {
        m_stream = std::make_unique<VrJFileIStream>(fd);
        // The colour space decides the conversion asked for, so the header
        // is read once ahead, from a copy of the stream.
        std::unique_ptr<VrJIStream> probe(m_stream->Clone());
        try {
            VrJDInfoHeader h(probe.get(), 1);
            if (!h.HasImage()) throw Error(m_name + ": the stream holds tables but no image");
            m_space = h.ColorSpace();
        } catch (const VrJExcept_EOF&) {
            // Cut inside the markers: a tolerant decoder may still make an
            // image of it once the frame is read.
            if (!m_options.tolerant) throw;
            std::unique_ptr<VrJIStream> again(m_stream->Clone());
            VrJDecompressor::InpParams p;
            p.Tolerant = 1;
            p.MaxScans = m_options.maxScans;
            VrJDecompressor dec(again.get(), p, 1);
            m_space = dec.GetInfoHeader().ColorSpace();
        }
    } catch (...) {
        rethrowNamed(m_name);
    }
}

JpegReader::~JpegReader() = default;

void JpegReader::start(VrJDecompressor::InpParams params) {
    params.MaxScans = m_options.maxScans;
    params.Tolerant = m_options.tolerant ? 1 : 0;
    params.KeepSegments = m_options.keepSegments ? 1 : 0;
    params.Threads = m_options.threads;
    try {
        m_dec = std::make_unique<VrJDecompressor>(m_stream.get(), params, 1);
    } catch (...) {
        rethrowNamed(m_name);
    }
}

std::string describeProblems(const VrJDecompressor& dec) {
    const int n = dec.ProblemCount();
    if (n == 0) return "";
    const VrJProblem p = dec.Problem(0);
    return std::string(VrJProblemKindName(p.Kind)) + " at byte " + std::to_string(p.Offset) +
           (n > 1 ? "; " + std::to_string(n) + " problems" : std::string());
}

const unsigned char* JpegReader::nextRow() {
    const unsigned char* row;
    try {
        row = m_dec->GetNextImageRow();
    } catch (...) {
        rethrowNamed(m_name);
    }
    // Strict: damage that decodes as if intact (bytes where a marker should
    // follow, a run past a block's end) is refused all the same.
    if (!m_options.tolerant && m_dec->ProblemCount() > 0) {
        const char* text = m_dec->FirstProblem();
        throw Error(m_name + ": " + (text ? text : "damaged data") + " (" +
                    describeProblems(*m_dec) + ")");
    }
    return row;
}

std::string JpegReader::damage() const {
    if (m_dec->ProblemCount() == 0) return "";
    return m_name + ": damaged or incomplete (" + describeProblems(*m_dec) +
           "); what is missing decodes as gray";
}

Metadata JpegReader::metadata() const {
    Metadata m;
    const VrJDInfoHeader& h = header();
    if (h.IccProfileStatus() == VrJDInfoHeader::ICC_Complete)
        m.icc.assign(h.IccProfile(), h.IccProfile() + h.IccProfileLength());
    if (h.Exif()) m.exif.assign(h.Exif(), h.Exif() + h.ExifLength());
    if (h.Xmp()) m.xmp.assign(h.Xmp(), h.Xmp() + h.XmpLength());
    return m;
}

namespace {

class JpegImage : public ImageReader {
public:
    JpegImage(int fd, const std::string& name, const JpegOptions& options)
        : m_jpeg(fd, name, options) {
        VrJDecompressor::InpParams p;
        switch (m_jpeg.colorSpace()) {
            case VrJCS_Gray:
                m_info.layout = Layout::Gray;
                break;
            case VrJCS_YCbCr:
                p.ConvertColorSpace = 1;
                p.OutColorSpace = VrJCS_RGB;
                m_info.layout = Layout::RGB;
                break;
            case VrJCS_RGB:
                m_info.layout = Layout::RGB;
                break;
            case VrJCS_YCCK:
                p.ConvertColorSpace = 1;
                p.OutColorSpace = VrJCS_CMYK;
                m_info.layout = Layout::CMYK;
                break;
            case VrJCS_CMYK:
                m_info.layout = Layout::CMYK;
                break;
            case VrJCS_Unknown:
                m_info.layout = Layout::Other;
                break;
        }
        m_jpeg.start(p);
        const VrJDInfoHeader& h = m_jpeg.header();
        m_info.width = static_cast<std::uint32_t>(h.Width());
        m_info.height = static_cast<std::uint32_t>(h.Height());
        m_info.channels = m_jpeg.components();
        for (int i = 0; i < h.SegmentCount(); ++i) {
            const VrJSegment g = h.Segment(i);
            m_meta.segments.emplace_back(g.Marker,
                                         std::vector<std::uint8_t>(g.Data, g.Data + g.Length));
        }
        Metadata m = m_jpeg.metadata();
        m_meta.icc = std::move(m.icc);
    }

    void readRow(std::uint8_t* dest) override {
        std::memcpy(dest, m_jpeg.nextRow(), m_info.rowBytes());
        // The file holds inverted ink, as Adobe files do; plain CMYK from here on.
        if (m_info.layout == Layout::CMYK) invertSamples(dest, m_info.rowBytes());
    }
    std::string damage() const override { return m_jpeg.damage(); }

private:
    JpegReader m_jpeg;
};

}  // namespace

std::unique_ptr<ImageReader> openJpegImage(int fd, const std::string& name,
                                           const JpegOptions& options) {
    return std::make_unique<JpegImage>(fd, name, options);
}

}  // namespace tool
