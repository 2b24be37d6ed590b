// Replacing the configuration file where things go wrong: no room for a
// temporary file, a full disk, and targets that are not plain files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"
#include "support/test_support.h"

namespace {

using garrowin::platform::replaceFileContent;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// A name the file system takes but whose temporary sibling
// (".<name>.tmp-XXXXXX") it does not, so the save must write in place.
std::string inPlaceName() { return std::string(250, 'c') + ".yaml"; }

TEST(FileReplace, InPlaceSaveKeepsTheOldTextWhenTheNewLengthCannotBeReserved) {
  TempDir dir;
  const std::string path = dir.file(inPlaceName());
  const std::string old(10500, 'o');
  writeFile(path, old);

  // A file size limit just above the old length stands in for a full disk.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{old.size() + 100, old.size() + 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string error = replaceFileContent(path, std::string(20000, 'n')).message();
    ::_exit(error.rfind("write " + path + ": ", 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save must report the failure";
  EXPECT_EQ(readFile(path), old) << "the old text must survive a failed in-place save";
}

TEST(FileReplace, InPlaceSaveGrowsAndShrinksTheFileKeepingItsMode) {
  TempDir dir;
  const std::string path = dir.file(inPlaceName());
  writeFile(path, "a medium old text\n", 0640);
  for (const std::string& text : {std::string("short"), std::string(70000, 'g'), std::string()}) {
    ASSERT_TRUE(replaceFileContent(path, text).ok());
    EXPECT_EQ(readFile(path), text);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FileReplace, OnlyRegularFilesAreEverReplaced) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string viaLink = dir.file("config.yaml");
  ASSERT_EQ(::symlink("pipe", viaLink.c_str()), 0);

  for (const std::string& path : {fifo, viaLink}) {
    EXPECT_EQ(replaceFileContent(path, "x").message(), "open " + path + ": not a regular file");
  }
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe must stay a pipe";
  ASSERT_EQ(::lstat(viaLink.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
