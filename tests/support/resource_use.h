// What this process holds of the things that a leak would use up.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace qx {

// On all of its heaps.
size_t HeapBytesInUse();
int CountOpenHandles();
// Each open handle's value, with the type and the name of what it opens, to tell whose it is.
std::map<unsigned long, std::string> DescribeOpenHandles();
int CountFreeTlsIndices();
int CountThreads();

}  // namespace qx
