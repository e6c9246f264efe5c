// Neon forms of the forward DCTs and quantization, plain and accurate (the SSE2 source).
// The names come before the source.
// clang-format off
#include "dsp/neon_names-inl.h"
#include "dsp/fdct_sse2_forms-inl.h"
// clang-format on
