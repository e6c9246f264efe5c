// Neon forms of the decoder's upsampling and colour converters, identical in result to the portable
// forms (the SSE2 source).
#include "dsp/neon_names-inl.h"
#include "dsp/ycc_to_rgb_sse2.cpp"
