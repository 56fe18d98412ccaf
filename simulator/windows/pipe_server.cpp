#include "simulator/windows/pipe_server.h"

#include <algorithm>
#include <atomic>

#include "simulator/windows/require.h"

namespace qx::sim {
namespace {

// Opening a device never answers "busy", so instances must be waiting even while the thread works.
constexpr size_t kBacklog = 32;

std::string UniqueName() {
  static std::atomic<unsigned> count = 0;
  return "qx_simulator_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++count);
}

// Whether a completion will follow.
bool Started(BOOL result) {
  return result != FALSE || GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_MORE_DATA;
}

// Whether the client has closed its end, which a killed process does before it counts as ended.
bool HasHungUp(HANDLE pipe) {
  return PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, nullptr) == FALSE &&
         GetLastError() == ERROR_BROKEN_PIPE;
}

}  // namespace

PipeServer::PipeServer(Handler handler)
    : name_(UniqueName()),
      handler_(std::move(handler)),
      completions_(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {
  Require(completions_.Get() != nullptr, "CreateIoCompletionPort");
  for (size_t i = 0; i < kBacklog; ++i) Listen();
  thread_ = std::thread(&PipeServer::Run, this);
}

PipeServer::~PipeServer() {
  PostQueuedCompletionStatus(completions_.Get(), 0, 0, nullptr);
  thread_.join();
}

void PipeServer::Listen() {
  HANDLE pipe = CreateNamedPipeA(
      (R"(\\.\pipe\)" + name_).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 1024, 1024, 0, nullptr);
  Require(pipe != INVALID_HANDLE_VALUE, "CreateNamedPipe");
  Connection& connection = connections_.emplace_back();
  connection.pipe = UniqueHandle(pipe);
  Require(CreateIoCompletionPort(pipe, completions_.Get(), 0, 0) != nullptr,
          "CreateIoCompletionPort");
  if (!Started(ConnectNamedPipe(pipe, &connection.overlapped))) {
    // A client was quicker.
    PostQueuedCompletionStatus(completions_.Get(), 0, 0, &connection.overlapped);
  }
}

void PipeServer::Run() {
  bool stopping = false;
  while (!connections_.empty()) {
    DWORD transferred = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL succeeded =
        GetQueuedCompletionStatus(completions_.Get(), &transferred, &key, &overlapped, INFINITE);
    if (overlapped == nullptr) {
      // The system writes into a connection until its operation has ended.
      stopping = true;
      for (const Connection& connection : connections_) CancelIoEx(connection.pipe.Get(), nullptr);
      continue;
    }
    const auto connection = std::ranges::find(connections_, overlapped,
                                              [](Connection& each) { return &each.overlapped; });
    if (!stopping && connection->step == Step::kConnecting) Listen();
    if (stopping || succeeded == FALSE || !StartNextStep(*connection, transferred)) {
      connections_.erase(connection);
    }
  }
}

bool PipeServer::StartNextStep(Connection& connection, DWORD transferred) {
  auto& [pipe, overlapped, step, message] = connection;
  if (step != Step::kReading) {
    step = Step::kReading;
    return Started(ReadFile(pipe.Get(), &message, sizeof message, nullptr, &overlapped));
  }
  if (transferred != sizeof message) return false;
  // A client that ended while its connection waited for this thread leaves its request behind, and
  // it is read only now, after requests that others sent later: served, it would take or spoil the
  // answer of whoever talks to the token next. A device never sees the I/O of a process that has
  // gone, so neither does the token.
  if (HasHungUp(pipe.Get())) return false;
  handler_(message);
  step = Step::kWriting;
  return Started(WriteFile(pipe.Get(), &message, sizeof message, nullptr, &overlapped));
}

}  // namespace qx::sim
