// qx_token_host COUNT [--images]
//
// Plugs in COUNT freshly formatted tokens, prints "ready", and serves them until it is killed. With
// --images, each token's contents are kept in the file tokenN.img of the current folder, and are
// taken from there when that file exists.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>

#include "platform/windows.h"
#include "simulator/hid_token.h"

namespace qx::sim {
namespace {

namespace fs = std::filesystem;

ChipMemory ReadImageFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::optional<ChipMemory> memory = DecodeImage(Bytes(std::istreambuf_iterator<char>(file), {}));
  if (!memory) throw std::runtime_error(path.string() + " is not the image of a token");
  return std::move(*memory);
}

// Replaces the file in one step, because this program ends by being killed.
void WriteImageFile(const fs::path& path, const ChipMemory& memory) {
  const fs::path draft = fs::path(path).replace_extension("new");
  std::ofstream file(draft, std::ios::binary);
  file << AsText(EncodeImage(memory));
  file.close();
  if (!file) throw std::runtime_error("cannot write " + draft.string());
  fs::rename(draft, path);
}

// A change is in the file before the command that made it is answered.
void KeepInImage(Token& token, const fs::path& path) {
  if (fs::exists(path)) token.Restore(ReadImageFile(path));
  WriteImageFile(path, token.Snapshot());
  token.OnCommand([&token, path, saved = token.Snapshot()](const Exchange&) mutable {
    if (token.Snapshot() == saved) return;
    saved = token.Snapshot();
    WriteImageFile(path, saved);
  });
}

void Host(const std::vector<std::string>& arguments) {
  const bool keep_images = arguments.size() == 2 && arguments[1] == "--images";
  if (arguments.size() != 1 && !keep_images) {
    throw std::invalid_argument("usage: qx_token_host COUNT [--images]");
  }
  const size_t count = std::stoul(arguments[0]);
  if (count > kPortCount) throw std::invalid_argument("there are not that many ports");

  std::list<HidToken> tokens;
  for (size_t port = 0; port < count; ++port) {
    HidToken& token = tokens.emplace_back(port);
    token.SetLogging(false);
    if (keep_images) KeepInImage(token, "token" + std::to_string(port + 1) + ".img");
    token.Plug();
  }
  std::cout << "ready" << std::endl;
  Sleep(INFINITE);
}

}  // namespace
}  // namespace qx::sim

int main(int argc, char** argv) {
  try {
    qx::sim::Host({argv + 1, argv + argc});
  } catch (const std::exception& error) {
    std::cerr << "qx_token_host: " << error.what() << '\n';
  }
  return 1;
}
