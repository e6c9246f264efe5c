// imageio: PNG (through libpng), PPM, PGM and PAM reading and writing for the tool.
#include "imageio.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstring>

namespace tool {

namespace {

// JPEG frames hold 16-bit sizes, so nothing larger is worth reading.
constexpr std::uint32_t kMaxSide = 65535;

void checkSize(const std::string& name, unsigned long long w, unsigned long long h) {
    if (w == 0 || h == 0) throw Error(name + ": image has no pixels");
    if (w > kMaxSide || h > kMaxSide)
        throw Error(name + ": image of " + std::to_string(w) + " x " + std::to_string(h) +
                    " is larger than JPEG allows (65535 x 65535)");
}

// Bytes from a FILE, after a few bytes already taken to tell the format.
class Reader {
public:
    Reader(std::FILE* f, const unsigned char* prefix, std::size_t n, const std::string& name)
        : m_file(f), m_prefix(prefix, prefix + n), m_name(name) {}

    int get() {
        if (m_pos < m_prefix.size()) return m_prefix[m_pos++];
        return std::getc(m_file);
    }
    void read(unsigned char* dest, std::size_t n) {
        while (n > 0 && m_pos < m_prefix.size()) {
            *dest++ = m_prefix[m_pos++];
            --n;
        }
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
    for (;;) {
        if (c == '#') {
            while (c != '\n' && c != '\r' && c != EOF) c = r.get();
        } else if (std::isspace(c)) {
            c = r.get();
        } else {
            break;
        }
    }
    if (c == EOF || !std::isdigit(c)) throw Error(r.name() + ": bad PNM header");
    unsigned long v = 0;
    while (c != EOF && std::isdigit(c)) {
        v = v * 10 + static_cast<unsigned long>(c - '0');
        if (v > 0xFFFFFFFFul) throw Error(r.name() + ": bad PNM header");
        c = r.get();
    }
    // One whitespace character ends the number (and, after maxval, the header).
    if (c != EOF && !std::isspace(c)) throw Error(r.name() + ": bad PNM header");
    return v;
}

struct RasterSpec {
    unsigned long width = 0, height = 0, maxval = 0;
    int depth = 0;  // samples per pixel in the file
    int keep = 0;   // samples per pixel kept (alpha dropped)
    Layout layout = Layout::Other;
};

// Reads the raster row by row (so a truncated file fails before a large
// allocation), reducing 16-bit samples and scaling other maxvals to 255.
Image readRaster(Reader& r, const RasterSpec& s, const WarningSink& warn) {
    checkSize(r.name(), s.width, s.height);
    if (s.maxval < 1 || s.maxval > 65535) throw Error(r.name() + ": bad PNM maxval");
    const int bytes = s.maxval > 255 ? 2 : 1;
    if (bytes == 2) warn(r.name() + ": 16-bit samples reduced to 8 bits");
    if (s.keep < s.depth) warn(r.name() + ": alpha channel dropped");

    Image img;
    img.width = static_cast<std::uint32_t>(s.width);
    img.height = static_cast<std::uint32_t>(s.height);
    img.channels = s.keep;
    img.layout = s.layout;
    std::vector<unsigned char> line(static_cast<std::size_t>(s.width) * s.depth * bytes);
    const std::size_t outRow = img.rowBytes();
    for (unsigned long y = 0; y < s.height; ++y) {
        r.read(line.data(), line.size());
        std::size_t base = img.pixels.size();
        img.pixels.resize(base + outRow);
        unsigned char* out = img.pixels.data() + base;
        const unsigned char* in = line.data();
        for (unsigned long x = 0; x < s.width; ++x) {
            for (int c = 0; c < s.depth; ++c) {
                unsigned v = bytes == 2 ? (in[0] << 8) | in[1] : in[0];
                in += bytes;
                if (v > s.maxval) throw Error(r.name() + ": sample above maxval");
                if (c >= s.keep) continue;
                *out++ = s.maxval == 255
                             ? static_cast<unsigned char>(v)
                             : static_cast<unsigned char>((v * 255ul + s.maxval / 2) / s.maxval);
            }
        }
    }
    return img;
}

Image readPnm(Reader& r, int kind, const WarningSink& warn) {
    RasterSpec s;
    s.width = readPnmNumber(r);
    s.height = readPnmNumber(r);
    s.maxval = readPnmNumber(r);
    s.depth = s.keep = kind == '5' ? 1 : 3;
    s.layout = kind == '5' ? Layout::Gray : Layout::RGB;
    return readRaster(r, s, warn);
}

std::string readPamLine(Reader& r) {
    std::string line;
    for (;;) {
        int c = r.get();
        if (c == EOF) throw Error(r.name() + ": PAM header ends without ENDHDR");
        if (c == '\n') break;
        if (line.size() > 4096) throw Error(r.name() + ": bad PAM header");
        line.push_back(static_cast<char>(c));
    }
    return line;
}

unsigned long pamNumber(const Reader& r, const std::string& text) {
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        throw Error(r.name() + ": bad PAM header");
    return std::stoul(text);
}

Image readPam(Reader& r, const WarningSink& warn) {
    int c = r.get();  // the newline after "P7"
    if (c != '\n') throw Error(r.name() + ": bad PAM header");
    RasterSpec s;
    std::string tuple;
    bool haveDepth = false;
    for (;;) {
        std::string line = readPamLine(r);
        std::size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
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
            if (d < 1 || d > 8) throw Error(r.name() + ": unsupported PAM depth " + value);
            s.depth = static_cast<int>(d);
            haveDepth = true;
        } else if (key == "TUPLTYPE")
            tuple = value;
        else
            throw Error(r.name() + ": bad PAM header line '" + key + "'");
    }
    if (!haveDepth) throw Error(r.name() + ": PAM header has no DEPTH");
    if (tuple.empty()) tuple = s.depth == 1 ? "GRAYSCALE" : s.depth == 3 ? "RGB" : "";
    struct Kind {
        const char* name;
        int depth, keep;
        Layout layout;
    };
    static const Kind kinds[] = {
        {"GRAYSCALE", 1, 1, Layout::Gray}, {"GRAYSCALE_ALPHA", 2, 1, Layout::Gray},
        {"RGB", 3, 3, Layout::RGB},        {"RGB_ALPHA", 4, 3, Layout::RGB},
        {"CMYK", 4, 4, Layout::CMYK},
    };
    for (const Kind& k : kinds) {
        if (tuple != k.name) continue;
        if (s.depth != k.depth)
            throw Error(r.name() + ": PAM TUPLTYPE " + tuple + " with DEPTH " +
                        std::to_string(s.depth));
        s.keep = k.keep;
        s.layout = k.layout;
        return readRaster(r, s, warn);
    }
    throw Error(r.name() + ": unsupported PAM TUPLTYPE '" + tuple +
                "' (GRAYSCALE, RGB or CMYK are read)");
}

// ---- PNG ----------------------------------------------------------------

struct PngContext {
    std::string error;
    WarningSink warn;
    std::string name;
};

void pngError(png_structp png, png_const_charp msg) {
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    ctx->error = msg;
    png_longjmp(png, 1);
}

void pngWarning(png_structp png, png_const_charp msg) {
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    if (ctx->warn) ctx->warn(ctx->name + ": " + msg);
}

// Everything between setjmp and the end stays plain data or lives in the
// caller, so the jump back skips no destructor.
bool readPngBody(png_structp png, png_infop info, Image* img, std::vector<png_bytep>* rows,
                 const WarningSink& warn, const std::string& name) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info);
    png_uint_32 h = png_get_image_height(png, info);
    int depth = png_get_bit_depth(png, info);
    int type = png_get_color_type(png, info);
    checkSize(name, w, h);  // throws only plain Error before any libpng state matters

    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) warn(name + ": transparency dropped");
    if (depth == 16) {
        warn(name + ": 16-bit samples reduced to 8 bits");
        png_set_strip_16(png);
    }
    if (type & PNG_COLOR_MASK_ALPHA) {
        warn(name + ": alpha channel dropped");
        png_set_strip_alpha(png);
    }
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    img->width = w;
    img->height = h;
    img->channels = png_get_channels(png, info);
    img->layout = img->channels == 1 ? Layout::Gray : Layout::RGB;
    if (passes > 1) {
        // Interlaced: every pass touches the whole image.
        img->pixels.resize(img->rowBytes() * h);
        rows->resize(h);
        for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = img->row(y);
        png_read_image(png, rows->data());
    } else {
        // Row by row, so a truncated file fails before a large allocation.
        for (png_uint_32 y = 0; y < h; ++y) {
            img->pixels.resize(img->rowBytes() * (y + 1));
            png_read_row(png, img->row(y), nullptr);
        }
    }
    png_read_end(png, nullptr);
    return true;
}

Image readPng(std::FILE* in, const std::string& name, const WarningSink& warn) {
    PngContext ctx;
    ctx.warn = warn;
    ctx.name = name;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, pngError, pngWarning);
    if (!png) throw std::bad_alloc();
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        throw std::bad_alloc();
    }
    png_init_io(png, in);
    png_set_sig_bytes(png, 8);
    Image img;
    std::vector<png_bytep> rows;
    bool ok;
    try {
        ok = readPngBody(png, info, &img, &rows, warn, name);
    } catch (...) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) throw Error(name + ": " + ctx.error);
    return img;
}

// ---- writers ------------------------------------------------------------

void writeBytes(std::FILE* out, const void* data, std::size_t n) {
    if (n && std::fwrite(data, 1, n, out) != n)
        throw Error(std::string("write failed: ") + std::strerror(errno));
}

class PnmWriter : public ImageWriter {
public:
    PnmWriter(std::FILE* out, std::size_t rowBytes) : m_out(out), m_rowBytes(rowBytes) {}
    void header(const std::string& text) { writeBytes(m_out, text.data(), text.size()); }
    void writeRow(const std::uint8_t* row) override { writeBytes(m_out, row, m_rowBytes); }
    void finish() override {}

private:
    std::FILE* m_out;
    std::size_t m_rowBytes;
};

class PngWriter : public ImageWriter {
public:
    PngWriter(std::FILE* out, std::uint32_t width, std::uint32_t height, int channels) {
        m_png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &m_ctx, pngError, pngWarning);
        if (!m_png) throw std::bad_alloc();
        m_info = png_create_info_struct(m_png);
        if (!m_info) {
            png_destroy_write_struct(&m_png, nullptr);
            throw std::bad_alloc();
        }
        if (!start(out, width, height, channels)) fail();
    }
    ~PngWriter() override { png_destroy_write_struct(&m_png, &m_info); }
    void writeRow(const std::uint8_t* row) override {
        if (!put(row)) fail();
    }
    void finish() override {
        if (!end()) fail();
    }

private:
    bool start(std::FILE* out, std::uint32_t width, std::uint32_t height, int channels) {
        if (setjmp(png_jmpbuf(m_png))) return false;
        png_init_io(m_png, out);
        png_set_IHDR(m_png, m_info, width, height, 8,
                     channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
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
    [[noreturn]] void fail() { throw Error("PNG: " + m_ctx.error); }

    PngContext m_ctx;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
};

}  // namespace

ImageWriter::~ImageWriter() = default;

Image readImage(std::FILE* in, const std::string& name, const WarningSink& warn) {
    unsigned char sig[8];
    std::size_t got = std::fread(sig, 1, sizeof sig, in);
    if (got < sizeof sig && std::ferror(in)) throw Error(name + ": " + std::strerror(errno));
    if (got == sizeof sig && png_sig_cmp(sig, 0, sizeof sig) == 0) return readPng(in, name, warn);
    Reader r(in, sig, got, name);
    if (got >= 3 && sig[0] == 'P') {
        r.get();  // the 'P'
        const int k = r.get();
        if (k == '5' || k == '6') return readPnm(r, k, warn);
        if (k == '7') return readPam(r, warn);
    }
    throw Error(name + ": not a PNG, PPM, PGM or PAM file");
}

bool formatFromPath(const std::string& path, Format* format) {
    std::size_t dot = path.rfind('.');
    std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot + 1);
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

std::unique_ptr<ImageWriter> makeWriter(Format format, std::FILE* out, std::uint32_t width,
                                        std::uint32_t height, int channels,
                                        const std::string& tupleType) {
    std::string what = std::to_string(channels) + "-component" +
                       (tupleType.empty() ? std::string() : " " + tupleType) + " image";
    switch (format) {
        case Format::PNG:
            if (channels != 1 && channels != 3)
                throw Error("PNG cannot hold a " + what + "; write a .pam file instead");
            return std::make_unique<PngWriter>(out, width, height, channels);
        case Format::PPM:
        case Format::PGM: {
            int want = format == Format::PGM ? 1 : 3;
            if (channels != want)
                throw Error(std::string(format == Format::PGM ? "PGM" : "PPM") + " cannot hold a " +
                            what + "; write a " + (channels == 3 ? ".ppm or .png" : ".pam") +
                            " file instead");
            auto w = std::make_unique<PnmWriter>(out, static_cast<std::size_t>(width) * channels);
            w->header(std::string(want == 1 ? "P5" : "P6") + "\n" + std::to_string(width) + " " +
                      std::to_string(height) + "\n255\n");
            return w;
        }
        case Format::PAM: {
            auto w = std::make_unique<PnmWriter>(out, static_cast<std::size_t>(width) * channels);
            std::string h = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " +
                            std::to_string(height) + "\nDEPTH " + std::to_string(channels) +
                            "\nMAXVAL 255\n";
            if (!tupleType.empty()) h += "TUPLTYPE " + tupleType + "\n";
            w->header(h + "ENDHDR\n");
            return w;
        }
    }
    throw Error("unknown output format");
}

}  // namespace tool
