// Neon forms of the options' triangle upsampling, replication, byte packing (the SSE2 source).
// The names come before the source.
// clang-format off
#include "dsp/neon_names-inl.h"
#include "dsp/upsample_smooth_sse2_forms-inl.h"
// clang-format on
