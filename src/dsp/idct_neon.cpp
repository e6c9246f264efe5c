// Neon form of the 16-bit inverse DCT (the SSE2 source), identical in result to the portable one.
// The names come before the source.
// clang-format off
#include "dsp/neon_names-inl.h"
#include "dsp/idct_sse2_forms-inl.h"
// clang-format on
