/*
 * Checks atomic file saving on a real folder: contents, permission bits, refusals, symbolic links
 * and failing writers. Most tests repeat their steps for each entry of a table of savers, so the
 * different ways of saving must behave alike, and Expected gives the text each should leave. The
 * fixture builds a new folder for each test. Links are placed beside its data subfolder, not in
 * it, so that counting the entries in data reveals a temporary file left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/atomic_file.h"

namespace test_atomic_file {

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, without an error. Binary mode keeps the bytes
// as they are on disk.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary that closes at the end of the statement, so the text has left its
// buffer before the caller goes on.
void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t Mode(const fs::path& path) {
  // stat follows links, so a link reports the mode of the file it leads to. The mask drops the
  // file type bits and keeps the permission bits.
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

size_t CountEntries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Every save of the project goes through the helper: its text form, its writer form and the JSON writer.
struct Saver {
  const char* name;
  // Returns true on success. The kelvo functions return an error text instead, so their entries
  // turn an empty text into true.
  std::function<bool(const std::string& path, const std::string& text)> save;
};

const Saver kSavers[] = {
    {"text", [](const std::string& path, const std::string& text) {
       return kelvo::SaveFileAtomically(path, text).empty();
     }},
    {"writer", [](const std::string& path, const std::string& text) {
       return kelvo::SaveFileAtomically(path, [&](const std::string& temporary) {
                Write(temporary, text);  // recreates the file, as writers that open by name do
                return true;
              }).empty();
     }},
    {"json", [](const std::string& path, const std::string& text) {
       return SReflect::WriteJsonFile(&text, SReflect::GetTypeInfo<std::string>(), path.c_str(), false);
     }},
};

std::string Expected(const Saver& saver, const std::string& text) {
  // The JSON saver stores the text as a JSON string, so its file differs from the plain text. The
  // name becomes a std::string because comparing two char pointers would compare addresses.
  return std::string(saver.name) == "json" ? SReflect::ToJsonString(text, true) : text;
}

class AtomicFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that overlap apart, and removing the folder first clears what
    // an aborted run with the same id may have left.
    dir = fs::temp_directory_path() / ("kelvo_atomic_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(AtomicFileTest, NewAndExistingFilesKeepTheirModes) {
  for (const Saver& saver : kSavers) {
    SCOPED_TRACE(saver.name);
    const fs::path fresh = dir / "data" / "fresh.txt";
    // The mask can be read only by setting it, so the first call installs a throwaway value and
    // the second puts the old one back.
    const mode_t mask = umask(022);
    umask(mask);
    ASSERT_TRUE(saver.save(fresh.string(), "one"));
    EXPECT_EQ(Read(fresh), Expected(saver, "one"));
    // With a mask of 022 this expects 0644.
    EXPECT_EQ(Mode(fresh), 0666 & ~mask);  // as a plain create
    // chmod ignores the mask, so these modes are exact. 0755 has execute bits that a plain create
    // would not give, so they must come from the file being replaced.
    for (mode_t mode : {0600, 0640, 0755}) {
      ASSERT_EQ(chmod(fresh.c_str(), mode), 0);
      ASSERT_TRUE(saver.save(fresh.string(), "two"));
      EXPECT_EQ(Read(fresh), Expected(saver, "two"));
      EXPECT_EQ(Mode(fresh), mode);
    }
    EXPECT_EQ(CountEntries(dir / "data"), 1u);  // no temporary left behind
    // The next saver must again start without a file, or its first save would be an overwrite.
    fs::remove(fresh);
  }
}

TEST_F(AtomicFileTest, ReadOnlyTargetsAndNonFilesAreRefused) {
  const fs::path target = dir / "data" / "locked.txt";
  Write(target, "keep");
  // Replacing a file by a rename needs write permission on the folder only, so this mode would not
  // stop one by itself; the refusal has to come from a look at the file's mode.
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  for (const Saver& saver : kSavers) {
    SCOPED_TRACE(saver.name);
    EXPECT_FALSE(saver.save(target.string(), "new"));  // whatever the caller's privileges
    EXPECT_FALSE(saver.save((dir / "data").string(), "new"));
    EXPECT_FALSE(saver.save((dir / "missing" / "x.txt").string(), "new"));
  }
  EXPECT_EQ(Read(target), "keep");
  EXPECT_EQ(Mode(target), 0444u);
  EXPECT_EQ(CountEntries(dir / "data"), 1u);
  EXPECT_EQ(kelvo::SaveFileAtomically(target.string(), "new"), "the file is read-only");
  EXPECT_EQ(kelvo::SaveFileAtomically((dir / "data").string(), "new"), "it is not a regular file");
  EXPECT_EQ(kelvo::SaveFileAtomically("", "new"), "the path is empty or holds a NUL character");
}

TEST_F(AtomicFileTest, LinksAreFollowedAndStayLinks) {
  const fs::path target = dir / "data" / "target.txt";
  Write(target, "old");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  fs::create_symlink("data/target.txt", dir / "relative");  // resolved from the link's folder
  fs::create_symlink(dir / "relative", dir / "absolute");    // a chain of links
  // The target does not exist yet, so a save through this link has to create later.txt in the data
  // folder.
  fs::create_symlink("data/later.txt", dir / "dangling");
  fs::create_symlink("loop_b", dir / "loop_a");
  fs::create_symlink("loop_a", dir / "loop_b");
  for (const Saver& saver : kSavers) {
    SCOPED_TRACE(saver.name);
    // The path goes from absolute to relative to target.txt. Replacing either link with a regular
    // file would fail the checks below.
    ASSERT_TRUE(saver.save((dir / "absolute").string(), "through links"));
    EXPECT_TRUE(fs::is_symlink(dir / "absolute"));
    EXPECT_TRUE(fs::is_symlink(dir / "relative"));
    EXPECT_EQ(Read(target), Expected(saver, "through links"));
    EXPECT_EQ(Mode(target), 0640u);
    ASSERT_TRUE(saver.save((dir / "dangling").string(), "created"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(Read(dir / "data" / "later.txt"), Expected(saver, "created"));
    EXPECT_FALSE(saver.save((dir / "loop_a").string(), "never"));
    // Makes the link dangle again for the next saver and keeps the final count at one.
    fs::remove(dir / "data" / "later.txt");
  }
  EXPECT_EQ(kelvo::SaveFileAtomically((dir / "loop_a").string(), "never"), "too many levels of symbolic links");
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  // The read-only rule applies to the file at the end of the chain, not to the link that was
  // named.
  EXPECT_EQ(kelvo::SaveFileAtomically((dir / "absolute").string(), "never"), "the file is read-only");
  EXPECT_EQ(CountEntries(dir / "data"), 1u);
}

TEST_F(AtomicFileTest, AFailingWriterLeavesTheTargetAlone) {
  const fs::path target = dir / "data" / "target.txt";
  Write(target, "old");
  EXPECT_EQ(kelvo::SaveFileAtomically(target.string(), [](const std::string&) { return false; }),
            "the contents could not be written");
  // An exception from the writer reaches the caller unchanged, and the count below shows that the
  // temporary file is gone in this case too.
  EXPECT_THROW(kelvo::SaveFileAtomically(target.string(),
                                         [](const std::string&) -> bool { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(CountEntries(dir / "data"), 1u);
}

}  // namespace

}  // namespace test_atomic_file
