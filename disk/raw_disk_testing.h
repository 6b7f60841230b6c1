// Test hook of the raw disk layer: the next transfer buffer allocation of
// DiskRead or DiskWrite fails, as when the heap is exhausted.
#pragma once

void DiskFailNextAllocation();
