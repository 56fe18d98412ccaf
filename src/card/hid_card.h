// The HalvikZalt token: every card operation as APDUs over the HID transport.
//
// The caller holds the owning slot's mutex.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "card/apdu.h"
#include "card/card_base.h"
#include "card/key_records.h"
#include "platform/wait.h"

namespace qx {

class HidTransport;
struct CardHeader;

class HidCard : public CardBase {
 public:
  // The machine's first process trusts no cache that it finds at start-up.
  HidCard(CardOwner& owner, std::string device_path, bool first_process);
  ~HidCard() override;

  CK_RV Open() override;
  CK_RV ReadCustomerCode(CustomerCode& code) override;
  // Until it is called again with null, every command fails once this manual-reset event is set.
  void GiveUpOn(HANDLE event);
  CK_RV GenerateRandom(MutableByteView out) override;

  CK_RV VerifyPin(CK_USER_TYPE user, ByteView pin) override;
  CK_RV ChangePin(CK_USER_TYPE user, ByteView old_pin, ByteView new_pin) override;
  CK_RV InitUserPin(ByteView pin) override;

  CK_RV GenerateRsaKeyPair(uint8_t index, uint32_t modulus_bits) override;
  CK_RV ReadRsaPublicKey(uint8_t index, RsaPublicNumbers& key) override;
  CK_RV WriteRsaPublicKey(uint8_t index, ByteView n, ByteView e) override;
  CK_RV WriteRsaPrivateKey(uint8_t index, ByteView e, ByteView d) override;
  CK_RV RsaPrivateOperation(uint8_t index, ByteView in, MutableByteView out) override;

  // This chip has neither vendor cipher.
  CK_RV LoadSsf33Key(uint8_t key_id, ByteView key) override;
  CK_RV Ssf33Encrypt(uint8_t key_id, ByteView in, MutableByteView out) override;
  CK_RV Ssf33Decrypt(uint8_t key_id, ByteView in, MutableByteView out) override;
  CK_RV LoadScb2Key(uint8_t key_id, ByteView key) override;
  CK_RV Scb2Encrypt(uint8_t key_id, ByteView in, MutableByteView out) override;
  CK_RV Scb2Decrypt(uint8_t key_id, ByteView in, MutableByteView out) override;

  // Waits until the other processes have closed their caches, so tell them first.
  CK_RV FormatCard(const FormatParams* params) override;

 protected:
  CK_RV Lock() override;
  void Unlock() override;
  CK_RV ReadPinRetryByte(CK_USER_TYPE user, uint8_t& tries) override;

  CK_RV SelectApplication() override;
  CK_RV SelectFileSize(uint16_t file_id, size_t& size) override;
  CK_RV ReadBinary(size_t offset, MutableByteView out) override;
  CK_RV UpdateBinary(size_t offset, ByteView data) override;
  CK_RV ReadChipSerial(ChipSerial& serial) override;

 private:
  // The DF name of the token's application.
  static constexpr std::array<uint8_t, 16> CardApplicationAid = {0xA0, 0x00, 0x00, 0x00, 0x03,
                                                                 0x86, 0x98, 0x07, 0x03};

  // A protected command is preceded by GET CHALLENGE.
  [[nodiscard]] CardAnswer SendApdu(const Apdu& apdu);
  [[nodiscard]] CardAnswer TransmitRaw(const Apdu& apdu, const DesBlock& challenge);
  // For a command that must succeed; any data in its answer are dropped.
  [[nodiscard]] CK_RV Execute(const Apdu& apdu);
  // For a command whose answer must fill `out` exactly.
  [[nodiscard]] CK_RV Query(Apdu apdu, MutableByteView out);
  [[nodiscard]] CK_RV WriteKeyRecord(KeyRecordKind kind, uint8_t id, ByteView record);
  [[nodiscard]] CK_RV WriteRsaKey(KeyRecordKind kind, uint8_t index, ByteView e, ByteView number);

  // Formatting (hid_card_format.cpp).
  [[nodiscard]] CK_RV EraseCard();
  [[nodiscard]] CK_RV WriteCustomerCode(const CustomerCode& code);
  [[nodiscard]] CK_RV CreateMasterFile();
  [[nodiscard]] CK_RV Create(ApduHeader header, ByteView data);
  [[nodiscard]] CK_RV CreateApplication(const FormatParams& params);
  [[nodiscard]] CK_RV CreateFileSystem(const FormatParams& params, CardHeader& header);

  const std::unique_ptr<HidTransport> transport_;
};

// Reads no more than the customer code of the token at the path, with no slot and no caches: enough
// to refuse another customer's token. The device's mutex is the only lock that it takes, and the
// limit bounds that wait too.
[[nodiscard]] CK_RV ReadCustomerCodeOf(const std::string& device_path, CustomerCode& code,
                                       WaitLimit limit);

}  // namespace qx
