// Administration end to end against the emulator: the sessions list, the IP filter at connection time,
// DAdmOperation's values, and the network configuration.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "hsm_admin_support.h"

namespace {

using admin_test::HsmAdmin;
using admin_test::kPlain;
using admin_test::kTls;

using AdminTest = HsmAdmin;

// The text is copied into a string so that it can still be read after the listing has returned.
struct SessionItem {
  uint32_t started;
  std::string text;
};

// Two items are expected: the session behind master_ and the plain one opened here, both logged in
// as "master".
TEST_F(AdminTest, SessionsListShowsEachLoggedInSession) {
  ASSERT_NE(Open("master", "master-pw", kPlain), nullptr);
  struct Collect {
    std::vector<SessionItem> items;
    int finals = 0;
  } c;
  // A lambda without captures converts to a plain function pointer, so the collector has to travel
  // through the context argument. The closing call is told apart by is_final and has a start time
  // of 0.
  auto add = [](uint32_t started, const char *text, void *context, int32_t is_final) {
    auto *self = static_cast<Collect *>(context);
    if (is_final) {
      ++self->finals;
      EXPECT_EQ(started, 0u);
    } else {
      self->items.push_back({started, text});
    }
  };
  ASSERT_EQ(DListUserSessions(master_, add, &c), 0);
  EXPECT_EQ(c.finals, 1);
  ASSERT_EQ(c.items.size(), 2u);
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  std::string tls_flags;
  for (const SessionItem &item : c.items) {
    // The subtraction is unsigned, so a start time ahead of the clock fails too: one second ahead
    // wraps to 4294967295.
    EXPECT_LE(now - item.started, 60u);
    // The console's reading of an item, with bounded widths.
    char user[17] = {}, address[64] = {};
    int id = 0;
    char tls = 0;
    ASSERT_EQ(sscanf(item.text.c_str(), "%16[^,], id: %d, tls: %c, %63s", user, &id, &tls, address), 4) << item.text;
    EXPECT_STREQ(user, "master");
    EXPECT_STREQ(address, "127.0.0.1");
    tls_flags += tls;
  }
  // This also fixes the order of the list: the TLS session comes first, the plain one second.
  EXPECT_EQ(tls_flags, "yn");
  EXPECT_EQ(DListUserSessions(master_, nullptr, nullptr), D_INVALID_CALLBACK);
}

// Collects the entries of one listing and counts its closing calls. The answer is returned after
// each entry: 0 lets the listing go on, anything else stops it, so a test can set it before the
// call.
struct FilterList {
  std::vector<IP_FILTER_ENTRY> entries;
  int finals = 0;
  int32_t answer = 0;
  static int32_t Add(const IP_FILTER_ENTRY *entry, uint32_t len, void *context, int32_t is_final) {
    auto *self = static_cast<FilterList *>(context);
    // The closing call has a null entry, so this branch must return before the dereference below.
    if (is_final) {
      ++self->finals;
      EXPECT_EQ(entry, nullptr);
      return 0;
    }
    EXPECT_EQ(len, sizeof(IP_FILTER_ENTRY));
    self->entries.push_back(*entry);
    return self->answer;
  }
};

TEST_F(AdminTest, IpFilterShutsOutAnAddressItDoesNotListUntilTheEntryGoes) {
  // Starts at a value the filter does not report, so the 0 checked below must have been written by
  // the call.
  uint32_t status = 99;
  FilterList empty;
  ASSERT_EQ(DIPFilterOperation(master_, IP_FILTER_LIST, nullptr, nullptr, FilterList::Add, &empty, &status, 0), 0);
  EXPECT_EQ(empty.finals, 1);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(status, 0u);

  // Only 127.0.0.2 may connect; this test's connections come from 127.0.0.1.
  ASSERT_EQ(DIPFilterOperation(master_, IP_FILTER_ADD, nullptr, "127.0.0.2", nullptr, nullptr, nullptr, 0), 0);
  // This entry is tied to a user, while the null user above gives an entry with an empty user_id.
  // The listing further down checks both forms, in the order they were added.
  ASSERT_EQ(DIPFilterOperation(master_, IP_FILTER_ADD, "master", "127.0.0.3", nullptr, nullptr, nullptr, 0), 0);
  // The filter is switched on after master_ has connected, and that session goes on working and is
  // used below to list and remove the entries.
  ASSERT_EQ(DIPFilterOperation(master_, IP_FILTER_ENABLE, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  int32_t rv = 0;
  EXPECT_EQ(Open("master", "master-pw", kPlain, &rv), nullptr);
  EXPECT_NE(rv, 0);
  EXPECT_GE(emu_->Counter("ip_filter_refusals"), 1);

  FilterList list;
  ASSERT_EQ(DIPFilterOperation(master_, IP_FILTER_LIST, nullptr, nullptr, FilterList::Add, &list, &status, 0), 0);
  EXPECT_EQ(status, 1u);
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_STREQ(list.entries[0].user_id, "");
  EXPECT_STREQ(list.entries[0].address, "127.0.0.2");
  EXPECT_STREQ(list.entries[1].user_id, "master");
  EXPECT_STREQ(list.entries[1].address, "127.0.0.3");

  // A callback that says stop: the operation ends with D_CALLBACK_ERROR and the session goes on.
  FilterList stop;
  stop.answer = 1;
  EXPECT_EQ(DIPFilterOperation(master_, IP_FILTER_LIST, nullptr, nullptr, FilterList::Add, &stop, &status, 0),
            D_CALLBACK_ERROR);
  // Two entries are stored, but the refusal after the first ends the listing, so the second is not
  // delivered and no closing call comes.
  EXPECT_EQ(stop.entries.size(), 1u);
  EXPECT_EQ(stop.finals, 0);

  ASSERT_EQ(DIPFilterOperation(master_, IP_FILTER_REMOVE, nullptr, "127.0.0.2", nullptr, nullptr, nullptr, 0), 0);
  ASSERT_EQ(DIPFilterOperation(master_, IP_FILTER_REMOVE, "master", "127.0.0.3", nullptr, nullptr, nullptr, 0), 0);
  EXPECT_NE(Open("master", "master-pw"), nullptr);

  // Bad input: refused before anything is sent.
  const int64_t sent = Requests(519);
  // Each row has a single reason to be refused, and the count of requests 519 is compared after
  // the loop to show that none of them reached the emulator.
  struct Case {
    const char *what;
    uint8_t op;
    const char *user;
    const char *address;
    uint32_t *status;
    int32_t rv;
  } cases[] = {
      {"not an address", IP_FILTER_ADD, nullptr, "abc", nullptr, D_INVALID_IP_ADDRESS},
      {"address with junk", IP_FILTER_ADD, nullptr, "127.0.0.1x", nullptr, D_INVALID_IP_ADDRESS},
      {"17-character user", IP_FILTER_ADD, "seventeen-chars-x", "127.0.0.2", nullptr, D_INVALID_DATA_LENGTH},
      {"list without status", IP_FILTER_LIST, nullptr, nullptr, nullptr, D_INVALID_PARAM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DIPFilterOperation(master_, c.op, c.user, c.address, nullptr, nullptr, c.status, 0), c.rv);
  }
  EXPECT_EQ(Requests(519), sent);
  // Tried after the count has been compared, and with another code than the malformed addresses:
  // the text is a well-formed address, but its value is refused.
  EXPECT_EQ(DIPFilterOperation(master_, IP_FILTER_ADD, nullptr, "255.255.255.255", nullptr, nullptr, nullptr, 0),
            D_ERR_INVALID_PAYLOAD);
}

TEST_F(AdminTest, AdmOperationValues) {
  // Earlier traffic may already have been counted, so the check is on the difference: two
  // keep-alives, with and without the probe flag, must add exactly 2.
  const int64_t probes = Requests(1);
  EXPECT_EQ(DAdmOperation(master_, AO_KEEPALIVE, nullptr, 0, 0), 0);
  EXPECT_EQ(DAdmOperation(master_, AO_KEEPALIVE, nullptr, 0, AO_KEEPALIVE_PROBE), 0);
  EXPECT_EQ(Requests(1), probes + 2);

  // Refused before anything is sent.
  uint8_t buf[8] = {};
  // The total counter is used because the rows cover different operations, and a count for one
  // request code would miss the others.
  const int64_t requests = emu_->Counter("requests");
  struct Case {
    const char *what;
    uint32_t param;
    uint32_t len;
    int32_t flags;
    int32_t rv;
  } cases[] = {
      {"keep-alive flags", AO_KEEPALIVE, 0, 5, D_INVALID_PARAM},
      {"cluster list", AO_ADD_CLUSTER_LIST, 0, 0, D_DEPRECATED},
      {"policy of 8 bytes", AO_SET_PWD_SEC_POLICY, 8, 0, D_INVALID_PARAM},
      {"policy of 6 bytes", AO_GET_PWD_SEC_POLICY, 6, 0, D_INVALID_PARAM},
      {"log cache word of 3", AO_LOG_CACHE_STATE, 3, 0, D_INVALID_PARAM},
      {"node message of 4", AO_REPL_NODE_MESSAGE, 4, 0, D_INVALID_PARAM},
      {"date record of 35", AO_SET_DATE_TIME, 8, 0, D_INVALID_PARAM},
      {"unknown value", 99, 0, 0, D_INVALID_PARAM},
  };
  // Each row gets the same 8-byte buffer, and no length in the table is larger than that.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DAdmOperation(master_, c.param, buf, c.len, c.flags), c.rv);
  }
  EXPECT_EQ(emu_->Counter("requests"), requests);

  // The second structure starts zeroed, so the memcmp below can match only if the emulator gave
  // back the values that were set.
  PWD_SEC_POLICY policy{5, 90, 0, 10, 1, 2, 3}, read{};
  ASSERT_EQ(DAdmOperation(master_, AO_SET_PWD_SEC_POLICY, &policy, sizeof policy, 0), 0);
  ASSERT_EQ(DAdmOperation(master_, AO_GET_PWD_SEC_POLICY, &read, sizeof read, 0), 0);
  EXPECT_EQ(memcmp(&policy, &read, sizeof policy), 0);
  // The policy holds for new passwords.
  EXPECT_EQ(DCreateUser(master_, admin_test::User("weak", "short", 0)), D_ERR_PWD_BLOCKED_BY_POLICY);
  EXPECT_EQ(DCreateUser(master_, admin_test::User("strong", "Ab#cdefghiJ", 0)), 0);

  // 7 is neither of the two states, so the first read has to overwrite it to pass.
  uint32_t cache = 7;
  ASSERT_EQ(DAdmOperation(master_, AO_LOG_CACHE_ENABLE, nullptr, 0, 0), 0);
  ASSERT_EQ(DAdmOperation(master_, AO_LOG_CACHE_STATE, &cache, sizeof cache, 0), 0);
  EXPECT_EQ(cache, 1u);
  ASSERT_EQ(DAdmOperation(master_, AO_LOG_CACHE_DISABLE, nullptr, 0, 0), 0);
  ASSERT_EQ(DAdmOperation(master_, AO_LOG_CACHE_STATE, &cache, sizeof cache, 0), 0);
  EXPECT_EQ(cache, 0u);

  ASSERT_EQ(DAdmOperation(master_, AO_REPL_UPDATE, nullptr, 0, 0), 0);
  EXPECT_EQ(emu_->Counter("replication_updates"), 1);
  REPL_NODE_MSG node{REPL_NODE_ADD, 0};
  const uint8_t address[4] = {10, 1, 2, 3};
  // The four bytes are copied as they stand, which puts them in network order on any host; the
  // emulator then shows 10.1.2.3.
  memcpy(&node.address, address, 4);
  ASSERT_EQ(DAdmOperation(master_, AO_REPL_NODE_MESSAGE, &node, sizeof node, 0), 0);
  EXPECT_NE(emu_->Command("admin-state").find("nodes=10.1.2.3"), std::string::npos);

  // Only the stored objects are needed, so each handle is released at once; the objects stay and
  // are found by name below. An AES key serves as the certificate too, so this covers the lookup
  // of the names and not their contents.
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(master_, "tls-key", ALG_AES_128, 0, &key), 0);
  DDestroyKey(&key, 0);
  ASSERT_EQ(DGenerateKey(master_, "tls-cert", ALG_AES_128, 0, &key), 0);
  DDestroyKey(&key, 0);
  TLS_BUNDLE_INFO bundle{};
  strcpy(bundle.key_id, "tls-key");
  strcpy(bundle.cert_id, "tls-cert");
  ASSERT_EQ(DAdmOperation(master_, AO_SET_TLS_BUNDLE, &bundle, sizeof bundle, 0), 0);
  EXPECT_NE(emu_->Command("admin-state").find("bundle-key=tls-key bundle-cert=tls-cert"), std::string::npos);
  // Only the certificate name changes, so the failure can be put down to the missing object.
  strcpy(bundle.cert_id, "missing");
  EXPECT_EQ(DAdmOperation(master_, AO_SET_TLS_BUNDLE, &bundle, sizeof bundle, 0), D_ERR_CANNOT_OPEN_OBJ);

  // The date record is the C library's broken-down time.
  struct tm when {};
  // tm_year counts from 1900 and tm_mon from 0, so 131 and 1 stand for February 2031.
  when.tm_year = 2031 - 1900;
  when.tm_mon = 1;
  when.tm_mday = 28;
  when.tm_hour = 23;
  when.tm_min = 59;
  when.tm_sec = 30;
  ASSERT_EQ(DAdmOperation(master_, AO_SET_DATE_TIME, &when, sizeof when, 0), 0);
  EXPECT_EQ(emu_->Command("date"), "2031-02-28 23:59:30");
}

TEST_F(AdminTest, AdministrationNeedsItsPermission) {
  // The clerk may list users and nothing else, so the refusals below come from the missing right
  // and not from the login.
  ASSERT_EQ(DCreateUser(master_, admin_test::User("clerk", "pw", ACL_LIST_USERS)), 0);
  HSESSIONCTX clerk = Open("clerk", "pw", kTls);
  ASSERT_NE(clerk, nullptr);
  uint32_t status = 0;
  // A status pointer is passed because a listing without one fails with D_INVALID_PARAM before the
  // rights are looked at.
  EXPECT_EQ(DIPFilterOperation(clerk, IP_FILTER_LIST, nullptr, nullptr, nullptr, nullptr, &status, 0),
            D_ERR_ACCESS_DENIED);
  EXPECT_EQ(DAdmOperation(clerk, AO_LOG_CACHE_ENABLE, nullptr, 0, 0), D_ERR_ACCESS_DENIED);
  PWD_SEC_POLICY policy{};
  EXPECT_EQ(DAdmOperation(clerk, AO_SET_PWD_SEC_POLICY, &policy, sizeof policy, 0), D_ERR_ACCESS_DENIED);
  // Reading the policy and keeping the session alive need no administration right, although
  // setting the policy does.
  EXPECT_EQ(DAdmOperation(clerk, AO_GET_PWD_SEC_POLICY, &policy, sizeof policy, 0), 0);
  EXPECT_EQ(DAdmOperation(clerk, AO_KEEPALIVE, nullptr, 0, 0), 0);
}

TEST_F(AdminTest, NetworkConfiguration) {
  void *info = nullptr;
  uint32_t count = 0;
  // At level 0 the library allocates the array and stores it in info, so the caller has to release
  // it with DFree once the last field has been read.
  ASSERT_EQ(DGetNetInfo(master_, &info, &count, NET_INFO_LEVEL_0), 0);
  ASSERT_EQ(count, 2u);
  auto *interfaces = static_cast<NET_INFO_INFO_0 *>(info);
  EXPECT_STREQ(interfaces[0].name, "eth0");
  EXPECT_STREQ(interfaces[0].address, "127.0.0.1");
  EXPECT_STREQ(interfaces[0].netmask, "255.0.0.0");
  EXPECT_STREQ(interfaces[0].gateway, "127.0.0.254");
  EXPECT_EQ(interfaces[0].mac[5], 1);
  // The unary plus passes a copy of the value; EXPECT_EQ binds its arguments by reference, which a
  // field of a packed structure does not allow.
  EXPECT_EQ(+interfaces[0].speed, 1000u);
  EXPECT_EQ(+interfaces[0].link_up, 1);
  EXPECT_STREQ(interfaces[1].name, "bond0");
  // For bond0 this field holds a word and not an address, so a reader cannot parse each gateway as
  // an IP.
  EXPECT_STREQ(interfaces[1].gateway, "balance");
  DFree(info);

  NET_INFO_INFO_1 extended{};
  // At level 1 info has to point at the caller's structure before the call. Only the interfaces
  // array inside it is allocated, so that is what gets freed; the structure itself is on the
  // stack.
  info = &extended;
  ASSERT_EQ(DGetNetInfo(master_, &info, &count, NET_INFO_LEVEL_1), 0);
  // Here count is the number of structures filled; the number of interfaces is in interface_count.
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(+extended.interface_count, 2u);
  EXPECT_STREQ(extended.interfaces[1].address, "10.0.0.5");
  EXPECT_STREQ(extended.routes, "default via 127.0.0.254 dev eth0");
  EXPECT_STREQ(extended.snmp_community, "public");
  EXPECT_STREQ(extended.snmp_location, "rack 7");
  EXPECT_STREQ(extended.snmp_trap_targets[0], "127.0.0.9");
  EXPECT_STREQ(extended.snmp_trap_targets[1], "");  // 255.255.255.255 means unset
  DFree(extended.interfaces);

  const int64_t sent = Requests(510);
  EXPECT_EQ(DGetNetInfo(master_, &info, &count, 2), D_INVALID_PARAM);
  EXPECT_EQ(Requests(510), sent);
  // A reply that promises more interfaces than it carries.
  emu_->Command("admin-state net-info-cut=41");
  // It still points at the structure above, so it is cleared first; the check for null then shows
  // that a failed call hands out no array.
  info = nullptr;
  EXPECT_EQ(DGetNetInfo(master_, &info, &count, NET_INFO_LEVEL_0), D_INVALID_RESPONSE);
  EXPECT_EQ(info, nullptr);
  emu_->Command("admin-state net-info-cut=0");
  // The session must still be usable after the malformed reply, once the emulator sends whole
  // replies again.
  EXPECT_EQ(DAdmOperation(master_, AO_KEEPALIVE, nullptr, 0, 0), 0);
}

}  // namespace
