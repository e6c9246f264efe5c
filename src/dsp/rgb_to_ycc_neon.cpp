// Neon forms of the compressor's RGB to YCbCr converters, plain and accurate, identical in result
// to the portable forms (the SSE2 source).
#include "dsp/neon_names-inl.h"
#include "dsp/rgb_to_ycc_sse2.cpp"
