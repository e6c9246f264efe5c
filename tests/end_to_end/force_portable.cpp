// Linked into the "_portable" twins of the end-to-end suites, so they
// run with every kernel in its portable form and must give the same results.
#include "common/internal.h"

namespace {
struct ForcePortable {
    ForcePortable() { vrj_select_kernels(VrJK_Mmx16Portable); }
} g_forcePortable;
}  // namespace
