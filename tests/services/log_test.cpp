/*
 * Exercises the two ways a service's log text is fetched: its own startup log, and matching lines
 * from the tail of the system logs. Both return a success flag with either the text or a message,
 * so the failure cases check the message as well as the flag. The tests work on the real
 * configured directories, which the fixture clears first, and plant files, links, FIFOs or loose
 * permissions there before each fetch.
 */
#include "services/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "data/json.h"
#include "saferun/fork_sync.h"

namespace {

namespace fs = std::filesystem;
namespace Log = Zembra::Services::Log;

class ServiceLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(Log::STARTUP_LOG_DIR);
    fs::create_directories(Log::STARTUP_LOG_DIR);
    // Lines left by an earlier test would otherwise turn up in the log searches. The exim main log
    // is removed separately because it is searched for exim too.
    for (const auto& l : Log::logs_to_check()) fs::remove(Log::LOG_DIR + "/" + l);
    fs::remove(Log::LOG_DIR + "/exim_mainlog");
  }
  // Creates missing parent directories, which the directory test relies on after it has removed
  // the startup log directory.
  static void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
};

TEST_F(ServiceLogs, StartupLogFromItsFileUnderTheLogName) {
  write(Log::STARTUP_LOG_DIR + "/exim", "started\n");
  // The name is reduced to "exim" before the path is built, so the alternate-port service reads
  // the same file.
  EXPECT_EQ(Log::fetch_service_startup_log("exim_altport"), (Log::Answer{true, "started\n"}));
  write(Log::STARTUP_LOG_DIR + "/empty", "");
  // An empty startup log fails just as a missing one does.
  EXPECT_FALSE(Log::fetch_service_startup_log("empty").first);
  EXPECT_FALSE(Log::fetch_service_startup_log("missing").first);
  // Only a regular file is read: a link there is not followed.
  write(Log::STARTUP_LOG_DIR + "/../linked-target", "not ours\n");
  // The relative target resolves from the link's own directory, one level up to the file just
  // written. The link therefore works, and the refusal cannot be put down to a dangling target.
  fs::create_symlink("../linked-target", Log::STARTUP_LOG_DIR + "/linked");
  auto [linked_ok, linked_msg] = Log::fetch_service_startup_log("linked");
  EXPECT_FALSE(linked_ok);
  EXPECT_NE(linked_msg.find(Log::STARTUP_LOG_DIR + "/linked"), std::string::npos) << linked_msg;
  fs::remove(Log::STARTUP_LOG_DIR + "/../linked-target");
  // Checking the message separates a name refused for its form from a valid name whose file is
  // missing.
  for (const char* bad : {"../exim", "-x", "a b", ""}) {
    auto [ok, msg] = Log::fetch_service_startup_log(bad);
    EXPECT_FALSE(ok) << bad;
    EXPECT_NE(msg.find("not a valid service name"), std::string::npos) << bad;
  }
}

// A FIFO at the startup log's path is not read, whether a writer holds it
// open with text waiting in it or nobody does, and the read never waits for
// one: each try runs in a child under an alarm.
TEST_F(ServiceLogs, AFifoAtTheStartupLogPathIsNotRead) {
  const std::string path = Log::STARTUP_LOG_DIR + "/fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "a writer with text in it" : "no writer");
    // Opening for both reading and writing succeeds at once on Linux, whereas a non-blocking
    // write-only open fails while the FIFO has no reader. The descriptor stays open so that the
    // text remains in the FIFO.
    int writer = written ? ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (written) {
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::write(writer, "planted\n", 8), 8);
    }
    // If the read blocks, the alarm's signal ends the child and had_error() reports it, so a hang
    // cannot stall the whole test run. The child's answer comes back as a two-element array.
    Zembra::ForkSync f([] {
      ::alarm(10);
      auto [ok, text] = Log::fetch_service_startup_log("fifo");
      return Zembra::Data::Value::Array{Zembra::Data::Value(ok), Zembra::Data::Value(text)};
    });
    if (writer >= 0) ::close(writer);
    ASSERT_EQ(f.had_error(), 0) << "the read hung or failed: " << f.exception();
    ASSERT_EQ(f.return_values().size(), 2u);
    EXPECT_FALSE(f.return_values()[0].truthy());
    EXPECT_EQ(f.return_values()[1].as_string(), "“" + path + "” is not a regular file.");
  }
  fs::remove(path);
}

// One startup log per service whatever letter case the name was typed in.
TEST_F(ServiceLogs, EveryLetterCaseOfANameReadsOneStartupLog) {
  write(Log::STARTUP_LOG_DIR + "/memcached", "started\n");
  EXPECT_EQ(Log::get_service_name_from_legacy_name("MemCached"), "memcached");
  EXPECT_EQ(Log::fetch_service_startup_log("MEMCACHED"), (Log::Answer{true, "started\n"}));
}

// The startup log is read only from the directory that the restart library
// writes to: a link in the directory's place, or a directory that others
// may write, is not read through.
TEST_F(ServiceLogs, AnUnsafeStartupLogDirectoryIsNotRead) {
  const std::string victim = Log::STARTUP_LOG_DIR + ".victim";
  write(victim + "/exim", "not a startup log\n");
  fs::remove_all(Log::STARTUP_LOG_DIR);
  fs::create_directory_symlink(victim, Log::STARTUP_LOG_DIR);
  auto linked = Log::fetch_service_startup_log("exim");
  EXPECT_FALSE(linked.first);
  // The refusal must not carry the target's text either, so the message is searched for it.
  EXPECT_EQ(linked.second.find("not a startup log"), std::string::npos) << linked.second;
  // This removes the link and not its target. The write() that follows makes a real directory,
  // leaving the 0777 mode as the reason for refusal.
  fs::remove(Log::STARTUP_LOG_DIR);
  write(Log::STARTUP_LOG_DIR + "/exim", "written by others\n");
  fs::permissions(Log::STARTUP_LOG_DIR, fs::perms(0777));
  auto open = Log::fetch_service_startup_log("exim");
  EXPECT_FALSE(open.first);
  EXPECT_EQ(open.second.find("written by others"), std::string::npos) << open.second;
  fs::permissions(Log::STARTUP_LOG_DIR, fs::perms(0755));
  fs::remove_all(victim);
}

TEST_F(ServiceLogs, WebServerStartupLogLosesWarningsOnlyWhenLong) {
  const std::string short_log = "Warning: x\nok\n";
  write(Log::STARTUP_LOG_DIR + "/httpd", short_log);
  EXPECT_EQ(Log::fetch_service_startup_log("httpd").second, short_log);
  std::string long_log = "PHP Warning: deprecated\n";
  // Each pass adds two warning lines of different shapes and one ordinary line, about 22 KB in
  // total, against 14 bytes for the short log that must come back unchanged.
  for (int i = 0; i < 400; ++i) long_log += "[Wed Dec 30] [warn] something old\n  Warning: y\nline " + std::to_string(i) + "\n";
  write(Log::STARTUP_LOG_DIR + "/httpd", long_log);
  std::string cleaned = Log::fetch_service_startup_log("httpd").second;
  EXPECT_EQ(cleaned.find("Warning"), std::string::npos);
  EXPECT_EQ(cleaned.find("[warn]"), std::string::npos);
  EXPECT_EQ(cleaned.substr(0, 7), "line 0\n");
}

TEST_F(ServiceLogs, OnlyTheLastLinesOfTheTailAreSearched) {
  // Six lines are written and the last five are searched, so exim[1] is left out although it
  // matches. The two remaining matches come back newest first, joined without a final line break.
  std::string log;
  log += "Dec 30 exim[1]: sixth from the end\n";
  log += "Dec 30 other[2]: a\nDec 30 exim[3]: older\nDec 30 other[4]: b\nDec 30 other[5]: c\nDec 30 exim[6]: newer\n";
  write(Log::LOG_DIR + "/syslog", log);
  auto [ok, lines] = Log::fetch_service_log_messages("exim");
  ASSERT_TRUE(ok) << lines;
  EXPECT_EQ(lines, "Dec 30 exim[6]: newer\nDec 30 exim[3]: older");
}

TEST_F(ServiceLogs, PartialFirstLineOfAFullBlockIsDropped) {
  // Both cases read the same 13 bytes. In the second, the 17-byte file is entered at offset 17 -
  // 13 = 4, so the first line read may be cut and is dropped.
  struct Case { std::string content; long bytes; std::string expected; };
  const Case cases[] = {
      {"first\nsecond\n", 8192, "second\nfirst"},    // shorter than the block: read from the start
      {"xxxxfirst\nsecond\n", 13, "second"},         // the block starts inside "first"
  };
  for (const auto& c : cases) {
    write("/tmp/tail.log", c.content);
    std::string out;
    Log::ReadOptions o;
    o.path = "/tmp/tail.log";
    o.read_bytes = c.bytes;
    auto [n, errors] = Log::_read_log(out, o);
    // This is a success flag and not a line count: the first case returns two lines and still
    // gives 1.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(out, c.expected);
  }
  // An empty file counts as a failed read, not as a success without lines.
  write("/tmp/empty.log", "");
  std::string out;
  Log::ReadOptions o;
  o.path = "/tmp/empty.log";
  auto [n, errors] = Log::_read_log(out, o);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].op, "read");
}

TEST_F(ServiceLogs, EximAlsoSearchesItsMainLog) {
  write(Log::LOG_DIR + "/exim_mainlog", "2026-12-30 exim: delivered\n");
  // The main log is searched even when exim is just one alternative of the pattern.
  auto [ok, lines] = Log::fetch_service_log_messages("dovecot|exim");
  ASSERT_TRUE(ok);
  EXPECT_EQ(lines, "2026-12-30 exim: delivered");
  // With the checked logs removed by SetUp and no exim in the name, the result is a failure with a
  // message, not an empty success.
  auto [ok2, msg] = Log::fetch_service_log_messages("nothing-logged");
  EXPECT_FALSE(ok2);
  EXPECT_NE(msg.find("could be read"), std::string::npos);
}

}  // namespace
