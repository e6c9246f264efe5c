// Neon forms of the decoding options' triangle upsampling, replication and byte packing, identical
// in result to the portable forms (the SSE2 source).
#include "dsp/neon_names-inl.h"
#include "dsp/upsample_smooth_sse2.cpp"
