// input_file: opening inputs, temporary copies of pipes, and JPEG decoding for the commands.
#include "input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "metadata_edit.h"
#include "vrjstreams.h"

namespace tool {

namespace {

// Opens a path or standard input for the commands and turns JPEG input into rows of samples.
// InputFile owns the descriptor: readHead() takes the first bytes straight from it, then rest()
// hands out the remainder as a stdio stream, or seekableCopy() gives a descriptor placed at the
// first byte. JpegReader works in two steps: its constructor probes a clone of the stream for the
// colour space, and start() builds the decompressor that header(), nextRow(), damage() and
// metadata() depend on. JpegImage picks the colour conversion between those steps and serves the
// rows as an ImageReader.
[[noreturn]] void failErrno(const std::string& name, int err) {
    throw Error(name + ": " + std::strerror(err));
}

// A file that disappears with its descriptor, for a copy of standard input.
int anonymousFile(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset, so the path below never starts at the root
    // by accident.
    std::string base = dir && *dir ? dir : "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    // O_TMPFILE needs support from the file system as well as the kernel, so a failure here is not
    // reported: the named file below is tried instead.
    fd = ::open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string path = base + "/vrjpeg-input-XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable, zero-terminated array
    // and not the string's c_str().
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    fd = ::mkstemp(buf.data());
    if (fd < 0) failErrno(name + ": temporary copy in " + base, errno);
    ::unlink(buf.data());
    return fd;
}

void writeAll(int fd, const unsigned char* data, std::size_t n, const std::string& name) {
    // A write may take only part of the data: with n at 100 and w at 60, the next turn writes the
    // last 40 bytes from data + 60.
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno and could repeat forever, so it is reported as EIO.
        if (w <= 0) failErrno(name + ": temporary copy", w < 0 ? errno : EIO);
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

InputFile::InputFile(const std::string& path) : m_name(path == "-" ? "standard input" : path) {
    if (path == "-") {
        // A duplicate, so that the destructor can close m_fd in both cases and leave the process's
        // own standard input open.
        m_fd = ::dup(STDIN_FILENO);
        if (m_fd < 0) failErrno(m_name, errno);
    } else {
        do {
            m_fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        } while (m_fd < 0 && errno == EINTR);
        if (m_fd < 0) failErrno(m_name, errno);
    }
    if (::fstat(m_fd, &m_st) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed by
        // hand here. errno is saved first because close may overwrite it.
        int e = errno;
        ::close(m_fd);
        failErrno(m_name, e);
    }
    // A directory can be opened read-only without an error, and only a later read would fail; the
    // check gives the message at once.
    if (S_ISDIR(m_st.st_mode)) {
        ::close(m_fd);
        failErrno(m_name, EISDIR);
    }
    if (S_ISREG(m_st.st_mode)) {
        // A redirected standard input may already be read up to some offset, for example by an
        // earlier command of the same shell group. That offset, and not 0, is where this input
        // begins.
        m_start = ::lseek(m_fd, 0, SEEK_CUR);
        if (m_start < 0) m_start = 0;
    }
}

// fclose also closes the descriptor underneath, so just one of the two calls is made. m_buffer is
// still alive at this point, since members are destroyed after the destructor's body.
InputFile::~InputFile() {
    if (m_file)
        std::fclose(m_file);
    else if (m_fd >= 0)
        ::close(m_fd);
}

// Loops because a pipe may deliver fewer bytes than asked for. An input shorter than the array
// ends the loop with m_headSize at its true length, and isJpeg() checks that length. Has to come
// before any reading through rest(), whose buffer would already hold these bytes.
void InputFile::readHead() {
    while (m_headSize < sizeof m_head) {
        ssize_t n = ::read(m_fd, m_head + m_headSize, sizeof m_head - m_headSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failErrno(m_name, errno);
        if (n == 0) break;
        m_headSize += static_cast<std::size_t>(n);
    }
}

// The stream is made on the first call and kept, so later calls go on from the same position. It
// starts wherever m_fd stands, which is after the head once readHead() has run.
std::FILE* InputFile::rest() {
    if (!m_file) {
        m_file = ::fdopen(m_fd, "rb");
        if (!m_file) failErrno(m_name, errno);
        // Rows are read one by one: a larger buffer than stdio's 4 KB takes
        // a few hundred system calls off a photograph's reading.
        const std::size_t size = 1 << 17;
        // The buffer is a member because stdio uses it until fclose. setvbuf has to be called
        // before the first operation on the stream, hence directly after fdopen.
        m_buffer.reset(new char[size]);
        std::setvbuf(m_file, m_buffer.get(), _IOFBF, size);
    }
    return m_file;
}

int InputFile::seekableCopy() {
    if (S_ISREG(m_st.st_mode)) {
        // A duplicate shares its file offset with m_fd, so the rewind below moves m_fd as well.
        // The caller can close the duplicate without closing the input.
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
        // The head was already taken out of the pipe and cannot be read again, so it goes into the
        // copy first; the rest follows from m_fd. This drains the pipe, so a whole copy can be
        // made only once and only while nothing has been read through rest().
        writeAll(fd, m_head, m_headSize, m_name);
        std::vector<unsigned char> buf(1 << 16);
        for (;;) {
            ssize_t n = ::read(m_fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failErrno(m_name, errno);
            if (n == 0) break;
            writeAll(fd, buf.data(), static_cast<std::size_t>(n), m_name);
        }
        // The caller reads from the current position, which stands at the end after the writes.
        if (::lseek(fd, 0, SEEK_SET) != 0) failErrno(m_name, errno);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

// Call it only inside a catch block: the bare throw raises the current exception again so that the
// handlers can sort it by type. Error comes first, or its message would get the name twice. A type
// without a handler here, such as std::bad_alloc, leaves the function as it is.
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

VrJDInfoHeader probeHeader(VrJIStream& stream, const std::string& name) {
    std::unique_ptr<VrJIStream> probe(stream.Clone());
    try {
        VrJDInfoHeader h(probe.get(), 1);
        if (!h.HasImage()) throw Error(name + ": the stream holds tables but no image");
        // The header stops at the first scan's marker, or at EOI.
        if (probe->GetByte() == 0xFF && probe->GetByte() == 0xDA) return h;
    } catch (const VrJExcept_EOF&) {
        // The stream ends in its markers: whatever they held, no scan.
    }
    throw Error(name + ": no scan data: the file ends before its first scan");
}

void explainScanLimit(VrJIStream& stream, int maxScans, const std::string& name) {
    if (maxScans <= 0) return;
    // The markers walked as the decoder does: segments by their length,
    // scans' data up to the next marker that is neither a stuffed zero nor
    // a restart; fill bytes passed over.
    int scans = 0;
    // No state is kept for being inside a scan: after an SOS header the loop simply passes over
    // data bytes until the next 0xFF. With maxScans at 2, the third SOS makes scans 3 and ends the
    // walk, and the message names scan 3.
    try {
        for (;;) {
            unsigned char b = stream.GetByte();
            if (b != 0xFF) continue;
            do b = stream.GetByte();
            while (b == 0xFF);
            if (b == 0x00 || (b >= 0xD0 && b <= 0xD8) || b == 0x01) continue;
            if (b == 0xD9) break;
            const unsigned len = stream.GetWord();
            // A segment's length counts its own two bytes, so anything below 2 is no length and
            // the walk cannot go on. The loop below then skips len - 2 bytes.
            if (len < 2) break;
            if (b == 0xDA && ++scans > maxScans) break;
            for (unsigned i = 2; i < len; ++i) stream.GetByte();
        }
    } catch (const VrJExcept_EOF&) {
    }
    if (scans > maxScans)
        throw Error(name + ": scan " + std::to_string(maxScans + 1) + " exceeds the limit of " +
                    std::to_string(maxScans) + (maxScans == 1 ? " scan" : " scans") +
                    "; --max-scans N raises it");
}

JpegReader::JpegReader(int fd, const std::string& name, const JpegOptions& options)
    : m_name(name), m_options(options) {
    try {
        // The probe reads a clone, so m_stream still stands at the beginning when start() hands it
        // to the decompressor.
        m_stream = std::make_unique<VrJFileIStream>(fd);
        // The colour space decides the conversion asked for, so the header
        // is read once ahead, from a copy of the stream.
        m_space = probeHeader(*m_stream, m_name).ColorSpace();
    } catch (...) {
        rethrowNamed(m_name);
    }
}

JpegReader::~JpegReader() = default;

// Overwrites the fields that JpegOptions governs; the caller's choice of colour conversion in
// params stays. Call it once, before the other methods that use m_dec.
void JpegReader::start(VrJDecompressor::InpParams params) {
    params.MaxScans = m_options.maxScans;
    params.Tolerant = m_options.tolerant ? 1 : 0;
    params.KeepSegments = m_options.keepSegments ? 1 : 0;
    params.Threads = m_options.threads;
    // Cloned before the decompressor moves m_stream, because explainScanLimit() has to walk from
    // the beginning.
    std::unique_ptr<VrJIStream> again(m_stream->Clone());
    params.AccurateIdct = m_options.accurate ? 1 : 0;
    params.SmoothUpsampling = m_options.smooth ? 1 : 0;
    try {
        m_dec = std::make_unique<VrJDecompressor>(m_stream.get(), params, 1);
    } catch (const VrJExcept_BadScan&) {
        // Throws its own Error if the limit was the cause. If it returns, the scans were refused
        // for another reason, and the exception still being handled is passed on.
        explainScanLimit(*again, m_options.maxScans, m_name);
        rethrowNamed(m_name);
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

// The JFIF density, as JFIF codes its units.
static void takeDensity(const VrJDInfoHeader& h, Metadata* m) {
    // Without a JFIF header the density fields of *m keep the values they had.
    if (!h.IsJFIF()) return;
    m->densityUnits = h.ResUnits() == VrJDInfoHeader::RU_DotsPerInch ? 1
                      : h.ResUnits() == VrJDInfoHeader::RU_DotsPerCm ? 2
                                                                     : 0;
    m->xDensity = h.ResX();
    m->yDensity = h.ResY();
}

Metadata JpegReader::metadata(std::string* xmpProblem) const {
    Metadata m;
    const VrJDInfoHeader& h = header();
    // An incomplete or broken profile is left out, so the output carries a whole one or none.
    if (h.IccProfileStatus() == VrJDInfoHeader::ICC_Complete)
        m.icc.assign(h.IccProfile(), h.IccProfile() + h.IccProfileLength());
    if (h.Exif()) m.exif.assign(h.Exif(), h.Exif() + h.ExifLength());
    std::vector<std::pair<int, std::vector<std::uint8_t>>> extensions;
    for (int i = 0; i < h.SegmentCount(); ++i) {
        const VrJSegment g = h.Segment(i);
        if (g.Marker == 0xFE)
            m.comments.emplace_back(reinterpret_cast<const char*>(g.Data), g.Length);
        else if (g.Marker == 0xE1 && g.Length > 35 &&
                 std::memcmp(g.Data, "http://ns.adobe.com/xmp/extension/", 35) == 0)
            extensions.emplace_back(g.Marker, std::vector<std::uint8_t>(g.Data, g.Data + g.Length));
    }
    // Extension segments count only beside a main packet; without one they are dropped.
    // *xmpProblem is assigned only in this branch, so a caller should pass in an empty string.
    if (h.Xmp()) {
        // A file format with one packet gets the extension merged in.
        std::string problem;
        const std::string xmp =
            mergeExtendedXmp(std::string(reinterpret_cast<const char*>(h.Xmp()), h.XmpLength()),
                             extensions, &problem);
        m.xmp.assign(xmp.begin(), xmp.end());
        if (xmpProblem) *xmpProblem = problem;
    }
    takeDensity(h, &m);
    return m;
}

namespace {

class JpegImage : public ImageReader {
public:
    JpegImage(int fd, const std::string& name, const JpegOptions& options)
        : m_jpeg(fd, name, options) {
        // Only the two luminance-chrominance spaces ask for a conversion: YCbCr becomes RGB and
        // YCCK becomes CMYK. The others come out as stored, and the layout recorded here has to
        // agree with the rows the decompressor then delivers.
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
        // header() and components() read through the decompressor, so nothing below may move above
        // this call.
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
        // Only the joined ICC profile and the density are taken over from here. EXIF, XMP and
        // comments already travel in the raw segments copied above.
        Metadata m = m_jpeg.metadata();
        m_meta.icc = std::move(m.icc);
        takeDensity(h, &m_meta);
    }

    // The row is copied before the inversion, so the decompressor's own buffer stays untouched.
    // dest needs room for m_info.rowBytes() bytes.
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
