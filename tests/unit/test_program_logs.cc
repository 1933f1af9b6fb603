// The programs' log files: writing, clearing, the sing-box error line and the report text.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>

#include <filesystem>
#include <fstream>

#include "models/errors.h"
#include "platform/program_logs.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace zolvo {
namespace {

// Binary mode keeps "\r\n", NUL and non-UTF-8 bytes exactly as the cases spell them. The temporary
// stream is closed at the end of the statement, so the whole text is on disk before the code under
// test opens the file. An existing file is replaced.
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a missing log shows up as a text
  // mismatch.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LogSink, AppendsToAnOwnerOnlyFileAndDropsWritesAfterClose) {
  test::TempDir dir;
  const std::string logs = dir.file("logs");
  auto first = LogSink::open(logs, "xray");
  ASSERT_TRUE(first);
  first->write("one\n");
  first->close();
  // The closed sink must neither fail nor reopen its file; the comparison below would show
  // "dropped" between the two lines.
  first->write("dropped\n");
  // Opening the same name again has to append: truncation would lose "one".
  auto second = LogSink::open(logs, "xray");
  second->write("two\n");
  // Destroying the sink without close() must also leave its text in the file before it is read.
  second.reset();
  EXPECT_EQ(read(logs + "/xray.log"), "one\ntwo\n");
  struct stat info {};
  ASSERT_EQ(stat((logs + "/xray.log").c_str(), &info), 0);
  // The mask removes the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(logs.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(LogSink, IsNoneWhenTheDirectoryCannotBeMade) {
  test::TempDir dir;
  // A regular file stands where the parent directory would have to be, so creation fails whatever
  // rights the test runs with.
  write(dir.file("file"), "");
  EXPECT_FALSE(LogSink::open(dir.file("file/logs"), "xray"));
}

// What is planted where a log goes (a link to one of the user's files, a FIFO) is neither
// written nor read: the files behind it stay as they are and out of reports, and nothing
// waits for a FIFO's other end.
TEST(LogFiles, LeaveLinksAndOtherKindsOfFileAlone) {
  test::TempDir dir;
  const std::string logs = dir.file("logs");
  std::filesystem::create_directories(logs);
  write(dir.file("bashrc"), "alias ls='ls -l'\n");
  write(dir.file("key"), "ERROR PRIVATE KEY: b64secret\n");
  std::filesystem::create_symlink(dir.file("bashrc"), logs + "/xray.log");
  std::filesystem::create_symlink(dir.file("key"), logs + "/sing-box.log");
  ASSERT_EQ(mkfifo((logs + "/openvpn.log").c_str(), 0600), 0);
  for (const char* name : {"xray", "sing-box", "openvpn"}) {
    EXPECT_FALSE(LogSink::open(logs, name)) << name;
  }
  EXPECT_EQ(read(dir.file("bashrc")), "alias ls='ls -l'\n");
  EXPECT_EQ(test::runTask(collectLogText(logs, {}, {})), "");
  EXPECT_EQ(test::runTask(lastSingboxErrorLine(logs + "/sing-box.log")), std::nullopt);
  // The real logs beside them are read as before.
  std::filesystem::remove(logs + "/xray.log");
  write(logs + "/xray.log", "started\n");
  EXPECT_EQ(test::runTask(collectLogText(logs, {}, {})), "===== xray.log =====\nstarted\n");
}

// A logs directory that is a link leads elsewhere: nothing there is cleared, written or read.
TEST(LogFiles, ALinkedLogsDirectoryIsNotFollowed) {
  test::TempDir dir;
  const std::string elsewhere = dir.file("elsewhere");
  std::filesystem::create_directories(elsewhere);
  write(elsewhere + "/xray.log", "someone else's\n");
  write(elsewhere + "/build.log", "kept\n");
  chmod(elsewhere.c_str(), 0755);
  const std::string logs = dir.file("logs");
  std::filesystem::create_directory_symlink(elsewhere, logs);
  deleteOldLogs(logs);
  EXPECT_FALSE(LogSink::open(logs, "xray"));
  EXPECT_EQ(test::runTask(collectLogText(logs, {}, {})), "");
  EXPECT_EQ(read(elsewhere + "/xray.log"), "someone else's\n");
  EXPECT_EQ(read(elsewhere + "/build.log"), "kept\n");
  struct stat info {};
  ASSERT_EQ(stat(elsewhere.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// The client's logs directory is its own even when it was made with looser modes.
TEST(LogSink, TightensALooserLogsDirectory) {
  test::TempDir dir;
  const std::string logs = dir.file("logs");
  std::filesystem::create_directories(logs);
  chmod(logs.c_str(), 0755);
  ASSERT_TRUE(LogSink::open(logs, "xray"));
  struct stat info {};
  ASSERT_EQ(stat(logs.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(Utf8Decoder, JoinsSplitCharactersAndReplacesMalformedBytes) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;
  };
  const std::string ya = "\xD1\x8F";  // я
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\xFFb"
  // would be read as one escape.
  const Case cases[] = {
      {{"ab", "c"}, "abc"},
      {{"\xD1", "\x8F!"}, ya + "!"},
      {{"\xE2\x80", "\xA6"}, "\xE2\x80\xA6"},
      {{"a\xFF"
        "b"},
       "a\xEF\xBF\xBD"
       "b"},
      {{"x\xD1"}, "x\xEF\xBF\xBD"},  // cut off at the end of the output
  };
  for (const Case& c : cases) {
    Utf8Decoder decoder;
    std::string text;
    // One decoder takes all pieces of a case, since it has to hold an unfinished character between
    // calls: "\xD1" gives nothing until "\x8F!" arrives, then "я!" comes out.
    for (const std::string& piece : c.pieces) text += decoder.decode(piece);
    // finish() turns a character still incomplete into U+FFFD, and must add nothing when none is
    // pending, as in the other cases.
    text += decoder.finish();
    EXPECT_EQ(text, c.text);
  }
}

TEST(DeleteOldLogs, RemovesOnlyLogFilesDirectlyInside) {
  test::TempDir dir;
  // A directory whose own name ends in .log: matching by name alone would select it, and a
  // recursive pass would take inner.log.
  std::filesystem::create_directories(dir.file("nested.log"));
  write(dir.file("xray.log"), "x");
  write(dir.file("old.log"), "x");
  write(dir.file("notes.txt"), "x");
  write(dir.file("nested.log/inner.log"), "x");
  deleteOldLogs(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.file("xray.log")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("old.log")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("notes.txt")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("nested.log/inner.log")));
  deleteOldLogs(dir.file("missing"));  // nothing to do, no failure
}

TEST(LastSingboxError, IsTheLastErrorLineWithItsCauseAfterTheLastSeparator) {
  struct Case {
    std::string log;
    std::optional<std::string> line;
    std::string cause;
  };
  const Case cases[] = {
      {"\x1B[31mFATAL\x1B[0m[0000] start service: start inbound/tun[tun-in]: configure tun "
       "interface: operation not permitted\n",
       "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: operation "
       "not permitted",
       "operation not permitted"},
      {"ERROR first: one\nINFO fine\nERROR second: two\r\nWARN later\n", "ERROR second: two",
       "two"},
      {"ERROR without separator\n", "ERROR without separator", "ERROR without separator"},
      {"INFO all good\n", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    write(dir.file("sing-box.log"), c.log);
    const auto line = test::runTask(lastSingboxErrorLine(dir.file("sing-box.log")));
    EXPECT_EQ(line, c.line) << c.log;
    if (line) {
      EXPECT_EQ(errorCause(*line), c.cause) << c.log;
    }
  }
  EXPECT_EQ(test::runTask(lastSingboxErrorLine("/nonexistent/sing-box.log")), std::nullopt);
}

TEST(CollectLogText, GivesEachLogInOrderWithoutNoiseAndSecrets) {
  test::TempDir dir;
  write(dir.file("openvpn.log"), "ovpn line\r\nsecond\rthird");
  write(dir.file("xray.log"),
        "started\n"
        "read tcp: use of closed network connection\n"
        "user 0b8f2e3c-1a2b-4c5d-8e9f-001122334455 accepted\n"
        "proxy/vless: connection ends > write udp 1.2.3.4\n"
        "key sEcReTkEy-123 seen\n");
  write(dir.file("other.log"), "not reported");
  EXPECT_EQ(test::runTask(collectLogText(dir.path(), {"sEcReTkEy-123", ""}, {})),
            "===== xray.log =====\n"
            "started\nuser [скрыто] accepted\nkey [скрыто] seen\n"
            "===== openvpn.log =====\n"
            "ovpn line\nsecond\nthird\n");
}

TEST(CollectLogText, KeepsTheLast20000CharactersAfterDroppingNoise) {
  test::TempDir dir;
  // 30000 Cyrillic characters (60000 bytes) with noise lines between them.
  std::string log;
  for (int i = 0; i < 300; ++i) {
    log += std::string(99 * 2, '\0') + "\n" + "write on closed pipe: read/write on closed pipe\n";
  }
  std::string cyrillic;
  for (char c : log) cyrillic += c == '\0' ? std::string("ж") : std::string(1, c);
  write(dir.file("sing-box.log"), cyrillic);
  const std::string report = test::runTask(collectLogText(dir.path(), {}, {}));
  const std::string heading = "===== sing-box.log =====\n";
  ASSERT_EQ(report.rfind(heading, 0), 0u);
  const std::string body = report.substr(heading.size(), report.size() - heading.size() - 1);
  EXPECT_EQ(g_utf8_strlen(body.c_str(), -1), 20000);
  EXPECT_EQ(body.find("closed pipe"), std::string::npos);
  EXPECT_EQ(body.back(), '\xB6');  // the last "ж" of the last line, no line break after it
}

// Masking shortens the lines, and the report still holds the last 20000 characters of the
// masked text; the file keeps what it had.
TEST(CollectLogText, MasksTheDestinationsAndThenKeepsTheLast20000Characters) {
  test::TempDir dir;
  std::string log;
  for (int i = 0; i < 600; ++i) {
    log += "[Info] [" + std::to_string(i) + "] accepted tcp:page-" + std::to_string(i) +
           ".a-rather-long-name-of-a-visited-site.example:443 via vpn.example:443\n";
  }
  write(dir.file("xray.log"), log);
  const std::string report = test::runTask(collectLogText(dir.path(), {}, {"vpn.example"}));
  const std::string heading = "===== xray.log =====\n";
  ASSERT_EQ(report.rfind(heading, 0), 0u);
  const std::string body = report.substr(heading.size(), report.size() - heading.size() - 1);
  EXPECT_EQ(g_utf8_strlen(body.c_str(), -1), 20000);
  EXPECT_EQ(body.find("visited-site"), std::string::npos);
  EXPECT_TRUE(body.ends_with("[Info] [599] accepted tcp:[скрыто]:443 via vpn.example:443"))
      << body.substr(body.size() - 200);
  EXPECT_EQ(read(dir.file("xray.log")), log);
}

TEST(CollectLogText, IsEmptyWithoutTheDirectoryAndFailsOnBadText) {
  test::TempDir dir;
  EXPECT_EQ(test::runTask(collectLogText(dir.file("missing"), {}, {})), "");
  EXPECT_EQ(test::runTask(collectLogText(dir.path(), {}, {})), "");
  write(dir.file("xray.log"), "bad \xFF byte");
  EXPECT_THROW(test::runTask(collectLogText(dir.path(), {}, {})), FormatError);
}

TEST(CollectLogText, ReadsOnlyTheEndOfALongLog) {
  test::TempDir dir;
  // 24 MB that a report never shows, bytes that are not UTF-8 among them, then the last lines.
  std::string log(24 * 1024 * 1024, 'x');
  log[1000] = '\xFF';
  log += "\n";
  std::string last;
  for (int i = 0; i < 400; ++i)
    last += "line " + std::to_string(i) + " " + std::string(60, 'y') + "\n";
  write(dir.file("xray.log"), log + last);
  const std::string report = test::runTask(collectLogText(dir.path(), {}, {}));
  const std::string body = report.substr(std::string("===== xray.log =====\n").size());
  EXPECT_EQ(g_utf8_strlen(body.c_str(), -1), 20001);  // the characters kept and a line break
  EXPECT_TRUE(body.ends_with("line 399 " + std::string(60, 'y') + "\n")) << body.substr(0, 100);
}

TEST(ColourCodes, AreRemovedInLinearTimeFromAnyLine) {
  const std::string digits(30000, '7');
  EXPECT_EQ(withoutColourCodes("\x1B[31mFATAL\x1B[0m x\x1B[1;2m"), "FATAL x");
  EXPECT_EQ(withoutColourCodes("\x1B[" + digits + "mend"), "end");
  EXPECT_EQ(withoutColourCodes("\x1B[" + digits), "\x1B[" + digits);  // not a colour code
  EXPECT_EQ(withoutColourCodes("a\x1B[9xb"), "a\x1B[9xb");
  test::TempDir dir;
  write(dir.file("sing-box.log"), "\x1B[" + digits + "mERROR start: dead\n");
  EXPECT_EQ(test::runTask(lastSingboxErrorLine(dir.file("sing-box.log"))), "ERROR start: dead");
  EXPECT_TRUE(isLogNoise(std::string(1 << 20, 'z') + "use of closed network connection"));
  EXPECT_FALSE(isLogNoise(std::string(1 << 20, 'z') + "connection ends > read tcp"));
}

}  // namespace
}  // namespace zolvo
