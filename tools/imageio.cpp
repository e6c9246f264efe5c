// imageio: PNG (through libpng), PPM, PGM and PAM reading and writing for the tool.
#include "imageio.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace tool {

namespace {

// JPEG frames hold 16-bit sizes, so nothing larger is worth reading.
constexpr std::uint32_t kMaxSide = 65535;

// The largest ancillary PNG chunk read (an ICC profile, text, EXIF), and
// the largest single allocation libpng may make while reading.
constexpr png_alloc_size_t kPngChunkMax = 16u << 20;
constexpr png_alloc_size_t kPngAllocMax = 32u << 20;

// Takes the widest unsigned type so that header values are judged before being narrowed to 32
// bits. Both readers call it before sizing any buffer from the dimensions.
void checkSize(const std::string& name, unsigned long long w, unsigned long long h) {
    if (w == 0 || h == 0) throw Error(name + ": image has no pixels");
    if (w > kMaxSide || h > kMaxSide)
        throw Error(name + ": image of " + std::to_string(w) + " x " + std::to_string(h) +
                    " is larger than JPEG allows (65535 x 65535)");
}

// Bytes from a FILE, after a few bytes already taken to tell the format.
class Reader {
public:
    // The prefix is copied, so the caller's buffer need not outlive this object. The FILE is
    // borrowed: nothing here closes it.
    Reader(std::FILE* f, const unsigned char* prefix, std::size_t n, const std::string& name)
        : m_file(f), m_prefix(prefix, prefix + n), m_name(name) {}

    int get() {
        // The saved bytes precede the file's current position, so they must be used up before the
        // file is touched. Past the end this returns EOF, which callers have to test.
        if (m_pos < m_prefix.size()) return m_prefix[m_pos++];
        return std::getc(m_file);
    }
    void read(unsigned char* dest, std::size_t n) {
        while (n > 0 && m_pos < m_prefix.size()) {
            *dest++ = m_prefix[m_pos++];
            --n;
        }
        // The rest comes straight from the file in one call. A short count means either an I/O
        // error or an early end, and ferror tells which message applies.
        if (n > 0 && std::fread(dest, 1, n, m_file) != n) {
            if (std::ferror(m_file)) throw Error(m_name + ": " + std::strerror(errno));
            throw Error(m_name + ": file ends inside the image data");
        }
    }
    const std::string& name() const { return m_name; }

private:
    std::FILE* m_file;
    std::vector<unsigned char> m_prefix;
    std::size_t m_pos = 0;
    std::string m_name;
};

// ---- PNM / PAM ----------------------------------------------------------

// Skips whitespace and '#' comments, then reads a decimal number.
unsigned long readPnmNumber(Reader& r) {
    int c = r.get();
    // Comments and whitespace may alternate any number of times. The comment branch stops on the
    // line end without consuming it; the whitespace branch then takes it on the next turn. EOF is
    // neither, so it leaves the loop.
    for (;;) {
        if (c == '#') {
            while (c != '\n' && c != '\r' && c != EOF) c = r.get();
        } else if (std::isspace(c)) {
            c = r.get();
        } else {
            break;
        }
    }
    // A missing number is an error, not zero. This also refuses a sign: "-5" stops at the '-'.
    if (c == EOF || !std::isdigit(c)) throw Error(r.name() + ": bad PNM header");
    unsigned long v = 0;
    while (c != EOF && std::isdigit(c)) {
        v = v * 10 + static_cast<unsigned long>(c - '0');
        if (v > 0xFFFFFFFFul) throw Error(r.name() + ": bad PNM header");
        c = r.get();
    }
    // One whitespace character ends the number (and, after maxval, the header).
    if (c != EOF && !std::isspace(c)) throw Error(r.name() + ": bad PNM header");
    // Exactly one byte after the digits has been consumed. That matters after maxval: a raster
    // whose first sample happens to be 10, a newline character, keeps it because no further
    // whitespace is skipped.
    return v;
}

// Filled by a header parser and handed to PnmReader::start. The kept samples are the first ones of
// each pixel, so keep = 3 with depth = 4 drops the last.
struct RasterSpec {
    unsigned long width = 0, height = 0, maxval = 0;
    int depth = 0;  // samples per pixel in the file
    int keep = 0;   // samples per pixel kept (alpha dropped)
    Layout layout = Layout::Other;
};

// The raster of a PNM or PAM file, one row per call: 16-bit samples reduced
// and other maxvals scaled to 255.
class PnmReader : public ImageReader {
public:
    PnmReader(std::FILE* in, const unsigned char* head, std::size_t n, const std::string& name)
        : m_r(in, head, n, name) {}

    // Second half of construction: the header has to be parsed through this object's own Reader
    // before the raster's shape is known. It must run before the first readRow.
    void start(const RasterSpec& s, const WarningSink& warn) {
        checkSize(m_r.name(), s.width, s.height);
        // Zero would be a divisor in readRow, and anything above 65535 would not fit the two bytes
        // a sample can take.
        if (s.maxval < 1 || s.maxval > 65535) throw Error(m_r.name() + ": bad PNM maxval");
        m_raster = s;
        m_bytes = s.maxval > 255 ? 2 : 1;
        if (m_bytes == 2) warn(m_r.name() + ": 16-bit samples reduced to 8 bits");
        if (s.keep < s.depth) warn(m_r.name() + ": alpha channel dropped");
        m_info.width = static_cast<std::uint32_t>(s.width);
        m_info.height = static_cast<std::uint32_t>(s.height);
        m_info.channels = s.keep;
        m_info.layout = s.layout;
        // Holds one row as stored, including samples to be dropped. With the side limit, depth at
        // most 8 and 2 bytes per sample, it is at most 65535 * 8 * 2 = 1048560 bytes.
        m_line.resize(static_cast<std::size_t>(s.width) * s.depth * m_bytes);
    }

    void readRow(std::uint8_t* out) override {
        const RasterSpec& s = m_raster;
        // The file's bytes can go straight to the caller just when nothing has to be dropped,
        // scaled or narrowed. Then m_line.size() equals info().rowBytes(), and no 8-bit value can
        // exceed the maxval.
        if (m_bytes == 1 && s.maxval == 255 && s.keep == s.depth) {
            m_r.read(out, m_line.size());  // the row as it is in the file
            return;
        }
        m_r.read(m_line.data(), m_line.size());
        const unsigned char* in = m_line.data();
        for (unsigned long x = 0; x < s.width; ++x) {
            for (int c = 0; c < s.depth; ++c) {
                // Two-byte samples have the high byte first: 0x12 then 0x34 is 0x1234.
                unsigned v = m_bytes == 2 ? (in[0] << 8) | in[1] : in[0];
                in += m_bytes;
                // Tested before dropped samples are skipped, so a bad alpha value is refused too.
                // It also guarantees that the scaled result fits 8 bits.
                if (v > s.maxval) throw Error(m_r.name() + ": sample above maxval");
                // The input pointer has already moved on, so skipping here keeps it aligned. Kept
                // samples are scaled with rounding: with maxval 15, a 7 becomes (7 * 255 + 7) / 15
                // = 119. The largest product, 65535 * 255, fits 32 bits.
                if (c >= s.keep) continue;
                *out++ = s.maxval == 255
                             ? static_cast<unsigned char>(v)
                             : static_cast<unsigned char>((v * 255ul + s.maxval / 2) / s.maxval);
            }
        }
    }

    // Header parsers read through this same object, so the raster continues exactly where they
    // stopped.
    Reader& reader() { return m_r; }

private:
    Reader m_r;
    RasterSpec m_raster;
    int m_bytes = 1;
    std::vector<unsigned char> m_line;
};

// The caller has consumed the 'P' and the digit. Any kind but '5' is treated as RGB, which relies
// on isPnm admitting just '5', '6' and '7' and on '7' being sent to readPamHeader.
void readPnmHeader(PnmReader& p, int kind, const WarningSink& warn) {
    Reader& r = p.reader();
    RasterSpec s;
    s.width = readPnmNumber(r);
    s.height = readPnmNumber(r);
    s.maxval = readPnmNumber(r);
    // These formats have no alpha, so keep equals depth and the direct path in readRow applies
    // when maxval is 255.
    s.depth = s.keep = kind == '5' ? 1 : 3;
    s.layout = kind == '5' ? Layout::Gray : Layout::RGB;
    p.start(s, warn);
}

// Returns the line without its newline, which is consumed. The byte after the ENDHDR line is
// therefore the first of the raster.
std::string readPamLine(Reader& r) {
    std::string line;
    for (;;) {
        int c = r.get();
        if (c == EOF) throw Error(r.name() + ": PAM header ends without ENDHDR");
        if (c == '\n') break;
        // Bounds the memory that input without newlines can take. The test precedes the append, so
        // a line may reach 4097 characters before the next one is refused.
        if (line.size() > 4096) throw Error(r.name() + ": bad PAM header");
        line.push_back(static_cast<char>(c));
    }
    return line;
}

unsigned long pamNumber(const Reader& r, const std::string& text) {
    // Nine digits at most keeps the value below 10^9, so stoul cannot overflow even a 32-bit
    // unsigned long. Requiring digits throughout refuses the signs and leading spaces that stoul
    // itself would accept.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        throw Error(r.name() + ": bad PAM header");
    return std::stoul(text);
}

void readPamHeader(PnmReader& p, const WarningSink& warn) {
    Reader& r = p.reader();
    int c = r.get();  // the newline after "P7"
    if (c != '\n') throw Error(r.name() + ": bad PAM header");
    // Fields start at zero, so a header without WIDTH, HEIGHT or MAXVAL needs no check here: start
    // refuses the zero.
    RasterSpec s;
    std::string tuple;
    bool haveDepth = false;
    for (;;) {
        std::string line = readPamLine(r);
        // A carriage return counts as blank, so lines ending in CR LF parse like the others.
        std::size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        // Splits at the first blank after the key and trims the value on both sides: "WIDTH  640 "
        // gives the key WIDTH and the value 640. A key with nothing but blanks after it leaves the
        // value empty, which pamNumber refuses.
        std::size_t e = line.find_first_of(" \t\r", b);
        std::string key = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
        std::string value;
        if (e != std::string::npos) {
            std::size_t vb = line.find_first_not_of(" \t\r", e);
            std::size_t ve = line.find_last_not_of(" \t\r");
            if (vb != std::string::npos) value = line.substr(vb, ve - vb + 1);
        }
        if (key == "ENDHDR") break;
        if (key == "WIDTH")
            s.width = pamNumber(r, value);
        else if (key == "HEIGHT")
            s.height = pamNumber(r, value);
        else if (key == "MAXVAL")
            s.maxval = pamNumber(r, value);
        else if (key == "DEPTH") {
            unsigned long d = pamNumber(r, value);
            // Checked before narrowing to int, and it keeps the row buffer's size bounded. Depths
            // no tuple type below uses are still refused later.
            if (d < 1 || d > 8) throw Error(r.name() + ": unsupported PAM depth " + value);
            s.depth = static_cast<int>(d);
            haveDepth = true;
        } else if (key == "TUPLTYPE")
            tuple = value;
        else
            throw Error(r.name() + ": bad PAM header line '" + key + "'");
    }
    if (!haveDepth) throw Error(r.name() + ": PAM header has no DEPTH");
    // Without a TUPLTYPE, one sample is taken as gray and three as RGB. Two or four are ambiguous,
    // so they match no table entry and end in the error at the bottom.
    if (tuple.empty()) tuple = s.depth == 1 ? "GRAYSCALE" : s.depth == 3 ? "RGB" : "";
    struct Kind {
        const char* name;
        int depth, keep;
        Layout layout;
    };
    // Ties each accepted tuple type to its depth and to how many samples survive. A new type needs
    // an entry here, with any alpha last because readRow keeps the leading samples.
    static const Kind kinds[] = {
        {"GRAYSCALE", 1, 1, Layout::Gray}, {"GRAYSCALE_ALPHA", 2, 1, Layout::Gray},
        {"RGB", 3, 3, Layout::RGB},        {"RGB_ALPHA", 4, 3, Layout::RGB},
        {"CMYK", 4, 4, Layout::CMYK},
    };
    for (const Kind& k : kinds) {
        if (tuple != k.name) continue;
        // The depth decides how many bytes a row has, so a contradiction is refused instead of
        // letting either value win.
        if (s.depth != k.depth)
            throw Error(r.name() + ": PAM TUPLTYPE " + tuple + " with DEPTH " +
                        std::to_string(s.depth));
        s.keep = k.keep;
        s.layout = k.layout;
        p.start(s, warn);
        return;
    }
    throw Error(r.name() + ": unsupported PAM TUPLTYPE '" + tuple +
                "' (GRAYSCALE, RGB or CMYK are read)");
}

// ---- PNG ----------------------------------------------------------------

struct PngContext {
    // libpng's callbacks and the owning reader or writer meet here: pngError stores the message,
    // and the owner's fail() turns it into an Error after the jump has returned.
    std::string error;
    WarningSink warn;
    std::string name;
};

// libpng requires an error handler not to return. The message is copied first, then control goes
// to the setjmp of whichever small member function made the call, and that function returns false.
void pngError(png_structp png, png_const_charp msg) {
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    ctx->error = msg;
    png_longjmp(png, 1);
}

void pngWarning(png_structp png, png_const_charp msg) {
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    // PngWriter leaves warn unset, and calling an empty std::function would throw; its libpng
    // warnings are dropped here.
    if (ctx->warn) ctx->warn(ctx->name + ": " + msg);
}

// libpng's allocations, each at most kPngAllocMax: it sizes some buffers by
// what a chunk declares before reading it, and rows (at most 65535 pixels of
// 8 bytes) take far less. A refusal ends in libpng's own "Out of Memory".
png_voidp pngMalloc(png_structp, png_alloc_size_t size) {
    return size <= kPngAllocMax ? std::malloc(size) : nullptr;
}

void pngFree(png_structp, png_voidp p) { std::free(p); }

// libpng's reads from the file: a short read says what it means (libpng's
// own says "Read Error").
void pngRead(png_structp png, png_bytep data, png_size_t length) {
    std::FILE* f = static_cast<std::FILE*>(png_get_io_ptr(png));
    if (std::fread(data, 1, length, f) == length) return;
    if (std::ferror(f)) png_error(png, std::strerror(errno));
    png_error(png, "the file ends inside the PNG data (it is cut short)");
}

// The keyword under which PNG text chunks carry an XMP packet. PngReader matches it and PngWriter
// writes it.
const char kXmpKeyword[] = "XML:com.adobe.xmp";

// libpng's read and write structures, released even when a constructor that
// made them throws.
struct PngReadHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReadHandles() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};
struct PngWriteHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriteHandles() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

// Each libpng call that may fail sits alone in a function with setjmp, whose
// frame holds nothing with a destructor for the jump back to skip.
class PngReader : public ImageReader {
public:
    PngReader(std::FILE* in, const std::string& name, const WarningSink& warn) {
        m_ctx.warn = warn;
        m_ctx.name = name;
        m_h.png = m_png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &m_ctx, pngError,
                                                   pngWarning, nullptr, pngMalloc, pngFree);
        if (!m_png) throw std::bad_alloc();
        m_h.info = m_pinfo = png_create_info_struct(m_png);
        if (!m_pinfo) throw std::bad_alloc();
        png_set_read_fn(m_png, in, pngRead);
        png_set_sig_bytes(m_png, 8);
        // libpng allocates an ancillary chunk at its declared length before
        // reading it: a few bytes could ask for gigabytes. Profiles, text
        // and EXIF of real files stay far below this.
        png_set_chunk_malloc_max(m_png, kPngChunkMax);
        if (!readInfo()) fail();
        png_uint_32 w = png_get_image_width(m_png, m_pinfo);
        png_uint_32 h = png_get_image_height(m_png, m_pinfo);
        checkSize(name, w, h);
        const int depth = png_get_bit_depth(m_png, m_pinfo);
        const int type = png_get_color_type(m_png, m_pinfo);
        if (png_get_valid(m_png, m_pinfo, PNG_INFO_tRNS)) warn(name + ": transparency dropped");
        if (depth == 16) warn(name + ": 16-bit samples reduced to 8 bits");
        if (type & PNG_COLOR_MASK_ALPHA) warn(name + ": alpha channel dropped");
        takeMetadata();
        m_info.width = w;
        m_info.height = h;
        m_type = type;
        m_depth = depth;
        if (png_get_interlace_type(m_png, m_pinfo) == PNG_INTERLACE_NONE) {
            if (!setTransforms(type, depth)) fail();
            m_info.channels = png_get_channels(m_png, m_pinfo);
        } else {
            // Interlaced: the passes cover the whole image, so it is read
            // here, each pass's rows as the file codes them (before any
            // expansion) in one buffer that grows as they come. Memory is
            // what the decompressed data takes (a header alone declares up
            // to 12 GB; rows of 8-bit samples would be 64 times the data of
            // a 1-bit gray image's first pass).
            m_bits = depth * png_get_channels(m_png, m_pinfo);
            if (!updateInfo()) fail();
            m_info.channels =
                type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA ? 1 : 3;
            if (type == PNG_COLOR_TYPE_PALETTE) {
                png_colorp palette = nullptr;
                int entries = 0;
                if (png_get_PLTE(m_png, m_pinfo, &palette, &entries) && palette)
                    for (int i = 0; i < entries && i < 256; ++i)
                        m_palette[i] = {palette[i].red, palette[i].green, palette[i].blue};
            }
            // libpng writes a whole row's bytes, the pass's pixels first.
            m_raw.resize(png_get_rowbytes(m_png, m_pinfo));
            for (int pass = 0; pass < 7; ++pass) {
                Pass& p = m_pass[pass];
                p.cols = PNG_PASS_COLS(w, pass);
                p.rows = p.cols ? PNG_PASS_ROWS(h, pass) : 0;
                p.rowBytes = (static_cast<std::size_t>(p.cols) * m_bits + 7) / 8;
                for (png_uint_32 r = 0; r < p.rows; ++r) {
                    if (!readOne(m_raw.data())) fail();
                    p.data.insert(p.data.end(), m_raw.begin(), m_raw.begin() + p.rowBytes);
                }
            }
            if (!readEnd()) fail();
            m_whole = true;
        }
        m_info.layout = m_info.channels == 1 ? Layout::Gray : Layout::RGB;
    }

    void readRow(std::uint8_t* dest) override {
        if (m_whole) {
            interlacedRow(m_next, dest);
        } else if (!readOne(dest)) {
            fail();
        }
        // The end chunk is read (and checked) after the last row.
        if (++m_next == m_info.height && !m_whole && !readEnd()) fail();
    }

private:
    bool readInfo() {
        if (setjmp(png_jmpbuf(m_png))) return false;
        png_read_info(m_png, m_pinfo);
        return true;
    }
    bool setTransforms(int type, int depth) {
        if (setjmp(png_jmpbuf(m_png))) return false;
        if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(m_png);
        if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(m_png);
        if (depth == 16) png_set_strip_16(m_png);
        if (type & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(m_png);
        png_read_update_info(m_png, m_pinfo);
        return true;
    }
    bool updateInfo() {
        if (setjmp(png_jmpbuf(m_png))) return false;
        png_read_update_info(m_png, m_pinfo);
        return true;
    }
    // Row y of an interlaced image from the passes' rows, then in 8-bit
    // samples as the transforms give them without interlacing: gray of 1, 2
    // or 4 bits scaled up, the high byte of 16-bit samples, alpha dropped,
    // palette entries as RGB (black past the palette).
    void interlacedRow(std::uint32_t y, std::uint8_t* dest) {
        std::fill(m_raw.begin(), m_raw.end(), 0);
        const std::size_t bytes = static_cast<std::size_t>(m_bits / 8);
        for (int pass = 0; pass < 7; ++pass) {
            const Pass& p = m_pass[pass];
            if (!p.rows || !PNG_ROW_IN_INTERLACE_PASS(y, pass)) continue;
            const std::uint8_t* src =
                p.data.data() +
                ((y - PNG_PASS_START_ROW(pass)) >> PNG_PASS_ROW_SHIFT(pass)) * p.rowBytes;
            const std::uint32_t x0 = PNG_PASS_START_COL(pass), shift = PNG_PASS_COL_SHIFT(pass);
            for (std::uint32_t i = 0; i < p.cols; ++i) {
                const std::size_t x = x0 + (static_cast<std::size_t>(i) << shift);
                if (bytes) {
                    std::memcpy(&m_raw[x * bytes], src + i * bytes, bytes);
                    continue;
                }
                const std::size_t from = static_cast<std::size_t>(i) * m_bits;
                const std::size_t to = x * m_bits;
                const unsigned mask = (1u << m_bits) - 1;
                const unsigned v = (src[from / 8] >> (8 - m_bits - from % 8)) & mask;
                m_raw[to / 8] =
                    static_cast<std::uint8_t>(m_raw[to / 8] | v << (8 - m_bits - to % 8));
            }
        }
        const std::uint8_t* s = m_raw.data();
        const std::uint32_t w = m_info.width;
        const int step = m_depth == 16 ? 2 : 1;  // bytes per sample
        const int samples = m_bits / m_depth;    // per pixel
        for (std::uint32_t x = 0; x < w; ++x) {
            if (m_depth < 8) {
                const std::size_t at = static_cast<std::size_t>(x) * m_depth;
                const unsigned v = (s[at / 8] >> (8 - m_depth - at % 8)) & ((1u << m_depth) - 1);
                if (m_type == PNG_COLOR_TYPE_PALETTE) {
                    std::memcpy(dest + 3 * x, m_palette[v].data(), 3);
                } else {
                    dest[x] = static_cast<std::uint8_t>(v * (255 / ((1u << m_depth) - 1)));
                }
                continue;
            }
            const std::uint8_t* px = s + static_cast<std::size_t>(x) * samples * step;
            if (m_type == PNG_COLOR_TYPE_PALETTE) {
                std::memcpy(dest + 3 * x, m_palette[px[0]].data(), 3);
            } else if (m_info.channels == 1) {
                dest[x] = px[0];
            } else {
                for (int c = 0; c < 3; ++c) dest[3 * x + c] = px[c * step];
            }
        }
    }
    // Chunks before the image data: iCCP, eXIf and the XMP iTXt.
    void takeMetadata() {
        png_charp iccName = nullptr;
        int compression = 0;
        png_bytep profile = nullptr;
        png_uint_32 profileLen = 0;
        if (png_get_iCCP(m_png, m_pinfo, &iccName, &compression, &profile, &profileLen) && profile)
            m_meta.icc.assign(profile, profile + profileLen);
        png_bytep exif = nullptr;
        png_uint_32 exifLen = 0;
        if (png_get_eXIf_1(m_png, m_pinfo, &exifLen, &exif) && exif)
            m_meta.exif.assign(exif, exif + exifLen);
        png_textp text = nullptr;
        int count = 0;
        png_get_text(m_png, m_pinfo, &text, &count);
        for (int i = 0; i < count; ++i) {
            const bool xmp = std::strcmp(text[i].key, kXmpKeyword) == 0;
            if (!xmp && std::strcmp(text[i].key, "Comment") != 0) continue;
            const std::size_t len = text[i].compression >= PNG_ITXT_COMPRESSION_NONE
                                        ? text[i].itxt_length
                                        : text[i].text_length;
            if (xmp)
                m_meta.xmp.assign(text[i].text, text[i].text + len);
            else
                m_meta.comments.emplace_back(text[i].text, len);
        }
        // pHYs: pixels per metre, or an aspect ratio.
        png_uint_32 x = 0, y = 0;
        int unit = 0;
        if (png_get_pHYs(m_png, m_pinfo, &x, &y, &unit) && x > 0 && y > 0) {
            const double dpi = x * 0.0254, dpiY = y * 0.0254;
            if (unit == PNG_RESOLUTION_UNKNOWN) {
                if (x <= 65535 && y <= 65535) {
                    m_meta.densityUnits = 0;
                    m_meta.xDensity = x;
                    m_meta.yDensity = y;
                }
            } else if (dpi + 0.5 <= 65535 && dpiY + 0.5 <= 65535) {
                // Dots per inch as most files give them; per cm where that is exact.
                const bool cm =
                    x % 100 == 0 && y % 100 == 0 && x / 100 <= 65535 && y / 100 <= 65535;
                m_meta.densityUnits = cm ? 2 : 1;
                m_meta.xDensity = cm ? x / 100 : static_cast<unsigned>(dpi + 0.5);
                m_meta.yDensity = cm ? y / 100 : static_cast<unsigned>(dpiY + 0.5);
            }
        }
    }
    bool readOne(std::uint8_t* dest) {
        if (setjmp(png_jmpbuf(m_png))) return false;
        png_read_row(m_png, dest, nullptr);
        return true;
    }
    bool readEnd() {
        if (setjmp(png_jmpbuf(m_png))) return false;
        png_read_end(m_png, nullptr);
        return true;
    }
    [[noreturn]] void fail() { throw Error(m_ctx.name + ": " + m_ctx.error); }

    PngContext m_ctx;
    PngReadHandles m_h;
    png_structp m_png = nullptr;
    png_infop m_pinfo = nullptr;
    int m_type = 0, m_depth = 8;
    // Interlaced: every pass read already; bits per pixel as coded.
    bool m_whole = false;
    int m_bits = 8;
    struct Pass {
        png_uint_32 cols = 0, rows = 0;
        std::size_t rowBytes = 0;
        std::vector<std::uint8_t> data;  // its rows one after the other
    };
    Pass m_pass[7];
    std::vector<std::uint8_t> m_raw;  // one row of the image as coded
    std::array<std::uint8_t, 3> m_palette[256] = {};
    std::uint32_t m_next = 0;
};

// ---- writers ------------------------------------------------------------

void writeBytes(std::FILE* out, const std::string& name, const void* data, std::size_t n) {
    // Success means stdio accepted the bytes, possibly into its buffer. A short count is reported
    // with errno's text.
    if (n && std::fwrite(data, 1, n, out) != n) throw Error(name + ": " + std::strerror(errno));
}

class PnmWriter : public ImageWriter {
public:
    PnmWriter(std::FILE* out, const std::string& name, std::size_t rowBytes)
        : m_out(out), m_name(name), m_rowBytes(rowBytes) {}
    // Goes out once, before the first row; makeWriter does this, so callers get a writer ready for
    // rows.
    void header(const std::string& text) { writeBytes(m_out, m_name, text.data(), text.size()); }
    void writeRow(const std::uint8_t* row) override { writeBytes(m_out, m_name, row, m_rowBytes); }
    // Nothing follows the raster in these formats. Flushing and closing the FILE stay with its
    // owner.
    void finish() override {}

private:
    std::FILE* m_out;
    std::string m_name;
    std::size_t m_rowBytes;
};

// The colour space an ICC profile describes (header bytes 16..19).
std::string iccColorSpace(const std::vector<std::uint8_t>& icc) {
    // The field occupies bytes 16 to 19, so at least 20 bytes are needed for the iterators below
    // to stay in range.
    if (icc.size() < 20) return "";
    return std::string(icc.begin() + 16, icc.begin() + 20);
}

class PngWriter : public ImageWriter {
public:
    PngWriter(std::FILE* out, const std::string& name, const ImageInfo& image,
              const Metadata& meta) {
        m_ctx.name = name;
        m_h.png = m_png =
            png_create_write_struct(PNG_LIBPNG_VER_STRING, &m_ctx, pngError, pngWarning);
        if (!m_png) throw std::bad_alloc();
        m_h.info = m_info = png_create_info_struct(m_png);
        if (!m_info) throw std::bad_alloc();
        // A profile of the wrong kind would make libpng refuse the file; it
        // could not describe these samples anyway.
        const std::string space = iccColorSpace(meta.icc);
        const bool iccFits = image.channels == 1 ? space == "GRAY" : space == "RGB ";
        m_text.key = const_cast<char*>(kXmpKeyword);
        m_text.compression = PNG_ITXT_COMPRESSION_NONE;
        // libpng reads the text up to its terminating zero.
        m_xmp.assign(meta.xmp.begin(), meta.xmp.end());
        m_text.text = const_cast<char*>(m_xmp.c_str());
        m_text.itxt_length = m_xmp.size();
        if (!meta.xmp.empty()) m_texts.push_back(m_text);
        // Comments as Comment text chunks, up to a zero byte (a text chunk
        // holds none): Latin-1 in tEXt, which every reader takes, where the
        // text has no other characters; UTF-8 beyond that in iTXt. Bytes
        // that are no UTF-8 go as they are, read as Latin-1.
        m_comments.reserve(meta.comments.size());
        for (const std::string& c : meta.comments) {
            const std::string t = c.substr(0, c.find('\0'));
            std::string latin1;
            const bool wide = utf8ToLatin1(t, &latin1);
            m_comments.push_back(wide ? t : latin1);
            png_text text{};
            text.key = const_cast<char*>("Comment");
            text.text = const_cast<char*>(m_comments.back().c_str());
            text.compression = wide ? PNG_ITXT_COMPRESSION_NONE : PNG_TEXT_COMPRESSION_NONE;
            if (wide)
                text.itxt_length = m_comments.back().size();
            else
                text.text_length = m_comments.back().size();
            m_texts.push_back(text);
        }
        if (!start(out, image, iccFits ? &meta.icc : nullptr, meta.exif, meta)) fail();
    }
    void writeRow(const std::uint8_t* row) override {
        if (!put(row)) fail();
    }
    void finish() override {
        if (!end()) fail();
    }

private:
    bool start(std::FILE* out, const ImageInfo& image, const std::vector<std::uint8_t>* icc,
               const std::vector<std::uint8_t>& exif, const Metadata& meta) {
        if (setjmp(png_jmpbuf(m_png))) return false;
        png_init_io(m_png, out);
        // A profile libpng finds odd is written with a warning, not refused.
        png_set_benign_errors(m_png, 1);
        png_set_IHDR(m_png, m_info, image.width, image.height, 8,
                     image.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (icc && !icc->empty())
            png_set_iCCP(m_png, m_info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, icc->data(),
                         static_cast<png_uint_32>(icc->size()));
        if (!exif.empty())
            png_set_eXIf_1(m_png, m_info, static_cast<png_uint_32>(exif.size()),
                           const_cast<png_bytep>(exif.data()));
        if (!m_texts.empty())
            png_set_text(m_png, m_info, m_texts.data(), static_cast<int>(m_texts.size()));
        // The JFIF density in pixels per metre; an aspect ratio as it is
        // (none for the 1:1 that says nothing).
        if (meta.densityUnits == 1 || meta.densityUnits == 2)
            png_set_pHYs(m_png, m_info, perMetre(meta.xDensity, meta.densityUnits),
                         perMetre(meta.yDensity, meta.densityUnits), PNG_RESOLUTION_METER);
        else if (meta.densityUnits == 0 && meta.xDensity && meta.yDensity &&
                 meta.xDensity != meta.yDensity)
            png_set_pHYs(m_png, m_info, meta.xDensity, meta.yDensity, PNG_RESOLUTION_UNKNOWN);
        png_write_info(m_png, m_info);
        return true;
    }
    bool put(const std::uint8_t* row) {
        if (setjmp(png_jmpbuf(m_png))) return false;
        png_write_row(m_png, row);
        return true;
    }
    bool end() {
        if (setjmp(png_jmpbuf(m_png))) return false;
        png_write_end(m_png, nullptr);
        return true;
    }
    [[noreturn]] void fail() { throw Error(m_ctx.name + ": " + m_ctx.error); }

    PngContext m_ctx;
    PngWriteHandles m_h;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
    static png_uint_32 perMetre(unsigned density, int units) {
        return units == 2 ? density * 100u : static_cast<png_uint_32>(density / 0.0254 + 0.5);
    }
    // Latin-1 of a UTF-8 text into *latin1; true when the text has
    // characters beyond Latin-1 (then it stays UTF-8). Bytes that are no
    // UTF-8 are taken as Latin-1 already.
    static bool utf8ToLatin1(const std::string& t, std::string* latin1) {
        latin1->clear();
        bool wide = false;
        for (std::size_t i = 0; i < t.size();) {
            const unsigned char c = static_cast<unsigned char>(t[i]);
            const int more = c < 0x80         ? 0
                             : (c >> 5) == 6  ? 1
                             : (c >> 4) == 14 ? 2
                             : (c >> 3) == 30 ? 3
                                              : -1;
            bool ok = more >= 0 && i + more < t.size() + (more == 0 ? 1 : 0);
            for (int k = 1; ok && k <= more; ++k)
                ok = (static_cast<unsigned char>(t[i + k]) >> 6) == 2;
            if (!ok) {
                *latin1 = t;
                return false;
            }
            unsigned cp = more == 0 ? c : c & (0x3F >> more);
            for (int k = 1; k <= more; ++k) cp = cp << 6 | (t[i + k] & 0x3F);
            if (cp > 0xFF) wide = true;
            latin1->push_back(static_cast<char>(cp & 0xFF));
            i += 1 + more;
        }
        return wide;
    }

    std::string m_xmp;
    png_text m_text{};
    std::vector<std::string> m_comments;  // the texts m_texts point into
    std::vector<png_text> m_texts;
};

}  // namespace

ImageReader::~ImageReader() = default;
ImageWriter::~ImageWriter() = default;

bool isPng(const unsigned char* head, std::size_t n) {
    // The length test comes first so that a shorter head is not read past its end. png_sig_cmp
    // returns 0 on a match.
    return n >= 8 && png_sig_cmp(head, 0, 8) == 0;
}

bool isPnm(const unsigned char* head, std::size_t n) {
    // Binary formats only: the plain-text variants P1 to P3 are not recognised.
    return n >= 3 && head[0] == 'P' && (head[1] == '5' || head[1] == '6' || head[1] == '7');
}

std::unique_ptr<ImageReader> openImage(std::FILE* in, const unsigned char* head, std::size_t n,
                                       const std::string& name, const WarningSink& warn) {
    // head is not passed on: PngReader assumes that exactly the 8 signature bytes have left the
    // file, so a PNG must arrive with n equal to 8.
    if (isPng(head, n)) return std::make_unique<PngReader>(in, name, warn);
    if (isPnm(head, n)) {
        auto p = std::make_unique<PnmReader>(in, head, n, name);
        // The magic is taken through the reader and not from head, so that its position moves past
        // it before the header is parsed.
        p->reader().get();  // the 'P'
        const int k = p->reader().get();
        if (k == '7')
            readPamHeader(*p, warn);
        else
            readPnmHeader(*p, k, warn);
        return p;
    }
    throw Error(name + ": not a JPEG, PNG, PPM, PGM or PAM file");
}

bool formatFromPath(const std::string& path, Format* format) {
    std::size_t dot = path.rfind('.');
    std::size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "out.d/image" has no extension. On
    // false, *format is left untouched.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot + 1);
    // Makes "photo.PNG" work. The cast is needed because tolower is undefined for negative char
    // values.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "png")
        *format = Format::PNG;
    else if (ext == "ppm" || ext == "pnm")
        *format = Format::PPM;
    else if (ext == "pgm")
        *format = Format::PGM;
    else if (ext == "pam")
        *format = Format::PAM;
    else
        return false;
    return true;
}

std::unique_ptr<ImageWriter> makeWriter(Format format, std::FILE* out, const std::string& name,
                                        const ImageInfo& image, const std::string& tupleType,
                                        const Metadata& meta) {
    const int channels = image.channels;
    // Used in the refusals, for example "4-component CMYK image".
    std::string what = std::to_string(channels) + "-component" +
                       (tupleType.empty() ? std::string() : " " + tupleType) + " image";
    switch (format) {
        case Format::PNG:
            if (channels != 1 && channels != 3)
                throw Error(name + ": PNG cannot hold a " + what + "; write a .pam file instead");
            return std::make_unique<PngWriter>(out, name, image, meta);
        case Format::PPM:
        case Format::PGM: {
            int want = format == Format::PGM ? 1 : 3;
            if (channels != want)
                throw Error(name + ": " + (format == Format::PGM ? "PGM" : "PPM") +
                            " cannot hold a " + what + "; write a " +
                            (channels == 3   ? ".ppm or .png"
                             : channels == 1 ? ".pgm or .png"
                                             : ".pam") +
                            " file instead");
            // The header is written at once, so creating a writer already produces output. The
            // channel count was checked before, so a refusal here leaves the file untouched.
            auto w = std::make_unique<PnmWriter>(out, name, image.rowBytes());
            w->header(std::string(want == 1 ? "P5" : "P6") + "\n" + std::to_string(image.width) +
                      " " + std::to_string(image.height) + "\n255\n");
            return w;
        }
        case Format::PAM: {
            // PAM states its depth explicitly, so any channel count is accepted.
            auto w = std::make_unique<PnmWriter>(out, name, image.rowBytes());
            std::string h = "P7\nWIDTH " + std::to_string(image.width) + "\nHEIGHT " +
                            std::to_string(image.height) + "\nDEPTH " + std::to_string(channels) +
                            "\nMAXVAL 255\n";
            if (!tupleType.empty()) h += "TUPLTYPE " + tupleType + "\n";
            w->header(h + "ENDHDR\n");
            return w;
        }
    }
    throw Error(name + ": unknown output format");
}

void invertSamples(std::uint8_t* row, std::size_t n) {
    // Works in place and is its own inverse: 10 becomes 245 and then 10 again, so one function
    // serves both directions. n counts samples, not pixels.
    for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(255 - row[i]);
}

// The added 32768 is one half, so the shift rounds: pure red gives (19595 * 255 + 32768) >> 16 =
// 76. The weights sum to 65536, so white gives exactly 255 and the cast cannot wrap.
void rgbToGray(const std::uint8_t* rgb, std::uint8_t* gray, std::uint32_t width) {
    // 16 fractional bits: 0.299, 0.587 and 0.114 scaled by 65536, summing to 65536.
    for (std::uint32_t x = 0; x < width; ++x, rgb += 3)
        gray[x] = static_cast<std::uint8_t>(
            (19595u * rgb[0] + 38470u * rgb[1] + 7471u * rgb[2] + 32768u) >> 16);
}

}  // namespace tool
