// Neon form of the scaled decoding's 4x4 inverse DCT (the SSE2 source).
// The names come before the source.
// clang-format off
#include "dsp/neon_names-inl.h"
#include "dsp/idct_scaled_sse2_forms-inl.h"
// clang-format on
