// Smooth (triangle) upsampling, SSE2 forms: the portable arithmetic on
#include "dsp/upsample_smooth_sse2_forms-inl.h"
