// A message pipe with any number of clients, whose requests one thread serves in turn.
#pragma once

#include <functional>
#include <list>
#include <string>
#include <thread>

#include "platform/unique_handle.h"
#include "simulator/windows/pipe_message.h"

namespace qx::sim {

class PipeServer {
 public:
  // Turns a request into its reply.
  using Handler = std::function<void(PipeMessage&)>;

  // Clients can connect as soon as this returns.
  explicit PipeServer(Handler handler);
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  // Breaks every connection. Not to be called from the handler.
  ~PipeServer();

  // Unique on the machine, and without a namespace prefix.
  [[nodiscard]] const std::string& Name() const { return name_; }

 private:
  enum class Step { kConnecting, kReading, kWriting };

  struct Connection {
    UniqueHandle pipe;
    OVERLAPPED overlapped{};
    Step step = Step::kConnecting;
    PipeMessage message;
  };

  void Listen();
  void Run();
  [[nodiscard]] bool StartNextStep(Connection& connection, DWORD transferred);

  const std::string name_;
  const Handler handler_;
  const UniqueHandle completions_;
  std::list<Connection> connections_;  // Each has exactly one operation under way.
  std::thread thread_;
};

}  // namespace qx::sim
