/*
 * Runs the file helpers against a real directory: each fixture test gets a fresh one, removed
 * again afterwards. The tests write through the helpers and then look at the outcome with stat, a
 * directory listing and readFile, so a partial file left behind shows up as an extra entry. Error
 * texts are compared whole, or in pieces where they hold a partial file's random suffix. The
 * parentDir and error text tests at the end touch no files.
 */
#include "util/files.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "util/os_error.h"

namespace korvel {
namespace {

// The umask can only be read by setting it, so it is 0 for a moment and then put back. It belongs
// to the whole process: a file created on another thread in between would get the wrong mode.
mode_t currentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A TMPDIR that is set but empty counts as unset.
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korvel-files-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl holds the real path afterwards. dir_ is
    // assigned only after success; when this fails it stays empty and TearDown removes nothing.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Names only, sorted because the iterator's order is unspecified. Dot files are listed too,
  // which is what lets a leftover ".state.json.tmp-..." be noticed.
  std::vector<std::string> entries(const std::string& d) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }
  static std::string contents(const std::string& p) {
    auto r = readFile(p);
    // The message is evaluated only when the check fails, so error() is not called on a success.
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? toString(*r) : "";
  }

  std::string dir_;
};

TEST_F(TempDir, DurableReplaceWritesAndReplaces) {
  const std::string target = path("state.json");
  ASSERT_TRUE(durableReplace(target, std::string_view("first")));
  EXPECT_EQ(contents(target), "first");
  EXPECT_EQ(modeOf(target), 0600u);
  // Longer content, then empty content: neither may keep bytes of what stood there before.
  ASSERT_TRUE(durableReplace(target, asBytes("second, longer")));
  EXPECT_EQ(contents(target), "second, longer");
  ASSERT_TRUE(durableReplace(target, std::string_view("")));
  EXPECT_EQ(contents(target), "");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"state.json"});  // no partial left
}

TEST_F(TempDir, DurableReplaceHonoursMode) {
  const std::string target = path("public");
  ASSERT_TRUE(durableReplace(target, std::string_view("x"), 0640));
  // The umask applies to the requested mode: under 022, 0640 stays 0640; under 077 it becomes
  // 0600.
  EXPECT_EQ(modeOf(target), 0640u & ~currentUmask());
}

TEST_F(TempDir, DurableReplaceRelativePath) {
  const auto cwd = std::filesystem::current_path();
  // The working directory is shared by the whole process. It is put back before the first ASSERT,
  // which would otherwise leave the test early, with later tests running in a removed directory.
  std::filesystem::current_path(dir_);
  auto r = durableReplace("rel.txt", std::string_view("here"));
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(contents(path("rel.txt")), "here");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"rel.txt"});
}

TEST_F(TempDir, DurableReplaceFailedRenameLeavesNoPartial) {
  // The target is a non-empty directory, so the rename over it fails.
  const std::string target = path("taken");
  ASSERT_TRUE(createDirs(target + "/inner"));
  auto r = durableReplace(target, std::string_view("data"));
  ASSERT_FALSE(r);
  const std::string& text = r.error().text();
  // rfind with position 0 tests for a prefix. The text names both paths, "rename <partial>
  // <target>: reason"; the random part between them is skipped by looking for the target
  // separately.
  EXPECT_EQ(text.rfind("rename " + dir_ + "/.taken.tmp-", 0), 0u) << text;
  EXPECT_NE(text.find(" " + target + ": is a directory"), std::string::npos) << text;
  EXPECT_EQ(osErrorCode(r.error()), EISDIR);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"taken"});
  EXPECT_EQ(entries(target), std::vector<std::string>{"inner"});
}

TEST_F(TempDir, DurableReplaceMissingDirectory) {
  const std::string target = path("missing/state");
  auto r = durableReplace(target, std::string_view("data"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
  // The partial file is opened first, in the target's own directory, so the error names it and not
  // the target.
  EXPECT_EQ(r.error().text().rfind("open " + dir_ + "/missing/.state.tmp-", 0), 0u)
      << r.error().text();
  EXPECT_NE(r.error().text().find(": no such file or directory"), std::string::npos);
}

TEST_F(TempDir, CreateDirs) {
  // The trailing slash must not count as one more, empty component.
  const std::string deep = path("a/b/c/");
  ASSERT_TRUE(createDirs(deep));
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(std::filesystem::is_directory(path(d))) << d;
    EXPECT_EQ(modeOf(path(d)), 0700u) << d;
  }
  EXPECT_TRUE(createDirs(deep));  // already there
  // 0755 differs from the 0700 that createDirs would give, so a changed mode on the existing
  // parent would show.
  ASSERT_EQ(::chmod(path("a").c_str(), 0755), 0);
  EXPECT_TRUE(createDirs(path("a/d")));
  EXPECT_EQ(modeOf(path("a")), 0755u);  // existing directories keep their mode
}

TEST_F(TempDir, CreateDirsThroughAFile) {
  ASSERT_TRUE(writeNewFile(path("file"), std::string_view("x")));
  auto onFile = createDirs(path("file"));
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().text(), "mkdir " + path("file") + ": not a directory");
  auto below = createDirs(path("file/sub/deeper"));
  ASSERT_FALSE(below);
  // The error names the component that stands in the way, not the deeper path that was asked for.
  EXPECT_EQ(below.error().text(), "mkdir " + path("file") + ": not a directory");
}

TEST_F(TempDir, WriteNewFileRefusesAnExistingFile) {
  const std::string p = path("identity.key");
  ASSERT_TRUE(writeNewFile(p, asBytes("secret")));
  EXPECT_EQ(modeOf(p), 0600u);
  auto again = writeNewFile(p, std::string_view("other"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(isExist(again.error()));
  EXPECT_FALSE(isNotExist(again.error()));
  EXPECT_EQ(again.error().text(), "open " + p + ": file exists");
  // The refused write must leave the first content untouched.
  EXPECT_EQ(contents(p), "secret");
}

TEST_F(TempDir, ReadFile) {
  std::string big(200'000, '\0');
  // 31 is odd, so the low byte of i * 31 takes all 256 values in every run of 256. The content
  // thus holds NULs and high bytes, and a read that ended at a NUL would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(writeNewFile(path("big"), std::string_view(big)));
  EXPECT_EQ(contents(path("big")), big);

  auto missing = readFile(path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_EQ(missing.error().text(), "open " + path("nope") + ": no such file or directory");
  // The detail survives wrapping.
  EXPECT_TRUE(isNotExist(wrap(missing.error(), "read config")));

  auto dir = readFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_FALSE(isNotExist(dir.error()));
  // A directory can be opened for reading; it is the read that fails, hence "read" and not "open"
  // in the text.
  EXPECT_EQ(dir.error().text(), "read " + dir_ + ": is a directory");
}

TEST_F(TempDir, FsyncDir) {
  EXPECT_TRUE(fsyncDir(dir_));
  auto r = fsyncDir(path("absent"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
}

TEST_F(TempDir, DirSyncCounterCountsCompletedSyncsByPath) {
  const std::string sub = path("sub");
  ASSERT_TRUE(createDirs(sub));
  // Created after createDirs, so that syncs made while setting up stay out of the counts.
  DirSyncCounter syncs;
  ASSERT_TRUE(durableReplace(sub + "/a", std::string_view("x")));
  ASSERT_TRUE(durableReplace(sub + "/b", std::string_view("y")));
  EXPECT_EQ(syncs.count(sub), 2u);  // one per replace, of the file's own directory
  EXPECT_EQ(syncs.count(dir_), 0u);
  // Syncs on other threads count; a sync that failed does not.
  std::thread([&] { EXPECT_TRUE(fsyncDir(dir_)); }).join();
  EXPECT_FALSE(fsyncDir(path("absent")));
  EXPECT_EQ(syncs.count(dir_), 1u);
  EXPECT_EQ(syncs.count(path("absent")), 0u);
  // The first counter is still alive here, which is what makes the second one throw.
  EXPECT_THROW(DirSyncCounter second, std::logic_error);
}

// Doubled slashes before the last name are dropped with it, and the root is its own parent.
TEST(ParentDir, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"a/b", "a"},       {"b", "."},    {"/b", "/"},
               {"/a/b/c", "/a/b"}, {"a//b", "a"}, {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(parentDir(c.in), c.want) << c.in;
}

TEST(OsError, Texts) {
  EXPECT_EQ(errnoText(ENOSPC), "no space left on device");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(EIO), "input/output error");
  const Error e = osError("write", "/x/y", ENOSPC);
  EXPECT_EQ(e.text(), "write /x/y: no space left on device");
  // The operation, path and errno travel as a typed detail beside the text, so callers need not
  // parse it.
  const auto* d = e.find<OsErrorDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->op, "write");
  EXPECT_EQ(d->path, "/x/y");
  // An error without that detail answers 0, which is no errno.
  EXPECT_EQ(osErrorCode(Error("plain")), 0);
}

}  // namespace
}  // namespace korvel
