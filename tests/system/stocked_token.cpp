#include "system/stocked_token.h"

#include "support/reference_crypto.h"

namespace qx::test {
namespace {

// Enough of a long value to tell it from another, in a message that can still be read.
std::string Abridged(ByteView value) {
  constexpr size_t kShown = 24;
  if (value.size() <= kShown) return BytesToHex(value);
  return std::to_string(value.size()) + '#' + BytesToHex(ReferenceDigest(Hash::kMd5, value));
}

}  // namespace

void StockToken(const Pkcs11Client& client, const Stock& stock) {
  // These two leave gaps, so that later records land between others as well as behind them.
  const Attrs filler = DataTemplate("filler", std::string(kNoteLength / 2, 'f'));
  const Handles fillers = {client.Create(filler),
                           client.Create(filler + Attrs{{CKA_PRIVATE, true}})};

  const ContextHandle context = Acquire(stock.container, CRYPT_NEWKEYSET | CRYPT_SILENT);
  const RsaKey key = TestKey(stock.container_key);
  EXPECT_EQ(SetKeyParam(Import(context, PrivateKeyBlob(key)), KP_CERTIFICATE, MakeCertificate(key)),
            kOk);

  client.Create(DataTemplate(kPublicNote, std::string(kNoteLength, 'p')));
  client.Create(DataTemplate(kPrivateNote, std::string(kNoteLength, 's')) +
                Attrs{{CKA_PRIVATE, true}});
  client.ImportKeyPair(TestKey(stock.pair_key), {{CKA_LABEL, kPairLabel}});
  for (const CK_OBJECT_HANDLE object : fillers) EXPECT_EQ(client.Destroy(object), CKR_OK);
}

CK_OBJECT_HANDLE FindPrivateKeyOfPair(const Pkcs11Client& client) {
  return client.FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_LABEL, kPairLabel}});
}

Contents ReadContents(const Pkcs11Client& client) {
  Contents contents;
  for (const CK_OBJECT_HANDLE object : client.Find()) {
    for (const CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_LABEL, CKA_ID, CKA_VALUE, CKA_MODULUS}) {
      Bytes value;
      const CK_RV rv = client.TryGet(object, type, &value);
      contents[object] += (rv == CKR_OK ? Abridged(value) : "-") + ' ';
    }
  }
  return contents;
}

void ExpectAllKeysSign(const Pkcs11Client& client) {
  for (const CK_OBJECT_HANDLE key : client.Find({{CKA_CLASS, CKO_PRIVATE_KEY}})) {
    EXPECT_TRUE(client.SignsAs(key, client.PublicNumbers(key))) << "key " << key;
  }
}

}  // namespace qx::test
