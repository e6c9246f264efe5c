// Neon forms of the decoding options' row colour conversion, and the option kernels of the Neon
// level (the SSE2 source).
#include "dsp/color_rows_sse2.cpp"
#include "dsp/neon_names-inl.h"
