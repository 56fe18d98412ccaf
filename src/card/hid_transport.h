// Carries one command to the token and its reply back, in HID feature reports.
//
// The device's mutex, which every process shares, is held for each exchange. The caller holds the
// slot's mutex.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bytes.h"
#include "platform/cryptoki.h"
#include "platform/named_mutex.h"
#include "platform/unique_handle.h"

namespace qx {

// Whether a path names a HID device interface, as the system lists them: the device namespace, an
// interface of the HID class, no further folder. Paths also come from the shared slot table and
// from messages, which any local program can write; nothing else is ever opened, so such a path
// cannot lead to a file, a pipe or a network share.
[[nodiscard]] bool IsHidDevicePath(std::string_view path);

class HidTransport {
 public:
  static constexpr DWORD kDefaultTimeoutMs = 10'000;

  explicit HidTransport(std::string device_path) : device_path_(std::move(device_path)) {}

  // An open device stays as it is. Destruction closes it.
  [[nodiscard]] CK_RV Open();

  // Keeps several exchanges together. Recursive.
  [[nodiscard]] CK_RV Lock();
  void Unlock() { mutex_.Unlock(); }

  // The reply, fetched with GET RESPONSE if the card asks for that. Gives nothing when the device
  // fails, or when the reply is late, malformed or longer than `capacity`; whether the card has
  // performed the command is then unknown.
  [[nodiscard]] std::optional<SecureBytes> HidExchange(ByteView command, size_t capacity,
                                                       DWORD timeout_ms = kDefaultTimeoutMs);

  // Resets the card and gives its answer to reset.
  [[nodiscard]] std::optional<SecureBytes> GetAtr();

  // From now on an exchange fails as soon as this manual-reset event is set, or none when it is
  // null, and when the device's mutex is not had within the time-out. For a thread that must be
  // able to stop while a slow card is being read.
  void GiveUpOn(HANDLE event, DWORD lock_timeout_ms = INFINITE) {
    give_up_ = event;
    lock_timeout_ms_ = lock_timeout_ms;
  }

 private:
  [[nodiscard]] bool Send(ByteView command);
  [[nodiscard]] std::optional<SecureBytes> Receive(size_t capacity, DWORD timeout_ms);

  // Pauses between polls. False once it is time to give up.
  [[nodiscard]] bool Pause() const;

  const std::string device_path_;
  UniqueHandle device_;
  NamedMutex mutex_;
  HANDLE give_up_ = nullptr;
  DWORD lock_timeout_ms_ = INFINITE;
};

}  // namespace qx
