#include "simulator/hid_token.h"

#include "platform/scope_exit.h"
#include "simulator/windows/device_interface.h"
#include "simulator/windows/pipe_server.h"

namespace qx::sim {
namespace {

// The first token of a process registers all ports, which also empties them.
const std::string& InterfacePath(size_t port) {
  static const auto kPaths = [] {
    std::array<std::string, kPortCount> paths;
    for (size_t each = 0; each < kPortCount; ++each) paths.at(each) = RegisterDeviceInterface(each);
    return paths;
  }();
  return kPaths.at(port);
}

}  // namespace

HidToken::HidToken(size_t port, ChipMemory memory)
    : Token(std::move(memory)), interface_path_(InterfacePath(port)) {}

HidToken::~HidToken() {
  Unplug();
  server_.reset();
}

void HidToken::Plug(Announce announce) {
  if (plugged_) return;
  server_.reset();
  // Only now is it certain that no command from before the unplugging is still being served.
  PowerOff();
  server_ = std::make_unique<PipeServer>([this](PipeMessage& message) { Serve(message); });
  {
    const std::scoped_lock lock(link_mutex_);
    plugged_ = true;
    ScopeExit undo([&] { plugged_ = false; });
    link_ = std::make_unique<DeviceLink>(interface_path_, server_->Name());
    undo.Dismiss();
    if (announce != Announce::kNever) AnnounceArrival(AnnouncedPath(), Announce::kNoWait);
  }
  if (announce == Announce::kAndWait) WaitForAnnouncements();
}

// The server stays until the next Plug, refusing everything, so that its own thread may unplug.
void HidToken::Unplug(Announce announce) {
  {
    const std::scoped_lock lock(link_mutex_);
    if (!plugged_.exchange(false)) return;
    link_.reset();
    PowerOff();
    if (announce != Announce::kNever) AnnounceRemoval(AnnouncedPath(), Announce::kNoWait);
  }
  if (announce == Announce::kAndWait) WaitForAnnouncements();
}

std::string HidToken::Path() const {
  std::string path = interface_path_;
  CharLowerA(path.data());
  return path;
}

// Windows spells a path in one case when it lists devices and in another when it announces them.
std::string HidToken::AnnouncedPath() const {
  std::string path = interface_path_;
  CharUpperA(path.data());
  return path;
}

void HidToken::Serve(PipeMessage& message) {
  if (!plugged_) {
    message.error = ERROR_DEVICE_NOT_CONNECTED;
    return;
  }
  bool accepted = true;
  switch (message.call) {
    case PipeCall::kGetAttributes:
      message.vendor_id = kVendorId;
      message.product_id = product_id_;
      break;
    case PipeCall::kSetFeature:
      accepted = SetFeature(message.report);
      break;
    case PipeCall::kGetFeature:
      accepted = GetFeature(message.report);
      break;
  }
  message.error = accepted ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

}  // namespace qx::sim
