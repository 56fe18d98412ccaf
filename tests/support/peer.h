// A second real process that has the DLL loaded and initialised, and does what it is told:
//
//   Peer peer;
//   peer.Run([](Pkcs11Client& other) { other.OpenSession(); other.Login(); });
//   EXPECT_EQ(peer.Run([](Pkcs11Client& other, CK_OBJECT_HANDLE object) {
//     return other.Get(object, CKA_LABEL);
//   }, object), ToBytes("note"));
//   EXPECT_EQ(peer.NextEvent(), (Event{SLOT_EVENT_PIN_CHANGED}));
//
// The peer is this same program, so a lambda without captures can run there. Its arguments and its
// result are numbers, plain records without pointers, or vectors or strings of those. An
// expectation that fails in it fails the test.
#pragma once

#include <gtest/gtest.h>

#include <tuple>

#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "support/child_process.h"
#include "support/pkcs11_client.h"

namespace qx::test {

class Peer {
 public:
  // Returns once the peer is collecting events. It has no session yet. One that takes longer than
  // `patience_ms` over a call counts as hung.
  explicit Peer(DWORD patience_ms = kPatienceMs, const ChildEnvironment& environment = {});
  explicit Peer(const ChildEnvironment& environment) : Peer(kPatienceMs, environment) {}
  // A peer that has loaded the DLL and made no call yet, for a test of the first call.
  struct Unstarted {};
  explicit Peer(Unstarted /*unstarted*/) : process_(Role(), {}, {}) {}

  template <typename Lambda, typename... Arguments>
  auto Run(Lambda /*lambda*/, const Arguments&... arguments) {
    using Result = std::invoke_result_t<Lambda, Pkcs11Client&, const Arguments&...>;
    ByteWriter request;
    (Pack(request, arguments), ...);
    const Bytes answer = Call(&Serve<Lambda, Result, Arguments...>, request.View());
    ByteReader reader(answer);
    if constexpr (!std::is_void_v<Result>) return Unpack<Result>(reader);
  }

  // Waits for it. Nothing when none comes.
  std::optional<Event> NextEvent();
  // Waits for events until one has this code, and gives all up to and including that one.
  std::vector<Event> EventsUntil(CK_ULONG code);

  ChildProcess& Process() { return process_; }

  using Procedure = void(Pkcs11Client& client, ByteReader& request, ByteWriter& answer);

 private:
  template <typename T>
  static void Pack(ByteWriter& out, const T& value) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      out.Put(BytesOf(value));
    } else {
      out.U32Le(value.size());
      for (const auto& element : value) Pack(out, element);
    }
  }

  template <typename T>
  static T Unpack(ByteReader& in) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      return in.Read<T>();
    } else {
      T value;
      for (uint32_t left = in.U32Le(); left > 0; --left) {
        value.push_back(Unpack<typename T::value_type>(in));
      }
      return value;
    }
  }

  template <typename Lambda, typename Result, typename... Arguments>
  static void Serve(Pkcs11Client& client, [[maybe_unused]] ByteReader& request,
                    ByteWriter& answer) {
    // Braces, so that the arguments are read from left to right.
    const std::tuple<Pkcs11Client&, Arguments...> all{client, Unpack<Arguments>(request)...};
    if constexpr (std::is_void_v<Result>) {
      std::apply(Lambda{}, all);
    } else {
      Pack(answer, std::apply(Lambda{}, all));
    }
  }

  Bytes Call(Procedure* procedure, ByteView request);
  static const ChildRole& Role();

  DWORD patience_ms_ = kPatienceMs;
  ChildProcess process_;
};

}  // namespace qx::test
