// Whether work on one token holds up work on another.
#include <future>

#include "bench/measurements.h"
#include "bench/timing.h"

namespace qx::bench {
namespace {

// The wait must outweigh the simulated chip's own arithmetic, whose time varies with the load.
constexpr std::chrono::milliseconds kLatency{50};
constexpr int kSignaturesPerCaller = 2;  // Enough to dwarf the start of a thread.
constexpr size_t kPairs = 9;

using Signing = void (User::*)() const;

void SignAtOnce(Signing sign, const User& one, const User& other) {
  const auto sign_all = [sign](const User* user) {
    for (int done = 0; done < kSignaturesPerCaller; ++done) (user->*sign)();
  };
  std::future<void> background = std::async(std::launch::async, sign_all, &other);
  sign_all(&one);
  background.get();
}

}  // namespace

// Two callers keep a single token busier than one would, so that is what two tokens must beat.
void MeasureParallelTokens(Table& table, const User& user, sim::HidToken& token) {
  sim::HidToken other_token(1);
  const User on_same_token(user.slot);
  const User on_other_token(PlugIn(other_token));
  const auto add = [&](const char* name, Signing sign) {
    const Ratio ratio = TimeRatio([&] { SignAtOnce(sign, user, on_same_token); },
                                  [&] { SignAtOnce(sign, user, on_other_token); }, kPairs);
    table.AddRatio(name, ratio, AtLeast(1.8));
  };

  token.SetLatency(kLatency);
  other_token.SetLatency(kLatency);
  table.StartSection("Throughput of two tokens that take " + std::to_string(kLatency.count()) +
                     " ms for a command, where one token is 1");
  add("signature, PKCS#11", &User::SignThroughPkcs11);
  add("signature, CryptoAPI", &User::SignThroughCryptoApi);
  token.SetLatency({});
}

}  // namespace qx::bench
