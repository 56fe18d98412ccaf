#include "simulator/chip/factory.h"

#include <openssl/md5.h>

#include <random>

#include "platform/byte_writer.h"
#include "simulator/chip/chip.h"

namespace qx::sim {
namespace {

constexpr auto kApplicationId =
    std::to_array<uint8_t>({0xA0, 0, 0, 0, 0x03, 0x86, 0x98, 0x07, 0x03});
constexpr size_t kKeyEfSize = 1390;
constexpr size_t kHeaderEfSize = 474;

Bytes Padded(ByteView bytes, size_t size, uint8_t filler) {
  Bytes padded(bytes.begin(), bytes.end());
  padded.resize(size, filler);
  return padded;
}

DedicatedFile Directory(ByteView name) {
  return {.name = Padded(name, 16, 0), .key = {kCreationKey.begin(), kCreationKey.end()}};
}

// The ATR without its first two bytes, stamped with the customer code without its first.
Bytes AtrFile(const CustomerCode& code) {
  Bytes atr(kAtr.begin(), kAtr.end());
  std::ranges::copy(ByteView(code).subspan(1), atr.begin() + 11);
  return {atr.begin() + 2, atr.end()};
}

Bytes HeaderFile(const FormatOptions& options, ByteView serial) {
  ByteWriter header;
  header.Put(AsBytes("QXFS")).U8(1).U8(0).Put(options.customer_code);
  header.Put(Padded(AsBytes(options.label), 32, ' '));
  header.Put(Padded(AsBytes("HalvikZalt"), 16, ' '));
  header.Put(AsBytes(BytesToHex(serial)));
  header.U32Le(0x880000);     // Both PINs are to be changed.
  header.U32Le(16).U32Le(4);  // The longest and the shortest PIN.
  header.U32Le(options.public_size).U32Le(options.private_size);
  header.U8(60).U8(30);  // The entries of the two directories.
  header.U8(options.key_files).Fill(5, 0);
  header.U8(1).U8(0).U8(1).U8(0);  // Hardware and firmware version.
  return Padded(header.View(), kHeaderEfSize, 0);
}

PinRecord Pin(std::string_view pin, uint8_t tries) {
  return {.max_tries = tries, .tries_left = tries, .value = PinValue(pin)};
}

}  // namespace

ChipMemory BlankChip() {
  ChipMemory chip{.customer_code = kEdition.customer_code};
  std::random_device random;
  std::ranges::generate(chip.serial, [&] { return static_cast<uint8_t>(random()); });
  return chip;
}

ChipMemory FormattedChip(const FormatOptions& options, const ChipMemory& chip) {
  ChipMemory memory{
      .serial = chip.serial,
      .customer_code = options.customer_code,
      .directories = {{kMasterDf, Directory(AsBytes("1PAY.SYS.DDF01"))},
                      {kApplicationDf, Directory(kApplicationId)}},
      .files = {{kAtrEf, AtrFile(options.customer_code)},
                {kKeyEf, Bytes(kKeyEfSize)},
                {kHeaderEf, HeaderFile(options, chip.serial)},
                {kPublicEf, Bytes(options.public_size)},
                {kPrivateEf, Bytes(options.private_size)}},
      .pins = {{kUserPinId, Pin(options.user_pin, options.user_tries)},
               {kSoPinId, Pin(options.so_pin, options.so_tries)}},
      .secure_messaging_key = {kSecureMessagingKey.begin(), kSecureMessagingKey.end()},
  };
  for (uint8_t id = options.key_files; id > 0; --id) {
    memory.public_keys[id] = {};
    memory.private_keys[id] = {};
  }
  if (options.foreign_df) memory.directories[kForeignDf] = Directory(AsBytes("FOREIGN"));
  return memory;
}

Bytes PinValue(std::string_view pin) {
  Bytes value(kPinValueSize);
  MD5(AsBytes(pin).data(), pin.size(), value.data());
  std::ranges::replace(value, 0xFF, 0xFE);
  return value;
}

}  // namespace qx::sim
