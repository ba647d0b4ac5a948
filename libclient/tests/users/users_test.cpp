// Users and trusts end to end against the emulator: creation, listing, changes and removal, permissions,
// failed logins and blocking, trust over another user's objects, and certificate logins with a certificate
// made by OpenSSL's command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "hsm_admin_support.h"

namespace {

using admin_test::HsmAdmin;
using admin_test::kPlain;
using admin_test::kTls;
using admin_test::NameList;
using admin_test::Status;
using admin_test::User;

bool Contains(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Collects the names through NameList::Add and expects one final call even when the HSM refuses
// the listing, as it does for a user without ACL_LIST_USERS. A caller that leaves rv null sees a
// refusal only as missing names.
std::vector<std::string> Users(HSESSIONCTX s, int32_t *rv = nullptr) {
  NameList list;
  int32_t r = DListUsers(s, NameList::Add, &list);
  if (rv) *rv = r;
  EXPECT_EQ(list.finals, 1);
  return list.names;
}

using UsersTest = HsmAdmin;

// Follows one user from creation to removal. Its name has sixteen characters, the longest length
// accepted here, since seventeen is refused below.
TEST_F(UsersTest, CreateListChangeAndRemove) {
  const std::string sixteen = "sixteen-chars-xx";
  EXPECT_EQ(DCreateUser(master_, User(sixteen, "first-pw", ACL_LIST_USERS)), 0);
  EXPECT_EQ(DCreateUser(master_, User(sixteen, "first-pw", 0)), D_ERR_USR_ALREADY_EXISTS);
  // Too long a name or password, or a plain session: refused before anything is sent.
  const int64_t sent = Requests(21);
  USER_INFO long_name = User("", "pw", 0);
  // Seventeen characters go straight into the record, one more than the name accepted above. The
  // password stays valid, so only the name can cause the refusal.
  memcpy(long_name.user_id, "seventeen-chars-x", 17);
  EXPECT_EQ(DCreateUser(master_, long_name), D_INVALID_PARAM);
  USER_INFO long_password = User("pat", "", 0);
  memcpy(long_password.password, "seventeen-chars-x", 17);
  EXPECT_EQ(DCreateUser(master_, long_password), D_INVALID_PARAM);
  HSESSIONCTX plain = Open("master", "master-pw", kPlain);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(DCreateUser(plain, User("pat", "pw", 0)), D_INVALID_CLEAR_OP);
  // The two creations at the top reached the HSM before the count was taken. The three refused
  // ones must leave it unchanged, and so must the login made between them.
  EXPECT_EQ(Requests(21), sent);

  auto names = Users(master_);
  EXPECT_TRUE(Contains(names, "master"));
  EXPECT_TRUE(Contains(names, sixteen));
  // Shows that the first password works, so that its refusal after the change can only come from
  // the change.
  ASSERT_NE(Open(sixteen, "first-pw"), nullptr);

  // Another user's password and mask.
  USER_INFO change = User(sixteen, "second-pw", 0);
  EXPECT_EQ(DSetUserParam(master_, UP_USR_PASSWORD, &change, sizeof change, 0), 0);
  int32_t rv = 0;
  EXPECT_EQ(Open(sixteen, "first-pw", kPlain, &rv), nullptr);
  EXPECT_EQ(rv, D_ERR_ACCESS_DENIED);
  // This session has to use TLS, because setting one's own password through UP_PASSWORD gives
  // D_INVALID_CLEAR_OP on a plain one.
  HSESSIONCTX own = Open(sixteen, "second-pw", kTls);
  ASSERT_NE(own, nullptr);
  USER_INFO mask = User(sixteen, "", ACL_LIST_USERS | ACL_BACKUP);
  EXPECT_EQ(DSetUserParam(master_, UP_AUTH_MASK, &mask, sizeof mask, 0), 0);
  // The mask starts at 0xFFFF so that a call that returns 0 without filling it in fails the
  // comparison below.
  USER_INFO read_back = User(sixteen, "", 0xFFFF);
  uint32_t len = sizeof read_back;
  EXPECT_EQ(DGetUserParam(master_, UP_AUTH_MASK, &read_back, &len, 0), 0);
  // The unary plus makes a temporary copy, so EXPECT_EQ binds its reference to that and not to the
  // record's field. C++ does not allow such a reference to a packed field.
  EXPECT_EQ(+read_back.auth_mask, static_cast<uint32_t>(ACL_LIST_USERS | ACL_BACKUP));
  // The user's own password, over TLS only.
  EXPECT_EQ(DSetUserParam(own, UP_PASSWORD, "third-pw", 9, 0), 0);
  // The length 9 given above is eight characters and the terminating zero, yet the stored password
  // must equal the eight characters alone.
  EXPECT_TRUE(emu_->PasswordIs(sixteen, "third-pw"));

  // Removal succeeds although this test has not closed the sessions it opened for the user.
  EXPECT_EQ(DRemoveUser(master_, sixteen.c_str()), 0);
  EXPECT_FALSE(Contains(Users(master_), sixteen));
  EXPECT_EQ(DRemoveUser(master_, sixteen.c_str()), D_ERR_USR_NOT_FOUND);
  EXPECT_EQ(DRemoveUser(master_, "master"), D_ERR_CANNOT_DELETE_MASTER);
}

// The two users differ only in ACL_LIST_USERS, so the different answers to the same listing come
// from that bit.
TEST_F(UsersTest, PermissionBitsDecideWhatAUserMay) {
  ASSERT_EQ(DCreateUser(master_, User("lister", "pw", ACL_LIST_USERS)), 0);
  ASSERT_EQ(DCreateUser(master_, User("nobody", "pw", 0)), 0);
  HSESSIONCTX lister = Open("lister", "pw", kTls);
  HSESSIONCTX nobody = Open("nobody", "pw", kTls);
  ASSERT_TRUE(lister && nobody);
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int32_t rv = -1;
  EXPECT_TRUE(Contains(Users(lister, &rv), "nobody"));
  EXPECT_EQ(rv, 0);
  EXPECT_TRUE(Users(nobody, &rv).empty());
  EXPECT_EQ(rv, D_ERR_ACCESS_DENIED);
  // The right to list users brings no right to create or remove them.
  EXPECT_EQ(DCreateUser(lister, User("more", "pw", 0)), D_ERR_ACCESS_DENIED);
  EXPECT_EQ(DRemoveUser(lister, "nobody"), D_ERR_ACCESS_DENIED);
  // Granting the bit lets the same session in.
  USER_INFO grant = User("lister", "", ACL_LIST_USERS | ACL_USER_ADMIN);
  ASSERT_EQ(DSetUserParam(master_, UP_AUTH_MASK, &grant, sizeof grant, 0), 0);
  EXPECT_EQ(DRemoveUser(Open("lister", "pw", kTls), "nobody"), 0);
}

// With a threshold of 3, wrong logins 1 and 2 leave the counts 1 and 2 and state 0; the third
// gives count 3 and state 1. From then on even the right password is refused, until the user is
// unblocked.
TEST_F(UsersTest, FailedLoginsAreCountedAndBlockAtThePolicyThreshold) {
  ASSERT_EQ(DCreateUser(master_, User("eve", "right-pw", 0)), 0);
  PWD_SEC_POLICY policy{3, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(DAdmOperation(master_, AO_SET_PWD_SEC_POLICY, &policy, sizeof policy, 0), 0);
  // Builds a new record for each read, so no value from an earlier read can satisfy a check. The
  // failure count comes back in value, the blocked flag in state.
  auto status = [&](uint32_t param) {
    USER_STATUS_INFO s = Status("eve");
    uint32_t len = sizeof s;
    EXPECT_EQ(DGetUserParam(master_, param, &s, &len, 0), 0);
    return s;
  };
  int32_t rv = 0;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Open("eve", "wrong", kPlain, &rv), nullptr);
    EXPECT_EQ(+status(UP_INVALID_LOGIN_ATTEMPTS).value, static_cast<uint32_t>(i));
    EXPECT_EQ(+status(UP_BLOCK_USR).state, i < 3 ? 0u : 1u) << i;
  }
  EXPECT_EQ(Open("eve", "right-pw", kPlain, &rv), nullptr);
  // A blocked user gets a code of its own, not the D_ERR_ACCESS_DENIED that a wrong password
  // gives.
  EXPECT_EQ(rv, D_ERR_ACCESS_DENIED_USR_BLOCKED);
  // Setting takes the bare name, where reading takes a USER_STATUS_INFO. The length 4 is "eve"
  // with its terminating zero.
  EXPECT_EQ(DSetUserParam(master_, UP_UNBLOCK_USR, "eve", 4, 0), 0);
  EXPECT_EQ(+status(UP_BLOCK_USR).state, 0u);
  EXPECT_NE(Open("eve", "right-pw"), nullptr);
  // Blocking by hand.
  EXPECT_EQ(DSetUserParam(master_, UP_BLOCK_USR, "eve", 4, 0), 0);
  EXPECT_EQ(Open("eve", "right-pw", kPlain, &rv), nullptr);
  EXPECT_EQ(rv, D_ERR_ACCESS_DENIED_USR_BLOCKED);
}

struct Trust {
  std::string user;
  int32_t bits;
};

// Gathers the trusts of one user in the given direction: TRUST_LIST_TRUSTERS for those who trust
// the user, TRUST_LIST_TRUSTEES for those the user trusts. The end of the list must be reported
// exactly once.
std::vector<Trust> Trusts(HSESSIONCTX s, const char *user, uint8_t direction) {
  struct Collect {
    std::vector<Trust> items;
    int finals = 0;
  } c;
  // The lambda captures nothing, so that it can convert to a plain function pointer; the collector
  // reaches it through context instead.
  auto add = [](const char *name, int32_t bits, void *context, int32_t is_final) {
    auto *self = static_cast<Collect *>(context);
    // The final call only marks the end of the list. Its name and bits are not stored, so an empty
    // list gives no items and one final.
    if (is_final) {
      ++self->finals;
    } else {
      self->items.push_back({name, bits});
    }
  };
  EXPECT_EQ(DListUserTrusts(s, user, direction, add, &c), 0);
  EXPECT_EQ(c.finals, 1);
  return c.items;
}

TEST_F(UsersTest, TrustGivesExactlyTheGrantedRightsUntilRemoved) {
  ASSERT_EQ(DCreateUser(master_, User("alice", "pw-a", 0)), 0);
  ASSERT_EQ(DCreateUser(master_, User("bob", "pw-b", 0)), 0);
  HSESSIONCTX alice = Open("alice", "pw-a");
  HSESSIONCTX bob = Open("bob", "pw-b");
  ASSERT_TRUE(alice && bob);
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(alice, "secret-key", ALG_AES_128, 0, &key), 0);
  // Frees only the handle. With flags 0 the key stays in the HSM, where bob tries to open it next.
  DDestroyKey(&key, 0);
  EXPECT_EQ(DGetUserKey(bob, "alice/secret-key", 0, &key), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_TRUE(Trusts(bob, "bob", TRUST_LIST_TRUSTERS).empty());

  // alice trusts bob with reading only: the permission bits of the mask are ignored (alice is no admin).
  USER_INFO grant = User("bob", "", ACL_OBJ_READ | ACL_ALL);
  // The same UP_AUTH_MASK that changes a user's permissions in the master's session records a
  // trust here, in the session of alice.
  ASSERT_EQ(DSetUserParam(alice, UP_AUTH_MASK, &grant, sizeof grant, 0), 0);
  EXPECT_EQ(emu_->GetUser("bob").mask, 0u);
  uint32_t mask = 0;
  EXPECT_EQ(DGetUserAcl(alice, "bob", &mask), 0);
  EXPECT_EQ(mask, static_cast<uint32_t>(ACL_OBJ_READ));
  // Stops the test if the list is empty, since the next line reads element 0.
  ASSERT_EQ(Trusts(alice, "alice", TRUST_LIST_TRUSTEES).size(), 1u);
  EXPECT_EQ(Trusts(alice, "alice", TRUST_LIST_TRUSTEES)[0].user, "bob");
  auto trusters = Trusts(bob, "bob", TRUST_LIST_TRUSTERS);
  ASSERT_EQ(trusters.size(), 1u);
  EXPECT_EQ(trusters[0].user, "alice");
  EXPECT_EQ(trusters[0].bits, ACL_OBJ_READ);

  ASSERT_EQ(DGetUserKey(bob, "alice/secret-key", 0, &key), 0);
  DDestroyKey(&key, 0);
  // The object can be found now, so the refusal is about the missing right and no longer
  // D_ERR_CANNOT_OPEN_OBJ.
  EXPECT_EQ(DRemoveObj(bob, "alice/secret-key"), D_ERR_ACCESS_DENIED);

  // A mask of 0 ends the trust: bob loses access to the key, and alice disappears from his list of
  // trusters.
  grant.auth_mask = 0;
  ASSERT_EQ(DSetUserParam(alice, UP_AUTH_MASK, &grant, sizeof grant, 0), 0);
  EXPECT_EQ(DGetUserKey(bob, "alice/secret-key", 0, &key), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_TRUE(Trusts(bob, "bob", TRUST_LIST_TRUSTERS).empty());
  EXPECT_EQ(DRemoveObj(alice, "secret-key"), 0);
}

// Gives the command's exit code, or -1 if it did not exit normally. The output is discarded, so a
// missing program shows only as the shell's code 127.
int Shell(const std::string &command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string and no error.
std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(UsersTest, CertificateMadeByOpensslLogsInOnceBoundToTheUser) {
  qelvo_test::TempDir dir;
  const std::string key_file = dir.path() + "/carol.key", cert_file = dir.path() + "/carol.pem";
  // The option -nodes leaves the private key unencrypted, so its PEM text can be handed over
  // without a passphrase.
  ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=carol"
                  " -keyout " + key_file + " -out " + cert_file),
            0);
  const std::string key_pem = ReadText(key_file), cert_pem = ReadText(cert_file), hsm_pem = emu_->ServerCertificatePem();
  ASSERT_EQ(DCreateUser(master_, User("carol", "pw-c", 0)), 0);
  ASSERT_EQ(DCreateUser(master_, User("dave", "pw-d", 0)), 0);

  // The record holds pointers into the PEM strings, which outlive the call, and lengths without a
  // terminating zero. A session that opens is closed physically, so that the next attempt has to
  // log in again and is not served from the cache.
  auto open_with_certificate = [&](const char *user, const char *password) {
    AUTH_CERT_DATA cert{};
    cert.key_pem = reinterpret_cast<const unsigned char *>(key_pem.data());
    cert.key_pem_len = static_cast<uint32_t>(key_pem.size());
    cert.client_cert = reinterpret_cast<const unsigned char *>(cert_pem.data());
    cert.client_cert_len = static_cast<uint32_t>(cert_pem.size());
    cert.hsm_cert = reinterpret_cast<const unsigned char *>(hsm_pem.data());
    cert.hsm_cert_len = static_cast<uint32_t>(hsm_pem.size());
    AUTH_DATA a = Auth(user, password);
    a.sub_mode = AUTH_SUBMODE_CERT;
    a.secret = &cert;
    HSESSIONCTX s = nullptr;
    int32_t rv = DOpenSession(&s, AUTH_USER_PWD_EX, &a, sizeof a, kTls);
    if (s) DCloseSession(&s, CLOSE_PHYSICALLY);
    return rv;
  };
  EXPECT_NE(open_with_certificate("carol", "pw-c"), 0);  // not bound yet: the handshake fails

  USER_INFO_CERT bind{};
  memcpy(bind.user_id, "carol", 5);
  bind.operation = USER_CERT_BIND;
  bind.certificate = reinterpret_cast<const uint8_t *>(cert_pem.data());
  bind.certificate_len = static_cast<uint32_t>(cert_pem.size());
  ASSERT_EQ(DSetUserParam(master_, UP_CERTIFICATE, &bind, sizeof bind, 0), 0);
  EXPECT_TRUE(emu_->GetUser("carol").certificate);
  EXPECT_EQ(open_with_certificate("carol", "pw-c"), 0);
  // Exactly 1: the attempt made before the certificate was bound must not count as a login.
  EXPECT_EQ(emu_->Counter("logins.certificate"), 1);
  // The certificate is carol's: another user cannot log in with it, nor carol without her password.
  EXPECT_EQ(open_with_certificate("dave", "pw-d"), D_ERR_ACCESS_DENIED);
  // Here the certificate fits and the password does not; with dave it was the other way round.
  // Both must be right.
  EXPECT_EQ(open_with_certificate("carol", "wrong"), D_ERR_ACCESS_DENIED);

  bind.operation = USER_CERT_REMOVE;
  ASSERT_EQ(DSetUserParam(master_, UP_CERTIFICATE, &bind, sizeof bind, 0), 0);
  EXPECT_FALSE(emu_->GetUser("carol").certificate);
  EXPECT_NE(open_with_certificate("carol", "pw-c"), 0);

  // What is not a certificate is refused before anything is sent.
  const int64_t sent = Requests(62);
  bind.operation = USER_CERT_BIND;
  bind.certificate = reinterpret_cast<const uint8_t *>("not a certificate");
  // The 17 characters without the terminating zero, so the length is correct and only the content
  // can be refused.
  bind.certificate_len = 17;
  EXPECT_EQ(DSetUserParam(master_, UP_CERTIFICATE, &bind, sizeof bind, 0), D_INVALID_PARAM);
  EXPECT_EQ(Requests(62), sent);
}

TEST_F(UsersTest, ParameterChecks) {
  ASSERT_EQ(DCreateUser(master_, User("frank", "pw-f", ACL_PARTITION_MOFN)), 0);
  HSESSIONCTX plain = Open("master", "master-pw", kPlain);
  ASSERT_NE(plain, nullptr);
  USER_INFO user = User("frank", "x", 0);
  USER_STATUS_INFO status = Status("frank");
  USER_INFO_CERT cert{};
  // Neither bind nor remove. The row with the short length uses this record too and expects
  // D_INVALID_DATA_LENGTH, so the length must be checked before the operation.
  cert.operation = 3;
  // Taken after the user is created and the plain session is open, so that their requests do not
  // count.
  const int64_t requests = emu_->Counter("requests");
  struct Case {
    const char *what;
    HSESSIONCTX session;
    uint32_t param;
    const void *data;
    uint32_t len;
    int32_t rv;
  } set_cases[] = {
      {"read-only value", master_, UP_USR_PA_STATE, &status, sizeof status, D_INVALID_PARAM},
      {"unknown value", master_, 4096, &user, sizeof user, D_INVALID_PARAM},
      {"own password in clear", plain, UP_PASSWORD, "new-pw", 7, D_INVALID_CLEAR_OP},
      {"own password of 17", master_, UP_PASSWORD, "seventeen-chars-x", 18, D_PWD_SIZE_ERROR},
      {"no password", master_, UP_PASSWORD, nullptr, 0, D_INVALID_PARAM},
      {"other's password in clear", plain, UP_USR_PASSWORD, &user, sizeof user, D_INVALID_CLEAR_OP},
      {"short USER_INFO", master_, UP_AUTH_MASK, &user, sizeof user - 1, D_INVALID_DATA_LENGTH},
      {"short USER_INFO_CERT", master_, UP_CERTIFICATE, &cert, sizeof cert - 1, D_INVALID_DATA_LENGTH},
      {"certificate operation", master_, UP_CERTIFICATE, &cert, sizeof cert, D_INVALID_PARAM},
  };
  for (const Case &c : set_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DSetUserParam(c.session, c.param, c.data, c.len, 0), c.rv);
  }
  EXPECT_EQ(emu_->Counter("requests"), requests);  // nothing was sent

  // The length is checked, never changed, and a refused call leaves the record as it was.
  USER_STATUS_INFO untouched = Status("frank");
  // A marker value: the refused call below must leave 77 in place.
  untouched.value = 77;
  uint32_t len = sizeof untouched - 1;
  EXPECT_EQ(DGetUserParam(master_, UP_INVALID_LOGIN_ATTEMPTS, &untouched, &len, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(len, sizeof untouched - 1);
  EXPECT_EQ(+untouched.value, 77u);
  // Sets the full size again after the short one; the later reads of status and ghost rely on it.
  len = sizeof status;
  EXPECT_EQ(DGetUserParam(master_, UP_PASSWORD, &status, &len, 0), D_INVALID_PARAM);

  // M-of-N state and mask.
  emu_->Command("user-set frank pa-state=4");
  ASSERT_EQ(DGetUserParam(master_, UP_USR_PA_STATE, &status, &len, 0), 0);
  EXPECT_EQ(+status.state, static_cast<uint32_t>(PA_STATE_AUTHORIZED));
  // For this parameter, value carries the M-of-N permission that frank was created with, while
  // state carries the state set in the emulator.
  EXPECT_EQ(+status.value, static_cast<uint32_t>(ACL_PARTITION_MOFN));
  USER_STATUS_INFO ghost = Status("ghost");
  EXPECT_EQ(DGetUserParam(master_, UP_USR_PA_STATE, &ghost, &len, 0), D_ERR_USR_NOT_FOUND);

  EXPECT_EQ(DListUsers(nullptr, NameList::Add, nullptr), D_INVALID_CONTEXT);
  EXPECT_EQ(DListUsers(master_, nullptr, nullptr), D_INVALID_CALLBACK);
}

}  // namespace
