// The vendor extensions. qxcsp_vendor.h describes them to their callers.

#include <new>
#include <utility>

#include "pkcs11/api/caller_arrays.h"
#include "pkcs11/api/entry_frame.h"
#include "pkcs11/pfx_importer.h"
#include "platform/windows.h"
#include "token/slot_event_notice.h"

namespace qx {
namespace {

// Adds calls beyond PKCS#11, which a program reaches through a table of function pointers that it
// fetches first. The token calls use the same frames as the standard functions, but most of them
// work without C_Initialize. PFX parsing touches no slot: it turns a file and password into memory
// blocks that the caller then owns.
CK_RV AuxFormatToken(CK_SLOT_ID id, const FormatParams* params) {
  return WithLockedSlot(id, Needs::kNothing, [&](Slot& slot) {
    SlotEventNotice notice(slot, SLOT_EVENT_FORMAT_BEGIN);
    return notice.Finish(slot.FormatToken(params));
  });
}

CK_RV AuxGetPinRetryInfo(CK_SLOT_ID id, PinRetryInfo* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  return WithLockedCard(id, Needs::kNothing,
                        [&](CardBase& card) { return card.GetPinRetryInfo(*info); });
}

CK_RV AuxWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* id, CK_ULONG* code, CK_ULONG* param,
                          void* reserved) {
  if (reserved != nullptr || id == nullptr || code == nullptr || param == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  // The same rule for flags as in C_WaitForSlotEvent, so both waits refuse the same values.
  if (flags != 0 && flags != CKF_DONT_BLOCK) return CKR_ARGUMENTS_BAD;
  return WithContext(Needs::kInitialized, [&](LibraryContext& context) {
    // The event is received in a local, so the caller's three outputs are written only when the
    // wait succeeds.
    SlotEvent event;
    if (const CK_RV rv = context.Slots().WaitForAuxEvent(flags, event); rv != CKR_OK) return rv;
    *id = event.slot;
    *code = event.code;
    *param = event.param;
    return CKR_OK;
  });
}

// A copy for the caller to keep. It is on the system's heap, so that a program with another C
// runtime can free it, also after this DLL has been unloaded.
class CallerBuffer {
 public:
  explicit CallerBuffer(ByteView bytes) {
    // Empty input allocates nothing, so Release gives null and the caller sees a null pointer with
    // length 0.
    if (bytes.empty()) return;
    auto* block = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED, bytes.size()));
    // Reaches the caller as CKR_GENERAL_ERROR, through the frame around AuxParsePfx.
    if (block == nullptr) throw std::bad_alloc();
    bytes_ = {block, bytes.size()};
    std::ranges::copy(bytes, block);
  }
  // A copy would free the same block twice.
  CallerBuffer(const CallerBuffer&) = delete;
  CallerBuffer& operator=(const CallerBuffer&) = delete;
  ~CallerBuffer() {
    // The block may hold a private key, so it is wiped before it goes back to the heap. After
    // Release the view is empty, and LocalFree accepts null.
    Wipe(bytes_);
    LocalFree(bytes_.data());
  }

  // Empties the view as it hands out the pointer, so the destructor leaves the caller's block
  // alone.
  uint8_t* Release() { return std::exchange(bytes_, {}).data(); }

 private:
  MutableByteView bytes_;
};

// Allocates all three blocks before releasing any. If the third allocation throws, the first two
// still have owners, which wipe and free them, and the caller's result stays empty.
PfxParseResult HandOver(const PfxContents& contents) {
  CallerBuffer certificate(contents.certificate);
  CallerBuffer key_blob(contents.key_blob);
  CallerBuffer chain(contents.chain);
  return {
      .certificate_length = contents.certificate.size(),
      .certificate = certificate.Release(),
      .key_blob_length = contents.key_blob.size(),
      .key_blob = key_blob.Release(),
      .chain_length = contents.chain.size(),
      .chain = chain.Release(),
  };
}

CK_RV AuxParsePfx(const CK_BYTE* pfx, CK_ULONG pfx_length, const CK_BYTE* password,
                  CK_ULONG password_length, PfxParseResult* result) {
  const auto file = CallerArray(pfx, pfx_length);
  // A null password counts as an empty one whatever its length says: null with 8 gives an empty
  // span, not an error.
  const auto secret = CallerArray(password, password == nullptr ? 0 : password_length);
  // These refusals leave `*result` untouched. It is cleared only after them, so a later failure
  // leaves it with no stale pointers.
  if (!file || file->empty() || !secret || result == nullptr) return CKR_ARGUMENTS_BAD;
  *result = {};
  // Nothing is required of the context. The frame is here to catch what parsing and allocation may
  // throw.
  return WithContext(Needs::kNothing, [&](LibraryContext& /*context*/) {
    const std::optional<PfxContents> contents = ParsePkcs12(*file, *secret);
    if (!contents) return CKR_GENERAL_ERROR;
    *result = HandOver(*contents);
    return CKR_OK;
  });
}

const AuxFunctionList kAuxFunctions = {
    .version = {1, 0},
    .AuxFormatToken = AuxFormatToken,
    .V_AruZezadAzeru = V_AruZezadAzeru,
    .AuxGetPinRetryInfo = AuxGetPinRetryInfo,
    .AuxWaitForSlotEvent = AuxWaitForSlotEvent,
    .AuxParsePfx = AuxParsePfx,
};

// Written whole on each call, as the function list is.
AuxFunctionList aux_function_list;

}  // namespace

extern "C" {

// Uses no frame and no module state, so the table can be fetched before C_Initialize.
CK_RV Z_EvuZozIdovorodEvod(AuxFunctionList** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  aux_function_list = kAuxFunctions;
  *list = &aux_function_list;
  return CKR_OK;
}

// The unused parameters must stay, since callers also reach this function through the table, with
// its full signature.
CK_RV V_AruZezadAzeru(CK_SLOT_ID slot, CK_ULONG /*unused*/, CK_ULONG /*unused*/,
                      CK_ULONG /*unused*/, const char* label) {
  if (label == nullptr) return CKR_ARGUMENTS_BAD;
  return WithLockedCard(slot, Needs::kNothing,
                        [&](CardBase& card) { return card.SetTokenLabel(label); });
}

}  // extern "C"
}  // namespace qx
