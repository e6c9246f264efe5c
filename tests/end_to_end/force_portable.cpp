// Linked into the "_portable" twins of the end-to-end suites, so they run
// with every kernel family in its portable form (the 16-bit inverse DCT,
// colour, forward DCT, block masks, plain row coders) and must give the same
// results.
#include "common/internal.h"
#include "dsp/kernels.h"

namespace {
struct ForcePortable {
    ForcePortable() { vrj_select_kernels(VrJK_Mmx16Portable); }
} g_forcePortable;
}  // namespace
