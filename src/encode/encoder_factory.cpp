// The one maker of the compressor's entropy encoders; see encoder_factory.h.
#include "encode/encoder_factory.h"

namespace {

// Four null entries stand in for a class of tables the scan kind lacks, so the caller can still
// index the result by table id 0 to 3.
const VrJHuffTbl* const kNoTbls[4] = {nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The standard tables are settled first, from process, Ss and Ah alone, then the encoder class.
// The object comes from new and is the caller's to delete.
VrJHuffEncoder* vrj_new_scan_encoder(const VrJFrameLayout& frame, const VrJScanInfo& scan,
                                     VrJOStream* out, const VrJHuffTbl* const** dc,
                                     const VrJHuffTbl* const** ac) {
    const bool progressive = frame.Progressive();
    const int ss = scan.Ss, se = scan.Se, ah = scan.Ah, al = scan.Al;
    const VrJHuffTbl* const* stdDc = kNoTbls;
    const VrJHuffTbl* const* stdAc = kNoTbls;
    if (!progressive) {
        stdDc = StdDCTbls;
        stdAc = StdACTbls;
    } else if (ss == 0) {
        stdDc = PrgDCTbls;
    } else {
        stdAc = ah == 0 ? PrgACFirstTbls : PrgACRefineTbls;
    }
    if (dc) *dc = stdDc;
    if (ac) *ac = stdAc;

    // Coefficients from one MCU to the next in a band; one-component scans need it too, as the
    // band interleaves all the frame's components.
    const int stride = frame.CoefsPerMCU();
    const unsigned short restart = frame.Restart();
    const VrJKernelSet& kernels = frame.Kernels();  // for the row coders' form
    // A lone component is walked over its own block grid, so restart counts blocks here and MCUs
    // in the interleaved encoders below.
    if (scan.CompNumber == 1) {
        const VrJFrameLayout::CompInfo& c = frame.Comp(scan.Comp[0].Index);
        const int id = c.Id, td = scan.Comp[0].Td, ta = scan.Comp[0].Ta;
        // A block holds 64 coefficients: with FirstBlock 4 the component starts at coefficient 256
        // of each MCU.
        const int bpr = c.WidthInBlocks, rows = c.HeightInBlocks, first = c.FirstBlock * 64;
        if (!progressive)
            return new VrJSeqCompEncoder(stride, bpr, rows, first, c.H, c.V, id, td, ta, restart,
                                         out, kernels);
        if (ss == 0) {
            if (ah == 0)
                return new VrJPrgDCFirstCompEncoder(stride, bpr, rows, first, c.H, c.V, id, al, td,
                                                    restart, out);
            return new VrJPrgDCRefineCompEncoder(stride, bpr, rows, first, c.H, c.V, id, al,
                                                 restart, out);
        }
        if (ah == 0)
            return new VrJPrgACFirstEncoder(stride, bpr, rows, first, c.H, c.V, id, ss, se, al, ta,
                                            restart, out, kernels);
        return new VrJPrgACRefineEncoder(stride, bpr, rows, first, c.H, c.V, id, ss, se, al, ta,
                                         restart, out, kernels);
    }
    // Where each component of an interleaved scan lies in the MCU.
    VrJEncCompEntry entries[4];
    // Entries follow the scan's component order, not the frame's; the array bounds CompNumber to
    // 4.
    for (int i = 0; i < scan.CompNumber; ++i) {
        const VrJFrameLayout::CompInfo& c = frame.Comp(scan.Comp[i].Index);
        entries[i].FirstCoef = c.FirstBlock * 64;
        entries[i].Blocks = c.BlocksInMCU;
    }
    const int mcus = static_cast<int>(frame.McusPerRow());
    if (!progressive) return new VrJSeqEncoder(stride, mcus, scan, entries, restart, out, kernels);
    // Ss is not tested here: several components in a progressive frame must mean a DC scan, so
    // only Ah chooses.
    if (ah == 0) return new VrJPrgDCFirstEncoder(stride, mcus, scan, entries, restart, out);
    return new VrJPrgDCRefineEncoder(stride, mcus, scan, entries, restart, out);
}
