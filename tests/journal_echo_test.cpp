// The log's lines as the journal gets them: the priority the line was
// logged with, no time stamp, and a journal that is behind never holding
// the log (lines dropped and counted, a line cut short finished first).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/journal_echo.h"
#include "manager/gui.h"

namespace {

using garrowin::GUI;
using garrowin::JournalEcho;
using garrowin::LogPriority;

TEST(JournalEcho, EachLineCarriesThePriorityItWasLoggedWith) {
  auto gui = garrowin::NewGUI(garrowin::GUIOptions{});
  std::string journal;
  JournalEcho echo([&](std::string_view text) {
    journal += text;
    return text.size();
  });
  gui->addLogConsumer(echo);
  gui->appendLog("Server started (PID: 42)");
  gui->appendLog("ERROR: Server binary not found at /opt/garrowin/garrowin");
  gui->appendWarning("Server force killed");
  gui->appendWarning("ERROR: an error told as a warning is an error");
  gui->appendLogs({"a line of the server", "ERROR: a line of the server", "two\nlines"});
  EXPECT_EQ(journal,
            "<6>Server started (PID: 42)\n"
            "<3>ERROR: Server binary not found at /opt/garrowin/garrowin\n"
            "<4>Server force killed\n"
            "<3>ERROR: an error told as a warning is an error\n"
            "<6>a line of the server\n"
            "<3>ERROR: a line of the server\n"
            "<6>two lines\n");
  // The ring keeps its own form.
  std::vector<std::string> ring;
  gui->readLogs([&](const garrowin::LogBuffer& logs) { logs.forEach([&](const std::string& l) { ring.push_back(l); }); });
  ASSERT_EQ(ring.size(), 7u);
  EXPECT_EQ(ring[0].substr(0, 1), "[");
}

TEST(JournalEcho, AJournalThatIsBehindLosesLinesNotTheLog) {
  std::string journal;
  std::size_t room = 0;  // what the journal takes at the next write
  JournalEcho echo([&](std::string_view text) {
    const std::size_t n = std::min(room, text.size());
    journal.append(text.substr(0, n));
    room -= n;
    return n;
  });
  auto say = [&](const char* message) {
    echo.takeLine(0, message);
  };
  say("lost");
  say("lost too");
  EXPECT_EQ(echo.dropped(), 2u);
  room = 1000;
  say("back");
  EXPECT_EQ(journal, "<4>2 log lines were not written to the journal (it was behind)\n<6>back\n");
  EXPECT_EQ(echo.dropped(), 0u);
  // Cut short: the rest of the line goes before anything else.
  journal.clear();
  room = 5;
  say("a long line");
  room = 0;
  say("dropped while the rest waits");
  room = 1000;
  say("next");
  EXPECT_EQ(journal, "<6>a long line\n<4>1 log lines were not written to the journal (it was behind)\n<6>next\n");
}

}  // namespace
