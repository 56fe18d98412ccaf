// Mutates DER as a tree. Changing bytes blindly breaks the lengths around them, and libcrypto then
// turns the input down before any of our code sees it.
#include <optional>
#include <random>

#include "platform/byte_reader.h"
#include "platform/byte_writer.h"

// Supplied by libFuzzer: changes the bytes in place, may grow them up to `max_size`, and returns
// the new size.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace qx::fuzz {
namespace {

// Bounds the recursion: an element at this depth keeps its content as plain bytes.
constexpr int kMaxDepth = 64;
constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kLongForm = 0x80;

// Holds either content or children, never both. Encode writes one after the other and relies on
// this.
struct Element {
  uint8_t tag;
  Bytes content;  // Unless there are children.
  std::vector<Element> children;
};

// Takes one element. Octet strings that hold DER are opened as well.
std::optional<Element> Decode(ByteReader& reader, int depth) {
  Element element{reader.U8()};
  size_t length = reader.U8();
  if (length >= kLongForm) {
    // At most two length bytes are taken: 81 C8 is 200 and 82 01 2C is 300.
    if (length > kLongForm + 2) return std::nullopt;
    length = length == kLongForm + 1 ? reader.U8() : reader.U16Be();
  }
  const ByteView content = reader.Take(length);
  if (!reader.Ok()) return std::nullopt;

  const bool may_nest = (element.tag & kConstructed) != 0 || element.tag == kOctetString;
  // One bad child makes the whole content plain bytes. 04 03 02 01 05 opens into an INTEGER, while
  // 04 02 AB CD stays closed because CD is no length accepted here.
  for (ByteReader inner(content); !inner.AtEnd();) {
    auto child = may_nest && depth < kMaxDepth ? Decode(inner, depth + 1) : std::nullopt;
    if (!child) return Element{element.tag, {content.begin(), content.end()}};
    element.children.push_back(std::move(*child));
  }
  return element;
}

// Works from the leaves up and computes each length afresh, so a change deep in the tree corrects
// the lengths of all its ancestors.
SecureBytes Encode(const Element& element) {
  ByteWriter content;
  content.Put(element.content);
  for (const Element& child : element.children) content.Put(Encode(child));

  const size_t length = content.View().size();
  ByteWriter der;
  der.U8(element.tag);
  if (length >= kLongForm) der.U8(length > UINT8_MAX ? kLongForm + 2 : kLongForm + 1);
  if (length > UINT8_MAX) der.U8(static_cast<uint8_t>(length >> 8));
  return der.U8(static_cast<uint8_t>(length)).Put(content.View()).Finish();
}

// The pointers go stale once a `children` vector changes, so Mutate makes a single change per
// call.
void Collect(Element& element, std::vector<Element*>& all) {
  all.push_back(&element);
  for (Element& child : element.children) Collect(child, all);
}

void Mutate(Element& root, std::minstd_rand& random) {
  std::vector<Element*> all;
  Collect(root, all);
  Element& victim = *all[random() % all.size()];
  // A copy, since the donor may be the victim itself, lie inside it or contain it.
  Element donor = *all[random() % all.size()];
  std::vector<Element>& children = victim.children;
  // For a leaf the divisor is 1 and the iterator goes unused, as the `children.empty()` branch
  // comes before those that need it.
  const auto child =
      children.begin() + static_cast<ptrdiff_t>(random() % std::max<size_t>(children.size(), 1));

  const auto choice = random() % 8;
  if (choice == 0) {
    victim = std::move(donor);
  } else if (choice == 1) {
    victim.tag = donor.tag;
  } else if (choice == 2) {
    victim = {victim.tag};
  } else if (children.empty()) {
    // Lends libFuzzer 8 spare bytes to grow into, then trims to what it used: 3 bytes are offered
    // as 11.
    const size_t size = victim.content.size();
    victim.content.resize(size + 8);
    victim.content.resize(LLVMFuzzerMutate(victim.content.data(), size, victim.content.size()));
  } else if (choice <= 4) {
    children.erase(child);
  } else {
    // Choice 5 inserts the donor; 6 and 7 repeat the last child.
    children.insert(child, choice == 5 ? donor : Element(children.back()));
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned seed) {
  std::minstd_rand random(seed);
  ByteReader reader({data, size});
  std::optional<Element> root = Decode(reader, 0);
  // One decodable input in eight still gets a plain byte mutation, so broken DER is tried as well.
  if (root && random() % 8 != 0) {
    Mutate(*root, random);
    // Whatever follows the first element is carried over unchanged.
    const SecureBytes der = ByteWriter().Put(Encode(*root)).Put(reader.TakeRest()).Finish();
    // `data` is still untouched here, so a result that is too long can be dropped and the input
    // mutated as bytes.
    if (der.size() <= max_size) return static_cast<size_t>(std::ranges::copy(der, data).out - data);
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace qx::fuzz
