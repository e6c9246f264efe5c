// The mask tables from storage to zigzag order, one per coefficient order.
#include "dsp/block_mask.h"

// Built by the compiler: no start-up work and no order between source files.
constexpr VrJZigzagMaskTbl vrj_zigzag_masks(vrj_zigzag);
constexpr VrJZigzagMaskTbl vrj_zigzag_t_masks(vrj_zigzag_t);
