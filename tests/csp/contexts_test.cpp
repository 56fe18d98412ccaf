// Acquiring contexts, logging in, and what the provider says of itself.
#include "platform/byte_reader.h"
#include "support/csp_test.h"
#include "support/hex.h"
#include "support/peer.h"
#include "support/reference_crypto.h"

namespace qx::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Contexts = CspTest;

constexpr DWORD kCreate = CRYPT_NEWKEYSET | CRYPT_SILENT;
constexpr DWORD kDelete = CRYPT_DELETEKEYSET | CRYPT_SILENT;

TEST_F(Contexts, AcquiringGivesTheReasonOfARefusal) {
  NewContainer("mine");
  // A name may carry a reader in front. With the reader alone, with or without the last backslash,
  // the default container opens, here the only one. Names are compared with their case. Creating
  // and deleting exclude each other, and an unknown flag is refused even beside a valid one. A
  // reader without a card and an unknown reader give different errors.
  const struct {
    std::string name;
    DWORD flags;
    LONG expected;
  } cases[] = {
      {"mine", 0, kOk},
      {"mine", CRYPT_VERIFYCONTEXT, kOk},
      {R"(\\.\QXZalt VCR 0\mine)", 0, kOk},
      {R"(\\.\QXZalt VCR 0\)", 0, kOk},
      {R"(\\.\QXZalt VCR 0)", 0, kOk},
      {"MINE", 0, NTE_BAD_KEYSET},
      {"other", CRYPT_DELETEKEYSET, NTE_BAD_KEYSET},
      {"mine", CRYPT_NEWKEYSET, NTE_EXISTS},
      {"mine", CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, NTE_BAD_FLAGS},
      {"mine", CRYPT_DELETEKEYSET | 0x80000000, NTE_BAD_FLAGS},
      {R"(a\mine)", 0, NTE_BAD_FLAGS},
      {R"(\\.\)", 0, NTE_BAD_FLAGS},
      {R"(\\.\QXZalt VCR 0\a\mine)", 0, NTE_BAD_FLAGS},
      {R"(\\.\QXZalt VCR 1\mine)", 0, SCARD_E_NO_SMARTCARD},
      {R"(\\.\Nowhere\mine)", 0, SCARD_E_UNKNOWN_READER},
  };
  for (const auto& [name, flags, expected] : cases) {
    EXPECT_EQ(TryAcquire(name.c_str(), flags | CRYPT_SILENT), expected) << name << ' ' << flags;
  }
}

// CryptoAPI frees the DLL after a failed acquisition, before it returns to the caller.
const ChildRole kLoneAcquirer("lone acquirer", [](const ChildArguments& /*arguments*/) {
  EXPECT_EQ(TryAcquire("nowhere", CRYPT_SILENT), NTE_BAD_KEYSET);
  // The module is gone and the error has still reached the caller. This needs a process in which
  // nothing else keeps the DLL loaded.
  EXPECT_EQ(GetModuleHandleA(kModuleName), nullptr);
});

TEST_F(Contexts, TheReasonOfARefusalOutlivesTheUnloading) {
  ChildProcess acquirer(kLoneAcquirer);
  EXPECT_EQ(acquirer.Wait(), 0U);
}

TEST_F(Contexts, WithoutANameOneIsGeneratedOrTheDefaultIsOpened) {
  Login();
  EXPECT_EQ(TryAcquire(nullptr), NTE_BAD_KEYSET);
  const std::string first = ContainerNameOf(Acquire(nullptr, kCreate));
  const std::string second = ContainerNameOf(Acquire(nullptr, kCreate));
  EXPECT_THAT(first, testing::MatchesRegex(R"(\w\w\w\w\w\w\w\w-\w\w\w\w-4\w\w\w-\w\w\w\w-\w+)"));
  // The pattern leaves the length of the last group open. 32 digits and 4 hyphens make 36.
  EXPECT_EQ(first.size(), 36U);
  EXPECT_NE(first, second);

  Replug();
  // The names are random, so either may be the lesser. The default after the token is read again
  // is therefore not a matter of which was created first.
  EXPECT_EQ(ContainerNameOf(Acquire(nullptr)), std::min(first, second));
}

TEST_F(Contexts, VerifyContextNeedsNoTokenAndNeverAsksForThePin) {
  Import(NewContainer("mine"), PrivateKeyBlob(TestKey()));
  Logout();
  const ContextHandle verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  EXPECT_EQ(TryProvParam(verify, PP_CONTAINER), NTE_BAD_UID);
  // The context has no container of its own, as the error above shows, and yet finds the public
  // key of the default one. Only the use of the private key needs a login.
  EXPECT_EQ(Export(UserKey(verify, AT_KEYEXCHANGE), PUBLICKEYBLOB), PublicKeyBlob(TestKey()));
  EXPECT_EQ(TrySignHash(HashOf(verify, {}), AT_KEYEXCHANGE), SCARD_W_CARD_NOT_AUTHENTICATED);

  PullOut(token);
  EXPECT_EQ(TryAcquire("mine"), SCARD_E_NO_SMARTCARD);
  const ContextHandle alone = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  EXPECT_EQ(HashValue(HashOf(alone, {})), FromHex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
  Bytes random(32);
  EXPECT_TRUE(CryptGenRandom(alone, random.size(), random.data()));
  // A buffer left unfilled would hold 32 zeros, while random bytes have practically no chance of
  // 16.
  EXPECT_LT(std::ranges::count(random, 0), 16);
}

TEST_F(Contexts, KeysMadeWithoutATokenCanBeDestroyedAndDoNotOutliveTheirContext) {
  PullOut(token);
  HCRYPTPROV provider = 0;
  HCRYPTKEY key = 0;
  ASSERT_EQ(CallProvider("CPAcquireContext", &provider, 0, CRYPT_VERIFYCONTEXT, 0), kOk);
  ASSERT_EQ(CallProvider("CPGenKey", provider, CALG_RC4, 0, &key), kOk);
  EXPECT_EQ(CallProvider("CPDestroyKey", provider, key), kOk);
  // The first key was destroyed by hand, this one is left for the release of the context. Once the
  // token is back, neither may turn up among its objects.
  ASSERT_EQ(CallProvider("CPGenKey", provider, CALG_RC4, 0, &key), kOk);
  EXPECT_EQ(CallProvider("CPReleaseContext", provider, 0), kOk);
  Replug();
  EXPECT_THAT(Find(), IsEmpty());
}

// A second container of the same name would come between the first one and its keys.
TEST_F(Contexts, ContainerThatCouldNotBeReadIsNotCreatedAgain) {
  NewContainer("mine");
  const sim::Fault refusal = sim::Refuse(sim::sw::kMemoryFailure);
  sim::Trigger reads = {.ins = sim::Ins::kReadBinary, .file = sim::kPublicEf};
  for (size_t failures = 1; failures <= 4; ++failures) {
    // While all reads fail, the token is plugged in and the PIN given, so the provider starts
    // without knowing the container that is there.
    reads.times = sim::kAlways;
    token.Inject(reads, refusal);
    Replug();
    ASSERT_EQ(GivePin(Acquire(nullptr, CRYPT_VERIFYCONTEXT)), kOk);
    token.ClearFaults();

    // Now only the first reads fail, one to four of them, so that the trouble ends at a different
    // point of the acquisition each time. Whether the container is seen or not, creating it must
    // not succeed.
    reads.times = failures;
    token.Inject(reads, refusal);
    EXPECT_THAT(TryAcquire("mine", kCreate), testing::AnyOf(NTE_EXISTS, NTE_FAIL)) << failures;
    token.ClearFaults();
  }
}

TEST_F(Contexts, SilentContextNeedsALoginForEveryChangeAndEveryPrivateKeyUse) {
  const ContextHandle context = NewContainer("mine");
  const KeyHandle exchange = Import(context, PrivateKeyBlob(TestKey()));
  // Made while the login lasts, so that the import below has a sound blob and is refused only for
  // want of a login.
  const Bytes wrapped = Export(GenKey(context, CALG_DES), SIMPLEBLOB, exchange);
  ASSERT_EQ(GivePin(context, nullptr), kOk);
  token.ClearLog();

  KeyHandle key;
  const LONG errors[] = {
      TryAcquire("new", kCreate),
      TryAcquire("mine", kDelete),
      TrySignHash(HashOf(context, {}), AT_KEYEXCHANGE),
      ErrorOf(CryptGenKey(context, AT_SIGNATURE, 0, key.Out())),
      TryImport(context, PrivateKeyBlob(TestKey(1))),
      TryImport(context, wrapped),
      SetKeyParam(exchange, KP_CERTIFICATE, MakeCertificate(TestKey())),
  };
  EXPECT_THAT(errors, testing::Each(SCARD_W_CARD_NOT_AUTHENTICATED));
  // Not one command reached the card: the refusals come before any change could begin.
  EXPECT_EQ(token.Count(), 0U);

  ASSERT_EQ(GivePin(context), kOk);
  // The refused import of another exchange key has not replaced the first one.
  EXPECT_TRUE(ContainerSignsAs(Acquire("mine"), AT_KEYEXCHANGE, TestKey()));
}

TEST_F(Contexts, BadPinsAreToldApartAndABlockedOneIsAnnounced) {
  Replug(sim::FormattedChip({.user_tries = 2}));
  const ContextHandle context = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  // Must exist before the PINs are tried, to be there when the event is sent.
  Peer peer;
  EXPECT_EQ(GivePin(context, "123"), SCARD_E_INVALID_CHV);
  // The chip allows two tries. This PIN and the next one use them up, so that even the right one
  // comes too late. The three characters above get an error of their own.
  EXPECT_EQ(GivePin(context, "wrong"), SCARD_W_WRONG_CHV);
  EXPECT_NE(GivePin(context, "wrong"), kOk);
  EXPECT_EQ(GivePin(context), SCARD_W_CHV_BLOCKED);
  EXPECT_EQ(peer.NextEvent(), Event{SLOT_EVENT_PIN_LOCKED});
}

TEST_F(Contexts, DeletingAContainerTakesItsKeysEvenIfTheyWereNeverLoaded) {
  Import(NewContainer("kept"), PrivateKeyBlob(TestKey(0)));
  const Handles kept = Find();
  {
    const ContextHandle context = NewContainer("gone");
    const KeyHandle key = Import(context, PrivateKeyBlob(TestKey(1)));
    ASSERT_EQ(SetKeyParam(key, KP_CERTIFICATE, MakeCertificate(TestKey(1))), kOk);
  }
  // After this the provider has to read the objects from the card again, which gives the keys of
  // the container no chance to be known from their creation.
  Replug();
  const ContextHandle stale = Acquire("gone");
  ASSERT_EQ(GivePin(stale), kOk);
  EXPECT_EQ(TryAcquire("gone", kDelete), kOk);

  // This context was opened before the deletion, which went through another one. It must notice
  // that its container is gone.
  EXPECT_EQ(TryProvParam(stale, PP_CONTAINER), NTE_FAIL);
  EXPECT_EQ(TrySignHash(HashOf(stale, {}), AT_KEYEXCHANGE), NTE_BAD_KEYSET);
  Replug();
  Login();
  // Read afresh from the card, the objects are those from before the second container, so its keys
  // and its certificate have gone with it.
  EXPECT_EQ(Find(), kept);
}

TEST_F(Contexts, DeletingAContainerTakesKeysThatDoNotLoadButNotThoseOfAnother) {
  Import(NewContainer("kept"), PrivateKeyBlob(TestKey(0)));
  const Handles kept = Find();
  const CK_OBJECT_HANDLE kept_key = FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}});
  Import(NewContainer("gone"), PrivateKeyBlob(TestKey(1)));

  // Its signature key is now a handle that belongs to the other container.
  const CK_OBJECT_HANDLE gone = FindOne(
      {{CKA_CLASS, CKO_VENDOR_CONTAINER}, {CKA_VENDOR_CONTAINER_NAME, AsBytesWithNul("gone")}});
  auto members = ByteReader(Get(gone, CKA_VALUE)).Read<std::array<uint32_t, 6>>();
  // The value of a container is read as six numbers of 32 bits, and the fifth is replaced. A
  // deletion that trusted it would destroy the private key of the container to be kept.
  members[4] = kept_key;
  ASSERT_EQ(Set(gone, {{CKA_VALUE, BytesOf(members)}}), CKR_OK);

  // From here on the keys cannot be read from the card, yet the deletion has to find and remove
  // them.
  token.Inject({.ins = sim::Ins::kReadPublicKey, .times = sim::kAlways},
               sim::Refuse(sim::sw::kMemoryFailure));
  EXPECT_EQ(TryAcquire("gone", kDelete), kOk);
  token.ClearFaults();
  EXPECT_EQ(Find(), kept);
}

TEST_F(Contexts, ContainerThatAnotherProcessWipesIsNotUsedAgain) {
  const ContextHandle context = NewContainer("mine");
  const KeyHandle key = Import(context, PrivateKeyBlob(TestKey()));
  // PKCS #11 refuses to initialise a token while a session is open, so those of this process have
  // to go first.
  CloseAllSessions();
  Peer().Run([](Pkcs11Client& other) {
    EXPECT_EQ(other.p11->C_InitToken(1, In(sim::kSoPin), sim::kSoPin.size(), In("new")), CKR_OK);
    // These take the handles that the container and its keys had.
    other.OpenSession();
    other.Create(PublicKeyTemplate(TestKey(1)));
  });
  // The old handles name other objects by now. Each use has to fail instead of working with
  // whatever has taken the place of the container or its key.
  EXPECT_EQ(TryProvParam(context, PP_CONTAINER), NTE_FAIL);
  DWORD length = 0;
  EXPECT_EQ(ErrorOf(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &length)), NTE_FAIL);
  EXPECT_EQ(TrySignHash(HashOf(context, {}), AT_KEYEXCHANGE), NTE_BAD_KEYSET);
}

TEST_F(Contexts, ContextWorksAgainWhenItsTokenIsBack) {
  const ContextHandle context = NewContainer("mine");
  Import(context, PrivateKeyBlob(TestKey()));
  const KeyHandle session_key = GenKey(context, CALG_DES);
  // Leaves a message open with three bytes waiting when the token is pulled out.
  EXPECT_THAT(EncryptPiece(session_key, AsBytes("abc"), false), IsEmpty());

  PullOut(token);
  EXPECT_EQ(TrySignHash(HashOf(context, {}), AT_KEYEXCHANGE), NTE_BAD_KEYSET);
  Replug();
  // The token is back, but the container stays out of reach until the PIN is given. After that the
  // same context works without being acquired again.
  EXPECT_EQ(TryProvParam(context, PP_CONTAINER), NTE_FAIL);
  ASSERT_EQ(GivePin(context), kOk);
  EXPECT_TRUE(ContainerSignsAs(context, AT_KEYEXCHANGE, TestKey()));
  EXPECT_EQ(ContainerNameOf(context), "mine");

  DWORD length = 0;
  // Session keys do not survive the removal as the container does. The old handle is refused, and
  // the context can make a new key.
  EXPECT_EQ(ErrorOf(CryptEncrypt(session_key, 0, TRUE, 0, nullptr, &length, 0)), NTE_BAD_KEY);
  const KeyHandle fresh = GenKey(context, CALG_DES);
  EXPECT_EQ(DecryptPiece(fresh, EncryptPiece(fresh, AsBytes("de"))), ToBytes("de"));
}

TEST_F(Contexts, ContainerNameIsCopiedOnlyWhenItFitsWithItsNul) {
  const ContextHandle context = NewContainer("abcd");
  Bytes buffer(8, 0xEE);
  DWORD length = 4;
  const auto next = [&](DWORD flags) {
    return ErrorOf(CryptGetProvParam(context, PP_ENUMCONTAINERS, buffer.data(), &length, flags));
  };
  // Nothing has been enumerated yet, so there is no next name before a first one.
  EXPECT_EQ(next(CRYPT_NEXT), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(next(4), NTE_BAD_FLAGS);
  EXPECT_EQ(next(CRYPT_FIRST), ERROR_MORE_DATA);
  // The length reported is not the 5 bytes that this name needs, and the buffer is untouched
  // although 4 of them would have fitted.
  EXPECT_EQ(length, 261U);
  EXPECT_EQ(buffer, Bytes(8, 0xEE));
  length = 5;
  // The refused name is offered again and not skipped. Four letters and the NUL fill the 5 bytes
  // exactly, and the bytes behind them keep their EE.
  EXPECT_EQ(next(0), kOk);
  EXPECT_EQ(buffer, FromHex("61626364 00 EEEEEE"));

  const std::string long_name(300, 'x');
  NewContainer(long_name);
  EXPECT_THAT(EnumerateContainers(context), ElementsAre("abcd", long_name));
}

TEST_F(Contexts, ProviderDescribesItself) {
  const ContextHandle context = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  // Numbers are stored with the low byte first. The last row is a whole PROV_ENUMALGS: algorithm
  // 0x6602, 40 bits, a name of 4 bytes with its NUL, then RC2 and zeros up to the 20 bytes of the
  // name field.
  const std::pair<DWORD, Bytes> answers[] = {
      {PP_NAME, ToBytes(AsBytesWithNul(kEdition.provider_name))},
      {PP_VERSION, FromHex("04070620")},
      {PP_IMPTYPE, FromHex("0B000000")},
      {PP_PROVTYPE, FromHex("01000000")},
      {PP_KEYSPEC, FromHex("03000000")},
      {PP_KEYX_KEYSIZE_INC, FromHex("00000000")},
      {PP_ENUMALGS, FromHex("02660000 28000000 04000000 52433200" + std::string(32, '0'))},
  };
  for (const auto& [param, expected] : answers) {
    Bytes value;
    EXPECT_EQ(TryProvParam(context, param, &value), kOk);
    EXPECT_EQ(value, expected) << param;
  }
  EXPECT_EQ(TryProvParam(context, PP_KEYSET_TYPE), NTE_BAD_TYPE);

  std::string names;
  // Declared outside the loop to keep the last row, whose algorithm and key sizes are compared
  // afterwards. The name length counts the NUL, which is left off when the names are joined.
  PROV_ENUMALGS_EX row{};
  for (Bytes value; TryProvParam(context, PP_ENUMALGS_EX, &value) == kOk;) {
    row = ByteReader(value).Read<PROV_ENUMALGS_EX>();
    names += std::string(row.szName, row.dwNameLen - 1) + ',';
  }
  EXPECT_EQ(names, "RC2,RC4,DES,3DES,SSF33,SCB2,SHA-1,MD2,MD5,SSL3 SHAMD5,RSA_SIGN,RSA_KEYX,");
  EXPECT_EQ(std::tuple(row.aiAlgid, row.dwMinLen, row.dwMaxLen), std::tuple(0xA400U, 512U, 1024U));
  EXPECT_EQ(TryProvParam(context, PP_ENUMALGS_EX), ERROR_NO_MORE_ITEMS);
  DWORD length = 0;
  // Although it asks only for a length, this call sets the enumeration back to its start, so the
  // next one finds a row again.
  EXPECT_TRUE(CryptGetProvParam(context, PP_ENUMALGS_EX, nullptr, &length, CRYPT_FIRST));
  EXPECT_EQ(TryProvParam(context, PP_ENUMALGS_EX), kOk);
}

TEST_F(Contexts, HandleIsDeadAfterAFailedAcquisitionOrARelease) {
  HCRYPTPROV handle = 0;
  EXPECT_EQ(CallProvider("CPAcquireContext", &handle, "none", CRYPT_SILENT, 0), NTE_BAD_KEYSET);
  // A failed acquisition overwrites the handle, so a caller who ignores the error does not go on
  // with an old value.
  EXPECT_EQ(handle, 0xFFFFFFFF);

  SetLastError(4711);
  ASSERT_EQ(CallProvider("CPAcquireContext", &handle, 0, CRYPT_VERIFYCONTEXT, 0), kOk);
  // Success leaves the last error of the thread alone. The number is a mere marker.
  EXPECT_EQ(GetLastError(), 4711U);
  EXPECT_EQ(CallProvider("CPReleaseContext", handle - 1, 0), NTE_BAD_UID);
  HCRYPTKEY key = 0;
  ASSERT_EQ(CallProvider("CPGenKey", handle, CALG_DES, 0, &key), kOk);
  // The handle that the provider gives out is that of the token object itself, which is how the
  // key can be followed past the release of its context.
  EXPECT_THAT(Find(), ElementsAre(key));

  EXPECT_EQ(CallProvider("CPReleaseContext", handle, 0), kOk);
  EXPECT_THAT(Find(), IsEmpty());
  EXPECT_EQ(CallProvider("CPReleaseContext", handle, 0), NTE_BAD_UID);
  EXPECT_EQ(CallProvider("CPGenRandom", handle, sizeof key, &key), NTE_BAD_UID);
  EXPECT_EQ(CallProvider("CPHashSessionKey", handle, 0, 0, 0), E_NOTIMPL);
}

TEST_F(Contexts, NullPointersAreRefused) {
  const Bytes blob = PrivateKeyBlob(TestKey());
  NewContainer("mine");
  HCRYPTPROV p = 0;
  HCRYPTHASH hash = 0;
  HCRYPTKEY pair = 0;
  HCRYPTKEY key = 0;
  // Calls the provider directly, so that its own checks give the answers and not those of
  // CryptoAPI.
  ASSERT_EQ(CallProvider("CPAcquireContext", &p, "mine", CRYPT_SILENT, 0), kOk);
  ASSERT_EQ(CallProvider("CPCreateHash", p, CALG_SHA1, 0, 0, &hash), kOk);
  ASSERT_EQ(CallProvider("CPImportKey", p, blob.data(), blob.size(), 0, 0, &pair), kOk);
  ASSERT_EQ(CallProvider("CPGenKey", p, CALG_RC2, 0, &key), kOk);
  const Handles objects = Find();

  BYTE data[256] = {};
  DWORD length = 8;
  const CRYPT_DATA_BLOB no_salt = {4, nullptr};
  // Each row has a null where a pointer is needed, and the other arguments are usable. The salt
  // blob is itself present but points to nothing for its 4 bytes. The last row differs from
  // encryption, where null data asks for the length: here it is an error.
  const LONG errors[] = {
      CallProvider("CPAcquireContext", 0, "mine", CRYPT_SILENT, 0),
      CallProvider("CPGetProvParam", p, PP_NAME, data, 0, 0),
      CallProvider("CPGetProvParam", p, PP_ENUMCONTAINERS, data, 0, CRYPT_FIRST),
      CallProvider("CPGenRandom", p, 8, 0),
      CallProvider("CPCreateHash", p, CALG_SHA1, 0, 0, 0),
      CallProvider("CPHashData", p, hash, 0, 8, 0),
      CallProvider("CPGetHashParam", p, hash, HP_HASHVAL, data, 0, 0),
      CallProvider("CPSetHashParam", p, hash, HP_HASHVAL, 0, 0),
      CallProvider("CPSignHash", p, hash, AT_KEYEXCHANGE, 0, 0, data, 0),
      CallProvider("CPVerifySignature", p, hash, 0, 128, pair, 0, 0),
      CallProvider("CPGenKey", p, CALG_DES, 0, 0),
      CallProvider("CPDeriveKey", p, CALG_DES, hash, 0, 0),
      CallProvider("CPGetUserKey", p, AT_KEYEXCHANGE, 0),
      CallProvider("CPGetKeyParam", p, key, KP_IV, data, 0, 0),
      CallProvider("CPGetKeyParam", p, pair, KP_KEYLEN, data, 0, 0),
      CallProvider("CPSetKeyParam", p, key, KP_IV, 0, 0),
      CallProvider("CPSetKeyParam", p, key, KP_SALT, 0, 0),
      CallProvider("CPSetKeyParam", p, key, KP_SALT_EX, 0, 0),
      CallProvider("CPSetKeyParam", p, key, KP_SALT_EX, &no_salt, 0),
      CallProvider("CPSetKeyParam", p, key, KP_EFFECTIVE_KEYLEN, 0, 0),
      CallProvider("CPSetKeyParam", p, pair, KP_CERTIFICATE, 0, 0),
      CallProvider("CPImportKey", p, 0, blob.size(), 0, 0, &pair),
      CallProvider("CPImportKey", p, blob.data(), blob.size(), 0, 0, 0),
      CallProvider("CPExportKey", p, pair, 0, PUBLICKEYBLOB, 0, data, 0),
      CallProvider("CPEncrypt", p, key, 0, TRUE, 0, data, 0, sizeof data),
      CallProvider("CPDecrypt", p, key, 0, TRUE, 0, data, 0),
      CallProvider("CPDecrypt", p, key, 0, TRUE, 0, 0, &length),
  };
  EXPECT_THAT(errors, testing::Each(ERROR_INVALID_PARAMETER));
  // The refused calls that make or import keys must not leave an object behind that nobody has a
  // handle for.
  EXPECT_EQ(Find(), objects);
  EXPECT_EQ(CallProvider("CPReleaseContext", p, 0), kOk);
}

}  // namespace
}  // namespace qx::test
