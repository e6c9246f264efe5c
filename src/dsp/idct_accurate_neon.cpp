// Neon form of the decoding options' accurate inverse DCT (the SSE2 source).
// The names come before the source.
// clang-format off
#include "dsp/neon_names-inl.h"
#include "dsp/idct_accurate_sse2_forms-inl.h"
// clang-format on
