/*
 * Checks joinPath, resolvePath and dirName against literal results, with separate expectations for
 * Windows, where paths come back with backslashes and can carry a drive root.
 */
#include <gtest/gtest.h>

#include "platform/files.h"

namespace garrowin::platform {
namespace {

// One row for both join tests; for resolvePath, dir is the base and name is the path to resolve
// against it.
struct JoinCase {
  const char* dir;
  const char* name;
  const char* joined;
};

TEST(PlatformPaths, JoinCleansTheResult) {
#ifdef _WIN32
  const JoinCase cases[] = {
      {"C:\\srv", "config.yaml", "C:\\srv\\config.yaml"},
      {"C:/srv/", "config.yaml", "C:\\srv\\config.yaml"},
      {"C:\\srv\\bin\\..", "garrowin", "C:\\srv\\garrowin"},
      {"C:\\", "", "C:\\"},
      {"", "config.yaml", "config.yaml"},
      {"C:\\Dienst \xc3\xa4", "config.yaml", "C:\\Dienst \xc3\xa4\\config.yaml"},
  };
#else
  // In "a//b/../c" the doubled slash collapses and b cancels against "..", which leaves "a/c". A
  // trailing slash goes too, except in "/", where it is the root itself.
  const JoinCase cases[] = {
      {"/srv", "config.yaml", "/srv/config.yaml"},
      {"a//b/../c", "", "a/c"},
      {"/srv/", "", "/srv"},
      {"/", "", "/"},
      {"", "config.yaml", "config.yaml"},
      {"/srv/Dienst \xc3\xa4", "config.yaml", "/srv/Dienst \xc3\xa4/config.yaml"},
  };
#endif
  for (const JoinCase& c : cases) EXPECT_EQ(joinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

TEST(PlatformPaths, ResolveKeepsAbsolutePathsAndJoinsTheRest) {
#ifdef _WIN32
  // A name such as \logs\m.log has a root but no drive, so it takes C: from the base and drops the
  // rest of it.
  const JoinCase cases[] = {
      {"C:\\Users\\op", "logs\\m.log", "C:\\Users\\op\\logs\\m.log"},
      {"C:\\Users\\op", "..\\m.log", "C:\\Users\\m.log"},
      {"C:\\Users\\op", "D:\\logs\\m.log", "D:\\logs\\m.log"},
      {"C:\\Users\\op", "\\logs\\m.log", "C:\\logs\\m.log"},
      {"C:\\Users\\op", "\\\\server\\share\\m.log", "\\\\server\\share\\m.log"},
      {"C:\\Users\\op", "", ""},
  };
#else
  // An empty name stays empty instead of turning into the base, unlike joinPath, where "/srv/"
  // with an empty name gives "/srv".
  const JoinCase cases[] = {
      {"/home/op", "logs/m.log", "/home/op/logs/m.log"},
      {"/home/op", "../m.log", "/home/m.log"},
      {"/home/op", "/var/log/m.log", "/var/log/m.log"},
      {"/home/op", "", ""},
  };
#endif
  for (const JoinCase& c : cases) EXPECT_EQ(resolvePath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

TEST(PlatformPaths, DirNameOfFileAndBareName) {
#ifdef _WIN32
  EXPECT_EQ(dirName("C:\\srv\\garrowin-gui.exe"), "C:\\srv");
  EXPECT_EQ(dirName("C:/srv/garrowin-gui.exe"), "C:\\srv");
  EXPECT_EQ(dirName("C:\\garrowin-gui.exe"), "C:\\");
#else
  EXPECT_EQ(dirName("/srv/bin/garrowin-gui"), "/srv/bin");
  EXPECT_EQ(dirName("/garrowin-gui"), "/");
#endif
  // A bare name has no directory part, so the answer is the current directory and not an empty
  // string.
  EXPECT_EQ(dirName("garrowin-gui"), ".");
}

}  // namespace
}  // namespace garrowin::platform
