// Sessions, logins and PINs.

#include <future>

#include "support/pkcs11_test.h"
#include "support/slot_hold.h"

namespace qx::test {
namespace {

using Logins = Pkcs11Test;

// These tests drive sessions, logins and PIN changes through the PKCS#11 calls and check what the
// sessions and the simulated token look like afterwards. The sessions of one client on one slot
// share a single login, which ends with the last session. The fixture starts each test with an
// open read/write session in `session`. OpenSession() puts a new handle there, so a test that
// still needs the old one saves it first. This template sets CKA_TOKEN to false, so what it
// creates belongs to the session and goes when that closes.
const Attrs kSessionNote = DataTemplate("note") + Attrs{{CKA_TOKEN, false}};

TEST_F(Logins, SessionsShareOneUntilTheLastIsClosed) {
  const CK_SESSION_HANDLE first = session;
  Login();
  OpenSession(kReadOnly);
  EXPECT_EQ(State(), CKS_RO_USER_FUNCTIONS);

  // The login was made through this session but belongs to the client as a whole, so the read-only
  // session stays logged in.
  EXPECT_EQ(p11->C_CloseSession(first), CKR_OK);
  EXPECT_EQ(p11->C_CloseSession(first), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(State(), CKS_RO_USER_FUNCTIONS);

  // This was the last open session, so the login goes with it and the next session starts out
  // public.
  EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
  OpenSession();
  EXPECT_EQ(State(), CKS_RW_PUBLIC_SESSION);
}

TEST_F(Logins, ClosingAllSessionsLeavesOtherSlotsAlone) {
  sim::HidToken second_token(1);
  Pkcs11Client second;
  second.slot = PlugIn(second_token);
  second.OpenSession();
  second.Login();
  Login();
  const CK_SESSION_HANDLE closed = session;
  Create(kSessionNote);

  CloseAllSessions();
  // The old handle must be refused as unknown. An answer about the login state would mean that it
  // had outlived its session.
  EXPECT_EQ(p11->C_Logout(closed), CKR_SESSION_HANDLE_INVALID);
  OpenSession();
  EXPECT_EQ(State(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(Find(), Handles{});
  EXPECT_EQ(second.State(), CKS_RW_USER_FUNCTIONS);
}

TEST_F(Logins, ASessionTakesOnlyItsOwnSessionObjectsWithIt) {
  const CK_SESSION_HANDLE first = session;
  Create(kSessionNote);
  const CK_OBJECT_HANDLE stored = Create(DataTemplate("stored"));
  OpenSession();
  // Both notes come from one template, so the handle is what tells the survivor from the one that
  // went with `first`.
  const CK_OBJECT_HANDLE own = Create(kSessionNote);

  ASSERT_EQ(p11->C_CloseSession(first), CKR_OK);
  EXPECT_EQ(Find(), (Handles{stored, own}));
}

TEST_F(Logins, ACallWhoseSessionIsClosedWhileItWaitsDoesNothing) {
  Pkcs11Client doomed;
  doomed.OpenSession();
  // The futures are declared outside the block so that their results are fetched after the hold is
  // released. Waiting for them under the hold would never end. They also come after `doomed`,
  // which both threads use by reference.
  std::future<CK_RV> login;
  std::future<CK_RV> creation;
  {
    const SlotHold hold(slot);
    login =
        std::async(std::launch::async, [&] { return doomed.TryLogin(CKU_USER, sim::kUserPin); });
    creation = std::async(std::launch::async, [&] { return doomed.TryCreate(kSessionNote); });
    // The timeout shows that the call is really waiting for the slot, so the session is closed
    // underneath it and not before it began.
    EXPECT_EQ(creation.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(p11->C_CloseSession(doomed.session), CKR_OK);
  }
  EXPECT_EQ(login.get(), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(creation.get(), CKR_SESSION_HANDLE_INVALID);
  // The surviving session would show a login or an object that a late call had still brought
  // about.
  EXPECT_EQ(State(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(Find(), Handles{});
}

TEST_F(Logins, ASessionIsRefusedForItsFlagsOrItsToken) {
  CK_SESSION_HANDLE handle = 0;
  const auto open = [&](CK_FLAGS flags) {
    return p11->C_OpenSession(slot, flags, nullptr, nullptr, &handle);
  };
  // CKF_RW_SESSION alone lacks CKF_SERIAL_SESSION, which PKCS#11 demands for every session.
  EXPECT_EQ(open(CKF_RW_SESSION), CKR_ARGUMENTS_BAD);
  LoginSo();
  EXPECT_EQ(open(kReadOnly), CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(open(kReadWrite), CKR_OK);
  Replug(sim::BlankChip());
  EXPECT_EQ(open(kReadWrite), CKR_TOKEN_NOT_RECOGNIZED);
}

TEST_F(Logins, OnlyOneUserAtATime) {
  EXPECT_EQ(p11->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(TryLogin(2, sim::kUserPin), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(TryLogin(CKU_USER, "123"), CKR_PIN_LEN_RANGE);
  // The three refusals above leave the token's count at zero, so the checks of login state, user
  // type and PIN length must come before whatever it counts.
  EXPECT_EQ(token.Count(), 0U);

  Login();
  EXPECT_EQ(TryLogin(CKU_USER, sim::kUserPin), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(TryLogin(CKU_SO, sim::kSoPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  Logout();

  LoginSo();
  EXPECT_EQ(State(), CKS_RW_SO_FUNCTIONS);
  EXPECT_EQ(TryLogin(CKU_SO, sim::kSoPin), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(TryLogin(CKU_USER, sim::kUserPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
}

TEST_F(Logins, PrivateKeysAreUsableStraightAfterTheLogin) {
  Login();
  const KeyPair pair = ImportKeyPair();
  Replug();
  Login();
  // The handle dates from before the replug and nothing is searched for in between, so the login
  // alone must make the key usable.
  EXPECT_TRUE(SignsAs(pair.private_key, TestKey()));
}

TEST_F(Logins, TheSessionsStateChoosesWhichPinIsChanged) {
  // Nobody is logged in here, and it is the user PIN that changes. The same holds under a user
  // login, while an SO login turns the call to the SO PIN.
  EXPECT_EQ(SetPin(sim::kUserPin, "public"), CKR_OK);
  ASSERT_EQ(TryLogin(CKU_USER, "public"), CKR_OK);
  EXPECT_EQ(SetPin("public", "user"), CKR_OK);
  EXPECT_EQ(State(), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(TokenInfo().flags & (CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_TO_BE_CHANGED),
            CKF_SO_PIN_TO_BE_CHANGED);
  Logout();
  LoginSo();
  // Sixteen characters are accepted here. The seventeen of "seventeen-letters" are refused in a
  // later test, as are the three of "123".
  EXPECT_EQ(SetPin(sim::kSoPin, "sixteen-letters!"), CKR_OK);

  EXPECT_EQ(TokenInfo().flags & CKF_SO_PIN_TO_BE_CHANGED, 0U);
  EXPECT_EQ(token.Snapshot().pins.at(sim::kUserPinId).value, sim::PinValue("user"));
  EXPECT_EQ(token.Snapshot().pins.at(sim::kSoPinId).value, sim::PinValue("sixteen-letters!"));
}

TEST_F(Logins, APinChangeThatTheCardRefusesCostsTheLogin) {
  Login();
  EXPECT_EQ(SetPin(sim::kUserPin, "123"), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(State(), CKS_RW_USER_FUNCTIONS);
  // This one reaches the card, unlike the short PIN above, and so costs a try as well as the
  // login.
  EXPECT_EQ(SetPin("wrong", "other"), CKR_PIN_INCORRECT);
  EXPECT_EQ(State(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(Retries().user_tries_left, 9);
}

TEST_F(Logins, PinFunctionsNeedTheRightSessionAndAToken) {
  const auto init_pin = [&] { return p11->C_InitPIN(session, In("4321"), 4); };
  const CK_SESSION_HANDLE read_write = session;
  Login();
  EXPECT_EQ(init_pin(), CKR_USER_NOT_LOGGED_IN);
  OpenSession(kReadOnly);
  // The order of the checks shows in these three calls: the handle comes first, then the PIN's
  // length, then whether the session is read-only.
  EXPECT_EQ(SetPin(sim::kUserPin, "seventeen-letters"), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(SetPin(sim::kUserPin, "other"), CKR_SESSION_READ_ONLY);
  session = CK_INVALID_HANDLE;
  EXPECT_EQ(SetPin("1", "2"), CKR_SESSION_HANDLE_INVALID);

  session = read_write;
  PullOut(token);
  EXPECT_EQ(SetPin(sim::kUserPin, "other"), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(init_pin(), CKR_TOKEN_NOT_PRESENT);
}

}  // namespace
}  // namespace qx::test
