/*
 * Vendor extensions of the Quorvex HalvikZalt PKCS#11 module (qxcsp_mireth.dll).
 *
 * Include your PKCS#11 header first. Every record is byte-packed and every function uses the C
 * calling convention. Look the two exports up with GetProcAddress.
 */
#ifndef QXCSP_VENDOR_H
#define QXCSP_VENDOR_H

#ifdef __cplusplus
extern "C" {
#endif

/* A CryptoAPI key container. Its CKA_VALUE holds the handles of its six members. */
#define CKO_VENDOR_CONTAINER 0x8043544EUL

/* The container that a certificate or an RSA key belongs to: its name with a final NUL. */
#define CKA_VENDOR_CONTAINER_NAME 0x80484C53UL
/* One byte: the card's key file that holds an RSA key, or 0xFF for none. */
#define CKA_VENDOR_KEY_FILE_INDEX 0x80484C54UL

/* Two block ciphers that run on the card. The HID token answers CKR_FUNCTION_NOT_SUPPORTED. */
#define CKK_VENDOR_SSF33 0x80000021UL
#define CKM_VENDOR_SSF33_KEY_GEN 0x80000021UL
#define CKM_VENDOR_SSF33_CBC 0x80000023UL
#define CKM_VENDOR_SSF33_ECB 0x80000024UL
#define CKM_VENDOR_SSF33_CBC_PAD 0x80000025UL
#define CKK_VENDOR_SCB2 0x80000028UL
#define CKM_VENDOR_SCB2_KEY_GEN 0x80000029UL
#define CKM_VENDOR_SCB2_CBC 0x8000002AUL
#define CKM_VENDOR_SCB2_ECB 0x8000002BUL
#define CKM_VENDOR_SCB2_CBC_PAD 0x8000002CUL

/* Their CryptoAPI algorithm identifiers. */
#define CALG_SSF33 0x6621U
#define CALG_SCB2 0x6628U

/*
 * Event codes of AuxWaitForSlotEvent. Every process sees insertions and removals; the other events
 * are reported only to processes other than the one that caused them.
 */
#define SLOT_EVENT_TOKEN_INSERTED 1UL
#define SLOT_EVENT_TOKEN_REMOVED 2UL
#define SLOT_EVENT_OBJECT_CREATED 3UL   /* parameter: the object's handle */
#define SLOT_EVENT_OBJECT_DESTROYED 4UL /* parameter: the object's handle */
#define SLOT_EVENT_PIN_CHANGED 6UL
#define SLOT_EVENT_PIN_LOCKED 7UL
#define SLOT_EVENT_LABEL_CHANGED 8UL
#define SLOT_EVENT_CREATE_BEGIN 0x103UL /* parameter of these three: the object's class */
#define SLOT_EVENT_CREATE_SUCCEEDED 0x104UL
#define SLOT_EVENT_CREATE_FAILED 0x105UL
#define SLOT_EVENT_KEYGEN_BEGIN 0x106UL
#define SLOT_EVENT_KEYGEN_SUCCEEDED 0x107UL
#define SLOT_EVENT_KEYGEN_FAILED 0x108UL
#define SLOT_EVENT_FORMAT_BEGIN 0x109UL
#define SLOT_EVENT_FORMAT_SUCCEEDED 0x10AUL
#define SLOT_EVENT_FORMAT_FAILED 0x10BUL
#define SLOT_EVENT_INIT_TOKEN_BEGIN 0x10CUL
#define SLOT_EVENT_INIT_TOKEN_SUCCEEDED 0x10DUL
#define SLOT_EVENT_INIT_TOKEN_FAILED 0x10EUL

/* How much of the customer code in a token's header must match before the token is formatted. */
#define CUSTOMER_CODE_MATCH_ALL 0
#define CUSTOMER_CODE_MATCH_LAST_TWO 1
#define CUSTOMER_CODE_MATCH_SECOND 2
#define CUSTOMER_CODE_MATCH_NONE 3 /* needed for a blank card, which has no header */

#pragma pack(push, 1)

typedef struct FormatParams {
  CK_VERSION version; /* must be 1.0 */
  const char* label;  /* the first 32 characters are kept */
  CK_ULONG reserved1;
  const char* so_pin;
  const char* user_pin;
  CK_BYTE so_pin_tries;       /* 1 to 15 */
  CK_BYTE user_pin_tries;     /* 1 to 15 */
  CK_BYTE key_pair_count;     /* RSA key files, at most 9 */
  CK_BYTE header_byte;        /* stored in the token's header; the module gives it no meaning */
  CK_ULONG public_area_size;  /* 1 to 65535 bytes */
  CK_ULONG private_area_size; /* 1 to 65535 bytes */
  CK_ULONG reserved2;
  CK_BYTE customer_code_mode; /* a CUSTOMER_CODE_MATCH_ value */
} FormatParams;

typedef struct PinRetryInfo {
  CK_BYTE so_max_tries;
  CK_BYTE so_tries_left;
  CK_BYTE user_max_tries;
  CK_BYTE user_tries_left;
  CK_FLAGS token_flags; /* as in CK_TOKEN_INFO */
} PinRetryInfo;

/*
 * The contents of a PKCS#12 file. What the file lacks is left null, with a length of 0. Release
 * each buffer with LocalFree, and wipe key_blob first: it holds the private key in the clear.
 */
typedef struct PfxParseResult {
  CK_ULONG certificate_length;
  CK_BYTE_PTR certificate; /* DER of the key's own certificate */
  CK_ULONG key_blob_length;
  CK_BYTE_PTR key_blob; /* a PRIVATEKEYBLOB, ready for CryptImportKey */
  CK_ULONG chain_length;
  CK_BYTE_PTR chain; /* DER of the other certificates, back to back */
} PfxParseResult;

typedef struct AuxFunctionList {
  CK_VERSION version; /* 1.0 */

  /*
   * Erases the token, keys included, and asks for no PIN. Answers CKR_SESSION_EXISTS while the
   * calling process has a session open on it, and CKR_CANT_LOCK, with the token untouched, when
   * another process that uses it has not let go of it within 10 seconds.
   */
  CK_RV (*AuxFormatToken)(CK_SLOT_ID slot, const FormatParams* params);

  /* Sets the token's label from a NUL-terminated text. The middle three arguments are ignored. */
  CK_RV (*V_AruZezadAzeru)(CK_SLOT_ID slot, CK_ULONG, CK_ULONG, CK_ULONG, const char* label);

  /* Reads both PINs' counters from the card. It costs no try, and needs no login. */
  CK_RV (*AuxGetPinRetryInfo)(CK_SLOT_ID slot, PinRetryInfo* info);

  /*
   * Like C_WaitForSlotEvent, with the SLOT_EVENT_ code and its parameter. Events are collected from
   * the first call on. Of these five functions, only this one needs C_Initialize.
   *
   * Arguments: 0 or CKF_DONT_BLOCK; where to put the slot, the code and the parameter; null.
   */
  CK_RV (*AuxWaitForSlotEvent)(CK_FLAGS, CK_SLOT_ID*, CK_ULONG* code, CK_ULONG* param, void*);

  /*
   * Takes a PKCS#12 file apart; no token is involved. The file must hold an RSA key and its
   * certificate under one local key id, have a SHA-1 or MD5 MAC, and be encrypted with 3DES, RC2 or
   * RC4, if at all. Any other file, and a wrong password, give CKR_GENERAL_ERROR and an empty
   * result.
   *
   * Arguments: the file and its length; the password in UTF-8, or null, and its length; the result.
   */
  CK_RV (*AuxParsePfx)(const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG, PfxParseResult*);

  void* unused[15]; /* null */
} AuxFunctionList;

#pragma pack(pop)

/* Hands out the table above. It stays valid while the module is loaded. */
CK_RV Z_EvuZozIdovorodEvod(AuxFunctionList** list);

/* The same function as the table's second entry. */
CK_RV V_AruZezadAzeru(CK_SLOT_ID slot, CK_ULONG, CK_ULONG, CK_ULONG, const char* label);

#ifdef __cplusplus
}
#endif

#endif /* QXCSP_VENDOR_H */
