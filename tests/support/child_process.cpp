#include "support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <span>
#include <stdexcept>
#include <utility>

#include "platform/bytes.h"
#include "platform/scope_exit.h"
#include "support/hex.h"

namespace qx {
namespace {

// A child's command line: the flag, the role, its two pipe handles, then the role's arguments.
constexpr std::string_view kChildFlag = "--child-role";
constexpr size_t kFirstArgument = 5;

constexpr DWORD kPipeSize = 1 << 16;
constexpr UINT kKilledExitCode = 137;

HANDLE from_parent = nullptr;
HANDLE to_parent = nullptr;

std::map<std::string, ChildRole::Body>& Roles() {
  static std::map<std::string, ChildRole::Body> roles;
  return roles;
}

void Require(BOOL succeeded, const std::string& call) {
  if (succeeded == FALSE) {
    throw std::runtime_error(call + " failed with error " + std::to_string(GetLastError()));
  }
}

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

Pipe MakePipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Require(CreatePipe(&read, &write, nullptr, kPipeSize), "CreatePipe");
  return {UniqueHandle(read), UniqueHandle(write)};
}

std::string BequeathHandle(const UniqueHandle& handle) {
  SetHandleInformation(handle.Get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return std::to_string(HandleToULong(handle.Get()));
}

HANDLE InheritHandle(const char* text) {
  HANDLE handle = ULongToHandle(std::stoul(text));
  SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  return handle;
}

bool SameName(std::string_view a, std::string_view b) {
  const auto upper = [](char c) { return std::toupper(static_cast<unsigned char>(c)); };
  return std::ranges::equal(a, b, {}, upper, upper);
}

// The block of this process's variables, with `changes` made. Names like "=C:" begin with '='.
std::string EnvironmentBlock(const ChildEnvironment& changes) {
  char* const own = GetEnvironmentStringsA();
  const ScopeExit free_own([own] { FreeEnvironmentStringsA(own); });
  std::string block;
  for (const char* entry = own; *entry != '\0'; entry += std::strlen(entry) + 1) {
    const std::string_view text(entry);
    const std::string_view name = text.substr(0, text.find('=', 1));
    const auto replaces = [name](const auto& change) { return SameName(change.first, name); };
    if (std::ranges::none_of(changes, replaces)) block.append(text).push_back('\0');
  }
  for (const auto& [name, value] : changes) {
    block.append(name).append("=").append(value).push_back('\0');
  }
  block.push_back('\0');
  return block;
}

UniqueHandle MakeJobThatKillsOnClose() {
  UniqueHandle job(CreateJobObjectA(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  Require(
      SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits),
      "SetInformationJobObject");
  return job;
}

void WriteLineTo(HANDLE pipe, std::string_view line) {
  const std::string text = std::string(line) + '\n';
  DWORD written = 0;
  WriteFile(pipe, text.data(), text.size(), &written, nullptr);
}

// Reads until `received` holds a whole line, and takes that line out of it.
std::optional<std::string> ReadLineFrom(HANDLE pipe, std::string& received, DWORD timeout_ms) {
  const auto would_not_block = [pipe] {
    DWORD available = 0;
    return PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) == FALSE || available > 0;
  };
  while (received.find('\n') == std::string::npos) {
    if (timeout_ms != INFINITE && !WaitUntil(would_not_block, timeout_ms)) return std::nullopt;
    std::array<char, 4096> chunk{};
    DWORD count = 0;
    if (ReadFile(pipe, chunk.data(), chunk.size(), &count, nullptr) == FALSE) return std::nullopt;
    received.append(chunk.data(), count);
  }
  std::string line = received.substr(0, received.find('\n'));
  received.erase(0, line.size() + 1);
  return line;
}

}  // namespace

ChildRole::ChildRole(const char* name, Body body) : name_(name) {
  if (!Roles().emplace(name, std::move(body)).second) {
    throw std::logic_error(std::string("two child roles are named ") + name);
  }
}

std::optional<std::string> ReadLineFromParent() {
  static std::string received;
  return ReadLineFrom(from_parent, received, INFINITE);
}

void WriteLineToParent(std::string_view line) { WriteLineTo(to_parent, line); }

std::optional<int> RunChildRole(int argc, char** argv) {
  const std::span words(argv, static_cast<size_t>(argc));
  if (words.size() < kFirstArgument || words[1] != kChildFlag) return std::nullopt;
  from_parent = InheritHandle(words[3]);
  to_parent = InheritHandle(words[4]);
  ChildArguments arguments;
  for (const char* word : words.subspan(kFirstArgument)) {
    arguments.emplace_back(AsText(FromHex(word)));
  }
  Roles().at(words[2])(arguments);
  return testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0;
}

ChildProcess::ChildProcess(const ChildRole& role, const ChildArguments& arguments,
                           const ChildEnvironment& environment)
    : job_(MakeJobThatKillsOnClose()) {
  Pipe down = MakePipe();
  Pipe up = MakePipe();
  std::string command = "child " + std::string(kChildFlag) + " \"" + role.Name() + "\" " +
                        BequeathHandle(down.read) + ' ' + BequeathHandle(up.write);
  // In hexadecimal, an argument is safe from the command line's rules for quotes and backslashes.
  for (const std::string& argument : arguments) {
    command += " \"" + BytesToHex(AsBytes(argument)) + '"';
  }

  std::array<char, MAX_PATH> program{};
  GetModuleFileNameA(nullptr, program.data(), program.size());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  std::string variables = EnvironmentBlock(environment);
  Require(
      CreateProcessA(program.data(), command.data(), nullptr, nullptr, TRUE, 0,
                     environment.empty() ? nullptr : variables.data(), nullptr, &startup, &started),
      "CreateProcess");
  CloseHandle(started.hThread);
  process_ = UniqueHandle(started.hProcess);
  AssignProcessToJobObject(job_.Get(), process_.Get());
  to_child_ = std::move(down.write);
  from_child_ = std::move(up.read);
}

void ChildProcess::WriteLine(std::string_view line) { WriteLineTo(to_child_.Get(), line); }

std::optional<std::string> ChildProcess::ReadLine(DWORD timeout_ms) {
  return ReadLineFrom(from_child_.Get(), received_, timeout_ms);
}

std::optional<std::string> ChildProcess::Ask(std::string_view line) {
  WriteLine(line);
  return ReadLine();
}

std::optional<DWORD> ChildProcess::Wait(DWORD timeout_ms) {
  to_child_.Reset();
  if (WaitForSingleObject(process_.Get(), timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD exit_code = 0;
  GetExitCodeProcess(process_.Get(), &exit_code);
  return exit_code;
}

void ChildProcess::Kill() {
  TerminateProcess(process_.Get(), kKilledExitCode);
  WaitForSingleObject(process_.Get(), kPatienceMs);
}

}  // namespace qx
