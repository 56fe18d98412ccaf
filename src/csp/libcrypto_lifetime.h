// Starts and stops the DLL's own copy of libcrypto, which otherwise expects to last as long as its
// process. DllMain calls these, under the loader lock.
#pragma once

namespace qx {

// Before any other use of libcrypto. Gives it a heap and a source of random bytes.
[[nodiscard]] bool StartLibcrypto();
// After its last use. Also undoes a start that failed.
void StopLibcrypto();
// Frees what it keeps for the calling thread, which is ending.
void ReleaseLibcryptoThread();

}  // namespace qx
