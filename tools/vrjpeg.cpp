// vrjpeg: the command-line tool: encode, decode, info and the built-in demo.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "imageio.h"
#include "tool.h"
#include "vrjstreams.h"

namespace {

using tool::Error;

// A command line the tool cannot run: the message, then the usage, exit 2.
struct UsageError : std::runtime_error {
    explicit UsageError(const std::string& what) : std::runtime_error(what) {}
};

bool g_quiet = false;
bool g_verbose = false;

const char kUsage[] =
    "Usage: vrjpeg [--quiet] [--verbose] COMMAND [options] ARGS\n"
    "\n"
    "Commands:\n"
    "  encode [options] IN OUT   compress a PNG, PPM, PGM or PAM image to JPEG\n"
    "  decode [options] IN OUT   decompress a JPEG; OUT's extension picks the format\n"
    "                            (.png, .ppm, .pgm, .pam; '-' writes PPM/PGM to stdout)\n"
    "  info [--json] IN          describe a JPEG file: frame, tables, scans\n"
    "  demo [--size WxH]         encode and decode a synthetic image, print a table\n"
    "                            (also what 'vrjpeg' without arguments does)\n"
    "IN may be '-' for standard input, OUT '-' for standard output.\n"
    "\n"
    "Encode options:\n"
    "  -q, --quality N      quality 1 to 100 (default 75)\n"
    "      --progressive    progressive JPEG (with optimal tables)\n"
    "      --optimize       optimal Huffman tables (a second pass)\n"
    "      --extended       extended sequential frame (SOF1)\n"
    "      --restart N      a restart marker every N MCUs (0: none)\n"
    "      --sampling S     luma sampling HxV, or one per component: 2x2,1x1,1x1\n"
    "      --density XxY    JFIF pixel density (units from --units, default dpi)\n"
    "      --units U        dpi, dpcm or aspect\n"
    "      --no-jfif        write no JFIF segment\n"
    "      --banner         write the library's COM banner\n"
    "Decode options:\n"
    "      --raw            the coded components (e.g. YCbCr), no colour conversion\n"
    "      --max-scans N    refuse files of more than N scans (default 100; 0: no\n"
    "                       limit). Ordinary progressive files have 6 to 10 scans,\n"
    "                       this library writes at most 48; a hostile file of many\n"
    "                       nearly empty scans costs decoding time per scan.\n"
    "Info options:\n"
    "      --json           the report as one JSON object\n"
    "Common options:\n"
    "  -h, --help           this text\n"
    "  -V, --version        the tool's and the library's version\n"
    "      --quiet          no progress bar and no warnings\n"
    "  -v, --verbose        error locations in the library, a summary line\n"
    "Options may also be written cjpeg-style with one dash (-quality 90).\n";

void warn(const std::string& msg) {
    if (!g_quiet) std::fprintf(stderr, "vrjpeg: warning: %s\n", msg.c_str());
}

bool progressWanted() { return !g_quiet && isatty(STDERR_FILENO); }

// ---- numbers ------------------------------------------------------------

long parseNumber(const std::string& opt, const char* text, long lo, long hi) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi)
        throw UsageError(opt + " wants a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi) + ", not '" + text + "'");
    return v;
}

// "AxB" with both parts in lo..hi.
void parsePair(const std::string& opt, const std::string& text, long lo, long hi, long* a,
               long* b) {
    std::size_t x = text.find_first_of("xX");
    if (x == std::string::npos) throw UsageError(opt + " wants AxB, not '" + text + "'");
    *a = parseNumber(opt, text.substr(0, x).c_str(), lo, hi);
    *b = parseNumber(opt, text.substr(x + 1).c_str(), lo, hi);
}

// ---- output files -------------------------------------------------------

// The temporary file of the output in progress; removed by the signal
// handler so an interrupted run leaves nothing behind.
char g_tempPath[PATH_MAX + 32];
volatile std::sig_atomic_t g_tempActive = 0;

extern "C" void onSignal(int sig) {
    if (g_tempActive) ::unlink(g_tempPath);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// An output written to a temporary file beside its target and renamed over
// it on success; "-" is standard output. Destroyed without commit, the
// temporary file is removed.
class OutputFile {
public:
    explicit OutputFile(const std::string& path) : m_path(path) {
        if (path == "-") {
            m_file = stdout;
            return;
        }
        std::size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        m_temp = dir + "." + base + ".vrjpeg-XXXXXX";
        if (m_temp.size() >= PATH_MAX) throw Error(path + ": path too long");
        std::vector<char> name(m_temp.begin(), m_temp.end());
        name.push_back('\0');
        int fd = ::mkstemp(name.data());
        if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
        m_temp = name.data();
        std::memcpy(g_tempPath, name.data(), name.size());
        g_tempActive = 1;
        // mkstemp makes the file private; give it the usual mode.
        mode_t mask = ::umask(0);
        ::umask(mask);
        (void)::fchmod(fd, 0666 & ~mask);
        m_file = ::fdopen(fd, "wb");
        if (!m_file) {
            int e = errno;
            ::close(fd);
            discard();
            throw std::system_error(e, std::generic_category(), path);
        }
    }
    ~OutputFile() {
        if (m_file && m_file != stdout) std::fclose(m_file);
        if (!m_temp.empty()) discard();
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::FILE* file() const { return m_file; }
    int fd() const { return ::fileno(m_file); }
    bool isStdout() const { return m_file == stdout; }

    void commit() {
        if (std::fflush(m_file) != 0)
            throw std::system_error(errno, std::generic_category(), m_path);
        if (m_file == stdout) return;
        std::FILE* f = m_file;
        m_file = nullptr;
        if (std::fclose(f) != 0) throw std::system_error(errno, std::generic_category(), m_path);
        if (::rename(m_temp.c_str(), m_path.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), m_path);
        m_temp.clear();
        g_tempActive = 0;
    }

private:
    void discard() {
        g_tempActive = 0;
        ::unlink(m_temp.c_str());
        m_temp.clear();
    }

    std::string m_path;
    std::string m_temp;
    std::FILE* m_file = nullptr;
};

// ---- input files --------------------------------------------------------

std::vector<std::uint8_t> readAll(std::FILE* f, const std::string& name) {
    std::vector<std::uint8_t> data;
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    if (std::ferror(f)) throw std::system_error(errno, std::generic_category(), name);
    return data;
}

std::vector<std::uint8_t> readInputBytes(const std::string& path) {
    if (path == "-") return readAll(stdin, "standard input");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::system_error(errno, std::generic_category(), path);
    try {
        std::vector<std::uint8_t> data = readAll(f, path);
        std::fclose(f);
        return data;
    } catch (...) {
        std::fclose(f);
        throw;
    }
}

// ---- option parsing -----------------------------------------------------

enum OptId {
    OPT_QUALITY = 'q',
    OPT_HELP = 'h',
    OPT_VERSION = 'V',
    OPT_VERBOSE = 'v',
    OPT_PROGRESSIVE = 1000,
    OPT_OPTIMIZE,
    OPT_EXTENDED,
    OPT_RESTART,
    OPT_SAMPLING,
    OPT_DENSITY,
    OPT_UNITS,
    OPT_NO_JFIF,
    OPT_BANNER,
    OPT_RAW,
    OPT_JSON,
    OPT_QUIET,
    OPT_SIZE,
    OPT_MAX_SCANS
};

struct Parsed {
    std::vector<std::pair<int, std::string>> opts;  // in command-line order
    std::vector<std::string> args;
    bool help = false;
};

void printVersion() { std::printf("vrjpeg (vrjpeg40 library %s)\n", VrJVersion()); }

// Parses argv[0..argc) of one command (argv[0] is the command name) with
// the options that command takes, plus the common ones.
Parsed parseCommand(int argc, char** argv, const std::vector<int>& allowed) {
    static const struct option all[] = {
        {"quality", required_argument, nullptr, OPT_QUALITY},
        {"progressive", no_argument, nullptr, OPT_PROGRESSIVE},
        {"optimize", no_argument, nullptr, OPT_OPTIMIZE},
        {"optimise", no_argument, nullptr, OPT_OPTIMIZE},
        {"extended", no_argument, nullptr, OPT_EXTENDED},
        {"restart", required_argument, nullptr, OPT_RESTART},
        {"sampling", required_argument, nullptr, OPT_SAMPLING},
        {"sample", required_argument, nullptr, OPT_SAMPLING},
        {"density", required_argument, nullptr, OPT_DENSITY},
        {"units", required_argument, nullptr, OPT_UNITS},
        {"no-jfif", no_argument, nullptr, OPT_NO_JFIF},
        {"banner", no_argument, nullptr, OPT_BANNER},
        {"raw", no_argument, nullptr, OPT_RAW},
        {"json", no_argument, nullptr, OPT_JSON},
        {"size", required_argument, nullptr, OPT_SIZE},
        {"max-scans", required_argument, nullptr, OPT_MAX_SCANS},
        {"maxscans", required_argument, nullptr, OPT_MAX_SCANS},
        {"quiet", no_argument, nullptr, OPT_QUIET},
        {"verbose", no_argument, nullptr, OPT_VERBOSE},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
    };
    std::vector<struct option> longs;
    std::string shorts = ":hVv";
    auto allows = [&](int id) {
        return id == OPT_QUIET || id == OPT_VERBOSE || id == OPT_HELP || id == OPT_VERSION ||
               std::find(allowed.begin(), allowed.end(), id) != allowed.end();
    };
    for (const struct option& o : all)
        if (allows(o.val)) longs.push_back(o);
    longs.push_back({nullptr, 0, nullptr, 0});
    if (allows(OPT_QUALITY)) shorts += "q:";

    Parsed p;
    opterr = 0;
    optind = 0;  // a full re-initialisation of glibc's getopt
    int c;
    while ((c = getopt_long_only(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        if (c == '?' || c == ':') {
            // optopt names a short option; long ones are read back from argv.
            std::string what = c == '?' && optopt > 0 && optopt < 128 && std::isalpha(optopt)
                                   ? std::string("-") + static_cast<char>(optopt)
                                   : std::string(argv[optind - 1]);
            throw UsageError(c == ':' ? "option " + what + " needs a value"
                                      : "unknown option " + what + " for '" + argv[0] + "'");
        }
        switch (c) {
            case OPT_HELP:
                p.help = true;
                break;
            case OPT_VERSION:
                printVersion();
                std::exit(0);
            case OPT_QUIET:
                g_quiet = true;
                break;
            case OPT_VERBOSE:
                g_verbose = true;
                break;
            default:
                p.opts.emplace_back(c, optarg ? optarg : "");
                break;
        }
    }
    for (int i = optind; i < argc; ++i) p.args.emplace_back(argv[i]);
    return p;
}

void needArgs(const Parsed& p, std::size_t n, const char* what) {
    if (p.args.size() != n)
        throw UsageError(std::string(what) + " takes " + std::to_string(n) +
                         (n == 1 ? " file" : " files") + ", got " + std::to_string(p.args.size()));
}

// ---- encode -------------------------------------------------------------

struct EncodeSettings {
    int quality = 75;
    VrJCompressionType type = VrJCT_Baseline;
    bool optimize = false;
    unsigned restart = 0;
    std::vector<VrJCompressor::CompSampling> sampling;  // empty: library defaults
    bool luma_only = false;                             // one HxV for the first component
    bool density = false;
    long xDensity = 1, yDensity = 1;
    bool units = false;
    VrJCInfoHeader::ResolutionUnits unit = VrJCInfoHeader::RU_DotsPerInch;
    bool jfif = true;
    bool banner = false;
};

EncodeSettings encodeSettings(const Parsed& p) {
    EncodeSettings s;
    bool progressive = false, extended = false;
    for (const auto& [id, val] : p.opts) {
        switch (id) {
            case OPT_QUALITY:
                s.quality = static_cast<int>(parseNumber("--quality", val.c_str(), 1, 100));
                break;
            case OPT_PROGRESSIVE:
                progressive = true;
                break;
            case OPT_EXTENDED:
                extended = true;
                break;
            case OPT_OPTIMIZE:
                s.optimize = true;
                break;
            case OPT_RESTART:
                s.restart = static_cast<unsigned>(parseNumber("--restart", val.c_str(), 0, 65535));
                break;
            case OPT_SAMPLING: {
                s.sampling.clear();
                std::size_t start = 0;
                for (;;) {
                    std::size_t comma = val.find(',', start);
                    long h, v;
                    parsePair("--sampling",
                              val.substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start),
                              1, 4, &h, &v);
                    s.sampling.push_back({static_cast<int>(h), static_cast<int>(v)});
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
                if (s.sampling.size() > 8)
                    throw UsageError("--sampling lists more than 8 components");
                s.luma_only = s.sampling.size() == 1;
                break;
            }
            case OPT_DENSITY:
                parsePair("--density", val, 1, 65535, &s.xDensity, &s.yDensity);
                s.density = true;
                break;
            case OPT_UNITS:
                s.units = true;
                if (val == "dpi")
                    s.unit = VrJCInfoHeader::RU_DotsPerInch;
                else if (val == "dpcm")
                    s.unit = VrJCInfoHeader::RU_DotsPerCm;
                else if (val == "aspect")
                    s.unit = VrJCInfoHeader::RU_AspectRatio;
                else
                    throw UsageError("--units wants dpi, dpcm or aspect, not '" + val + "'");
                break;
            case OPT_NO_JFIF:
                s.jfif = false;
                break;
            case OPT_BANNER:
                s.banner = true;
                break;
        }
    }
    if (progressive && extended)
        throw UsageError("--progressive and --extended exclude each other");
    if (progressive) s.type = VrJCT_Progressive;
    if (extended) s.type = VrJCT_Extended;
    if (s.units && !s.density) throw UsageError("--units needs --density");
    if (!s.jfif && s.density)
        throw UsageError("--density writes JFIF data; it cannot go with --no-jfif");
    return s;
}

int runEncode(const Parsed& p) {
    EncodeSettings s = encodeSettings(p);
    needArgs(p, 2, "encode");
    const std::string& in = p.args[0];
    const std::string& out = p.args[1];

    tool::Image img;
    if (in == "-") {
        img = tool::readImage(stdin, "standard input", warn);
    } else {
        std::FILE* f = std::fopen(in.c_str(), "rb");
        if (!f) throw std::system_error(errno, std::generic_category(), in);
        try {
            img = tool::readImage(f, in, warn);
        } catch (...) {
            std::fclose(f);
            throw;
        }
        std::fclose(f);
    }

    VrJCompressor::OutputParams params{};
    params.Precision = 8;
    params.Width = img.width;
    params.Height = img.height;
    params.ComponentNumber = img.channels;
    switch (img.layout) {
        case tool::Layout::Gray:
            params.ColorSpace = VrJCS_Gray;
            break;
        case tool::Layout::RGB:
            params.ColorSpace = VrJCS_RGB;
            break;
        case tool::Layout::CMYK:
            params.ColorSpace = VrJCS_CMYK;
            break;
        case tool::Layout::Other:
            params.ColorSpace = VrJCS_Unknown;
            break;
    }
    params.CompType = s.type;
    params.HuffmanCoding = 1;
    params.OptimizeTables = s.optimize || s.type == VrJCT_Progressive ? 1 : 0;  // as cjpeg does
    params.RestartInterval = static_cast<unsigned short>(s.restart);
    std::vector<VrJCompressor::CompSampling> sampling;
    if (!s.sampling.empty()) {
        if (!s.luma_only && static_cast<int>(s.sampling.size()) != img.channels)
            throw Error("--sampling lists " + std::to_string(s.sampling.size()) +
                        " components, the image has " + std::to_string(img.channels));
        sampling.assign(img.channels, VrJCompressor::CompSampling{1, 1});
        for (std::size_t i = 0; i < s.sampling.size(); ++i) sampling[i] = s.sampling[i];
        params.Sampling = sampling.data();
    }
    params.CompIds = nullptr;

    // JFIF describes gray and YCbCr images only.
    bool jfif = s.jfif && img.layout != tool::Layout::CMYK;
    if (s.density && !jfif) warn("no JFIF segment for a CMYK image; the density is not written");

    OutputFile output(out);
    {
        VrJFileOStream sink(output.fd(), false);
        tool::ProgressBar bar(progressWanted());
        tool::OptimizeProgress optimizeProgress(&bar);
        auto* progress = s.optimize ? &optimizeProgress : nullptr;
        std::unique_ptr<VrJCompressor> enc;
        if (jfif) {
            VrJCInfoHeader::ResolutionUnits units =
                s.density ? s.unit : VrJCInfoHeader::RU_AspectRatio;
            enc = std::make_unique<VrJCompressor>(
                &sink, params, s.quality, units, static_cast<unsigned short>(s.xDensity),
                static_cast<unsigned short>(s.yDensity), progress, s.banner ? 1 : 0);
        } else {
            enc = std::make_unique<VrJCompressor>(&sink, params, s.quality, progress,
                                                  s.banner ? 1 : 0);
        }
        for (std::uint32_t y = 0; y < img.height; ++y) {
            if (y + 1 < img.height) bar.update("encoding", y, img.height);
            enc->PutNextImageRow(img.row(y));
        }
        bar.clear();
    }
    output.commit();
    if (g_verbose) {
        struct stat st {};
        long long bytes =
            out != "-" && ::stat(out.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
        std::fprintf(stderr, "vrjpeg: %s: %u x %u, %d components, quality %d", out.c_str(),
                     img.width, img.height, img.channels, s.quality);
        if (bytes >= 0) std::fprintf(stderr, ", %lld bytes", bytes);
        std::fprintf(stderr, "\n");
    }
    return 0;
}

// ---- decode -------------------------------------------------------------

std::string tupleTypeFor(VrJColorSpace space) {
    switch (space) {
        case VrJCS_Gray:
            return "GRAYSCALE";
        case VrJCS_RGB:
            return "RGB";
        case VrJCS_CMYK:
            return "CMYK";
        case VrJCS_YCbCr:
            return "YCbCr";
        case VrJCS_YCCK:
            return "YCCK";
        case VrJCS_Unknown:
            break;
    }
    return "";
}

// The decoder's default scan limit: ten times libjpeg's default script of
// 10 scans and twice the 48 this library writes at most (eight components),
// which leaves room for custom scripts; a file at the limit costs at worst
// about 3.6 ms per KB of input, against 19 ms without it (README.md).
const int kDefaultMaxScans = 100;

int runDecode(const Parsed& p) {
    bool raw = false;
    int maxScans = kDefaultMaxScans;
    for (const auto& o : p.opts) {
        if (o.first == OPT_RAW) raw = true;
        if (o.first == OPT_MAX_SCANS)
            maxScans = static_cast<int>(parseNumber("--max-scans", o.second.c_str(), 0, INT_MAX));
    }
    needArgs(p, 2, "decode");
    const std::string& in = p.args[0];
    const std::string& out = p.args[1];

    tool::Format format = tool::Format::PPM;
    bool byExtension = out != "-";
    if (byExtension && !tool::formatFromPath(out, &format))
        throw UsageError("cannot tell the output format from '" + out +
                         "'; name it .png, .ppm, .pgm or .pam");

    std::vector<std::uint8_t> stdinData;
    std::unique_ptr<VrJIStream> stream;
    if (in == "-") {
        stdinData = readAll(stdin, "standard input");
        stream = std::make_unique<VrJMemIStream>(stdinData.data(), stdinData.size());
    } else {
        stream = std::make_unique<VrJFileIStream>(in.c_str());
    }

    // The colour space decides the conversion, so read the header once ahead.
    VrJColorSpace coded;
    {
        std::unique_ptr<VrJIStream> probe(stream->Clone());
        VrJDInfoHeader header(probe.get(), 1);
        coded = header.ColorSpace();
    }
    VrJDecompressor::InpParams params;
    params.MaxScans = maxScans;
    VrJColorSpace delivered = coded;
    if (!raw && coded == VrJCS_YCbCr) delivered = VrJCS_RGB;
    if (!raw && coded == VrJCS_YCCK) delivered = VrJCS_CMYK;
    if (delivered != coded) {
        params.ConvertColorSpace = 1;
        params.OutColorSpace = delivered;
    }
    VrJDecompressor dec(stream.get(), params, 1);
    const VrJDInfoHeader& h = dec.GetInfoHeader();
    const std::uint32_t width = static_cast<std::uint32_t>(h.Width());
    const std::uint32_t height = static_cast<std::uint32_t>(h.Height());
    const int comps = dec.OutputComponents();

    if (!byExtension)
        format = comps == 1   ? tool::Format::PGM
                 : comps == 3 ? tool::Format::PPM
                              : tool::Format::PAM;
    // Gray goes into a PPM as equal R, G and B.
    const bool widenGray = format == tool::Format::PPM && comps == 1;
    const int outComps = widenGray ? 3 : comps;
    std::string tuple = widenGray ? "RGB" : tupleTypeFor(delivered);

    OutputFile output(out);
    std::unique_ptr<tool::ImageWriter> writer =
        tool::makeWriter(format, output.file(), width, height, outComps, tuple);
    std::vector<std::uint8_t> wide(widenGray ? static_cast<std::size_t>(width) * 3 : 0);
    {
        tool::ProgressBar bar(progressWanted());
        for (std::uint32_t y = 0; y < height; ++y) {
            bar.update("decoding", y, height);
            const unsigned char* row = dec.GetNextImageRow();
            if (widenGray) {
                for (std::uint32_t x = 0; x < width; ++x)
                    wide[3 * x] = wide[3 * x + 1] = wide[3 * x + 2] = row[x];
                row = wide.data();
            }
            writer->writeRow(row);
        }
        writer->finish();
    }
    writer.reset();
    output.commit();
    if (g_verbose)
        std::fprintf(stderr, "vrjpeg: %s: %u x %u, %s\n", out.c_str(), width, height,
                     tool::colorSpaceName(delivered));
    return 0;
}

// ---- info and demo ------------------------------------------------------

int runInfo(const Parsed& p) {
    bool json = false;
    for (const auto& o : p.opts)
        if (o.first == OPT_JSON) json = true;
    needArgs(p, 1, "info");
    const std::string& in = p.args[0];
    std::vector<std::uint8_t> data = readInputBytes(in);
    tool::printInfo(stdout, in == "-" ? "standard input" : in, data, json);
    if (std::fflush(stdout) != 0)
        throw std::system_error(errno, std::generic_category(), "standard output");
    return 0;
}

int runDemo(const Parsed& p) {
    needArgs(p, 0, "demo");
    tool::DemoOptions o;
    for (const auto& [id, val] : p.opts) {
        if (id == OPT_SIZE) {
            long w, h;
            parsePair("--size", val, 16, 8192, &w, &h);
            o.width = static_cast<std::uint32_t>(w);
            o.height = static_cast<std::uint32_t>(h);
        }
    }
    tool::runDemo(stdout, o);
    return 0;
}

int dispatch(int argc, char** argv) {
    // Common options may come before the command.
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quiet" || a == "-quiet")
            g_quiet = true;
        else if (a == "--verbose" || a == "-verbose" || a == "-v")
            g_verbose = true;
        else if (a == "--help" || a == "-help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version" || a == "-version" || a == "-V") {
            printVersion();
            return 0;
        } else
            break;
    }
    if (i == argc) {
        Parsed none;
        return runDemo(none);
    }
    std::string cmd = argv[i];
    int (*run)(const Parsed&) = nullptr;
    std::vector<int> allowed;
    if (cmd == "encode") {
        run = runEncode;
        allowed = {OPT_QUALITY,  OPT_PROGRESSIVE, OPT_OPTIMIZE, OPT_EXTENDED, OPT_RESTART,
                   OPT_SAMPLING, OPT_DENSITY,     OPT_UNITS,    OPT_NO_JFIF,  OPT_BANNER};
    } else if (cmd == "decode") {
        run = runDecode;
        allowed = {OPT_RAW, OPT_MAX_SCANS};
    } else if (cmd == "info") {
        run = runInfo;
        allowed = {OPT_JSON};
    } else if (cmd == "demo") {
        run = runDemo;
        allowed = {OPT_SIZE};
    } else {
        throw UsageError(cmd[0] == '-' ? "unknown option " + cmd : "unknown command '" + cmd + "'");
    }
    Parsed p = parseCommand(argc - i, argv + i, allowed);
    if (p.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return run(p);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);
    try {
        return dispatch(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vrjpeg: %s\n\n%s", e.what(), kUsage);
        return 2;
    } catch (const VrJExcept& e) {
        if (g_verbose)
            std::fprintf(stderr, "vrjpeg: %s (at %s)\n", e.what(), e.where());
        else
            std::fprintf(stderr, "vrjpeg: %s\n", e.what());
    } catch (const VrExcept& e) {
        std::fprintf(stderr, "vrjpeg: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vrjpeg: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vrjpeg: %s\n", e.what());
    }
    return 1;
}

// ---- progress -----------------------------------------------------------

namespace tool {

void ProgressBar::update(const char* label, unsigned long done, unsigned long total) {
    if (!m_enabled || total == 0) return;
    int percent = static_cast<int>(done * 100 / total);
    if (percent == m_lastPercent && label == m_lastLabel) return;
    m_lastPercent = percent;
    m_lastLabel = label;
    const int width = 30;
    int fill = percent * width / 100;
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < fill ? '#' : '.';
    bar[width] = '\0';
    std::fprintf(stderr, "\r%-10s [%s] %3d%%", label, bar, percent);
    std::fflush(stderr);
    m_drawn = true;
}

void ProgressBar::clear() {
    if (!m_drawn) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    m_drawn = false;
    m_lastPercent = -1;
}

void OptimizeProgress::Show(int show) {
    if (!show) m_bar->clear();
}

void OptimizeProgress::SetRange(int count) { m_range = count; }

void OptimizeProgress::SetPos(int count) {
    if (m_range > 0 && count >= 0)
        m_bar->update("optimizing", static_cast<unsigned long>(count),
                      static_cast<unsigned long>(m_range));
}

}  // namespace tool
