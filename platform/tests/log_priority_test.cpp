// SPDX-License-Identifier: MIT
#include "platform/log_priority.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace chat {
namespace {

// An open file and the JOURNAL_STREAM text that names it.
struct OpenFile {
  // If the file cannot be made or examined, both texts stay empty; the constructor cannot fail a
  // test itself, so the test checks for that.
  OpenFile() : file(std::tmpfile()) {
    struct stat status {};
    if (file != nullptr && fstat(fileno(file), &status) == 0) {
      device = std::to_string(status.st_dev);
      inode = std::to_string(status.st_ino);
    }
  }
  ~OpenFile() {
    if (file != nullptr) std::fclose(file);
  }
  // The destructor closes the file, so a copy would close the same stream twice.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  std::FILE* file;
  std::string device;
  std::string inode;
};

TEST(LogPriorityTest, OnlyTheStreamJournalStreamNamesIsTheJournal) {
  // Both files stay open to the end of the test, so the second cannot be given the first one's
  // inode number.
  const OpenFile stream;
  const OpenFile other;
  ASSERT_FALSE(stream.inode.empty() || other.inode.empty()) << "cannot make a temporary file";
  // With device 38 and inode 1234 this is "38:1234"; the wrong-device row below then becomes
  // "381:1234", which still starts with the right digits, so a comparison by prefix would not
  // pass.
  const std::string name = stream.device + ":" + stream.inode;
  struct Case {
    const char* what;
    std::string value;
    bool journal;
  } const cases[] = {
      {"its device and inode", name, true},
      {"another file (stderr redirected after systemd started us)",
       other.device + ":" + other.inode, false},
      {"the right inode on another device", stream.device + "1:" + stream.inode, false},
      {"empty", "", false},
      {"no colon", stream.device + stream.inode, false},
      {"no inode", stream.device + ":", false},
      {"no device", ":" + stream.inode, false},
      {"trailing text", name + ":0", false},
      {"trailing space", name + " ", false},
      {"not numbers", "journal:stream", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsJournalStream(fileno(stream.file), c.value.c_str()), c.journal) << c.value;
  }
  EXPECT_FALSE(IsJournalStream(fileno(stream.file), nullptr)) << "JOURNAL_STREAM unset";
  // The text names a real open file here, so only the descriptor can make the answer false.
  EXPECT_FALSE(IsJournalStream(-1, name.c_str())) << "a closed descriptor";
}

// The digit is the syslog severity, from 3 for an error to 6 for information; a lower number is
// more severe.
TEST(LogPriorityTest, TheJournalGetsTheSyslogPrefixAnythingElsePlainLines) {
  struct Case {
    LogPriority priority;
    bool journal;
    const char* expected;
  } const cases[] = {
      {LogPriority::kError, true, "<3>cannot listen"},
      {LogPriority::kWarning, true, "<4>cannot listen"},
      {LogPriority::kNotice, true, "<5>cannot listen"},
      {LogPriority::kInfo, true, "<6>cannot listen"},
      {LogPriority::kError, false, "cannot listen"},
      {LogPriority::kInfo, false, "cannot listen"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogLine(c.priority, "cannot listen", c.journal), c.expected);
  }
}

}  // namespace
}  // namespace chat
