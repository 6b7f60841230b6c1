// Test hook of the raw disk layer, built only with MORVIKUI_TESTING: the
// next transfer buffer allocation of DiskRead or DiskWrite fails, as when
// the heap is exhausted.
#pragma once

#ifdef MORVIKUI_TESTING
void DiskFailNextAllocation();
#endif
