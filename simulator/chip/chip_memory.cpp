#include "simulator/chip/chip_memory.h"

#include "platform/byte_reader.h"
#include "platform/byte_writer.h"

namespace qx::sim {
namespace {

constexpr std::string_view kImageTag = "QXSIM001";

// The layout of an image, written once for both directions.
void VisitFields(auto& archive, auto& memory) {
  const auto key_record = [&](auto& key) {
    archive.Field(key.public_exponent);
    archive.Field(key.number);
  };
  archive.Field(memory.serial);
  archive.Field(memory.customer_code);
  archive.Map(memory.directories, [&](auto& directory) {
    archive.Field(directory.name);
    archive.Field(directory.key);
  });
  archive.Map(memory.files, [&](auto& bytes) { archive.Field(bytes); });
  archive.Map(memory.public_keys, key_record);
  archive.Map(memory.private_keys, key_record);
  archive.Map(memory.pins, [&](auto& pin) {
    archive.Field(pin.max_tries);
    archive.Field(pin.tries_left);
    archive.Field(pin.value);
  });
  archive.Field(memory.secure_messaging_key);
}

struct ImageWriter {
  void Field(const auto& value) { writer.Put(BytesOf(value)); }
  void Field(const Bytes& bytes) { writer.U32Le(static_cast<uint32_t>(bytes.size())).Put(bytes); }

  void Map(const auto& map, const auto& visit) {
    writer.U8(static_cast<uint8_t>(map.size()));
    for (const auto& [id, value] : map) {
      Field(id);
      visit(value);
    }
  }

  ByteWriter writer;
};

struct ImageReader {
  template <typename T>
  void Field(T& value) {
    value = reader.Read<T>();
  }

  void Field(Bytes& bytes) {
    const ByteView stored = reader.Take(reader.U32Le());
    bytes.assign(stored.begin(), stored.end());
  }

  template <typename Id, typename Value>
  void Map(std::map<Id, Value>& map, const auto& visit) {
    for (size_t count = reader.U8(); count > 0; --count) visit(map[reader.Read<Id>()]);
  }

  ByteReader reader;
};

}  // namespace

Bytes EncodeImage(const ChipMemory& memory) {
  ImageWriter archive;
  archive.writer.Put(AsBytes(kImageTag));
  VisitFields(archive, memory);
  const ByteView image = archive.writer.View();
  return {image.begin(), image.end()};
}

std::optional<ChipMemory> DecodeImage(ByteView image) {
  ImageReader archive{ByteReader(image)};
  if (AsText(archive.reader.Take(kImageTag.size())) != kImageTag) return std::nullopt;
  ChipMemory memory;
  VisitFields(archive, memory);
  if (!archive.reader.Ok() || !archive.reader.AtEnd()) return std::nullopt;
  return memory;
}

}  // namespace qx::sim
