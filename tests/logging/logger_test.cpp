/*
 * Checks the logger, the debug functions that write through it, and the check of the log
 * directory. The fixture points the global log paths and echo descriptors into a fresh directory,
 * and the tests compare the text and modes of the files that appear there. Loggers with equal
 * options are shared through a stash, so it is cleared when paths or conditions change, and a test
 * that needs an object of its own asks to bypass it. On the way out the globals are restored
 * before the directory is deleted.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "errors/exception.h"
#include "logging/debug.h"
#include "logging/log_check.h"

namespace {

using Zembra::Logger;

// A file that cannot be opened gives the same empty string as an empty file; where the difference
// matters, the tests look at the mode as well.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat reports on a link itself and not on its target. The result 0 is read by the tests as
// "nothing there", which works because the files they look for have some permission bit set.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Log files, the trace touch file and the echo go into a fresh directory.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/logger-test.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    saved_ = {Logger::STD_LOG_FILE, Logger::PANIC_LOG_FILE, Logger::TRACE_TOUCH_FILE};
    Logger::STD_LOG_FILE = dir_ + "/error_log";
    Logger::PANIC_LOG_FILE = dir_ + "/panic_log";
    Logger::TRACE_TOUCH_FILE = dir_ + "/trace_on";
    Logger::ENABLE_BACKTRACE.reset();
    // Without this, create could hand back a logger that was made for the paths of an earlier
    // test.
    Logger::clear_singleton_stash();
    out_ = ::open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    err_ = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    Logger::echo_out_fd = out_;
    Logger::echo_err_fd = err_;
    // With no mask, a mode read back is exactly the one the creating code asked for. Under 022, a
    // file requested as 0666 and one requested as 0644 would both show 0644.
    old_mask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(old_mask_);
    Logger::STD_LOG_FILE = saved_[0];
    Logger::PANIC_LOG_FILE = saved_[1];
    Logger::TRACE_TOUCH_FILE = saved_[2];
    Logger::ENABLE_BACKTRACE.reset();
    // The echo goes back to the standard descriptors before the two files are closed, so nothing
    // is echoed to a stale number.
    Logger::echo_out_fd = 1;
    Logger::echo_err_fd = 2;
    Logger::clear_singleton_stash();
    // The debug functions may still hold a logger for a file in this directory. They get a new
    // one, made after the paths were restored, before the directory is removed.
    Zembra::Debug::logger(Logger::create({.no_load_from_cache = true}));
    ::close(out_);
    ::close(err_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!::system(cmd.c_str());
  }
  std::string log() const { return slurp(dir_ + "/error_log"); }
  std::string echoed_out() const { return slurp(dir_ + "/stdout"); }

  std::string dir_;
  std::vector<std::string> saved_;
  int out_ = -1, err_ = -1;
  mode_t old_mask_ = 022;
};

TEST_F(LoggerTest, SameOptionsGiveTheSameLoggerUnlessACacheBypassIsAsked) {
  auto a = Logger::create({.backtrace = false, .log_pid = true});
  auto b = Logger::create({.backtrace = false, .log_pid = true});
  EXPECT_EQ(a.get(), b.get());
  // The count tells how often the stored object was handed out again: one creation and one reuse
  // give 1. A logger that bypassed the stash stays at 0.
  EXPECT_EQ(a->cloned(), 1);
  // Leaving backtrace unset is not the same as setting it to false, so these options lead to a
  // different logger.
  auto other = Logger::create({.log_pid = true});
  EXPECT_NE(other.get(), a.get());
  auto fresh1 = Logger::create({.no_load_from_cache = true, .log_pid = true});
  auto fresh2 = Logger::create({.no_load_from_cache = true, .log_pid = true});
  EXPECT_NE(fresh1.get(), fresh2.get());
  EXPECT_EQ(fresh2->cloned(), 0);
}

TEST_F(LoggerTest, OpenNowWithNoFilesIsRefused) {
  try {
    Logger::create({.open_now = true, .use_no_files = true});
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
    EXPECT_NE(e.get("value").find("open_now"), std::string::npos);
  }
}

TEST_F(LoggerTest, TheLogFileIsCreated0600AndNeverFollowsALink) {
  auto l = Logger::create({.open_now = true});
  EXPECT_FALSE(l->usingstderr());
  EXPECT_EQ(mode_of(Logger::STD_LOG_FILE), 0600u);  // umask 0 in this fixture
  EXPECT_EQ(l->alternate_logfile(), Logger::STD_LOG_FILE);
  EXPECT_TRUE(l->info("first"));
  // Exact equality with the empty string also rules out a partial echo, such as a prefix without
  // the message.
  EXPECT_EQ(echoed_out(), "");  // open_now loggers do not echo info

  // A link planted at a log path is refused; the lines go to standard error.
  std::string target = dir_ + "/target";
  { std::ofstream(target) << "untouched\n"; }
  std::string link = dir_ + "/linked_log";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto linked = Logger::create({.alternate_logfile = link});
  // After this the logger holds no valid descriptor, so the warning cannot slip into a file that
  // was opened earlier.
  linked->set_fh(-1);
  linked->warn("through a link?");
  EXPECT_TRUE(linked->usingstderr());
  // The unchanged text shows that the link was neither used to append to its target nor to
  // truncate it.
  EXPECT_EQ(slurp(target), "untouched\n");
}

TEST_F(LoggerTest, LinesCarryStampLevelProgramAndOptionallyThePid) {
  auto l = Logger::create({.backtrace = false});
  l->warn("disk almost full");
  l->error("");
  l->error("0");
  std::string prog = Logger::find_progname();
  std::string text = log();
  EXPECT_NE(text.find("] warn [" + prog + "] disk almost full\n"), std::string::npos) << text;
  size_t first = text.find("] error [" + prog + "] " + std::string(Logger::kDefaultMessage) + "\n");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(std::string(Logger::kDefaultMessage), first + 1), std::string::npos);
  // The bracket is at index 0 and the four digits of the year take 1 to 4, so the first dash falls
  // on index 5.
  EXPECT_EQ(text[0], '[');
  EXPECT_EQ(text[5], '-');  // [YYYY-MM-DD ...

  auto withpid = Logger::create({.backtrace = false, .log_pid = true});
  withpid->warn("pid too");
  // Both loggers write to the same file, so it has to be read again here; the text fetched above
  // ends before this line.
  EXPECT_NE(log().find("] warn [" + prog + "] [" + std::to_string(::getpid()) + "] pid too\n"), std::string::npos);
}

TEST_F(LoggerTest, InfoEchoesOnlyWhereAsked) {
  auto quiet = Logger::create();
  EXPECT_TRUE(quiet->info("to the file only"));  // standard output is no terminal here
  EXPECT_EQ(echoed_out(), "");
  auto loud = Logger::create({.use_stdout = true});
  EXPECT_TRUE(loud->info("echoed"));
  // The echoed line starts with the level and carries no time stamp, unlike the line in the log.
  // Comparing the whole file also proves that the quiet logger left nothing in it.
  EXPECT_EQ(echoed_out(), "info [" + Logger::find_progname() + "] echoed\n");
  EXPECT_NE(log().find("to the file only"), std::string::npos);
}

TEST_F(LoggerTest, EnableBacktraceOverridesEveryLogger) {
  auto tracing = Logger::create({.backtrace = true});
  // The override has three states: unset leaves the choice to the logger, false silences even a
  // logger made with backtrace on, and true forces traces from one made with it off. The fixture
  // resets it to unset around each test.
  Logger::ENABLE_BACKTRACE = false;
  tracing->warn("no trace");
  tracing->invalid("no trace either");
  EXPECT_EQ(log().find("\tat "), std::string::npos) << log();
  Logger::ENABLE_BACKTRACE = true;
  auto plain = Logger::create({.backtrace = false});
  plain->warn("traced");
  EXPECT_NE(log().find("traced\n\tat "), std::string::npos) << log();
}

TEST_F(LoggerTest, TheTouchFileSwitchesTracingOnForLoggersWithoutTheOption) {
  { std::ofstream(Logger::TRACE_TOUCH_FILE) << ""; }
  auto l = Logger::create();
  // An empty file is enough to switch tracing on, but an explicit false in the options still wins
  // over it, as the next line shows.
  EXPECT_TRUE(l->get_backtrace());
  EXPECT_FALSE(Logger::create({.backtrace = false})->get_backtrace());
}

// A node that another account planted at a log path (a FIFO, another
// account's file) never blocks a run nor takes its lines: they go to
// standard error.  The panic log and the trace touch file count the same
// way.
TEST_F(LoggerTest, OnlyARegularFileOfRootsIsALogFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  struct Case {
    const char* label;
    bool fifo;
    uid_t owner;
    // Tells whether the lines are expected in the file; where it is false they must show up on
    // standard error.
    bool used;
  } cases[] = {
      {"a regular file of root's", false, 0, true},
      {"a FIFO", true, 0, false},
      {"another account's file", false, 65534, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both paths get the same kind of node, because the single panic call below writes to the
    // ordinary log and to the panic log.
    for (const std::string* path : {&Logger::STD_LOG_FILE, &Logger::PANIC_LOG_FILE}) {
      ::unlink(path->c_str());
      if (c.fifo) {
        ASSERT_EQ(::mkfifo(path->c_str(), 0600), 0);
      } else {
        { std::ofstream(*path) << ""; }
        ASSERT_EQ(::chown(path->c_str(), c.owner, c.owner), 0);
      }
    }
    Logger::clear_singleton_stash();
    auto l = Logger::create({.no_load_from_cache = true});
    // The exception is expected in all three cases: an unusable log file changes where the line
    // goes, not that panic throws.
    EXPECT_THROW(l->panic("panicked"), Zembra::Exception);
    EXPECT_EQ(l->usingstderr(), !c.used);
    for (const std::string* path : {&Logger::STD_LOG_FILE, &Logger::PANIC_LOG_FILE}) {
      // Opening a FIFO for reading waits for a writer, so reading it back here would hang the
      // test.
      if (c.fifo) continue;
      EXPECT_EQ(slurp(*path).find("panicked") != std::string::npos, c.used) << *path;
    }
  }
}

TEST_F(LoggerTest, TheTouchFileCountsOnlyAsARegularFileOfRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  // This file would itself be acceptable as a touch file, so the link case can only be turned down
  // because of the link.
  const std::string aside = dir_ + "/aside";
  { std::ofstream(aside) << ""; }
  struct Case {
    const char* label;
    // Puts the node in place. It runs after the previous one is unlinked, since symlink and mkfifo
    // fail when the name is taken.
    std::function<void()> plant;
    bool traces;
  } cases[] = {
      {"a regular file of root's", [] { std::ofstream(Logger::TRACE_TOUCH_FILE) << ""; }, true},
      {"a link to a regular file",
       [&] { ASSERT_EQ(::symlink(aside.c_str(), Logger::TRACE_TOUCH_FILE.c_str()), 0); }, false},
      {"a FIFO", [] { ASSERT_EQ(::mkfifo(Logger::TRACE_TOUCH_FILE.c_str(), 0600), 0); }, false},
      {"another account's file",
       [] {
         std::ofstream(Logger::TRACE_TOUCH_FILE) << "";
         ASSERT_EQ(::chown(Logger::TRACE_TOUCH_FILE.c_str(), 65534, 65534), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(Logger::TRACE_TOUCH_FILE.c_str());
    c.plant();
    // All cases use the default options, so without this create could return the logger of the
    // previous case.
    Logger::clear_singleton_stash();
    EXPECT_EQ(Logger::create()->get_backtrace(), c.traces);
  }
}

// What the logger echoes on the terminal shows control characters as
// escapes; the lines of the message stay.
TEST_F(LoggerTest, TheEchoShowsControlCharactersAsEscapes) {
  auto l = Logger::create({.use_stdout = true});
  l->info("title \x1b]0;owned\x07\nnext\tline");
  // The ESC and BEL bytes each turn into four printable characters, a backslash, an x and two hex
  // digits, while the newline and the tab pass through unchanged.
  EXPECT_NE(echoed_out().find("title \\x1b]0;owned\\x07\nnext\tline\n"), std::string::npos) << echoed_out();
}

TEST_F(LoggerTest, AMissingDirectorySendsTheLinesToStandardError) {
  auto l = Logger::create({.alternate_logfile = dir_ + "/missing/dir/log"});
  l->set_fh(-1);
  l->warn("where does it go");
  EXPECT_TRUE(l->usingstderr());
}

TEST_F(LoggerTest, RawWritesTheMessageExactly) {
  auto l = Logger::create();
  EXPECT_TRUE(l->raw("exact bytes, no newline"));
  // No stamp, level or line end is added. The comparison can cover the whole file because the
  // fixture's directory starts out empty.
  EXPECT_EQ(log(), "exact bytes, no newline");
}

TEST_F(LoggerTest, DieAndPanicWriteThenThrowAndPanicFillsThePanicLog) {
  auto l = Logger::create({.backtrace = false});
  try {
    l->die("cannot go on");
    FAIL();
  } catch (const Zembra::Exception& e) {
    // The exception has to be useful without the log: its text holds the message, the process id
    // and the level.
    EXPECT_NE(e.to_string().find("cannot go on"), std::string::npos);
    EXPECT_NE(e.to_string().find(std::to_string(::getpid())), std::string::npos);
    EXPECT_NE(e.to_string().find("die"), std::string::npos);
  }
  EXPECT_NE(log().find("] die ["), std::string::npos);
  EXPECT_EQ(mode_of(Logger::PANIC_LOG_FILE), 0u);  // die does not touch the panic log
  EXPECT_THROW(l->panic("meltdown"), Zembra::Exception);
  EXPECT_NE(log().find("] panic ["), std::string::npos);
  // The panic log has a line format of its own, with fields set apart by bars instead of brackets.
  EXPECT_NE(slurp(Logger::PANIC_LOG_FILE).find("| panic | " + Logger::find_progname() + " | meltdown\n"),
            std::string::npos);
  EXPECT_EQ(mode_of(Logger::PANIC_LOG_FILE), 0600u);
  // Unlike die and panic this returns to the caller, yet it is recorded in the panic log too.
  l->deprecated("old call");
  EXPECT_NE(slurp(Logger::PANIC_LOG_FILE).find("| deprecated |"), std::string::npos);
}

TEST_F(LoggerTest, AFailedWriteIsReportedAsFalse) {
  auto l = Logger::create();
  // The descriptor is valid but open for reading only, so the write itself fails, which is a
  // different case from having no descriptor.
  int ro = ::open("/dev/null", O_RDONLY);
  l->set_fh(ro);
  EXPECT_FALSE(l->warn("cannot be written"));
  ::close(ro);
}

// For "/usr/local/bin/tool.sh arg" the argument, the directories and ".sh" all go, leaving "tool".
// A final dot with nothing behind it is not a suffix, so "odd." keeps it.
TEST(LoggerProgname, DirectoriesSuffixesAndArgumentsAreRemoved) {
  EXPECT_EQ(Logger::_progname_from("/usr/local/bin/tool.sh arg"), "tool");
  EXPECT_EQ(Logger::_progname_from("svcbounce_httpd"), "svcbounce_httpd");
  EXPECT_EQ(Logger::_progname_from("./odd."), "odd.");
  EXPECT_EQ(Logger::_progname_from("/sbin/restart me"), "restart");
}

TEST_F(LoggerTest, DebugWritesOnlyWhenOnOrForced) {
  auto l = Logger::create();
  Zembra::Debug::level = 0;
  EXPECT_FALSE(l->debug("hidden").has_value());
  EXPECT_TRUE(l->debug("forced", {.force = true, .output = 0}).has_value());
  Zembra::Debug::level = 1;
  auto r = l->debug("42", {.output = 0});
  // The global level is put back before the assertion, which would otherwise leave the test early
  // with debugging still on.
  Zembra::Debug::level = 0;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "Debug value: 42");
  EXPECT_EQ(log().find("hidden"), std::string::npos);
  EXPECT_NE(log().find("] debug ["), std::string::npos);
}

TEST_F(LoggerTest, TheDebugFacadeKeepsErrnoAndCanSwitchTracingOffOnce) {
  Zembra::Debug::logger(Logger::create({.backtrace = true}));
  // Logging makes system calls that may change errno, so a caller that warns before looking at its
  // own error depends on the value surviving.
  errno = ENOENT;
  Zembra::Debug::log_warn("kept errno");
  EXPECT_EQ(errno, ENOENT);
  Zembra::Debug::log_warn_no_backtrace("untraced");
  Zembra::Debug::log_warn("traced again");
  std::string text = log();
  // A bracket right after the line end is the stamp of the next entry, so no stack frames stand
  // between the two.
  EXPECT_NE(text.find("untraced\n["), std::string::npos) << text;
  EXPECT_NE(text.find("traced again\n\tat "), std::string::npos) << text;
  // The one-off switch must leave the override unset; a leftover true or false would overrule the
  // later loggers.
  EXPECT_FALSE(Logger::ENABLE_BACKTRACE.has_value());

  auto other = Logger::create({.no_load_from_cache = true, .alternate_logfile = dir_ + "/other_log"});
  Zembra::Debug::logger(other);
  Zembra::Debug::log_error("goes elsewhere");
  EXPECT_NE(slurp(dir_ + "/other_log").find("goes elsewhere"), std::string::npos);
  // The keys were given as b, a and come out sorted, and the quote inside "it's" is escaped with a
  // backslash.
  EXPECT_NE(Zembra::Debug::dump({{"b", "2"}, {"a", "it's"}}).find("'a' => 'it\\'s',\n  'b' => '2'"),
            std::string::npos);
}

// Borrows the fresh directory and the clean-up. The directory that the check looks at is a
// separate global, so the tests below save and restore it themselves.
class LogCheckTest : public LoggerTest {};

TEST_F(LogCheckTest, AMissingDirectoryIsNamedTwice) {
  std::string saved = Zembra::LogCheck::log_dir;
  Zembra::LogCheck::log_dir = dir_ + "/nope";
  try {
    Zembra::LogCheck::logcheck();
    FAIL();
  } catch (const Zembra::Exception& e) {
    std::string m = e.to_string_no_id();
    // The second search starts one character past the first hit, so it can only succeed on another
    // mention of the path.
    size_t first = m.find(dir_ + "/nope");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(m.find(dir_ + "/nope", first + 1), std::string::npos) << m;
  }
  Zembra::LogCheck::log_dir = dir_;
  EXPECT_NO_THROW(Zembra::LogCheck::logcheck());
  EXPECT_NO_THROW(Zembra::LogCheck::logcheck_writable());
  EXPECT_EQ(mode_of(dir_ + "/" + std::string(Zembra::LogCheck::kProbeName)), 0u);  // removed
  Zembra::LogCheck::log_dir = saved;
}

TEST_F(LogCheckTest, ALinkAtTheProbePathFailsInsteadOfWritingThroughIt) {
  std::string saved = Zembra::LogCheck::log_dir;
  Zembra::LogCheck::log_dir = dir_;
  std::string target = dir_ + "/precious";
  { std::ofstream(target) << "keep me\n"; }
  std::string probe = dir_ + "/" + std::string(Zembra::LogCheck::kProbeName);
  ASSERT_EQ(::symlink(target.c_str(), probe.c_str()), 0);
  // Both halves matter: the check has to report failure, and the file behind the link has to keep
  // its text.
  EXPECT_THROW(Zembra::LogCheck::logcheck_writable(), Zembra::Exception);
  EXPECT_EQ(slurp(target), "keep me\n");
  EXPECT_EQ(mode_of(probe), 0u);  // the link is gone too
  Zembra::LogCheck::log_dir = saved;
}

// A directory at the probe's name is no probe: the check fails and leaves
// the directory and what it holds.
TEST_F(LogCheckTest, ADirectoryAtTheProbePathFails) {
  std::string saved = Zembra::LogCheck::log_dir;
  Zembra::LogCheck::log_dir = dir_;
  std::string probe = dir_ + "/" + std::string(Zembra::LogCheck::kProbeName);
  ASSERT_EQ(::mkdir(probe.c_str(), 0700), 0);
  { std::ofstream(probe + "/inside") << "keep me\n"; }
  EXPECT_THROW(Zembra::LogCheck::logcheck_writable(), Zembra::Exception);
  // The directory was not empty, so this also shows that nothing was removed from inside it. The
  // test then deletes the file first, because rmdir takes only an empty directory.
  EXPECT_EQ(slurp(probe + "/inside"), "keep me\n");
  ::unlink((probe + "/inside").c_str());
  ::rmdir(probe.c_str());
  Zembra::LogCheck::log_dir = saved;
}

// A FIFO at the probe's name fails the check at once instead of blocking it.
TEST_F(LogCheckTest, AFifoAtTheProbePathFailsWithoutBlocking) {
  std::string saved = Zembra::LogCheck::log_dir;
  Zembra::LogCheck::log_dir = dir_;
  std::string probe = dir_ + "/" + std::string(Zembra::LogCheck::kProbeName);
  ASSERT_EQ(::mkfifo(probe.c_str(), 0600), 0);
  // Opening a FIFO for writing normally waits for a reader, and there is none here, so a blocking
  // open would show up as a hanging test and not as a failed expectation.
  EXPECT_THROW(Zembra::LogCheck::logcheck_writable(), Zembra::Exception);
  EXPECT_EQ(mode_of(probe), 0u);  // the FIFO is gone too
  // The directory itself is still writable: the next check passes.
  EXPECT_NO_THROW(Zembra::LogCheck::logcheck_writable());
  Zembra::LogCheck::log_dir = saved;
}

}  // namespace
