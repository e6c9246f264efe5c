// Smooth (triangle) upsampling, SSE2 forms.
#include "dsp/upsample_smooth_sse2_forms-inl.h"
