// oracle: the system libjpeg as an independent reference for the tests.
//
// libjpeg is used only as a black box through its public API: it encodes
// fixtures with any option the tests need, reads back quantized coefficients,
// and decodes streams (our encoder's output, or its own) for comparisons.
// libjpeg errors become oracle::Error exceptions; warnings are counted.
#ifndef VRJ_TESTS_ORACLE_ORACLE_H
#define VRJ_TESTS_ORACLE_ORACLE_H

// jpeglib.h needs size_t and FILE declared first.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace oracle {

// A libjpeg error (its message text).
struct Error : std::runtime_error {
    explicit Error(const std::string& what) : std::runtime_error(what) {}
};

// libjpeg error manager that throws oracle::Error instead of exit() and
// counts warnings (emit_message level -1). Trace messages are ignored.
// Usage: ErrorManager em; cinfo.err = em.attach();
struct ErrorManager {
    jpeg_error_mgr mgr;
    int warnings = 0;
    std::string first_warning;  // text of the first warning, if any
    ErrorManager();
    jpeg_error_mgr* attach() { return &mgr; }
};

enum class Space { Unknown, Gray, RGB, YCbCr, CMYK, YCCK };
J_COLOR_SPACE to_libjpeg(Space s);
Space from_libjpeg(J_COLOR_SPACE s);
const char* name(Space s);

// Interleaved 8-bit image.
struct Image {
    int width = 0;
    int height = 0;
    int comps = 0;
    std::vector<std::uint8_t> pixels;  // width * height * comps
    std::uint8_t at(int x, int y, int c) const {
        return pixels[(static_cast<std::size_t>(y) * width + x) * comps + c];
    }
    std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * width * comps; }
    const std::uint8_t* row(int y) const {
        return pixels.data() + static_cast<std::size_t>(y) * width * comps;
    }
};

// Deterministic photo-like image: smooth gradients, a seeded texture, hard
// edges and a few saturated areas; every component differs.
Image synth(int width, int height, int comps, std::uint32_t seed = 1);

// One entry of a custom scan script (indices are frame component positions).
struct Scan {
    std::vector<int> comps;
    int Ss = 0, Se = 63, Ah = 0, Al = 0;
};

// An extra marker segment written after the headers libjpeg writes itself.
struct Marker {
    int code;  // 0xE0 + n for APPn, 0xFE for COM
    std::vector<std::uint8_t> data;
};

struct EncodeOptions {
    int quality = 75;
    bool force_baseline = true;  // false: quality below 25 gives 16-bit tables and SOF1
    Space in = Space::RGB;       // colour space of the image's pixels
    Space jpeg = Space::YCbCr;   // colour space written (jpeg_set_colorspace)
    // Per component (h, v); empty keeps libjpeg's defaults (2x2,1x1,1x1 for YCbCr).
    std::vector<std::array<int, 2>> sampling;
    std::vector<int> ids;  // per component; empty keeps libjpeg's
    // Natural-order quantization values by table slot (replacing the quality tables).
    std::vector<std::array<unsigned, 64>> quant;
    std::vector<int> quant_index;   // per component table slot; empty keeps libjpeg's
    unsigned restart_interval = 0;  // MCUs
    int restart_in_rows = 0;        // MCU rows (wins over restart_interval when set)
    bool optimize = false;
    bool progressive = false;  // jpeg_simple_progression
    std::vector<Scan> scans;   // custom script (any mode) when not empty
    int write_jfif = -1;       // -1 keeps libjpeg's choice, else 0/1
    int write_adobe = -1;
    std::vector<Marker> markers;
    bool abbreviated = false;  // image stream without tables (jpeg_suppress_tables)
};

// Encodes with the compression API.
std::vector<std::uint8_t> encode(const Image& img, const EncodeOptions& o);

// A tables-only stream (SOI, DQT, DHT, EOI) and the abbreviated image stream
// that relies on it, made with the same settings.
struct TablesAndImage {
    std::vector<std::uint8_t> tables;
    std::vector<std::uint8_t> image;
};
TablesAndImage encode_abbreviated(const Image& img, const EncodeOptions& o);

// Quantized coefficients as libjpeg reads them (jpeg_read_coefficients).
struct Component {
    int id = 0, h = 1, v = 1, quant_index = 0;
    int width_in_blocks = 0, height_in_blocks = 0;  // the component's own blocks
    int array_width = 0, array_height = 0;          // blocks held (MCU padded)
    std::array<unsigned, 64> quant{};               // natural order
    std::vector<std::int16_t> blocks;  // array_width * array_height * 64, natural order
    const std::int16_t* block(int bx, int by) const {
        return blocks.data() + (static_cast<std::size_t>(by) * array_width + bx) * 64;
    }
};
struct Coefficients {
    int width = 0, height = 0;
    Space space = Space::Unknown;  // libjpeg's idea of the coded colour space
    bool progressive = false;
    int max_h = 1, max_v = 1;
    int warnings = 0;
    std::vector<Component> comps;
};
Coefficients read_coefficients(const std::vector<std::uint8_t>& jpeg);
// For an abbreviated image stream: the tables stream is read first.
Coefficients read_coefficients(const std::vector<std::uint8_t>& tables,
                               const std::vector<std::uint8_t>& image);

// Lossless transcoding (jpeg_write_coefficients): the same coefficients in a
// new scan structure. Uses progressive/scans/optimize/restart of o only.
std::vector<std::uint8_t> transcode(const std::vector<std::uint8_t>& jpeg, const EncodeOptions& o);
// Writes given coefficients (any sampling factors libjpeg accepts in a frame,
// also ones that do not divide each other). Frame from coefs (size, space,
// ids, factors, quantization tables by slot); scans, restart, optimize and
// the JFIF/Adobe toggles from o.
std::vector<std::uint8_t> write_coefficients(const Coefficients& coefs, const EncodeOptions& o);

struct DecodeOptions {
    Space out = Space::Unknown;  // Unknown: libjpeg's default output space
    bool fancy_upsampling = true;
    bool block_smoothing = true;  // libjpeg's guess at missing progressive refinements
    J_DCT_METHOD dct = JDCT_ISLOW;
    unsigned scale_denom = 1;  // libjpeg's scaled decoding: 1/scale_denom of the size
    unsigned scale_num = 1;    // (scale_num/scale_denom: libjpeg's N/8 scales)
};
struct Decoded {
    Image img;
    int warnings = 0;
};
// Full decompression, by default with djpeg's settings.
Decoded decode(const std::vector<std::uint8_t>& jpeg, const DecodeOptions& o = DecodeOptions());
// For an abbreviated image stream: the tables stream is read first.
Decoded decode(const std::vector<std::uint8_t>& tables, const std::vector<std::uint8_t>& image,
               const DecodeOptions& o = DecodeOptions());

// The APPn and COM segments libjpeg reads (jpeg_save_markers, whole
// payloads), in file order.
std::vector<Marker> read_markers(const std::vector<std::uint8_t>& jpeg);

// For a sequential file: per MCU row, how many bytes of the stream libjpeg
// has consumed once it has delivered that row's last scanline (without
// fancy upsampling, so no row is decoded ahead). Each figure is at or past
// the end of the row's entropy data, by at most libjpeg's few bytes of
// look-ahead.
std::vector<std::size_t> row_data_ends(const std::vector<std::uint8_t>& jpeg);

// ---- comparisons and stream surgery ----

// PSNR in dB over all samples (infinity when equal); sizes must match.
double psnr(const Image& a, const Image& b);
int max_abs_diff(const Image& a, const Image& b);

// One marker of a JPEG stream: offset of its 0xFF, its code, and the offset
// just past the segment (for SOS: past the entropy-coded data that follows).
struct Segment {
    std::size_t offset;
    int code;
    std::size_t end;
};
std::vector<Segment> segments(const std::vector<std::uint8_t>& jpeg);

// Keeps the first n scans and ends the stream with EOI.
std::vector<std::uint8_t> truncate_after_scans(const std::vector<std::uint8_t>& jpeg, int n);
// Inserts bytes at offset.
std::vector<std::uint8_t> insert_at(const std::vector<std::uint8_t>& jpeg, std::size_t offset,
                                    const std::vector<std::uint8_t>& bytes);

}  // namespace oracle

#endif
