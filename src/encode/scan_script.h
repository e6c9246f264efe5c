// The compressor's planned scans, shared by the scan script, the scan search and the trellis pass.
#ifndef VRJ_ENCODE_SCAN_SCRIPT_H
#define VRJ_ENCODE_SCAN_SCRIPT_H

#include "common/internal.h"

// The planned scans in order; lives only while the compressor is built (or
// searches its scans). The longest script is 6 x 8 = 48 scans (progressive,
// eight components).
struct VrJScanScript {
    enum { MaxScans = 64 };
    int Count = 0;
    VrJScanInfo Scans[MaxScans];
};

#endif
