// Neon forms of the decoder's upsampling and colour converters (the SSE2 source).
// The names come before the source.
// clang-format off
#include "dsp/neon_names-inl.h"
#include "dsp/ycc_to_rgb_sse2_forms-inl.h"
// clang-format on
