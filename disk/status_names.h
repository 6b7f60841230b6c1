// Size of the status-name table behind NtStatusName (for its tests).
#pragma once

#include <cstddef>

size_t NtStatusNameCount();
