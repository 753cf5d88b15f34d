/*
 * Exercises the key loader against real files in a temporary directory that each test gets for
 * itself. The tests follow the loader's branches in turn: no path, a missing file, a file that
 * decodes, a file that does not, a failed read and a failed write. Wherever a load must fail on
 * something that exists, the test afterwards checks that it is still there unchanged, because
 * losing the stored identity is the outcome the loader has to prevent. Error texts are compared
 * too, since their prefix tells which step failed.
 */
#include "p2pnet/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "libp2p/crypto/peer_id.h"
#include "util/files.h"

namespace korvel::p2pnet {
namespace {

namespace fs = std::filesystem;
using libp2p::KeyType;
using libp2p::PeerId;
using libp2p::PrivateKey;

class IdentityKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvel-identity-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so the name may be copied to dir_ only
    // after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // A test may leave entries without permissions, so owner rights are added back before the
    // removal. Errors go to ec and are ignored, which keeps cleanup from throwing.
    for (auto& p : fs::recursive_directory_iterator(dir_, ec)) {
      fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
  }
  std::string path(std::string_view rel) const { return (fs::path(dir_) / rel).string(); }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 07777;
  }
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    // Stream buffer iterators take the raw bytes without skipping whitespace. A file that cannot
    // be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string& p, std::string_view data) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the loader opens it.
    std::ofstream(p, std::ios::binary) << data;
  }
  std::string dir_;
};

TEST_F(IdentityKeyFile, EmptyPathGivesAFreshUnstoredEd25519KeyEachTime) {
  auto a = loadOrCreateKey("").value();
  auto b = loadOrCreateKey("").value();
  EXPECT_EQ(a.type(), KeyType::kEd25519);
  EXPECT_NE(PeerId::fromPublicKey(a.publicKey()), PeerId::fromPublicKey(b.publicKey()));
}

TEST_F(IdentityKeyFile, MissingFileIsCreatedPrivatelyAndReusedNextStart) {
  std::string keyPath = path("state/p2p/identity.key");
  auto first = loadOrCreateKey(keyPath).value();
  EXPECT_EQ(first.type(), KeyType::kEd25519);
  EXPECT_EQ(modeOf(keyPath), 0600u);
  // Neither directory existed before the call, so both modes come from the loader's own directory
  // creation, the intermediate level included.
  EXPECT_EQ(modeOf(path("state/p2p")), 0700u);
  EXPECT_EQ(modeOf(path("state")), 0700u);
  // The marshalled PrivateKey and nothing else: type 1, 64 key bytes.
  std::string stored = contents(keyPath);
  // Four leading bytes plus 64 key bytes make 68; the fourth of them, 0x40, is that length of 64.
  ASSERT_EQ(stored.size(), 68u);
  EXPECT_EQ(stored.substr(0, 4), std::string("\x08\x01\x12\x40", 4));
  EXPECT_EQ(toBytes(stored), first.marshal());
  // No partial files stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path("state/p2p")), fs::directory_iterator()), 1);

  auto second = loadOrCreateKey(keyPath).value();
  EXPECT_TRUE(second == first);
}

TEST_F(IdentityKeyFile, LoadsAnyKeyTypeTheSerialisationHolds) {
  // The loader itself only generates Ed25519 keys, so getting this one back proves that it came
  // from the file.
  auto k1 = PrivateKey::generateSecp256k1().value();
  std::string keyPath = path("k1.key");
  write(keyPath, toString(k1.marshal()));
  auto loaded = loadOrCreateKey(keyPath).value();
  EXPECT_TRUE(loaded == k1);
  EXPECT_EQ(contents(keyPath), toString(k1.marshal()));
}

TEST_F(IdentityKeyFile, GarbageStopsTheHostAndIsNotTouched) {
  std::string keyPath = path("identity.key");
  write(keyPath, "not a key");
  auto r = loadOrCreateKey(keyPath);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "identity key " + keyPath + ": invalid private key: not a PrivateKey protobuf");
  EXPECT_EQ(contents(keyPath), "not a key");

  std::string big = path("big.key");
  // 70000 bytes exceed the limit of 65536, so the size check answers before any decoding is tried.
  write(big, std::string(70000, 'x'));
  EXPECT_EQ(loadOrCreateKey(big).error().text(),
            "identity key " + big + ": file larger than 65536 bytes is no key");
}

TEST_F(IdentityKeyFile, ReadErrorsOtherThanMissingNeverReplaceTheKey) {
  // A directory where the key should be: reading fails, and nothing is created in its place.
  std::string asDir = path("key-is-dir");
  ASSERT_TRUE(fs::create_directory(asDir));
  auto r = loadOrCreateKey(asDir);
  ASSERT_FALSE(r);
  // A directory can be opened for reading, and the failure comes from the read after it. That is
  // why "read" stands twice: once from the loader's wrapper, once from the failed system call.
  EXPECT_EQ(r.error().text(),
            "read identity key " + asDir + ": read " + asDir + ": is a directory");
  EXPECT_TRUE(fs::is_directory(asDir));
  EXPECT_TRUE(fs::is_empty(asDir));

  // A parent that is a file.
  std::string file = path("plain");
  write(file, "x");
  auto under = loadOrCreateKey(file + "/identity.key");
  ASSERT_FALSE(under);
  // The open fails because a path component is no directory, which must not count as a missing
  // file.
  EXPECT_TRUE(under.error().text().starts_with("read identity key "));
  EXPECT_EQ(contents(file), "x");

  // Root may open a file whatever its mode, so the refusal expected here would not happen.
  if (::geteuid() != 0) {
    // An existing key that this user may not read stays as it is.
    auto key = PrivateKey::generateEd25519().value();
    std::string locked = path("locked.key");
    write(locked, toString(key.marshal()));
    fs::permissions(locked, fs::perms::none);
    auto denied = loadOrCreateKey(locked);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().text(),
              "read identity key " + locked + ": open " + locked + ": permission denied");
    // Read permission has to come back first, or the comparison below could not open the file
    // either.
    fs::permissions(locked, fs::perms::owner_read);
    EXPECT_EQ(contents(locked), toString(key.marshal()));
  }
}

TEST_F(IdentityKeyFile, WriteFailureStopsTheHost) {
  // procfs takes no new files, whoever we are.
  auto r = loadOrCreateKey("/proc/korvel-no-such-identity.key");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().text().starts_with("write identity key /proc/korvel-no-such-identity.key: "))
      << r.error().text();

  // A directory that cannot be made: that error comes back unchanged.
  auto dirs = loadOrCreateKey("/proc/korvel-no-such-dir/identity.key");
  ASSERT_FALSE(dirs);
  EXPECT_FALSE(dirs.error().text().starts_with("write identity key")) << dirs.error().text();
  EXPECT_FALSE(dirs.error().text().starts_with("read identity key")) << dirs.error().text();
  EXPECT_NE(dirs.error().text().find("/proc/korvel-no-such-dir"), std::string::npos);
}

}  // namespace
}  // namespace korvel::p2pnet
