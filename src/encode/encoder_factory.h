// The one maker of the compressor's entropy encoders: every scan's, the passes' and the
// threads' pieces.
#ifndef VRJ_ENCODE_ENCODER_FACTORY_H
#define VRJ_ENCODE_ENCODER_FACTORY_H

#include "encode/entropy_encoder.h"
#include "encode/frame_layout.h"

// An encoder of scan (its components by their Index in the frame) writing to
// out. The frame's process and the scan's component count choose the
// family; in a progressive frame Ss = 0 marks a DC scan (several components
// are always one), and Ah a refinement. dc and ac, when given, get the
// standard tables of its kind (null where it has none), those it codes with
// unless optimal ones replace them.
VrJHuffEncoder* vrj_new_scan_encoder(const VrJFrameLayout& frame, const VrJScanInfo& scan,
                                     VrJOStream* out, const VrJHuffTbl* const** dc = nullptr,
                                     const VrJHuffTbl* const** ac = nullptr);

#endif
