// The metadata search through the library: exactly the matching objects among a few hundred, paging
// and draining of the stream, the session while a search is open, and the JSON of both directions
// read by Python's json module.
#include <algorithm>
#include <set>

#include "meta_fixture.h"
#include "qx_p11/meta_internal.h"

namespace meta_test {
namespace {

class SearchTest : public MetaTest {
 protected:
  void SetUp() override {
    MetaTest::SetUp();
    StartEmulator();
    s_ = Open();
    ASSERT_NE(s_, nullptr);
  }

  // Every result of a search for `query` (null: everything), by HSM_OBJ_ID.
  std::set<std::string> Find(const char *query, uint32_t page = 7) {
    HOBJMETACTX q = nullptr;
    if (query != nullptr) {
      EXPECT_EQ(DCreateObjMetadata(&q, 0), 0);
      EXPECT_EQ(DSetObjMetadataJson(q, query, static_cast<uint32_t>(strlen(query)), 0), 0) << query;
    }
    HMETASEARCHCTX search = nullptr;
    EXPECT_EQ(DFindObjMetadataInit(s_, q, &search, 0), 0);
    DDestroyObjMetadata(&q, 0);
    std::set<std::string> names;
    std::vector<HOBJMETACTX> results(page);
    for (uint32_t count = page; count == page;) {
      EXPECT_EQ(DFindObjMetadataCont(search, results.data(), page, &count, 0), 0);
      for (uint32_t i = 0; i < count; ++i) {
        names.insert(TextOf(results[i], OBJ_META_HSM_OBJ_ID));
        DDestroyObjMetadata(&results[i], 0);
      }
    }
    EXPECT_EQ(DFindObjMetadataEnd(&search, 0), 0);
    EXPECT_EQ(search, nullptr);
    return names;
  }

  void Label(const std::string &name, const std::string &json) {
    HOBJMETACTX m = nullptr;
    ASSERT_EQ(DCreateObjMetadata(&m, 0), 0);
    ASSERT_EQ(DSetObjMetadataJson(m, json.data(), static_cast<uint32_t>(json.size()), 0), 0);
    ASSERT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_UPDATE, name.c_str(), m, nullptr, 0), 0) << name;
    DDestroyObjMetadata(&m, 0);
  }

  HSESSIONCTX s_ = nullptr;
};

std::string Name(const char *prefix, int i) { return prefix + std::to_string(i); }

TEST_F(SearchTest, EachMemberTypeFindsExactlyTheMatchingObjects) {
  // 300 objects: secret keys (every tenth temporary), files, a few EC keys; bob's objects are seen only
  // once he trusts alice.
  std::set<std::string> secret, temporary, files, ec, group3, signers;
  for (int i = 0; i < 240; ++i) {
    const uint32_t attr = i % 10 == 0 ? 4 : 1;
    emu_->Command("obj-put owner=alice name=" + Name("aes", i) + " alg=7 attr=" + std::to_string(attr) +
                  " hex=000102030405060708090a0b0c0d0e0f");
    secret.insert(Name("aes", i));
    if (attr == 4) temporary.insert(Name("aes", i));
  }
  for (int i = 0; i < 55; ++i) {
    emu_->Command("obj-put owner=alice name=" + Name("file", i) + " alg=12 hex=" + qelvo_test::Hex(&i, 1));
    files.insert(Name("file", i));
  }
  for (int i = 0; i < 5; ++i) {
    HKEYCTX key = nullptr;
    ASSERT_EQ(DGenerateKey(s_, Name("ec", i).c_str(), ALG_ECC_SECP256R1, 0, &key), 0);
    DDestroyKey(&key, 0);
    ec.insert(Name("ec", i));
  }
  for (int i = 0; i < 295; i += 3) {  // the secret keys and the files
    const std::string name = i < 240 ? Name("aes", i) : Name("file", i - 240);
    Label(name, R"({"CKA_LABEL":"group3","CKA_ID":"0A0B)" + std::to_string(i % 2) + R"(","CKA_SIGN":)" +
                    std::to_string(i % 6 == 0 ? 1 : 0) + "}");
    group3.insert(name);
    if (i % 6 == 0) signers.insert(name);
  }
  emu_->Command("obj-put owner=bob name=foreign alg=12 hex=01");

  std::set<std::string> all = secret;
  all.insert(files.begin(), files.end());
  all.insert(ec.begin(), ec.end());
  std::set<std::string> even_ids;
  for (const std::string &n : group3) {
    const int i = n.rfind("aes", 0) == 0 ? std::stoi(n.substr(3)) : 240 + std::stoi(n.substr(4));
    if (i % 2 == 0) even_ids.insert(n);
  }
  std::set<std::string> permanent_signers;
  std::set_difference(signers.begin(), signers.end(), temporary.begin(), temporary.end(),
                      std::inserter(permanent_signers, permanent_signers.end()));
  const std::string file7 = qelvo_test::Hex("\x07", 1);
  struct Case {
    const char *query;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, all},
      {"{}", all},
      {R"({"CKA_CLASS":4})", secret},                                  // a number
      {R"({"CKA_KEY_TYPE":3,"CKA_CLASS":3})", ec},                     // two numbers at once
      {R"({"CKA_TOKEN":0})", temporary},                               // a flag
      {R"({"CKA_LABEL":"group3"})", group3},                           // a text
      {R"({"CKA_LABEL":"group3\u0000"})", group3},                     // trailing NULs do not count
      {R"({"CKA_LABEL":"group"})", {}},                                // no prefix matches
      {R"({"CKA_ID":"0A0B0"})", even_ids},                             // hex text
      {R"({"CKA_SIGN":true,"CKA_TOKEN":1})", permanent_signers},       // a boolean equals 1
      {R"({"HSM_OBJ_ID":"file7"})", {"file7"}},                        // the name
      {R"({"HSM_OBJ_TYPE":12,"HSM_OBJ_LEN":1})", files},
      {R"({"CKA_APPLICATION":"none"})", {}},                           // a member no object has
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query ? c.query : "(no query)");
    EXPECT_EQ(Find(c.query), c.expected);
  }
  // By value: the digest of the file's content, as the PKCS #11 provider searches a CKA_VALUE.
  HOBJMETACTX f7 = nullptr;
  ASSERT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_READ, "file7", nullptr, &f7, 0), 0);
  const std::string pvalue = TextOf(f7, OBJ_META_HSM_OBJ_PVALUE);
  DDestroyObjMetadata(&f7, 0);
  EXPECT_EQ(Find((R"({"HSM_OBJ_PVALUE":")" + pvalue + "\"}").c_str()), (std::set<std::string>{"file7"}));

  emu_->Command("obj-trust owner=bob grantee=alice bits=2");
  EXPECT_EQ(Find(R"({"HSM_OBJ_ID":"bob/foreign"})"), (std::set<std::string>{"bob/foreign"}));
  EXPECT_EQ(Find(nullptr).size(), all.size() + 1);
}

TEST_F(SearchTest, PagesDrainingAndTheSessionDuringASearch) {
  for (int i = 0; i < 45; ++i) emu_->Command("obj-put owner=alice name=" + Name("f", i) + " alg=12 hex=00");
  HMETASEARCHCTX search = nullptr;
  ASSERT_EQ(DFindObjMetadataInit(s_, nullptr, &search, 0), 0);
  // While the search is open its session serves nothing else.
  HOBJMETACTX info = nullptr;
  EXPECT_EQ(DGetHSMP11Info(s_, &info, 0), D_INVALID_STATE);
  EXPECT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_READ, "f1", nullptr, &info, 0), D_INVALID_STATE);
  HMETASEARCHCTX second = nullptr;
  EXPECT_EQ(DFindObjMetadataInit(s_, nullptr, &second, 0), D_INVALID_STATE);
  HOBJMETACTX page[20] = {};
  uint32_t count = 99;
  for (uint32_t expected : {20u, 20u, 5u, 0u}) {
    ASSERT_EQ(DFindObjMetadataCont(search, page, 20, &count, 0), 0);
    EXPECT_EQ(count, expected);
    for (uint32_t i = 0; i < count; ++i) DDestroyObjMetadata(&page[i], 0);
  }
  EXPECT_EQ(DFindObjMetadataCont(search, page, 0, &count, 0), 0);
  EXPECT_EQ(count, 0u);
  // The stream has ended: the session serves again before the search is even closed.
  ASSERT_EQ(DGetHSMP11Info(s_, &info, 0), 0);
  DDestroyHSMP11Info(&info, 0);
  EXPECT_EQ(DFindObjMetadataEnd(&search, 0), 0);

  // Ending right after the start reads the whole stream first.
  ASSERT_EQ(DFindObjMetadataInit(s_, nullptr, &search, 0), 0);
  EXPECT_EQ(DFindObjMetadataEnd(&search, 0), 0);
  ASSERT_EQ(DGetHSMP11Info(s_, &info, 0), 0);
  DDestroyHSMP11Info(&info, 0);
  EXPECT_EQ(DFindObjMetadataEnd(&search, 0), 0);  // null: nothing to do
  EXPECT_EQ(DFindObjMetadataEnd(nullptr, 0), 0);
  EXPECT_EQ(DFindObjMetadataCont(nullptr, page, 20, &count, 0), D_INVALID_CONTEXT);

  // A refused query ends the search with the HSM's code.
  HOBJMETACTX bad = nullptr;
  ASSERT_EQ(DCreateObjMetadata(&bad, 0), 0);
  const std::string deep = R"({"a":)" + std::string(20, '[') + std::string(20, ']') + "}";
  ASSERT_EQ(DSetObjMetadataJson(bad, deep.data(), static_cast<uint32_t>(deep.size()), 0), 0);
  ASSERT_EQ(DFindObjMetadataInit(s_, bad, &search, 0), 0);
  DDestroyObjMetadata(&bad, 0);
  EXPECT_EQ(DFindObjMetadataCont(search, page, 20, &count, 0), D_ERR_CANNOT_PARSE_JSON);
  EXPECT_EQ(DFindObjMetadataEnd(&search, 0), 0);
  ASSERT_EQ(DGetHSMP11Info(s_, &info, 0), 0);
  DDestroyHSMP11Info(&info, 0);
}

TEST_F(SearchTest, ASessionReleasedInsideASearchIsClosedNotCached) {
  for (int i = 0; i < 30; ++i) emu_->Command("obj-put owner=alice name=" + Name("f", i) + " alg=12 hex=00");
  HSESSIONCTX cached = Open("alice", "alice-pw");  // an ordinary session that goes back to the cache
  ASSERT_NE(cached, nullptr);
  HMETASEARCHCTX search = nullptr;
  ASSERT_EQ(DFindObjMetadataInit(cached, nullptr, &search, 0), 0);
  HOBJMETACTX page[2] = {};
  uint32_t count = 0;
  ASSERT_EQ(DFindObjMetadataCont(search, page, 2, &count, 0), 0);
  for (uint32_t i = 0; i < count; ++i) DDestroyObjMetadata(&page[i], 0);
  const int64_t connections = emu_->Counter("connections");
  opened_.erase(std::find(opened_.begin(), opened_.end(), cached));
  EXPECT_EQ(DCloseSession(&cached, 0), 0);
  emu_->WaitCounter("sessions_open", 1, "le");  // its connection was closed, not kept
  HSESSIONCTX next = Open("alice", "alice-pw");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(emu_->Counter("connections"), connections + 1);  // a new connection, not the busy one
  HOBJMETACTX info = nullptr;
  ASSERT_EQ(DGetHSMP11Info(next, &info, 0), 0);
  DDestroyHSMP11Info(&info, 0);
  // The search's context is still the caller's to free; its session is gone, so it is freed unread.
  search->done = true;
  EXPECT_EQ(DFindObjMetadataEnd(&search, 0), 0);
}

TEST_F(SearchTest, AStreamCutByTheHsmFailsTheSearchWithoutHanging) {
  for (int i = 0; i < 5; ++i) emu_->Command("obj-put owner=alice name=" + Name("f", i) + " alg=12 hex=00");
  emu_->SetFault("drop-mid-reply", 1, 1, 55);
  HMETASEARCHCTX search = nullptr;
  ASSERT_EQ(DFindObjMetadataInit(s_, nullptr, &search, 0), 0);
  HOBJMETACTX page[5] = {};
  uint32_t count = 99;
  EXPECT_EQ(DFindObjMetadataCont(search, page, 5, &count, 0), D_RECV_FAILED);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(DFindObjMetadataEnd(&search, 0), D_RECV_FAILED);
  EXPECT_EQ(search, nullptr);
  HOBJMETACTX info = nullptr;
  EXPECT_EQ(DGetHSMP11Info(s_, &info, 0), D_INVALID_STATE);  // the session is done for
  HSESSIONCTX fresh = Open("alice", "alice-pw");
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(DGetHSMP11Info(fresh, &info, 0), 0);  // and never handed out again
  DDestroyHSMP11Info(&info, 0);
}

// Python's json module reads the text we send and the text the HSM sends back, and finds the same values.
TEST_F(SearchTest, JsonOfBothDirectionsReadsTheSameInPython) {
  emu_->Command("obj-put owner=alice name=k alg=7 hex=000102030405060708090a0b0c0d0e0f");
  HOBJMETACTX change = nullptr;
  ASSERT_EQ(DCreateObjMetadata(&change, 0), 0);
  const std::string label = "tab\t quote\" back\\ slash/ \x01 caf\xC3\xA9 \xE2\x82\xAC";
  ASSERT_EQ(DSetObjMetadata(change, OBJ_META_CKA_LABEL, label.data(), static_cast<uint32_t>(label.size()), 0), 0);
  const uint32_t big = 0xFFFFFFFF;
  ASSERT_EQ(DSetObjMetadata(change, OBJ_META_CKA_KEY_GEN_MECHANISM, &big, 4, 0), 0);
  const std::string sent = JsonOf(change);
  ASSERT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_UPDATE, "k", change, nullptr, 0), 0);
  DDestroyObjMetadata(&change, 0);
  HOBJMETACTX back = nullptr;
  ASSERT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_READ, "k", nullptr, &back, 0), 0);
  const std::string received = JsonOf(back);
  EXPECT_EQ(TextOf(back, OBJ_META_CKA_LABEL), label);
  DDestroyObjMetadata(&back, 0);
  const std::string script =
      "import json,sys\n"
      "sent=json.loads(bytes.fromhex(sys.argv[1]))\n"
      "got=json.loads(bytes.fromhex(sys.argv[2]))\n"
      "assert sent['CKA_LABEL']==sys.argv[3], (sent, sys.argv[3])\n"
      "assert all(got[k]==v for k,v in sent.items()), (sent, got)\n"
      "assert got['HSM_OBJ_ID']=='k' and got['CKA_CLASS']==4\n"
      "print('same')\n";
  const std::string label_arg = "$(printf 'tab\\t quote\" back\\\\ slash/ \\001 caf\\303\\251 \\342\\202\\254')";
  const std::string cmd = "python3 -c \"$QELVO_PY\" " + qelvo_test::Hex(sent.data(), sent.size()) + " " +
                          qelvo_test::Hex(received.data(), received.size()) + " \"" + label_arg + "\"";
  setenv("QELVO_PY", script.c_str(), 1);
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[64] = {};
  size_t n = fread(out, 1, sizeof(out) - 1, p);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(out, n), "same\n");
}

}  // namespace
}  // namespace meta_test
