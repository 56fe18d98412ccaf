// What this process holds of the things that a leak would use up.
#pragma once

#include <cstddef>

namespace qx {

// On all of its heaps.
size_t HeapBytesInUse();
int CountOpenHandles();
int CountFreeTlsIndices();
int CountThreads();

}  // namespace qx
