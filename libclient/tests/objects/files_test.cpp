// Files and listings end to end against the emulator: data objects written in pieces and read back byte
// for byte, the piece and name rules, sources that break their promise, replies cut or malformed on the
// wire, and listings of 0, 1 and 1,000 objects with the "owner/name" form.
#include <random>

#include "objects_fixture.h"

namespace objects_test {
namespace {

// Hands out `data` in pieces of at most `piece` bytes (capped by the offered count), then is_final.
// `extra` bytes are added to the last piece or `short_by` left out, to break the promised length.
struct MemorySource {
  std::string data;
  size_t piece = D_FILE_PIECE_SIZE;
  size_t pos = 0;
  uint32_t oversized_piece = 0;  // when set, the first piece claims this many bytes

  static int32_t Read(uint8_t *buffer, uint32_t *count, void *context, int32_t *is_final) {
    auto *src = static_cast<MemorySource *>(context);
    if (src->oversized_piece != 0) {
      *count = src->oversized_piece;
      return 0;
    }
    size_t n = std::min({static_cast<size_t>(*count), src->piece, src->data.size() - src->pos});
    memcpy(buffer, src->data.data() + src->pos, n);
    src->pos += n;
    *count = static_cast<uint32_t>(n);
    *is_final = src->pos == src->data.size() ? 1 : 0;
    return 0;
  }
};

struct MemorySink {
  std::string data;
  int calls = 0;
  int last_flags = 0;         // calls with is_last 1
  bool last_not_final = false;  // is_last 1 on a call before the end
  int32_t largest = 0;

  static int32_t Write(const uint8_t *bytes, int32_t count, void *context, int32_t is_last) {
    auto *sink = static_cast<MemorySink *>(context);
    if (sink->last_flags > 0) sink->last_not_final = true;
    sink->data.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(count));
    ++sink->calls;
    sink->largest = std::max(sink->largest, count);
    if (is_last) ++sink->last_flags;
    return 0;
  }
};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng());
  return s;
}

using FilesTest = ObjectsTest;

TEST_F(FilesTest, WrittenFilesReadBackByteForByteInPiecesOfAtMost4096) {
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 3 * 1024 * 1024 + 17};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "file" + std::to_string(size);
    MemorySource src{RandomBytes(size, static_cast<uint32_t>(size)), size % 2 ? size_t{D_FILE_PIECE_SIZE} : size_t{1000}};
    ASSERT_EQ(DWriteFile(session_, name.c_str(), static_cast<uint32_t>(size), MemorySource::Read, &src), 0);
    MemorySink sink;
    ASSERT_EQ(DReadFile(session_, name.c_str(), MemorySink::Write, &sink), 0);
    EXPECT_TRUE(sink.data == src.data);
    EXPECT_LE(sink.largest, D_FILE_PIECE_SIZE);
    EXPECT_EQ(sink.last_flags, size == 0 ? 0 : 1);  // an empty object never calls the sink
    EXPECT_EQ(sink.calls == 0, size == 0);
    EXPECT_FALSE(sink.last_not_final);
  }
  EXPECT_NE(emu_->Command("obj-get owner=alice name=file1").find("alg=12"), std::string::npos);
}

// Over TLS a body of several MiB goes out in writes of many records each, and the reads take many
// pieces to a record: what one transport writes, both read back byte for byte.
TEST_F(FilesTest, FilesWrittenOverTlsReadBackOverEitherTransport) {
  HSESSIONCTX tls = Open("alice", "alice-pw", ENCRYPTED_CONN);
  ASSERT_NE(tls, nullptr);
  MemorySource src{RandomBytes(5 * 1024 * 1024 + 3, 7)};
  ASSERT_EQ(DWriteFile(tls, "over-tls", static_cast<uint32_t>(src.data.size()), MemorySource::Read, &src), 0);
  for (HSESSIONCTX s : {tls, session_}) {
    MemorySink sink;
    ASSERT_EQ(DReadFile(s, "over-tls", MemorySink::Write, &sink), 0);
    EXPECT_TRUE(sink.data == src.data);
  }
}

TEST_F(FilesTest, NameLimitsAreCheckedBeforeAnythingIsSent) {
  const std::string n32(32, 'w'), n33(33, 'w'), n49(49, 'r'), n50(50, 'r');
  MemorySource src{"abc"};
  // Data objects take names of up to 32 characters, and longer ones are refused, never cut.
  EXPECT_EQ(DWriteFile(session_, n33.c_str(), 3, MemorySource::Read, &src), D_INVALID_KEY_ID);
  EXPECT_EQ(DWriteFile(session_, nullptr, 3, MemorySource::Read, &src), D_INVALID_KEY_ID);
  EXPECT_EQ(Requests(25), 0);
  EXPECT_EQ(DWriteFile(session_, n32.c_str(), 3, MemorySource::Read, &src), 0);
  // Reads take up to 49 (the 50-byte field); 50 are refused.
  emu_->Command("obj-put owner=alice name=" + n49 + " alg=12 hex=0a0b");
  MemorySink sink;
  EXPECT_EQ(DReadFile(session_, n50.c_str(), MemorySink::Write, &sink), D_INVALID_PARAM);
  EXPECT_EQ(DReadFile(session_, nullptr, MemorySink::Write, &sink), D_INVALID_PARAM);
  EXPECT_EQ(Requests(20), 0);
  EXPECT_EQ(DReadFile(session_, n49.c_str(), MemorySink::Write, &sink), 0);
  EXPECT_EQ(sink.data, "\x0a\x0b");
  // Argument checks.
  EXPECT_EQ(DReadFile(session_, "x", nullptr, nullptr), D_INVALID_CALLBACK);
  EXPECT_EQ(DWriteFile(session_, "x", 1, nullptr, nullptr), D_INVALID_CALLBACK);
  EXPECT_EQ(DReadFile(nullptr, "x", MemorySink::Write, &sink), D_INVALID_CONTEXT);
  EXPECT_EQ(DWriteFile(nullptr, "x", 1, MemorySource::Read, &src), D_INVALID_CONTEXT);
  // Refusals of the HSM come back unchanged and the session goes on.
  EXPECT_EQ(DReadFile(session_, "missing", MemorySink::Write, &sink), 5004);
  EXPECT_EQ(DWriteFile(session_, n32.c_str(), 3, [](uint8_t *b, uint32_t *c, void *, int32_t *f) -> int32_t {
              memcpy(b, "xyz", 3), *c = 3, *f = 1;
              return 0;
            }, nullptr), 5022);
  EXPECT_EQ(DReadFile(session_, n32.c_str(), MemorySink::Write, &sink), 0);
}

TEST_F(FilesTest, SourcesThatBreakTheAnnouncedLengthFailAndLeaveNoObject) {
  struct Row {
    const char *what;
    uint32_t announced;
    MemorySource src;
    int32_t want;
  } rows[] = {
      {"more than announced", 5000, {RandomBytes(5001, 1)}, D_INVALID_FILE_SIZE},
      {"fewer by the final piece", 5000, {RandomBytes(4999, 2)}, D_INVALID_FILE_SIZE},
      {"a piece above 4096", 5000, {RandomBytes(5000, 3), D_FILE_PIECE_SIZE, 0, D_FILE_PIECE_SIZE + 1}, D_CALLBACK_ERROR},
  };
  for (Row &row : rows) {
    SCOPED_TRACE(row.what);
    HSESSIONCTX s = Open("alice", "alice-pw");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(DWriteFile(s, "broken", row.announced, MemorySource::Read, &row.src), row.want);
    // The request never finished on that connection (it went out in part, and was closed, or not at all):
    // nothing is stored.
    EXPECT_EQ(DCloseSession(&opened_.back(), 0), 0);
    emu_->WaitCounter("sessions_open", 1, "eq");  // the emulator has let the connection go
    EXPECT_THROW(emu_->Command("obj-get owner=alice name=broken"), hsmemu::EmulatorError);
  }
  // The first session is untouched by the others.
  MemorySource good{"ok"};
  EXPECT_EQ(DWriteFile(session_, "fine", 2, MemorySource::Read, &good), 0);
}

// The HSM refuses a write while its bytes are still streaming: the error comes back, nothing is stored.
// A short write has gone out whole and the session stays in step; a long one stops where the refusal was
// seen, and since the HSM would take anything further as the rest of the data, its connection is closed.
TEST_F(FilesTest, AWriteRefusedMidStreamStopsAndStoresNothing) {
  struct Row {
    const char *what;
    uint32_t flags;
    uint32_t size;
    bool session_kept;
  } rows[] = {
      {"short, plain", CLEAR_CONN, 5000, true},
      {"long, plain", CLEAR_CONN, 16u << 20, false},
      {"long, TLS", ENCRYPTED_CONN, 16u << 20, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    HSESSIONCTX s = Open("alice", "alice-pw", row.flags);
    ASSERT_NE(s, nullptr);
    // The source waits, 128 KiB in (the first write has gone), until the HSM has answered, so the answer is
    // there to be seen while most of the data is still to come.
    struct Source {
      hsmemu::EmulatorProcess *emu;
      uint32_t size, pos = 0;
      static int32_t Read(uint8_t *buffer, uint32_t *count, void *context, int32_t *is_final) {
        auto *src = static_cast<Source *>(context);
        if (src->pos == 32 * D_FILE_PIECE_SIZE) src->emu->WaitCounter("injected_refusals", 1);
        *count = std::min(*count, src->size - src->pos);
        memset(buffer, 'x', *count);
        src->pos += *count;
        *is_final = src->pos == src->size ? 1 : 0;
        return 0;
      }
    } src{emu_.get(), row.size};
    emu_->ResetCounters();
    emu_->SetFault("early-refusal", 5022, 1, 25);
    EXPECT_EQ(DWriteFile(s, "refused", row.size, Source::Read, &src), 5022);
    EXPECT_THROW(emu_->Command("obj-get owner=alice name=refused"), hsmemu::EmulatorError);
    MemorySource next{"after"};
    if (row.session_kept) {
      EXPECT_EQ(DWriteFile(s, "after", 5, MemorySource::Read, &next), 0);
      EXPECT_EQ(src.pos, row.size);
    } else {
      EXPECT_LT(src.pos, row.size);
      EXPECT_EQ(DWriteFile(s, "after", 5, MemorySource::Read, &next), D_SEND_FAILED);
      emu_->WaitCounter("sessions_open", 1, "eq");
    }
    EXPECT_EQ(DCloseSession(&opened_.back(), 0), 0);
  }
  MemorySource good{"ok"};
  EXPECT_EQ(DWriteFile(session_, "fine", 2, MemorySource::Read, &good), 0);
}

TEST_F(FilesTest, CutOrOversizedReadRepliesFailWithoutOverRead) {
  emu_->Command("obj-put owner=alice name=big alg=12 hex=" + qelvo_test::Hex(RandomBytes(10000, 4).data(), 10000));
  struct Row {
    const char *what;
    const char *fault;
    int64_t value;
    int32_t want;
  } rows[] = {
      {"connection ends mid-object", "drop-mid-reply", 1, D_RECV_FAILED},
      {"size above the bound", "reply-length", 0x7FFFFFF0, D_INVALID_PACKAGE_SIZE},
      {"negative size", "reply-length", -5, D_INVALID_PACKAGE_SIZE},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    HSESSIONCTX s = Open("alice", "alice-pw");
    ASSERT_NE(s, nullptr);
    emu_->SetFault(row.fault, row.value, 1, 20);
    MemorySink sink;
    EXPECT_EQ(DReadFile(s, "big", MemorySink::Write, &sink), row.want);
    EXPECT_LT(sink.data.size(), 10000u);
    EXPECT_EQ(sink.last_flags, 0);
  }
}

TEST_F(FilesTest, ListingsOfNoneOneAndAThousandObjects) {
  NameList empty;
  ASSERT_EQ(DListObjs(session_, NameList::Collect, &empty), 0);
  EXPECT_TRUE(empty.names.empty());
  EXPECT_EQ(empty.final_calls, 1);
  EXPECT_TRUE(empty.final_name_empty);

  emu_->Command("obj-put owner=alice name=only alg=12 hex=00");
  NameList one;
  ASSERT_EQ(DListObjs(session_, NameList::Collect, &one), 0);
  EXPECT_EQ(one.names, std::vector<std::string>{"only"});

  std::vector<std::string> want;
  for (int i = 0; i < 999; ++i) {
    char name[16];
    snprintf(name, sizeof name, "obj%04d", i);
    want.push_back(name);
    emu_->Command(std::string("obj-put owner=alice name=") + name + " alg=12 hex=00");
  }
  want.push_back("only");
  NameList many;
  ASSERT_EQ(DListObjs(session_, NameList::Collect, &many), 0);
  EXPECT_EQ(many.names, want);
  EXPECT_EQ(many.final_calls, 1);
  EXPECT_FALSE(many.called_after_final);
}

TEST_F(FilesTest, ObjectsOfATrustingOwnerAreListedAndReadAsOwnerSlashName) {
  HSESSIONCTX bob = Open("bob", "bob-pw");
  MemorySource src{"bob's data"};
  ASSERT_EQ(DWriteFile(bob, "shared", 10, MemorySource::Read, &src), 0);
  NameList before;
  ASSERT_EQ(DListObjs(session_, NameList::Collect, &before), 0);
  EXPECT_TRUE(before.names.empty());
  emu_->Command("obj-trust owner=bob grantee=alice bits=2");
  NameList after;
  ASSERT_EQ(DListObjs(session_, NameList::Collect, &after), 0);
  EXPECT_EQ(after.names, std::vector<std::string>{"bob/shared"});
  MemorySink sink;
  ASSERT_EQ(DReadFile(session_, after.names[0].c_str(), MemorySink::Write, &sink), 0);
  EXPECT_EQ(sink.data, "bob's data");
}

TEST_F(FilesTest, MalformedListEntriesEndTheListWithInvalidResponse) {
  emu_->Command("obj-put owner=alice name=a alg=12 hex=00");
  emu_->Command("obj-put owner=alice name=b alg=12 hex=00");
  struct Row {
    const char *what;
    const char *fault;
    int64_t value;
  } rows[] = {
      {"entry without its terminator", "reply-length", 1},  // "a" without the NUL
      {"empty entry", "reply-length", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    HSESSIONCTX s = Open("alice", "alice-pw");
    emu_->SetFault(row.fault, row.value, 1, 16);
    NameList list;
    EXPECT_EQ(DListObjs(s, NameList::Collect, &list), D_INVALID_RESPONSE);
    EXPECT_TRUE(list.names.empty());
    EXPECT_EQ(list.final_calls, 1);
  }
  // Argument checks and the withdrawn filter form, which sends nothing.
  NameList list;
  EXPECT_EQ(DListObjs(session_, nullptr, &list), D_INVALID_CALLBACK);
  EXPECT_EQ(DListObjs(nullptr, NameList::Collect, &list), D_INVALID_CONTEXT);
  EXPECT_EQ(DListObjsFilter(session_, 1, "x", NameList::Collect, nullptr), D_DEPRECATED);
  EXPECT_EQ(list.final_calls, 0);
  EXPECT_EQ(Requests(16), 2);
}

}  // namespace
}  // namespace objects_test
