// The compressor's planned scans, shared by the scan script, the scan search and the trellis pass.
#ifndef VRJ_ENCODE_SCAN_SCRIPT_H
#define VRJ_ENCODE_SCAN_SCRIPT_H

#include "common/internal.h"

// The planned scans in order: the compressor keeps those its encoders code
// (the threads make their pieces from it), the scan search its candidates.
// The longest script is 6 x 8 = 48 scans (progressive, eight components).
struct VrJScanScript {
    enum { MaxScans = 64 };
    int Count = 0;
    VrJScanInfo Scans[MaxScans];
};

#endif
