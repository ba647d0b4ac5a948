// Requests 54 and 55 at the byte level: bodies and texts a client library would never send, the
// refusals that leave the stored set unchanged, and a search stream cut by the client.
#include <gtest/gtest.h>

#include <string>

#include "hsm_emulator.h"
#include "wire_client.h"

using hsmemu::EmulatorProcess;
using wiretest::Ask;
using wiretest::Bytes;
using wiretest::Client;
using wiretest::Field;
using wiretest::LoggedIn;

namespace {

// Lays the body out as one operation byte, a 50-byte name field and then the JSON text with no
// length or terminator, so the text is whatever follows byte 51. With the default empty text the
// body is 51 bytes, the form the read (operation 1) uses.
Bytes ManageBody(uint8_t op, const std::string& name, const std::string& json = "") {
  Bytes b{op};
  Bytes f = Field(name, 50);
  b.insert(b.end(), f.begin(), f.end());
  b.insert(b.end(), json.begin(), json.end());
  return b;
}

class MetadataWireTest : public ::testing::Test {
 protected:
  // The label is set before the snapshot is taken, so before_ holds a real change that a faulty
  // refusal could damage. A failed ASSERT here makes gtest skip the test body, so no test runs on
  // a null client or a missing label.
  void SetUp() override {
    emu_ = std::make_unique<EmulatorProcess>(EmulatorProcess::Start({.users = {{"alice", "pw", 0xFFFFFFFF}}}));
    emu_->Command("obj-put owner=alice name=k alg=7 attr=1 hex=000102030405060708090a0b0c0d0e0f");
    c_ = LoggedIn(*emu_, "alice", "pw");
    ASSERT_NE(c_, nullptr);
    ASSERT_EQ(Ask(*c_, 54, ManageBody(3, "k", R"({"CKA_LABEL":"before"})")).id, 0);
    before_ = Stored();
  }
  // Reads the set over the emulator's command channel instead of request 54, so the check does not
  // depend on the request under test.
  std::string Stored() { return EmulatorProcess::Decode(emu_->Command("meta-get owner=alice name=k")); }

  // Declared before c_, so on destruction the client goes first and the emulator after it.
  std::unique_ptr<EmulatorProcess> emu_;
  std::unique_ptr<Client> c_;
  std::string before_;
};

TEST_F(MetadataWireTest, BadChangesAreRefusedAndChangeNothing) {
  struct Case {
    const char* what;
    Bytes body;
    int32_t code;
  };
  // The two length cases carry 15408 and 15308 bytes of text (six characters before the run of x,
  // two after). Both expect 5598, the second for the set that would result and not for the text
  // itself. The deep case nests 20 arrays inside the object.
  const Case cases[] = {
      {"not JSON", ManageBody(3, "k", "{\"CKA_LABEL\":"), 5593},
      {"not an object", ManageBody(3, "k", "[1,2]"), 5593},
      {"no text", ManageBody(3, "k"), 5593},
      {"invalid UTF-8", ManageBody(3, "k", "{\"CKA_LABEL\":\"\xff\"}"), 5593},
      {"too deep", ManageBody(3, "k", "{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}"), 5593},
      {"too long", ManageBody(3, "k", "{\"a\":\"" + std::string(15400, 'x') + "\"}"), 5598},
      {"set too long", ManageBody(3, "k", "{\"a\":\"" + std::string(15300, 'x') + "\"}"), 5598},
      {"an HSM member", ManageBody(3, "k", R"({"CKA_LABEL":"x","CKA_CLASS":3})"), 5597},
      {"a member this key lacks", ManageBody(3, "k", R"({"CKA_MODULUS":"00"})"), 5597},
      {"the name", ManageBody(4, "k", R"({"HSM_OBJ_ID":"other"})"), 5597},
      {"unknown operation", ManageBody(2, "k", "{}"), 5008},
      {"text with a read", ManageBody(1, "k", "{}"), 5021},
      {"missing object", ManageBody(3, "nope", "{}"), 5004},
      {"short body", Bytes{3, 'k', 0}, 5021},
      {"name without NUL", [] { Bytes b(51, 'n'); b[0] = 1; return b; }(), 5023},
  };
  // All cases share one connection and one stored set, so each also shows that the refusal before
  // it left the session usable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(Ask(*c_, 54, c.body).is_error(c.code));
    EXPECT_EQ(Stored(), before_);
  }
  // The HSM's own members given back unchanged are accepted with the rest.
  ASSERT_EQ(Ask(*c_, 54, ManageBody(3, "k", R"({"CKA_CLASS":4,"CKA_TOKEN":true,"HSM_OBJ_ID":"k\u0000","x":1})")).id, 0);
  // The request never named CKA_LABEL, so finding it proves that operation 3 merges into the
  // stored set and does not replace it. The searched text also expects x directly after the label.
  EXPECT_NE(Stored().find(R"("CKA_LABEL":"before","x":1)"), std::string::npos) << Stored();
}

TEST_F(MetadataWireTest, SearchStreamsMatchesThenTheEndOfTheList) {
  emu_->Command("obj-put owner=alice name=k2 alg=7 hex=000102030405060708090a0b0c0d0e0f");
  ASSERT_TRUE(c_->Send(55, 0));
  wiretest::Reply first = c_->Read();
  wiretest::Reply second = c_->Read();
  wiretest::Reply end = c_->Read();
  EXPECT_EQ(first.id, 0);
  EXPECT_NE(first.text().find(R"("HSM_OBJ_ID":"k")"), std::string::npos) << first.text();
  EXPECT_NE(second.text().find(R"("HSM_OBJ_ID":"k2")"), std::string::npos) << second.text();
  // The end of the list is marked in the length word itself: 0x7FFFFFFF stands where a body size
  // would be.
  EXPECT_TRUE(end.ok && end.len == 0x7FFFFFFF);

  // A malformed query gets one refusal and no stream; the connection goes on.
  const std::string bad = "{\"CKA_LABEL\"";
  EXPECT_TRUE(Ask(*c_, 55, Bytes(bad.begin(), bad.end())).is_error(5593));
  const std::string query = R"({"CKA_LABEL":"before\u0000\u0000"})";
  wiretest::Reply hit = Ask(*c_, 55, Bytes(query.begin(), query.end()));
  EXPECT_NE(hit.text().find(R"("HSM_OBJ_ID":"k")"), std::string::npos);
  // The end marker straight after one hit shows that k2, which was given no label, did not match.
  EXPECT_EQ(c_->Read().len, 0x7FFFFFFF);
}

TEST_F(MetadataWireTest, AClientThatLeavesMidStreamEndsTheSearch) {
  for (int i = 0; i < 400; ++i) {
    emu_->Command("obj-put owner=alice name=f" + std::to_string(i) + " alg=12 hex=" + std::string(2000, 'a'));
  }
  ASSERT_TRUE(c_->Send(55, 0));
  EXPECT_EQ(c_->Read().id, 0);
  c_.reset();  // gone after the first result, with most of the stream unsent
  // Waits until the abandoned session is gone before logging in again, since the new login would
  // itself count as an open session.
  emu_->WaitCounter("sessions_open", 0, "le");
  auto again = LoggedIn(*emu_, "alice", "pw");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Ask(*again, 54, ManageBody(1, "f399")).id, 0);
}

}  // namespace
