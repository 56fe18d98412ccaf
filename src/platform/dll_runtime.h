// What a DLL's entry point has to do for the C++ runtime that is linked into it.
#pragma once

namespace qx {

// Frees what the runtime keeps for the calling thread, which is about to end.
void ReleaseRuntimeThread();

}  // namespace qx
