// decompress_internal: the decompressor's state behind cinfo->master, shared by the decompression
// files.
#ifndef VRJ_LIBJPEG_DECOMPRESS_INTERNAL_H
#define VRJ_LIBJPEG_DECOMPRESS_INTERNAL_H

#include "dropin_internal.h"

class VrJDecompressor;
class VrJDInfoHeader;
class VrJIStream;

// Where the gatherer is in the marker structure of the datastream.
enum DropinGatherStep {
    GATHER_SOI0,       // first byte, 0xFF
    GATHER_SOI1,       // second byte, 0xD8
    GATHER_MARKER,     // between segments: expecting 0xFF
    GATHER_FF,         // after 0xFF between segments: the marker code
    GATHER_LEN0,       // segment length, high byte
    GATHER_LEN1,       // segment length, low byte
    GATHER_SEGMENT,    // segment payload
    GATHER_ENTROPY,    // entropy-coded data of a scan
    GATHER_EFF,        // after 0xFF inside entropy-coded data
    GATHER_PROCESSOR,  // a client's marker processor is due (it suspended)
    GATHER_DONE        // EOI copied
};

// What a gathering step ended on.
enum DropinGatherEvent {
    GATHER_FAILED = -1,  // error_exit returned
    GATHER_SUSPENDED = 0,
    GATHER_REACHED_SOS = 1,  // a scan header was copied whole
    GATHER_REACHED_EOI = 2
};

// A metadata segment of the header: marker code and payload.
struct SegmentRef {
    int marker;
    const unsigned char* data;
    unsigned long length;
};

struct jpeg_decomp_master {
    // The datastream gathered so far (malloc'ed).
    unsigned char* data = nullptr;
    std::size_t size = 0, capacity = 0;
    DropinGatherStep step = GATHER_SOI0;
    int firstByte = 0;
    int marker = 0;                   // the segment being copied
    std::size_t segmentLeft = 0;      // its payload bytes still to copy
    std::size_t discarded = 0;        // bytes skipped before a marker
    int scans = 0;                    // scan headers copied
    std::size_t lastSOS = 0;          // where the last scan header starts
    std::size_t segmentStart = 0;     // where the current marker segment starts
    std::size_t* scanEnds = nullptr;  // where each scan's entropy data ends
    int scanEndCount = 0, scanEndCapacity = 0;
    bool inScan = false;
    bool eoi = false;
    bool fakeEOI = false;       // the source ran dry and EOI was supplied
    bool badHuffTable = false;  // a DC table holds a size over 15

    // Marker handling asked for by the client: APP0..APP15 then COM.
    jpeg_marker_parser_method processors[17] = {};
    unsigned int saveLimits[17] = {};

    // The header of the current image and the codec working on it.
    VrJDInfoHeader* header = nullptr;
    VrJDInfoHeader* tablesHeader = nullptr;   // a tables-only datastream's tables
    VrJDInfoHeader* decoderHeader = nullptr;  // their copy the decoder works on
    SegmentRef* segments = nullptr;           // while the header is being filled in
    VrJIStream* stream = nullptr;
    VrJDecompressor* decoder = nullptr;
    unsigned char* prefix = nullptr;  // buffered image: a scan prefix ended by EOI
    bool multipleScans = false;
    int rawRows = 0;                            // raw data: lines per call
    const unsigned char* decodeData = nullptr;  // what the decoder reads: data or prefix
    std::size_t decodeSize = 0;
    bool warnProblems = true;
    int problemsSeen = 0;
    unsigned char* scratch = nullptr;  // a row for skipping, quantizing, cropping
    std::size_t scratchSize = 0;

    // Output format of the rows handed out.
    int codecComponents = 0;                       // samples per pixel from the codec
    int pixelSize = 0;                             // bytes per pixel for the client
    int red = 0, green = 1, blue = 2, alpha = -1;  // byte positions, RGB orders
    bool reorder = false;
    JDIMENSION cropX = 0;      // first output column handed out
    JDIMENSION fullWidth = 0;  // output_width before a crop

    // Colour quantization (quantize.cpp).
    void* quantizer = nullptr;
};

// input_gather.cpp: copies the datastream from the source manager until
// the next event (SOS, EOI) or a suspension.
DropinGatherEvent dropin_gather(j_decompress_ptr cinfo, bool stopAtSOS);
void dropin_gather_reset(jpeg_decomp_master* m);

// quantize.cpp: colour quantization of output rows.
bool dropin_quantize_start(j_decompress_ptr cinfo);  // false: error_exit returned
// The first pass of two-pass quantization: the histogram of the whole image
// from a decoder opened for it; then the colormap.
bool dropin_quantize_needs_prescan(j_decompress_ptr cinfo);
int dropin_quantize_components(j_decompress_ptr cinfo);  // samples per input pixel
void dropin_quantize_count_row(j_decompress_ptr cinfo, const JSAMPLE* in);
bool dropin_quantize_finish_prescan(j_decompress_ptr cinfo);
void dropin_quantize_row(j_decompress_ptr cinfo, const JSAMPLE* in, JSAMPROW out);
void dropin_quantize_release(j_decompress_ptr cinfo);

#endif
