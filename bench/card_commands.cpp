// How often the everyday calls go to the card, by the simulated token's log.
#include "bench/measurements.h"
#include "bench/timing.h"

namespace qx::bench {

void CountCardCommands(Table& table, const User& user, sim::HidToken& token) {
  const auto add = [&](const char* name, const Work& work, Target target) {
    // The worst of five runs counts, so a run that finds its answer in a cache cannot hide one
    // that went to the card.
    size_t most = 0;
    for (int run = 0; run < 5; ++run) {
      // Without this, each run would be charged with the commands of those before it.
      token.ClearLog();
      work();
      // With 3 commands in the log, one of them GET RESPONSE, the run counts as 2.
      most = std::max(most, token.Count() - token.Count(sim::Ins::kGetResponse));
    }
    table.AddCount(name, static_cast<long>(most), target);
  };
  // These three check their answers, so a count of 0 cannot come from a call that failed.
  const auto search = [&] { EXPECT_FALSE(user.Find().empty()); };
  const auto read = [&] { EXPECT_EQ(user.Get(user.pair.private_key, CKA_MODULUS), user.key.n); };
  const auto inform = [&] { EXPECT_NE(user.TokenInfo().flags, 0U); };

  table.StartSection("Card commands with a token key, besides GET RESPONSE");
  add(
      "signature, PKCS#11", [&] { user.SignThroughPkcs11(); }, AtMost(2));
  add(
      "signature, CryptoAPI", [&] { user.SignThroughCryptoApi(); }, AtMost(2));
  add(
      "decryption, PKCS#11", [&] { user.DecryptThroughPkcs11(); }, AtMost(2));
  add(
      "decryption, CryptoAPI", [&] { user.DecryptThroughCryptoApi(); }, AtMost(2));

  table.StartSection("Card commands on an unchanged token");
  add("search", search, AtMost(0));
  add("attribute read", read, AtMost(0));
  add("token information", inform, AtMost(0));
}

}  // namespace qx::bench
