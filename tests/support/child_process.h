// Runs the test program again as a real second process, in a role that the test file defines:
//
//   const ChildRole kEcho("echo", [](const ChildArguments& arguments) {
//     while (const auto line = ReadLineFromParent()) WriteLineToParent(arguments[0] + *line);
//   });
//
//   ChildProcess child(kEcho, {"re: "});
//   EXPECT_EQ(child.Ask("hello"), "re: hello");
//   EXPECT_EQ(child.Wait(), 0U);
//
// A role may use EXPECT and ASSERT: a failure is printed and makes the child's exit code 1.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_handle.h"
#include "support/wait_until.h"

namespace qx {

using ChildArguments = std::vector<std::string>;
// Variables that a child gets in place of the parent's of the same name, or besides them.
using ChildEnvironment = std::map<std::string, std::string>;

// Define roles at namespace scope, with names that are unique in the program.
class ChildRole {
 public:
  using Body = std::function<void(const ChildArguments&)>;

  ChildRole(const char* name, Body body);
  [[nodiscard]] const char* Name() const { return name_; }

 private:
  const char* name_;
};

// For roles. Reading waits without limit, and gives nothing once the parent has no more to say.
std::optional<std::string> ReadLineFromParent();
void WriteLineToParent(std::string_view line);

// For main(): the exit code if this process was started in a role, which has then been run.
std::optional<int> RunChildRole(int argc, char** argv);

// The child is killed when this object goes, or when the parent dies.
class ChildProcess {
 public:
  // Throws when the process cannot be started.
  explicit ChildProcess(const ChildRole& role, const ChildArguments& arguments = {},
                        const ChildEnvironment& environment = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Kill(); }

  [[nodiscard]] DWORD Pid() const { return GetProcessId(process_.Get()); }

  void WriteLine(std::string_view line);
  // Nothing when the child has ended, or stays silent for too long.
  std::optional<std::string> ReadLine(DWORD timeout_ms = kPatienceMs);
  // Writes a line and reads the answer.
  std::optional<std::string> Ask(std::string_view line);

  // Ends the child's input and waits for its exit code. Nothing when it is still running.
  std::optional<DWORD> Wait(DWORD timeout_ms = kPatienceMs);
  // Ends the child at once, with no clean-up, and waits until it has gone.
  void Kill();

 private:
  UniqueHandle job_;
  UniqueHandle process_;
  UniqueHandle to_child_;
  UniqueHandle from_child_;
  std::string received_;
};

}  // namespace qx
