// Backup and restore end to end against the emulator: a whole HSM moved into a fresh emulator (keys checked
// with OpenSSL's command line, files byte for byte), damaged, foreign and large images refused with nothing
// changed, the PIN and path rules, and single objects as blobs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "hsm_log_fixture.h"

namespace hsm_log_test {
namespace {

constexpr const char *kPin = "backup-pin-0001";
const std::string kMessage = "a message signed before and after the restore";

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng());
  return s;
}

struct Source {
  std::string data;
  size_t pos = 0;
  static int32_t Read(uint8_t *buffer, uint32_t *count, void *context, int32_t *is_final) {
    auto *src = static_cast<Source *>(context);
    size_t n = std::min<size_t>(*count, src->data.size() - src->pos);
    memcpy(buffer, src->data.data() + src->pos, n);
    src->pos += n;
    *count = static_cast<uint32_t>(n);
    *is_final = src->pos == src->data.size();
    return 0;
  }
};

int32_t WriteObject(HSESSIONCTX s, const std::string &name, const std::string &bytes) {
  Source src{bytes};
  return DWriteFile(s, name.c_str(), static_cast<uint32_t>(bytes.size()), Source::Read, &src);
}

std::string ReadObject(HSESSIONCTX s, const std::string &name) {
  std::string out;
  auto sink = [](const uint8_t *data, int32_t count, void *context, int32_t) -> int32_t {
    static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(data), static_cast<size_t>(count));
    return 0;
  };
  EXPECT_EQ(DReadFile(s, name.c_str(), sink, &out), 0) << name;
  return out;
}

struct SigningKey {
  const char *name;
  uint32_t alg;
  const char *openssl_verify;  // options of `openssl pkeyutl -verify` besides the key and files
  bool over_message;           // EdDSA signs the message itself
};
const SigningKey kSigningKeys[] = {
    {"rsa", ALG_RSA_2048, "-pkeyopt digest:sha256", false},
    {"ec", ALG_ECC_SECP256R1, "", false},
    {"ed", ALG_EC_ED25519, "-rawin", true},
};

// Signs the message with the named key and checks the signature with OpenSSL's command line against the
// public key the HSM hands out.
void ExpectSignsAndOpenSslVerifies(HSESSIONCTX s, const SigningKey &k, const std::string &dir) {
  SCOPED_TRACE(k.name);
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGetUserKey(s, k.name, 0, &key), 0);
  uint8_t pub[1024];
  uint32_t pub_len = sizeof pub;
  ASSERT_EQ(DExportKey(key, nullptr, PUBLICKEY_BLOB_X509, 0, pub, &pub_len), 0);
  std::string input = kMessage;
  uint32_t hash_alg = ALG_IDENTITY_FUNC;
  if (!k.over_message) {
    uint8_t digest[32];
    unsigned n = 0;
    EVP_Digest(kMessage.data(), kMessage.size(), digest, &n, EVP_sha256(), nullptr);
    input.assign(reinterpret_cast<char *>(digest), n);
    hash_alg = ALG_SHA2_256;
  }
  uint8_t sig[512];
  uint32_t sig_len = sizeof sig;
  ASSERT_EQ(DSignHashedData(key, reinterpret_cast<const uint8_t *>(input.data()), static_cast<uint32_t>(input.size()),
                            hash_alg, 0, sig, &sig_len), 0);
  DDestroyKey(&key, 0);
  const std::string base = dir + "/" + k.name;
  WriteFile(base + ".pub", std::string(reinterpret_cast<char *>(pub), pub_len));
  WriteFile(base + ".sig", std::string(reinterpret_cast<char *>(sig), sig_len));
  WriteFile(base + ".in", input);
  CommandResult r = RunCommand("openssl pkeyutl -verify -pubin -keyform DER -inkey '" + base + ".pub' " + k.openssl_verify +
                        " -in '" + base + ".in' -sigfile '" + base + ".sig'");
  EXPECT_EQ(r.code, 0) << r.output;
}

class BackupTest : public HsmTest {
 protected:
  // Users, a trust, keys of several families and files on the emulator of the fixture.
  void Populate() {
    for (const SigningKey &k : kSigningKeys) {
      HKEYCTX key = nullptr;
      ASSERT_EQ(DGenerateKey(admin_, k.name, k.alg, 0, &key), 0) << k.name;
      DDestroyKey(&key, 0);
    }
    HKEYCTX aes = nullptr;
    ASSERT_EQ(DGenerateKey(admin_, "aes", ALG_AES_256, EXPORTABLE_KEY, &aes), 0);
    aes_bytes_ = PlainKey(aes);
    DDestroyKey(&aes, 0);
    for (size_t size : {0, 1, 4096, 70000}) {
      files_["file" + std::to_string(size)] = RandomBytes(size, static_cast<uint32_t>(size));
      ASSERT_EQ(WriteObject(admin_, "file" + std::to_string(size), files_["file" + std::to_string(size)]), 0);
    }
    emu_->Command("obj-trust owner=admin grantee=bob bits=2");
  }

  std::string PlainKey(HKEYCTX key) {
    uint8_t raw[64];
    uint32_t len = sizeof raw;
    EXPECT_EQ(DExportKey(key, nullptr, PLAINTEXTKEY_BLOB, 0, raw, &len), 0);
    return std::string(reinterpret_cast<char *>(raw), len);
  }

  // What a restore must bring back, as the emulator shows it.
  std::string Snapshot(hsmemu::EmulatorProcess &emu) {
    return emu.Command("users") + "\n" + emu.Command("obj-list") + "\n" + emu.Command("user-get bob") + "\n" +
           emu.Command("ip-filter");
  }

  std::string Backup(const std::string &name) {
    const std::string path = dir_.path() + "/" + name;
    EXPECT_EQ(DBackupData(admin_, path.c_str(), kPin, D_BACKUP_TO_FILE), 0);
    return path;
  }

  std::map<std::string, std::string> files_;
  std::string aes_bytes_;
};

TEST_F(BackupTest, TheWholeHsmMovesIntoAFreshEmulator) {
  Populate();
  const std::string before = Snapshot(*emu_);
  const std::string path = Backup("hsm.bak");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the image is secret material
  EXPECT_EQ(emu_->Counter("backups"), 1);

  // The fresh emulator knows only the administrator, with the same password, to log in and restore.
  auto fresh = Start({.users = {{"admin", "admin-pw", 0xFFFFFFFF}}});
  HSESSIONCTX restorer = Open(*fresh, "admin", "admin-pw");
  ASSERT_EQ(DBackupData(restorer, path.c_str(), kPin, D_RESTORE_FROM_FILE), 0);
  EXPECT_EQ(Snapshot(*fresh), before);

  HSESSIONCTX admin = Open(*fresh, "admin", "admin-pw");
  for (const SigningKey &k : kSigningKeys) ExpectSignsAndOpenSslVerifies(admin, k, dir_.path());
  for (auto &[name, bytes] : files_) EXPECT_TRUE(ReadObject(admin, name) == bytes) << name;
  HKEYCTX aes = nullptr;
  ASSERT_EQ(DGetUserKey(admin, "aes", 0, &aes), 0);
  EXPECT_EQ(PlainKey(aes), aes_bytes_);
  DDestroyKey(&aes, 0);
  // Users come back with their passwords and the trust they were given.
  HSESSIONCTX bob = Open(*fresh, "bob", "bob-pw");
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(ReadObject(bob, "admin/file4096") == files_["file4096"]);
  // The restore is in the log.
  HSESSIONCTX mon = Open(*fresh, "mon", "mon-pw");
  uint32_t len = 0;
  uint8_t *text = nullptr;
  ASSERT_EQ(DGetStatLog(mon, 0, D_LOG_RANGE_WHOLE_TEXT, &len, &text), 0);
  EXPECT_NE(std::string(reinterpret_cast<char *>(text), len).find("HSM restored by admin"), std::string::npos);
  DFree(text);
}

TEST_F(BackupTest, DamagedImagesAreRefusedAndChangeNothing) {
  Populate();
  const std::string image = ReadFile(Backup("good.bak"));
  ASSERT_GT(image.size(), 200u);
  // Changes before the restore, so that a restore that went through would show.
  ASSERT_EQ(WriteObject(admin_, "after-backup", "x"), 0);
  const std::string before = Snapshot(*emu_);
  const std::string bad = dir_.path() + "/bad.bak";

  struct Case {
    std::string what;
    std::string bytes;
    std::vector<int32_t> codes;  // any of these
  };
  std::vector<Case> cases;
  const size_t n = image.size();
  for (size_t pos : {size_t{0}, size_t{5}, size_t{8}, size_t{9}, size_t{11}, size_t{20}, size_t{40}, size_t{55},
                     size_t{70}, size_t{90}, n / 2, n - 49, n - 33, n - 1}) {
    std::string flipped = image;
    flipped[pos] ^= 0x5A;
    cases.push_back({"byte " + std::to_string(pos) + " changed", flipped, {5026, 5027}});
  }
  cases.push_back({"cut by one byte", image.substr(0, n - 1), {5026}});
  cases.push_back({"cut in half", image.substr(0, n / 2), {5026}});
  cases.push_back({"one byte added", image + "x", {5026}});
  cases.push_back({"the header alone", image.substr(0, 8), {5026}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(bad, c.bytes);
    const int32_t rv = DBackupData(admin_, bad.c_str(), kPin, D_RESTORE_FROM_FILE);
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), rv), c.codes.end()) << rv;
    uint32_t size = 0;
    EXPECT_EQ(DGetStatLogSize(admin_, &size), 0);  // the session goes on
  }
  WriteFile(bad, image.substr(0, 7));  // not even a header: nothing is sent
  const int64_t restores = Requests(*emu_, 14);
  EXPECT_EQ(DBackupData(admin_, bad.c_str(), kPin, D_RESTORE_FROM_FILE), D_INVALID_FILE_SIZE);
  EXPECT_EQ(Requests(*emu_, 14), restores);
  // The right image under another PIN.
  WriteFile(bad, image);
  EXPECT_EQ(DBackupData(admin_, bad.c_str(), "another-pin", D_RESTORE_FROM_FILE), 5028);
  EXPECT_EQ(Snapshot(*emu_), before);
  EXPECT_EQ(ReadObject(admin_, "after-backup"), "x");
  EXPECT_EQ(emu_->Counter("restores"), 0);

  // An image of an instance with another master key.
  auto other = Start(Users({{"serial", "EMU0002"}}));
  HSESSIONCTX other_admin = Open(*other, "admin", "admin-pw");
  const std::string other_before = Snapshot(*other);
  EXPECT_EQ(DBackupData(other_admin, bad.c_str(), kPin, D_RESTORE_FROM_FILE), 5306);
  EXPECT_EQ(Snapshot(*other), other_before);
}

// The image as the emulator's contract describes it, opened and sealed again by an independent
// implementation (Python's hashlib and the cryptography package): the layout, the key derivation and the
// sealing are what docs/emulator.md says. An image sealed right whose content does not load (a damaged
// section) is refused whole: nothing of it, not even its good sections, replaces the state.
TEST_F(BackupTest, AnIndependentReaderOpensTheImageAndAResealedDamagedOneChangesNothing) {
  Populate();
  const std::string image = Backup("image.bak");
  const std::string script = dir_.path() + "/reseal.py";
  WriteFile(script, R"PY(
import hashlib, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
src, pin, out, damage = sys.argv[1], sys.argv[2].encode(), sys.argv[3], sys.argv[4] == "1"
img = open(src, "rb").read()
assert img[:4] == b"HSMB" and struct.unpack("<I", img[4:8])[0] == len(img) - 8
assert hashlib.sha256(img[:-32]).digest() == img[-32:]
assert img[8] == 1 and img[9] == 1
iterations = struct.unpack("<I", img[10:14])[0]
salt, nonce, check = img[34:50], img[50:62], img[62:78]
key = hashlib.pbkdf2_hmac("sha256", pin, salt, iterations, 48)
assert key[32:] == check
plain = AESGCM(key[:32]).decrypt(nonce, img[78:-32], img[:78])
count, pos, sections = struct.unpack("<I", plain[:4])[0], 4, []
for _ in range(count):
    n = struct.unpack("<H", plain[pos:pos + 2])[0]
    name = plain[pos + 2:pos + 2 + n].decode()
    pos += 2 + n
    m = struct.unpack("<I", plain[pos:pos + 4])[0]
    sections.append((name, plain[pos + 4:pos + 4 + m]))
    pos += 4 + m
assert pos == len(plain)
print(" ".join(name for name, _ in sections))
if damage:
    sections = [(n, d + b"object broken\n" if n == "objects" else d) for n, d in sections]
body = struct.pack("<I", len(sections)) + b"".join(
    struct.pack("<H", len(n)) + n.encode() + struct.pack("<I", len(d)) + d for n, d in sections)
head = b"HSMB" + struct.pack("<I", 78 + len(body) + 16 + 32 - 8) + img[8:78]
sealed = head + AESGCM(key[:32]).encrypt(nonce, body, head)
open(out, "wb").write(sealed + hashlib.sha256(sealed).digest())
)PY");
  const std::string resealed = dir_.path() + "/resealed.bak", damaged = dir_.path() + "/damaged.bak";
  CommandResult good = RunCommand("python3 '" + script + "' '" + image + "' " + kPin + " '" + resealed + "' 0");
  ASSERT_EQ(good.code, 0) << good.output;
  EXPECT_NE(good.output.find("users"), std::string::npos) << good.output;
  EXPECT_NE(good.output.find("objects"), std::string::npos) << good.output;
  ASSERT_EQ(RunCommand("python3 '" + script + "' '" + image + "' " + kPin + " '" + damaged + "' 1").code, 0);

  ASSERT_EQ(WriteObject(admin_, "after-backup", "x"), 0);
  ASSERT_EQ(DRemoveObj(admin_, "file1"), 0);
  const std::string before = Snapshot(*emu_);
  EXPECT_EQ(DBackupData(admin_, damaged.c_str(), kPin, D_RESTORE_FROM_FILE), 5027);
  EXPECT_EQ(Snapshot(*emu_), before);
  // The same content sealed again without the damage restores: the refusal came from the section alone.
  ASSERT_EQ(DBackupData(admin_, resealed.c_str(), kPin, D_RESTORE_FROM_FILE), 0);
  EXPECT_NE(Snapshot(*emu_), before);
  EXPECT_TRUE(ReadObject(admin_, "file1") == files_["file1"]);
}

TEST_F(BackupTest, DirectionTwoKeepsTheNetworkConfiguration) {
  uint32_t status = 0;
  ASSERT_EQ(DIPFilterOperation(admin_, IP_FILTER_ADD, "bob", "127.0.0.9", nullptr, nullptr, &status, 0), 0);
  const std::string path = Backup("net.bak");
  ASSERT_EQ(DIPFilterOperation(admin_, IP_FILTER_REMOVE, "bob", "127.0.0.9", nullptr, nullptr, &status, 0), 0);
  ASSERT_EQ(DIPFilterOperation(admin_, IP_FILTER_ADD, "", "127.0.0.7", nullptr, nullptr, &status, 0), 0);
  const std::string current = emu_->Command("ip-filter");
  ASSERT_EQ(DBackupData(admin_, path.c_str(), kPin, D_RESTORE_KEEP_NETWORK), 0);
  EXPECT_EQ(emu_->Command("ip-filter"), current);
  // The keep flag is bit 31 of the body's size word, never of the header's length word.
  const int64_t file_size = static_cast<int64_t>(std::filesystem::file_size(path));
  EXPECT_EQ(emu_->Counter("restore.length_word"), file_size);
  EXPECT_EQ(emu_->Counter("restore.size_word"), file_size | 0x80000000LL);
  ASSERT_EQ(DBackupData(admin_, path.c_str(), kPin, D_RESTORE_FROM_FILE), 0);
  EXPECT_NE(emu_->Command("ip-filter").find("bob@127.0.0.9"), std::string::npos);
  EXPECT_EQ(emu_->Counter("restore.size_word"), file_size);
  EXPECT_EQ(emu_->Counter("restores"), 2);
}

TEST_F(BackupTest, PinsPathsAndPermissions) {
  const std::string path = dir_.path() + "/p.bak";
  const std::string pin7(7, 'p'), pin8(8, 'p'), pin32(32, 'p'), pin33(33, 'p');
  EXPECT_EQ(DBackupData(admin_, path.c_str(), pin7.c_str(), D_BACKUP_TO_FILE), D_INVALID_PIN_LEN);
  EXPECT_EQ(DBackupData(admin_, path.c_str(), pin33.c_str(), D_RESTORE_FROM_FILE), D_INVALID_PIN_LEN);
  EXPECT_EQ(Requests(*emu_, 13) + Requests(*emu_, 14), 0);
  for (const std::string &pin : {pin8, pin32}) {
    ASSERT_EQ(DBackupData(admin_, path.c_str(), pin.c_str(), D_BACKUP_TO_FILE), 0);
    EXPECT_EQ(DBackupData(admin_, path.c_str(), pin.c_str(), D_RESTORE_KEEP_NETWORK), 0);
  }
  EXPECT_EQ(DBackupData(nullptr, path.c_str(), kPin, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DBackupData(admin_, nullptr, kPin, 0), D_INVALID_PARAM);
  EXPECT_EQ(DBackupData(admin_, path.c_str(), nullptr, 0), D_INVALID_PARAM);
  EXPECT_EQ(DBackupData(admin_, path.c_str(), kPin, 3), D_INVALID_TYPE);

  // A path that cannot be written, or read, costs no request and leaves the session usable.
  const int64_t backups = Requests(*emu_, 13);
  const std::string missing = dir_.path() + "/no/such/folder/x.bak";
  EXPECT_EQ(DBackupData(admin_, missing.c_str(), kPin, D_BACKUP_TO_FILE), D_OPEN_FILE_FAILED);
  EXPECT_EQ(DBackupData(admin_, missing.c_str(), kPin, D_RESTORE_FROM_FILE), D_OPEN_FILE_FAILED);
  EXPECT_EQ(DBackupData(admin_, dir_.path().c_str(), kPin, D_RESTORE_FROM_FILE), D_OPEN_FILE_FAILED);
  EXPECT_EQ(Requests(*emu_, 13), backups);

  // A backup that fails leaves an existing file as it was and no file of its own.
  WriteFile(path, "an earlier file");
  HSESSIONCTX bob = Open(*emu_, "bob", "bob-pw");
  EXPECT_EQ(DBackupData(bob, path.c_str(), kPin, D_BACKUP_TO_FILE), 5002);
  EXPECT_EQ(DBackupData(bob, path.c_str(), kPin, D_RESTORE_FROM_FILE), 5002);
  uint32_t size = 0;
  EXPECT_EQ(DGetStatLogSize(bob, &size), 5002);  // the refused restore left the connection in step
  emu_->SetFault("drop-mid-reply", 1, 1, 13);
  EXPECT_EQ(DBackupData(admin_, path.c_str(), kPin, D_BACKUP_TO_FILE), D_RECV_FAILED);
  EXPECT_EQ(ReadFile(path), "an earlier file");
  HSESSIONCTX admin2 = Open(*emu_, "admin", "admin-pw");
  emu_->SetFault("reply-length", -5, 1, 13);  // a length no image can have
  EXPECT_EQ(DBackupData(admin2, path.c_str(), kPin, D_BACKUP_TO_FILE), D_INVALID_PACKAGE_SIZE);
  EXPECT_EQ(ReadFile(path), "an earlier file");
  size_t entries = 0;
  for (auto &e : std::filesystem::directory_iterator(dir_.path())) entries += e.path().filename() != "no" ? 1 : 0;
  EXPECT_EQ(entries, 1u);
  // A good backup replaces it.
  HSESSIONCTX admin = Open(*emu_, "admin", "admin-pw");
  ASSERT_EQ(DBackupData(admin, path.c_str(), kPin, D_BACKUP_TO_FILE), 0);
  EXPECT_EQ(ReadFile(path).substr(0, 4), "HSMB");
}

// A backup writes into "<target>.backup-XXXXXX" (mode 0600), locked while it writes. One left by a process
// that was killed is locked by nobody, and the next backup into the same folder removes it, whatever its
// target; one that a live backup holds stays, and so do files that only look like one: another form of
// name, wider permissions (a user's own file), or a second link.
TEST_F(BackupTest, StaleTemporaryFilesOfKilledBackupsAreRemovedByTheNextInTheirFolder) {
  const std::string path = dir_.path() + "/stale.bak";
  const std::string stale = path + ".backup-Ab12Cd", live = path + ".backup-Zz99Yy";
  const std::string other_target = dir_.path() + "/other.bak.backup-Ab12Cd";
  for (const std::string &f : {stale, live, other_target}) {
    WriteFile(f, "HSMB half an image");
    chmod(f.c_str(), 0600);
  }
  const std::string linked = dir_.path() + "/linked.bak.backup-Qq11Ww";
  WriteFile(linked, "HSMB with a second name");
  chmod(linked.c_str(), 0600);
  ASSERT_EQ(link(linked.c_str(), (dir_.path() + "/second-name").c_str()), 0);
  const std::string others[] = {path + ".backup-Ab12Cd7", path + ".backup-Ab1.Cd", path + ".partial",
                                dir_.path() + "/notes.backup-202401"};
  for (const std::string &f : others) {
    WriteFile(f, "not ours");
    chmod(f.c_str(), 0640);
  }
  chmod(others[0].c_str(), 0600);
  chmod(others[1].c_str(), 0600);
  const int held = open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);  // as the backup that writes it holds it

  ASSERT_EQ(DBackupData(admin_, path.c_str(), kPin, D_BACKUP_TO_FILE), 0);
  EXPECT_EQ(ReadFile(path).substr(0, 4), "HSMB");
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(other_target));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(linked));
  for (const std::string &f : others) EXPECT_EQ(ReadFile(f), "not ours") << f;
  close(held);
  // Its holder gone, the next backup removes it too, and leaves no file of its own behind.
  ASSERT_EQ(DBackupData(admin_, path.c_str(), kPin, D_BACKUP_TO_FILE), 0);
  std::set<std::string> left;
  for (auto &e : std::filesystem::directory_iterator(dir_.path())) left.insert(e.path().string());
  std::set<std::string> expected = {path, linked, dir_.path() + "/second-name"};
  expected.insert(std::begin(others), std::end(others));
  EXPECT_EQ(left, expected);
}

// A process killed (kill -9) in the middle of a backup leaves its temporary file; after a restart, a backup
// to another name in that folder removes it.
TEST_F(BackupTest, AKilledBackupLeavesNothingOnceTheNextBackupRunsInItsFolder) {
  const std::string first = dir_.path() + "/first.bak";
  emu_->SetFault("stall", 1, 1, 13);  // the backup is never answered: the child waits in it
  auto first_temps = [&] {
    std::vector<std::string> found;
    for (auto &e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename().string().rfind("first.bak", 0) == 0) found.push_back(e.path().filename().string());
    }
    return found;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A connection of its own: the cached ones are the parent's.
    if (HSESSIONCTX s = Open(*emu_, "admin", "admin-pw", CLEAR_CONN | CACHE_BYPASS)) {
      DBackupData(s, first.c_str(), kPin, D_BACKUP_TO_FILE);
    }
    _exit(1);
  }
  for (int i = 0; i < 1000 && first_temps().empty(); ++i) usleep(10000);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(first_temps().size(), 1u);
  EXPECT_EQ(first_temps()[0].rfind("first.bak.backup-", 0), 0u);

  const std::string second = dir_.path() + "/second.bak";
  ASSERT_EQ(DBackupData(admin_, second.c_str(), kPin, D_BACKUP_TO_FILE), 0);
  EXPECT_EQ(ReadFile(second).substr(0, 4), "HSMB");
  EXPECT_TRUE(first_temps().empty());
}

// Files of 2 GiB and more take the large form, which needs firmware 3.9.0.2; a sparse file shows the choice
// without moving 2 GiB (the emulator refuses an image that large at its header).
TEST_F(BackupTest, LargeFilesNeedNewerFirmwareAndTheLargeRequest) {
  const std::string path = dir_.path() + "/large.bak";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 0x7FFFFFFF), 0);
  close(fd);
  auto old = Start({.users = {{"admin", "admin-pw", 0xFFFFFFFF}}, .version = "3.9.0.1"});
  HSESSIONCTX s = Open(*old, "admin", "admin-pw");
  EXPECT_EQ(DBackupData(s, path.c_str(), kPin, D_RESTORE_FROM_FILE), D_INVALID_SERVER_VERSION);
  EXPECT_EQ(Requests(*old, 14) + Requests(*old, 58), 0);

  EXPECT_EQ(DBackupData(admin_, path.c_str(), kPin, D_RESTORE_KEEP_NETWORK), 5026);
  EXPECT_EQ(Requests(*emu_, 58), 1);
  EXPECT_EQ(Requests(*emu_, 14), 0);
  // One byte less takes the small form.
  ASSERT_EQ(truncate(path.c_str(), 0x7FFFFFFE), 0);
  EXPECT_EQ(DBackupData(admin_, path.c_str(), kPin, D_RESTORE_FROM_FILE), 5026);
  EXPECT_EQ(Requests(*emu_, 14), 1);
}

TEST_F(BackupTest, SingleObjectsAsBlobs) {
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(admin_, "ec", ALG_ECC_SECP256R1, 0, &key), 0);  // not exportable: the blob still carries it
  DDestroyKey(&key, 0);
  uint8_t blob[8192];
  uint32_t len = sizeof blob;
  ASSERT_EQ(DBackupObject(admin_, D_BACKUP_OBJECT, "ec", kPin, blob, &len, 0), 0);
  ASSERT_GT(len, 100u);
  ASSERT_EQ(DBackupObject(admin_, D_RESTORE_OBJECT, "ed-copy-of-ec", kPin, blob, &len, 0), 0);
  // The copy is the same key: a signature of one verifies with the public key of the other.
  auto pub = [&](const char *name) {
    HKEYCTX k = nullptr;
    EXPECT_EQ(DGetUserKey(admin_, name, 0, &k), 0);
    uint8_t der[256];
    uint32_t n = sizeof der;
    EXPECT_EQ(DExportKey(k, nullptr, PUBLICKEY_BLOB_X509, 0, der, &n), 0);
    DDestroyKey(&k, 0);
    return std::string(reinterpret_cast<char *>(der), n);
  };
  EXPECT_EQ(pub("ec"), pub("ed-copy-of-ec"));
  EXPECT_EQ(DBackupObject(admin_, D_RESTORE_OBJECT, "ec", kPin, blob, &len, 0), 5022);
  EXPECT_EQ(DBackupObject(admin_, D_RESTORE_OBJECT, "other", "wrong-pin-1", blob, &len, 0), 5028);
  blob[len / 2] ^= 1;
  EXPECT_EQ(DBackupObject(admin_, D_RESTORE_OBJECT, "other", kPin, blob, &len, 0), 5027);

  // A buffer too small: D_MORE_DATA and the length left as it was; the session goes on.
  ASSERT_EQ(WriteObject(admin_, "big", RandomBytes(3000, 7)), 0);
  uint32_t small = 4096;
  EXPECT_EQ(DBackupObject(admin_, D_BACKUP_OBJECT, "big", kPin, blob, &small, 0), D_MORE_DATA);
  EXPECT_EQ(small, 4096u);
  uint32_t size_only = sizeof blob;
  EXPECT_EQ(DBackupObject(admin_, D_BACKUP_OBJECT, "big", kPin, nullptr, &size_only, 0), 0);
  EXPECT_GT(size_only, 4096u);

  // Argument rules, checked before anything is sent.
  const int64_t sent = Requests(*emu_, 59) + Requests(*emu_, 60);
  EXPECT_EQ(DBackupObject(admin_, 3, "ec", kPin, blob, &len, 0), D_INVALID_TYPE);
  EXPECT_EQ(DBackupObject(admin_, 3, "ec", "short", blob, &len, 0), D_INVALID_PIN_LEN);
  EXPECT_EQ(DBackupObject(admin_, D_RESTORE_OBJECT, "ec", kPin, nullptr, &len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DBackupObject(admin_, D_BACKUP_OBJECT, nullptr, kPin, blob, &len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DBackupObject(admin_, D_BACKUP_OBJECT, std::string(50, 'n').c_str(), kPin, blob, &len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DBackupObject(nullptr, D_BACKUP_OBJECT, "ec", kPin, blob, &len, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(Requests(*emu_, 59) + Requests(*emu_, 60), sent);

  // Another HSM refuses the blob; a user without the backup right gets nothing.
  auto other = Start(Users({{"serial", "EMU0002"}}));
  HSESSIONCTX other_admin = Open(*other, "admin", "admin-pw");
  len = sizeof blob;
  ASSERT_EQ(DBackupObject(admin_, D_BACKUP_OBJECT, "ec", kPin, blob, &len, 0), 0);
  EXPECT_EQ(DBackupObject(other_admin, D_RESTORE_OBJECT, "ec", kPin, blob, &len, 0), 5306);
  HSESSIONCTX bob = Open(*emu_, "bob", "bob-pw");
  EXPECT_EQ(DBackupObject(bob, D_BACKUP_OBJECT, "admin/ec", kPin, blob, &len, 0), 5002);
}

}  // namespace
}  // namespace hsm_log_test
