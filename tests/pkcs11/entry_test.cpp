// The module's entry: exports, initialisation, and the order in which a call is refused.

#include <future>
#include <sstream>
#include <thread>

#include "platform/scope_exit.h"
#include "support/child_process.h"
#include "support/pkcs11_test.h"

namespace qx::test {
namespace {

using Entry = Pkcs11Test;

// The module lists the slots 1 to 4. This one exists and has no token, while the next number is no
// slot at all, and the two must be told apart.
constexpr CK_SLOT_ID kEmptySlot = 4;
constexpr CK_SLOT_ID kNoSuchSlot = 5;

// In the order of the standard's function list. A minus marks those that the module lacks.
constexpr std::string_view kFunctionNames =
    "Initialize Finalize GetInfo GetFunctionList GetSlotList GetSlotInfo GetTokenInfo "
    "GetMechanismList GetMechanismInfo InitToken InitPIN SetPIN OpenSession CloseSession "
    "CloseAllSessions GetSessionInfo -GetOperationState -SetOperationState Login Logout "
    "CreateObject -CopyObject DestroyObject -GetObjectSize GetAttributeValue SetAttributeValue "
    "FindObjectsInit FindObjects FindObjectsFinal EncryptInit Encrypt EncryptUpdate EncryptFinal "
    "DecryptInit Decrypt DecryptUpdate DecryptFinal DigestInit Digest DigestUpdate -DigestKey "
    "DigestFinal SignInit Sign -SignUpdate -SignFinal SignRecoverInit SignRecover VerifyInit "
    "Verify -VerifyUpdate -VerifyFinal VerifyRecoverInit VerifyRecover -DigestEncryptUpdate "
    "-DecryptDigestUpdate -SignEncryptUpdate -DecryptVerifyUpdate GenerateKey GenerateKeyPair "
    "WrapKey UnwrapKey -DeriveKey -SeedRandom GenerateRandom -GetFunctionStatus -CancelFunction "
    "WaitForSlotEvent";

// The caller removes the arguments, so any function can be called with more than it takes.
using AnyFunction = CK_RV(CK_ULONG, ...);

std::string_view TextOf(std::span<const CK_UTF8CHAR> field) { return AsText(field); }

TEST_F(Entry, TheFunctionListHoldsTheExportsInTheStandardsOrder) {
  // The list is read as plain bytes: two for the version, then one pointer after another with no
  // gap. A member that is missing, added or moved would shift all that follow it.
  ByteReader list(BytesOf(*p11));
  EXPECT_EQ(list.U8(), 2);
  EXPECT_EQ(list.U8(), 11);
  std::istringstream names{std::string(kFunctionNames)};
  for (std::string name; names >> name;) {
    const bool lacking = name.starts_with('-');
    // The minus is dropped before the prefix is added, so "-CopyObject" becomes "C_CopyObject".
    // Functions that the module lacks are exported and listed all the same, since callers may rely
    // on every pointer being set.
    name = "C_" + name.substr(lacking ? 1 : 0);
    auto* function = list.Read<AnyFunction*>();
    ASSERT_NE(function, nullptr) << name;
    EXPECT_EQ(function, LoadedModule::Shared().Export<AnyFunction>(name.c_str())) << name;
    if (lacking) {
      // A lacking function must answer so whatever it is given, here a valid session and otherwise
      // zeros.
      EXPECT_EQ(function(session, 0, 0, 0, 0, 0, 0, 0), CKR_FUNCTION_NOT_SUPPORTED) << name;
    }
  }
  EXPECT_TRUE(list.Ok() && list.AtEnd());
  EXPECT_EQ(p11->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Entry, TheVendorTableHasFiveEntries) {
  const LoadedModule& module = LoadedModule::Shared();
  EXPECT_EQ(ToBytes(BytesOf(vendor->version)), (Bytes{1, 0}));
  EXPECT_TRUE(vendor->V_AruZezadAzeru ==
              module.Export<decltype(V_AruZezadAzeru)>("V_AruZezadAzeru"));
  // Two bytes of version and five pointers of four bytes end at offset 22. Zeros from there on
  // show that there is no sixth entry.
  EXPECT_THAT(BytesOf(*vendor).subspan(22), testing::Each(0));
  EXPECT_EQ(module.Export<decltype(Z_EvuZozIdovorodEvod)>("Z_EvuZozIdovorodEvod")(nullptr),
            CKR_ARGUMENTS_BAD);
}

// A caller may write into the tables that it was handed; the next caller gets them whole.
TEST_F(Entry, EachCallHandsOutTheSameTablesWhole) {
  const auto get_vendor_list =
      LoadedModule::Shared().Export<decltype(Z_EvuZozIdovorodEvod)>("Z_EvuZozIdovorodEvod");
  const Bytes functions = ToBytes(BytesOf(*p11));
  const Bytes vendor_functions = ToBytes(BytesOf(*vendor));
  // The tables belong to the whole process, and a failing ASSERT leaves the test early. They are
  // put back in every case, or later tests would call through null pointers.
  const ScopeExit restore([&] {
    std::ranges::copy(functions, MutableBytesOf(*p11).begin());
    std::ranges::copy(vendor_functions, MutableBytesOf(*vendor).begin());
  });
  std::ranges::fill(MutableBytesOf(*p11).subspan(2, 8), 0);  // C_Initialize and C_Finalize
  // Offset 18 is where the fifth pointer starts, so this spoils the last entry and everything
  // behind it.
  std::ranges::fill(MutableBytesOf(*vendor).subspan(18), 0xEE);

  CK_FUNCTION_LIST* list = nullptr;
  // The pointer used for this call lies behind the eight bytes that were erased. The same address
  // must come back with its contents renewed.
  ASSERT_EQ(p11->C_GetFunctionList(&list), CKR_OK);
  EXPECT_EQ(list, p11);
  EXPECT_EQ(ToBytes(BytesOf(*list)), functions);
  AuxFunctionList* vendor_list = nullptr;
  ASSERT_EQ(get_vendor_list(&vendor_list), CKR_OK);
  EXPECT_EQ(vendor_list, vendor);
  EXPECT_EQ(ToBytes(BytesOf(*vendor_list)), vendor_functions);
}

TEST_F(Entry, DescribesTheLibrary) {
  CK_INFO info;
  // The fill makes any byte visible that the module does not write.
  std::ranges::fill(MutableBytesOf(info), 0xEE);
  ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(ToBytes(BytesOf(info.cryptokiVersion)), (Bytes{2, 11}));
  // The text fields have a fixed width of 32, are filled up with blanks and have no terminating
  // zero, so the blanks belong to the expected text.
  EXPECT_EQ(TextOf(info.manufacturerID), "Obrelin Technologies Co., Ltd.  ");
  // The braces make a copy. The structure is packed, so the field may be unaligned, and the macro
  // would bind a reference to it.
  EXPECT_EQ(CK_FLAGS{info.flags}, 0U);
  EXPECT_EQ(TextOf(info.libraryDescription), "Quorvex PKCS#11 Library.        ");
  EXPECT_EQ(ToBytes(BytesOf(info.libraryVersion)), (Bytes{1, 20}));
}

// The fixture has initialised the module already. A second call reports that and is counted
// nevertheless, so it takes two finalisations to end it; the one refused for its argument takes
// nothing off the count.
TEST_F(Entry, InitialisationsAreCounted) {
  CK_INFO info;
  EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(p11->C_Finalize(&info), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(p11->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(p11->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // The module is left initialised for whatever runs next in this process.
  EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK);
}

// Only some functions ask whether the module is initialised. Those that work in an open session,
// such as signing, go on after the last C_Finalize with the session and login they had.
TEST_F(Entry, SessionsAndLoginsOutliveFinalisation) {
  Login();
  const KeyPair pair = ImportKeyPair();
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);

  EXPECT_EQ(State(), CKS_RW_USER_FUNCTIONS);
  EXPECT_TRUE(SignsAs(pair.private_key, TestKey()));
  EXPECT_EQ(Retries().user_tries_left, 10);
  Logout();

  // The rest insist on it, before they look at the session or the slot.
  CK_ULONG out = 0;
  // One structure serves as scratch space for several calls below, as none of them should get far
  // enough to write into it.
  CK_TOKEN_INFO room;
  // Nearly every call also has an unknown slot, a session of zero or a null pointer. If one of
  // these were checked first, another error would come back, so the equal results fix the order of
  // the checks.
  const std::array refusals = {
      p11->C_GetSlotList(CK_FALSE, nullptr, nullptr),
      p11->C_GetSlotInfo(kNoSuchSlot, reinterpret_cast<CK_SLOT_INFO*>(&room)),
      p11->C_GetTokenInfo(kNoSuchSlot, &room),
      p11->C_GetMechanismList(kNoSuchSlot, nullptr, nullptr),
      p11->C_GetMechanismInfo(kNoSuchSlot, 0, nullptr),
      p11->C_WaitForSlotEvent(0, &out, nullptr),
      vendor->AuxWaitForSlotEvent(0, &out, &out, &out, nullptr),
      p11->C_OpenSession(kNoSuchSlot, kReadOnly, nullptr, nullptr, &out),
      p11->C_CloseSession(0),
      p11->C_CloseAllSessions(kNoSuchSlot),
      p11->C_CreateObject(0, nullptr, 0, nullptr),
      p11->C_DestroyObject(0, 0),
      p11->C_GetAttributeValue(0, 0, nullptr, 0),
      p11->C_SetAttributeValue(0, 0, nullptr, 0),
      p11->C_FindObjectsInit(0, nullptr, 0),
      p11->C_FindObjects(0, nullptr, 0, nullptr),
      p11->C_FindObjectsFinal(0),
      p11->C_GenerateRandom(0, room.label, 1),
      p11->C_GenerateKeyPair(0, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
      p11->C_WrapKey(0, nullptr, 0, 0, nullptr, nullptr),
      p11->C_UnwrapKey(0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr),
  };
  EXPECT_THAT(refusals, testing::Each(CKR_CRYPTOKI_NOT_INITIALIZED));
}

TEST_F(Entry, NullPointersAndImpossibleLengthsAreRefused) {
  Login();
  const KeyPair pair = ImportKeyPair(TestKey(), {{CKA_TOKEN, false}});
  const Attrs attrs = SecretKeyTemplate(CKK_DES, Bytes(8, 1));
  const CK_OBJECT_HANDLE key = Create(attrs);
  std::vector<CK_ATTRIBUTE> entries = RawTemplate(attrs);
  CK_ATTRIBUTE* t = entries.data();
  // The length is the largest there is, which no real value can have. The call has to refuse it
  // before it reads the value.
  CK_ATTRIBUTE endless = {CKA_LABEL, t, CK_UNAVAILABLE_INFORMATION};
  // An entry has three fields of four bytes, 12 together. 0x40000001 times 12 is 0x30000000C, and
  // 32 bits keep only 12 of it, the size of a single entry. The count itself must be judged,
  // because the product looks harmless.
  constexpr CK_ULONG kWrapsToOne = 0x40000001;  // Times the size of an entry.
  CK_MECHANISM rsa = {CKM_RSA_PKCS};
  CK_MECHANISM des = {CKM_DES_KEY_GEN};
  CK_MECHANISM pair_gen = {CKM_RSA_PKCS_KEY_PAIR_GEN};
  CK_BYTE_PTR pin = In(sim::kUserPin);
  CK_ULONG out = 0;
  // The objects are noted before the calls and compared after them, since a refused call must not
  // have created or changed any halfway.
  const Handles objects = Find();
  token.ClearLog();

  // Each call lacks one thing, and the rest is usable: the session is logged in, and keys and
  // mechanisms are ones that fit. So the refusal is owed to that one argument and not to a missing
  // login or key.
  const std::array refusals = {
      p11->C_GetInfo(nullptr),
      p11->C_GetSlotList(CK_FALSE, nullptr, nullptr),
      p11->C_GetSlotInfo(slot, nullptr),
      p11->C_GetTokenInfo(slot, nullptr),
      p11->C_GetMechanismList(slot, nullptr, nullptr),
      p11->C_GetMechanismInfo(slot, CKM_RSA_PKCS, nullptr),
      p11->C_WaitForSlotEvent(0, nullptr, nullptr),
      p11->C_OpenSession(slot, kReadOnly, nullptr, nullptr, nullptr),
      p11->C_GetSessionInfo(session, nullptr),
      p11->C_SetPIN(session, nullptr, 8, pin, 8),
      p11->C_SetPIN(session, pin, 8, nullptr, 8),
      p11->C_CreateObject(session, nullptr, 4, &out),
      p11->C_CreateObject(session, t, 4, nullptr),
      p11->C_CreateObject(session, t, kWrapsToOne, &out),
      p11->C_GetAttributeValue(session, key, nullptr, 1),
      p11->C_GetAttributeValue(session, key, t, kWrapsToOne),
      p11->C_SetAttributeValue(session, key, nullptr, 1),
      p11->C_SetAttributeValue(session, key, &endless, 1),
      p11->C_FindObjectsInit(session, &endless, 1),
      p11->C_GenerateRandom(session, nullptr, 8),
      p11->C_GenerateRandom(session, pin, 0),
      p11->C_GenerateKey(session, nullptr, nullptr, 0, &out),
      p11->C_GenerateKey(session, &des, nullptr, 1, &out),
      p11->C_GenerateKey(session, &des, nullptr, 0, nullptr),
      p11->C_GenerateKeyPair(session, nullptr, t, 0, t, 0, &out, &out),
      p11->C_GenerateKeyPair(session, &pair_gen, nullptr, 1, t, 0, &out, &out),
      p11->C_GenerateKeyPair(session, &pair_gen, t, 0, nullptr, 1, &out, &out),
      p11->C_GenerateKeyPair(session, &pair_gen, t, 0, t, 0, nullptr, &out),
      p11->C_GenerateKeyPair(session, &pair_gen, t, 0, t, 0, &out, nullptr),
      p11->C_WrapKey(session, nullptr, pair.public_key, key, nullptr, &out),
      p11->C_WrapKey(session, &rsa, pair.public_key, key, nullptr, nullptr),
      p11->C_UnwrapKey(session, nullptr, pair.private_key, pin, 8, t, 2, &out),
      p11->C_UnwrapKey(session, &rsa, pair.private_key, nullptr, 128, t, 2, &out),
      p11->C_UnwrapKey(session, &rsa, pair.private_key, pin, 8, nullptr, 2, &out),
      p11->C_UnwrapKey(session, &rsa, pair.private_key, pin, 8, t, 2, nullptr),
      vendor->V_AruZezadAzeru(slot, 0, 0, 0, nullptr),
      vendor->AuxGetPinRetryInfo(slot, nullptr),
      vendor->AuxWaitForSlotEvent(0, nullptr, &out, &out, nullptr),
      vendor->AuxWaitForSlotEvent(0, &out, nullptr, &out, nullptr),
      vendor->AuxWaitForSlotEvent(0, &out, &out, nullptr, nullptr),
  };
  EXPECT_THAT(refusals, testing::Each(CKR_ARGUMENTS_BAD));
  EXPECT_EQ(Find(), objects);
  EXPECT_EQ(State(), CKS_RW_USER_FUNCTIONS);

  // A login can be judged by its arguments only while nobody is logged in.
  Logout();
  EXPECT_EQ(p11->C_Login(session, CKU_USER, nullptr, 8), CKR_ARGUMENTS_BAD);
  // The log was last emptied before the list of refusals. None of them, nor the logout and the
  // login after them, has reached the card, so no PIN try was spent.
  EXPECT_EQ(token.Count(), 0U);
  // Setting the user's PIN is the security officer's business, so without this login the calls
  // would be refused for another reason.
  LoginSo();
  token.ClearLog();
  EXPECT_EQ(p11->C_InitPIN(session, nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11->C_InitPIN(session, pin, CK_UNAVAILABLE_INFORMATION), CKR_ARGUMENTS_BAD);
  // A token cannot be initialised while sessions are open, so they are closed to let the arguments
  // be what is judged.
  CloseAllSessions();
  EXPECT_EQ(p11->C_InitToken(slot, nullptr, 8, pin), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11->C_InitToken(slot, In(sim::kSoPin), CK_UNAVAILABLE_INFORMATION, pin),
            CKR_ARGUMENTS_BAD);
  // The count is taken before the last two calls. For these only the result is laid down, not
  // whether the card was asked.
  EXPECT_EQ(token.Count(), 0U);
  EXPECT_EQ(p11->C_InitToken(slot, In(sim::kSoPin), 8, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(vendor->AuxFormatToken(slot, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Entry, AnExceptionBecomesAnErrorAndFreesTheSlot) {
  EXPECT_EQ(ProvokeException(), CKR_GENERAL_ERROR);
  // The call is made from another thread because a lock that was left behind might let its own
  // thread pass. If the slot were still held, this would not come back.
  EXPECT_EQ(std::async(std::launch::async, [&] { return Find(); }).get(), Handles{});
}

TEST_F(Entry, SlotFunctionsTellAnUnknownSlotFromAnEmptyOne) {
  // Every argument except the slot is usable, so the result depends on the slot alone. The
  // functions that would erase a token are called only with slots that hold none.
  const auto results = [&](CK_SLOT_ID id) {
    CK_TOKEN_INFO token_info;
    CK_MECHANISM_INFO mechanism_info;
    PinRetryInfo retries;
    const FormatParams params{};
    CK_ULONG out = 0;
    return std::array{
        p11->C_GetTokenInfo(id, &token_info),
        p11->C_GetMechanismList(id, nullptr, &out),
        p11->C_GetMechanismInfo(id, CKM_RSA_PKCS, &mechanism_info),
        p11->C_InitToken(id, In(sim::kSoPin), 8, In("label")),
        p11->C_OpenSession(id, kReadOnly, nullptr, nullptr, &out),
        vendor->AuxFormatToken(id, &params),
        vendor->V_AruZezadAzeru(id, 0, 0, 0, "label"),
        vendor->AuxGetPinRetryInfo(id, &retries),
    };
  };
  // Zero is no slot either, as the numbering starts at 1.
  EXPECT_THAT(results(0), testing::Each(CKR_SLOT_ID_INVALID));
  EXPECT_THAT(results(kNoSuchSlot), testing::Each(CKR_SLOT_ID_INVALID));
  EXPECT_THAT(results(kEmptySlot), testing::Each(CKR_TOKEN_NOT_PRESENT));
}

TEST_F(Entry, ListsSlotsAndMechanisms) {
  std::array<CK_ULONG, 64> list{};
  // Room for two of four slots. The refusal has to set the count to what is needed, and the next
  // call uses it unchanged.
  CK_ULONG count = 2;
  EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, list.data(), &count), CKR_BUFFER_TOO_SMALL);
  ASSERT_EQ(count, 4U);
  EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, list.data(), &count), CKR_OK);
  EXPECT_THAT(std::span(list).first(count), testing::ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(SlotsWithToken(), testing::ElementsAre(slot));

  CK_SLOT_INFO info;
  ASSERT_EQ(p11->C_GetSlotInfo(slot, &info), CKR_OK);
  EXPECT_NE(info.flags & CKF_TOKEN_PRESENT, 0U);
  ASSERT_EQ(p11->C_GetSlotInfo(kEmptySlot, &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0U);

  count = list.size();
  ASSERT_EQ(p11->C_GetMechanismList(slot, list.data(), &count), CKR_OK);
  EXPECT_THAT(std::span(list).first(count), testing::Contains(CKM_SHA1_RSA_PKCS));
  CK_MECHANISM_INFO mechanism;
  ASSERT_EQ(p11->C_GetMechanismInfo(slot, CKM_SHA1_RSA_PKCS, &mechanism), CKR_OK);
  EXPECT_EQ(CK_FLAGS{mechanism.flags}, CKF_SIGN | CKF_VERIFY);
  // A mechanism that the token does not offer is an error, not an entry without flags.
  EXPECT_EQ(p11->C_GetMechanismInfo(slot, CKM_AES_CBC, &mechanism), CKR_MECHANISM_INVALID);
}

TEST_F(Entry, AWaitEndsWithATokensRemovalOrWithFinalisation) {
  CK_SLOT_ID changed = 0;
  const auto wait = [&](CK_FLAGS flags) {
    return p11->C_WaitForSlotEvent(flags, &changed, nullptr);
  };
  // The token's arrival is reported by its slot's follower, perhaps only after it is listed.
  const auto quiet = [&] {
    return WaitUntil([&] { return wait(CKF_DONT_BLOCK) == CKR_NO_EVENT; }) &&
           !WaitUntil([&] { return wait(CKF_DONT_BLOCK) == CKR_OK; }, 300);
  };
  ASSERT_TRUE(WaitUntil(quiet));
  // Flags other than CKF_DONT_BLOCK are refused.
  EXPECT_EQ(wait(2), CKR_ARGUMENTS_BAD);

  // The token may be pulled out before the thread has begun to wait. The event is kept until
  // somebody asks for it, so the wait ends either way.
  auto removal = std::async(std::launch::async, wait, 0);
  PullOut(token);
  EXPECT_EQ(removal.get(), CKR_OK);
  // The other thread writes this variable. Reading it is in order only after get(), which waits
  // for that thread's end.
  EXPECT_EQ(changed, slot);

  auto finalisation = std::async(std::launch::async, wait, 0);
  // Still waiting after 100 milliseconds, so what ends the call is the finalisation and not an old
  // event.
  EXPECT_EQ(finalisation.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(finalisation.get(), CKR_CRYPTOKI_NOT_INITIALIZED);

  EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  // The new start must not bring back an event from before.
  EXPECT_EQ(wait(CKF_DONT_BLOCK), CKR_NO_EVENT);
}

TEST_F(Entry, RandomBytesComeFromTheCard) {
  Bytes random(20);
  ASSERT_EQ(p11->C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
  Bytes sent;
  // A request may take several commands. Each answer ends with two status bytes, which are not
  // random and are left out.
  for (const sim::Exchange& exchange : token.Log(sim::Ins::kGetChallenge)) {
    sent.insert(sent.end(), exchange.answer.begin(), exchange.answer.end() - 2);
  }
  // The card may have sent more than was asked for. If it gave 8 bytes at a time, three answers
  // would make 24, and the caller would get the first 20.
  sent.resize(random.size());
  EXPECT_EQ(random, sent);

  PullOut(token);
  EXPECT_EQ(p11->C_GenerateRandom(session, random.data(), 8), CKR_TOKEN_NOT_PRESENT);
}

// These need a module that has never been called, so each has a process of its own.

const ChildRole kJudgesArguments("judges arguments", [](const ChildArguments& /*arguments*/) {
  const Pkcs11Client client;
  const auto initialize = [&](CK_C_INITIALIZE_ARGS args) {
    return client.p11->C_Initialize(&args);
  };
  // The callbacks only report errors. Two of them are needed because creating has another
  // parameter type than locking, unlocking and destroying.
  const CK_CREATEMUTEX create = [](void**) { return CKR_GENERAL_ERROR; };
  const CK_LOCKMUTEX other = [](void*) { return CKR_GENERAL_ERROR; };
  int anything = 0;

  EXPECT_EQ(initialize({.pReserved = &anything}), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(initialize({.flags = 4}), CKR_ARGUMENTS_BAD);
  // The four callbacks come together or not at all. Here two are given, and in the next line only
  // the first is missing.
  EXPECT_EQ(initialize({.CreateMutex = create, .LockMutex = other}), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(initialize({nullptr, other, other, other}), CKR_ARGUMENTS_BAD);
  // None of the refused calls has been counted.
  EXPECT_EQ(client.p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

  // With all four callbacks the call succeeds, although flag 4 was refused above when it stood
  // alone, and although these callbacks would fail if called.
  EXPECT_EQ(initialize({create, other, other, other, CKF_LIBRARY_CANT_CREATE_OS_THREADS | 4}),
            CKR_OK);
  // The reserved pointer was refused at first. Now the module is running, and the call is answered
  // before its arguments are looked at.
  EXPECT_EQ(initialize({.pReserved = &anything}), CKR_CRYPTOKI_ALREADY_INITIALIZED);
});

TEST_F(Entry, OnlyTheFirstInitialisationHasItsArgumentsJudged) {
  // The expectations fail inside the child, so its exit code is what carries the result here.
  EXPECT_EQ(ChildProcess(kJudgesArguments).Wait(), 0U);
}

const ChildRole kRacesToStart("races to start", [](const ChildArguments& /*arguments*/) {
  const Pkcs11Client client;
  std::atomic<int> first = 0;
  std::vector<std::jthread> threads(8);
  for (std::jthread& thread : threads) {
    thread = std::jthread([&] {
      // Exactly one of the eight threads may be told that it was the first, so only CKR_OK is
      // counted.
      if (client.p11->C_Initialize(nullptr) == CKR_OK) ++first;
      // Threads that came second ask for the slots as well. They must find the module ready with
      // its token listed, even if the first thread's start was still under way when they called.
      EXPECT_THAT(client.SlotsWithToken(), testing::ElementsAre(1));
    });
  }
  // Destroying the threads waits for their end, so the counter is final when it is read.
  threads.clear();
  EXPECT_EQ(first, 1);
});

TEST_F(Entry, FirstCallsOnManyThreadsShareOneModule) {
  EXPECT_EQ(ChildProcess(kRacesToStart).Wait(), 0U);
}

}  // namespace
}  // namespace qx::test
