// Neon forms of the forward DCTs and quantization, plain and accurate, identical in result to the
// portable forms (the SSE2 source).
#include "dsp/fdct_sse2.cpp"
#include "dsp/neon_names-inl.h"
