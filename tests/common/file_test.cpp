// The bounded, non-blocking reader of the operator's files.
#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/test_support.h"

namespace {

using common::ReadRegularFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(ReadRegularFile, ReadsRegularFilesAndRefusesEverythingElseAtOnce) {
  TempDir dir;
  const std::string file = (dir / "file").string();
  const std::string fifo = (dir / "fifo").string();
  // The NUL in the middle checks that content is read as raw bytes, not cut at the first zero.
  WriteFile(file, std::string("a\0b\n", 4));
  // No process opens the fifo for writing, so a plain open-and-read would block here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto read = ReadRegularFile(file);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(*read, std::string("a\0b\n", 4));

  struct Case {
    std::string path;
    std::size_t max;
    std::string error;
  };
  // Each path is refused with exact error text, opening with the step that failed ("open" or
  // "read") and the path.
  const Case cases[] = {
      {fifo, 100, "read " + fifo + ": not a regular file"},  // no writer: would wait for ever
      {dir.path().string(), 100, "read " + dir.path().string() + ": not a regular file"},
      {"/dev/zero", 100, "read /dev/zero: not a regular file"},  // would never end
      {file, 3, "read " + file + ": file too large"},
      {(dir / "missing").string(), 100, "open " + (dir / "missing").string() + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto refused = ReadRegularFile(c.path, c.max);
    ASSERT_FALSE(refused.has_value()) << c.path;
    EXPECT_EQ(refused.error().text, c.error);
  }
}

}  // namespace
