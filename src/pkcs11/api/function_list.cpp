// C_GetFunctionList and its table. Neither touches the module's state.

#include "platform/cryptoki.h"

// Exported under the name of every function that the module lacks. A cdecl function never pops its
// own arguments, so this one can stand for all their signatures.
extern "C" CK_RV FunctionNotSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

namespace {

const CK_FUNCTION_LIST kFunctions = {
    .version = {2, 11},
    .C_Initialize = C_Initialize,
    .C_Finalize = C_Finalize,
    .C_GetInfo = C_GetInfo,
    .C_GetFunctionList = C_GetFunctionList,
    .C_GetSlotList = C_GetSlotList,
    .C_GetSlotInfo = C_GetSlotInfo,
    .C_GetTokenInfo = C_GetTokenInfo,
    .C_GetMechanismList = C_GetMechanismList,
    .C_GetMechanismInfo = C_GetMechanismInfo,
    .C_InitToken = C_InitToken,
    .C_InitPIN = C_InitPIN,
    .C_SetPIN = C_SetPIN,
    .C_OpenSession = C_OpenSession,
    .C_CloseSession = C_CloseSession,
    .C_CloseAllSessions = C_CloseAllSessions,
    .C_GetSessionInfo = C_GetSessionInfo,
    .C_GetOperationState = reinterpret_cast<CK_C_GetOperationState>(FunctionNotSupported),
    .C_SetOperationState = reinterpret_cast<CK_C_SetOperationState>(FunctionNotSupported),
    .C_Login = C_Login,
    .C_Logout = C_Logout,
    .C_CreateObject = C_CreateObject,
    .C_CopyObject = reinterpret_cast<CK_C_CopyObject>(FunctionNotSupported),
    .C_DestroyObject = C_DestroyObject,
    .C_GetObjectSize = reinterpret_cast<CK_C_GetObjectSize>(FunctionNotSupported),
    .C_GetAttributeValue = C_GetAttributeValue,
    .C_SetAttributeValue = C_SetAttributeValue,
    .C_FindObjectsInit = C_FindObjectsInit,
    .C_FindObjects = C_FindObjects,
    .C_FindObjectsFinal = C_FindObjectsFinal,
    .C_EncryptInit = C_EncryptInit,
    .C_Encrypt = C_Encrypt,
    .C_EncryptUpdate = C_EncryptUpdate,
    .C_EncryptFinal = C_EncryptFinal,
    .C_DecryptInit = C_DecryptInit,
    .C_Decrypt = C_Decrypt,
    .C_DecryptUpdate = C_DecryptUpdate,
    .C_DecryptFinal = C_DecryptFinal,
    .C_DigestInit = C_DigestInit,
    .C_Digest = C_Digest,
    .C_DigestUpdate = C_DigestUpdate,
    .C_DigestKey = reinterpret_cast<CK_C_DigestKey>(FunctionNotSupported),
    .C_DigestFinal = C_DigestFinal,
    .C_SignInit = C_SignInit,
    .C_Sign = C_Sign,
    .C_SignUpdate = reinterpret_cast<CK_C_SignUpdate>(FunctionNotSupported),
    .C_SignFinal = reinterpret_cast<CK_C_SignFinal>(FunctionNotSupported),
    .C_SignRecoverInit = C_SignRecoverInit,
    .C_SignRecover = C_SignRecover,
    .C_VerifyInit = C_VerifyInit,
    .C_Verify = C_Verify,
    .C_VerifyUpdate = reinterpret_cast<CK_C_VerifyUpdate>(FunctionNotSupported),
    .C_VerifyFinal = reinterpret_cast<CK_C_VerifyFinal>(FunctionNotSupported),
    .C_VerifyRecoverInit = C_VerifyRecoverInit,
    .C_VerifyRecover = C_VerifyRecover,
    .C_DigestEncryptUpdate = reinterpret_cast<CK_C_DigestEncryptUpdate>(FunctionNotSupported),
    .C_DecryptDigestUpdate = reinterpret_cast<CK_C_DecryptDigestUpdate>(FunctionNotSupported),
    .C_SignEncryptUpdate = reinterpret_cast<CK_C_SignEncryptUpdate>(FunctionNotSupported),
    .C_DecryptVerifyUpdate = reinterpret_cast<CK_C_DecryptVerifyUpdate>(FunctionNotSupported),
    .C_GenerateKey = C_GenerateKey,
    .C_GenerateKeyPair = C_GenerateKeyPair,
    .C_WrapKey = C_WrapKey,
    .C_UnwrapKey = C_UnwrapKey,
    .C_DeriveKey = reinterpret_cast<CK_C_DeriveKey>(FunctionNotSupported),
    .C_SeedRandom = reinterpret_cast<CK_C_SeedRandom>(FunctionNotSupported),
    .C_GenerateRandom = C_GenerateRandom,
    .C_GetFunctionStatus = reinterpret_cast<CK_C_GetFunctionStatus>(FunctionNotSupported),
    .C_CancelFunction = reinterpret_cast<CK_C_CancelFunction>(FunctionNotSupported),
    .C_WaitForSlotEvent = C_WaitForSlotEvent,
};

// What callers are handed. Each call writes it whole again, so that what one caller wrote into it
// does not reach the next. The bytes are the same each time: a thread reading it sees no change.
CK_FUNCTION_LIST function_list;

}  // namespace

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  function_list = kFunctions;
  *list = &function_list;
  return CKR_OK;
}
