#include "card/hid_transport.h"

#include <array>

#include "card/hid_report.h"
#include "platform/scope_exit.h"
#include "platform/wait.h"
#include "platform/windows.h"

extern "C" {
#include <hidsdi.h>
}

namespace qx {
namespace {

constexpr uint8_t kResponseWaiting = 0x61;
// A sound card needs one; the limit only stops a card that keeps asking.
constexpr int kMaxGetResponses = 8;
constexpr size_t kMaxAtrSize = 32;

}  // namespace

bool IsHidDevicePath(std::string_view path) {
  constexpr std::string_view kPrefix = R"(\\?\hid#)";
  if (path.size() <= kPrefix.size()) return false;
  // By ASCII, not by the host's locale.
  const auto lower = [](char letter) {
    return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
  };
  for (size_t at = 0; at < kPrefix.size(); ++at) {
    if (lower(path[at]) != kPrefix[at]) return false;
  }
  return path.find_first_of("\\/", kPrefix.size()) == std::string_view::npos;
}

CK_RV HidTransport::Open() {
  if (device_path_.empty()) return CKR_TOKEN_NOT_PRESENT;
  if (!IsHidDevicePath(device_path_)) return CKR_DEVICE_ERROR;
  if (device_) return CKR_OK;

  UniqueHandle device(CreateFileA(device_path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
  if (!device) return CKR_DEVICE_ERROR;
  mutex_.Adopt(CreateDeviceMutex(device_path_));
  if (!mutex_.IsOpen()) return CKR_MUTEX_BAD;
  device_ = std::move(device);
  return CKR_OK;
}

CK_RV HidTransport::Lock() {
  return mutex_.Lock({.timeout_ms = lock_timeout_ms_, .give_up = give_up_}) == PlatformResult::kOk
             ? CKR_OK
             : CKR_CANT_LOCK;
}

std::optional<SecureBytes> HidTransport::HidExchange(ByteView command, size_t capacity,
                                                     DWORD timeout_ms) {
  const NamedMutexGuard lock(mutex_, {.timeout_ms = lock_timeout_ms_, .give_up = give_up_});
  if (!lock) return std::nullopt;

  std::array<uint8_t, 5> get_response = {0x00, 0xC0, 0x00, 0x00, 0x00};
  for (int round = 0; round <= kMaxGetResponses; ++round) {
    if (!Send(round == 0 ? command : get_response)) return std::nullopt;
    std::optional<SecureBytes> reply = Receive(capacity, timeout_ms);
    if (!reply || reply->size() != 2 || reply->front() != kResponseWaiting) return reply;
    get_response.back() = reply->back();
  }
  return std::nullopt;
}

std::optional<SecureBytes> HidTransport::GetAtr() {
  return HidExchange(AsBytesWithNul("WRST"), kMaxAtrSize);
}

bool HidTransport::Send(ByteView command) {
  HidFeatureReport report{};
  const ScopeExit wipe([&] { Wipe(report); });
  for (size_t offset = 0; offset < command.size(); offset += kReportChunkSize) {
    EncodeReport(command, offset, report);
    if (!HidD_SetFeature(device_.Get(), report.data(), sizeof report)) return false;
    HidD_FlushQueue(device_.Get());
  }
  return true;
}

std::optional<SecureBytes> HidTransport::Receive(size_t capacity, DWORD timeout_ms) {
  using enum ReplyAssembler::Progress;

  ReplyAssembler assembler(capacity);
  HidFeatureReport report{};
  const ScopeExit wipe([&] { Wipe(report); });
  const Deadline deadline(timeout_ms);
  do {
    report.fill(0);
    if (!HidD_GetFeature(device_.Get(), report.data(), sizeof report)) break;
    const ReplyAssembler::Progress progress = assembler.Add(report);
    if (progress == kComplete) return assembler.Reply();
    if (progress == kMalformed) break;
    if (progress == kNotReady && !Pause()) break;
  } while (deadline.RemainingMs() != 0);
  return std::nullopt;
}

bool HidTransport::Pause() const {
  if (give_up_ == nullptr) {
    Sleep(1);
    return true;
  }
  return WaitForSingleObject(give_up_, 1) == WAIT_TIMEOUT;
}

}  // namespace qx
