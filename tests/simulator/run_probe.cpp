// A program for `./dev run` to run. It echoes its argument and a line of input, spends one try of
// each token's user PIN, and exits with 40 plus the number of tokens. Given "parent", it leaves all
// that to a child.
#include <process.h>

#include <iostream>

#include "tests/simulator/hid_client.h"

int main(int argc, char** argv) {
  const std::string argument = argc > 1 ? argv[1] : "";
  if (argument == "parent") return _spawnl(_P_WAIT, argv[0], "run_probe", "child", nullptr);
  if (LoadLibraryA("qxcsp_mireth.dll") == nullptr) return 1;

  std::string line;
  std::getline(std::cin, line);
  std::cout << argument << ':' << line;
  const std::vector<std::string> paths = qx::sim::ListedTokens();
  for (const std::string& path : paths) {
    qx::sim::Client client(path);
    client.Ask(qx::sim::kSelectApplication);
    std::cout << ' ' << qx::BytesToHex(client.Ask(qx::FromHex("0020 0000 01 00")));
  }
  return 40 + static_cast<int>(paths.size());
}
