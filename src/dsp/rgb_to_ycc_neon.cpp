// Neon forms of the compressor's RGB to YCbCr converters (the SSE2 source).
// The names come before the source.
// clang-format off
#include "dsp/neon_names-inl.h"
#include "dsp/rgb_to_ycc_sse2_forms-inl.h"
// clang-format on
