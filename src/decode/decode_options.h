// The decoding options' output path: scaled and accurate transforms into
// component planes, replicating or smooth upsampling, and row colour conversion.
#ifndef VRJ_DECODE_DECODE_OPTIONS_H
#define VRJ_DECODE_DECODE_OPTIONS_H

#include <cstddef>
#include <cstdint>

#include "common/internal.h"
#include "dsp/kernels.h"  // the option kernels

// ---------------------------------------------------------------------------
// The path's state, owned by the decompressor.
// ---------------------------------------------------------------------------

// A byte block from the base allocator, released with its owner.
struct VrJBytes {
    unsigned char* Ptr = nullptr;
    VrJBytes() = default;
    VrJBytes(const VrJBytes&) = delete;
    VrJBytes& operator=(const VrJBytes&) = delete;
    ~VrJBytes() { VrOperatorDelete(Ptr); }
    void allocate(std::size_t n) { Ptr = static_cast<unsigned char*>(vrj_alloc(n, 1)); }
};

enum VrJUpsampleMode {
    VrJUp_Full = 0,   // the component has the largest factors: its rows are the output's
    VrJUp_Replicate,  // nearest sample, through the column map
    VrJUp_Smooth21,   // half the largest h, full v: horizontal triangle
    VrJUp_Smooth22    // half the largest h and v: both triangles
};

enum VrJRowConversion {
    VrJRow_Interleave = 0,  // the components' samples in frame order
    VrJRow_YccRgb,
    VrJRow_YcckCmyk,
    VrJRow_Luma,  // component 0 alone
    VrJRow_GrayRgb,
    VrJRow_CmykRgb,
    VrJRow_YcckRgb
};

struct VrJOutputPlane {
    int H = 1, V = 1;
    int K = 8;                       // samples per block side: 8 / scale, or more (see below)
    int Rows = 0;                    // sample rows per band: V x K
    std::size_t Width = 0;           // samples per row over the padded width: MCUs x H x K
    std::size_t Stride = 0;          // bytes between rows, with room for the edge samples
    unsigned char* Slot[2] = {};     // a band of rows each (the second only when delayed)
    unsigned char* Above = nullptr;  // the last row of the band before the emitted one
    VrJUpsampleMode Mode = VrJUp_Full;
    bool Used = true;               // false: the conversion does not read this component
    int* ColumnMap = nullptr;       // replicating: output column -> sample column
    unsigned char* Wide = nullptr;  // one upsampled row, output padded width
    short Quant[64] = {};           // raw quantization values in storage order
};

// One scan as the option path plans it: a progressive AC scan may go
// undecoded when no output sample reads its coefficients.
struct VrJScanUse {
    int Comp;   // the component of an AC scan; -1 for a DC or sequential scan
    bool Used;  // the scan has a component the output reads
    int Ss, Se, Ah;
    bool Keep;
};

struct VrJOutputPath {
    static void* operator new(std::size_t size) { return vrj_alloc(1, size); }
    static void operator delete(void* p) { VrOperatorDelete(p); }

    const VrJOptionKernels* Kernels = nullptr;
    int Scale = 1;  // 1, 2, 4, 8; 0 for the other eighths
    int K = 8;      // samples per block side: 8 / Scale, or ScaleEighths
    int Accurate = 0;
    int Means = 0;       // 4 x 4 and 2 x 2 planes through the means transforms
    int Delayed = 0;     // a band is delivered after the next one is decoded (smooth vertical)
    int Transposed = 0;  // the decoders store coefficients transposed
    VrJRowConversion Conversion = VrJRow_Interleave;
    std::uint32_t Bands = 0;    // MCU rows of the image
    std::uint32_t Decoded = 0;  // bands decoded so far
    std::uint32_t Emitted = 0;  // bands delivered so far
    // Tolerant mode, bands of zeros (every scan's data ended before them):
    // a plane slot holding one, and rows made from such planes alone, are
    // kept rather than made again.
    bool SlotZero[2] = {false, false};
    bool AboveZero = false;  // the saved upper neighbour row comes from one
    bool RowsZero = false;   // the row held was made from samples all 128 (as zero planes)
    // The band whose rows are delivered: its index, plane slot, and whether
    // its rows come from zero planes alone.
    std::uint32_t EmitBand = 0;
    int EmitSlot = 0;
    bool EmitZeros = false;
    std::size_t OutPadded = 0;  // output pixels per band row: MCUs x largest h x k
    VrJOutputPlane Planes[8];
    VrJBytes Memory;  // every plane buffer, map and wide row
    VrJBytes ColumnMaps;
    VrJBytes ScanMemory;          // Scans, grown by doubling
    VrJScanUse* Scans = nullptr;  // one per decoder, in stream order
    int ScanCount = 0, ScanCap = 0;
    // Coefficient mode: the sequential decoders store every coefficient
    // (vrj_output_drop_unread). Set before the first band.
    bool AllCoefs = false;
    // A sequential frame: each band needs clearing only where the planes'
    // transforms read (vrj_clear_read_coefs), as the decoders write the rest
    // or the transforms pass it by.
    bool ClearRead = false;
};

// Notes the scan whose decoder was just added.
void vrj_output_note_scan(VrJOutputPath& path, const VrJScanInfo& scan, bool progressive);

// The largest component's samples per block side the parameters ask for
// (ScaleDenom checked).
inline int vrj_output_eighths(const VrJDecompressor::InpParams& p) {
    if (p.ScaleEighths) return p.ScaleEighths;
    return p.ScaleDenom > 1 ? 8 / p.ScaleDenom : 8;
}
// Once all scans are noted: which decoders must run. Going from the last
// scan back, an AC scan is kept when its band meets the coefficients the
// component's transform reads or a later kept refinement scan of the same
// component (refinement reads the history of every coefficient of its band).
void vrj_output_plan_scans(VrJOutputPath& path);

// Whether ConvertColorSpace with ExtendedConversion may deliver out from a
// frame of comps components in colour space in.
inline bool vrj_extended_conversion(VrJColorSpace in, int comps, VrJColorSpace out) {
    if (out == VrJCS_Gray)
        return (in == VrJCS_YCbCr && comps == 3) || (in == VrJCS_YCCK && comps == 4);
    if (out == VrJCS_RGB)
        return (in == VrJCS_Gray && comps == 1) ||
               ((in == VrJCS_CMYK || in == VrJCS_YCCK) && comps == 4);
    return false;
}

// Records a component's raw quantization values (natural order) in the
// decoders' storage order.
inline void vrj_output_quant(VrJOutputPath& path, int comp, const VrJQuantTbl& q) {
    short* t = path.Planes[comp].Quant;
    for (int n = 0; n < 64; ++n)
        t[path.Transposed ? 8 * (n % 8) + n / 8 : n] = static_cast<short>(q[n]);
}
#endif
