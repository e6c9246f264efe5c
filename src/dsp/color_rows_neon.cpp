// Neon forms of the options' row colour conversion and the Neon option kernels (the SSE2 source).
// The names come before the source.
// clang-format off
#include "dsp/neon_names-inl.h"
#include "dsp/color_rows_sse2_forms-inl.h"
// clang-format on
