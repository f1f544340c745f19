/*
 * Drives the warning and fatal handlers and the masking of quoted text in stack traces. The
 * handlers write a log line to err_fd and a notice to out_fd; the fixture points both at temporary
 * files and the tests read them back. Format, trace, verbosity and file name are globals, which
 * the fixture resets around each of its tests. The masking tests call the functions directly and
 * need no fixture.
 */
#include "errors/carp.h"

#include <fcntl.h>
#include <unistd.h>

// Must stand before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "errors/exception.h"
#include "errors/exit_request.h"

namespace {

namespace C = Zembra::Carp;

std::string read_fd(int fd) {
  std::string out;
  char buf[4096];
  off_t off = 0;
  ssize_t n;
  // pread keeps its own offset and leaves the file position alone. Later handler output therefore
  // still lands at the end, and a second call returns everything written so far, not just the new
  // part.
  while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

bool matches(const std::string& pattern, const std::string& subject) {
  int err;
  PCRE2_SIZE off;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), 0, &err, &off, nullptr);
  // A pattern that does not compile counts as no match. The search is unanchored, so callers write
  // ^ where the position matters.
  if (!re) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.c_str()), subject.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return rc >= 0;
}

// Standard error and standard output of the handlers go to two temporary
// files; the settings come back afterwards.
class CarpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files are unlinked as soon as they are open: they live on through their descriptors and
    // vanish when TearDown closes them, even if a test fails.
    char e[] = "/tmp/carp-err.XXXXXX", o[] = "/tmp/carp-out.XXXXXX";
    err_ = ::mkstemp(e);
    out_ = ::mkstemp(o);
    ::unlink(e);
    ::unlink(o);
    C::err_fd = err_;
    C::out_fd = out_;
    C::OUTPUT_FORMAT = std::string(C::kFormatText);
    C::SHOW_TRACE = true;
    C::VERBOSE = false;
    ::unsetenv(C::kPhpEngineEnv);
  }
  void TearDown() override {
    // The standard descriptors go back before the files are closed, so the handlers are not left
    // pointing at closed descriptors. SHOW_TRACE and VERBOSE are not restored here; SetUp sets
    // them afresh.
    C::err_fd = 2;
    C::out_fd = 1;
    C::OUTPUT_FORMAT = std::string(C::kFormatText);
    C::current_file.clear();
    ::unsetenv(C::kPhpEngineEnv);
    ::close(err_);
    ::close(out_);
  }
  std::string err() const { return read_fd(err_); }
  std::string out() const { return read_fd(out_); }
  int err_ = -1, out_ = -1;
};

TEST_F(CarpTest, AWarningGetsAStampedLineWithFilePidAndTraceThenANotice) {
  // The counter runs on across tests, so it is compared with its earlier value and not with a
  // fixed number.
  int before = C::error_count();
  C::current_file = "/etc/zembra/service.conf";
  C::warn("the pid file is stale");
  EXPECT_EQ(C::error_count(), before + 1);
  std::string e = err();
  // The expected order is time stamp with zone, the word warn, file, process id, message, then a
  // trace line starting with a tab and "at".
  std::string head = "^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [-+]\\d{4}\\] warn \\[/etc/zembra/service\\.conf\\] \\[" +
                     std::to_string(::getpid()) + "\\] the pid file is stale\\n\\tat ";
  EXPECT_TRUE(matches(head, e)) << e;
  EXPECT_NE(out().find("A warning occurred"), std::string::npos);
}

TEST_F(CarpTest, ExceptionsAndTypedErrorsAreShownByTheirMessage) {
  C::warn(Zembra::Exception::create("Services::Down", {{"service", "exim"}}));
  C::warn(C::TypedError{"Config", "line 3", "bad value"});
  std::string e = err();
  EXPECT_NE(e.find("The service “exim” is down."), std::string::npos) << e;
  EXPECT_NE(e.find("Config"), std::string::npos);
  EXPECT_NE(e.find("line 3: bad value"), std::string::npos);
}

TEST_F(CarpTest, SilentFormatsAndThePhpEngineWriteOnlyTheStandardErrorLine) {
  for (std::string_view fmt : {C::kFormatNone, C::kFormatQuiet}) {
    C::OUTPUT_FORMAT = std::string(fmt);
    C::warn("quiet please");
  }
  // Back to the text format, so that the environment variable alone has to silence the notice.
  C::OUTPUT_FORMAT = std::string(C::kFormatText);
  ::setenv(C::kPhpEngineEnv, "1", 1);
  C::warn("quiet too");
  EXPECT_EQ(out(), "");
  EXPECT_NE(err().find("quiet too"), std::string::npos);
}

TEST_F(CarpTest, IgnorableWarningsGetANoticeOnlyWhenVerbose) {
  std::string w = std::string(C::kIgnorablePrefix) + "a detail";
  C::warn(w);
  EXPECT_EQ(out(), "");
  EXPECT_NE(err().find("a detail"), std::string::npos);
  C::VERBOSE = true;
  C::warn(w);
  EXPECT_NE(out().find("A warning occurred"), std::string::npos);
}

TEST_F(CarpTest, TwoWarningsOnOneHtmlPageGetDifferentCounters) {
  C::OUTPUT_FORMAT = std::string(C::kFormatHtml);
  C::warn("first <b>");
  C::warn("second");
  std::string o = out();
  // Each warning adds one to the counter, so after two the ids are the current count and the one
  // before it.
  int n1 = C::error_count() - 1, n2 = C::error_count();
  EXPECT_NE(o.find("id=\"zembra_error_" + std::to_string(n1) + "\""), std::string::npos) << o;
  EXPECT_NE(o.find("id=\"zembra_error_" + std::to_string(n2) + "\""), std::string::npos) << o;
  EXPECT_NE(o.find("first &lt;b&gt;"), std::string::npos);
  EXPECT_EQ(o.find("first <b>"), std::string::npos);
  C::SHOW_TRACE = false;
  C::warn("short");
  EXPECT_EQ(out().find("short"), std::string::npos);  // the short notice carries no message
}

TEST_F(CarpTest, TheFatalHandlerActsOnceAndLetsExitRequestsThrough) {
  int calls = 0;
  // The callbacks add 1, 10 and 100, so a sum of 111 shows that each ran exactly once; a callback
  // run twice would change its own digit.
  C::enable([&] { ++calls; }, [&] { calls += 10; }, [&] { calls += 100; });
  C::die_hook(std::make_exception_ptr(Zembra::ExitRequest{3}));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(err(), "");
  C::die_hook(std::make_exception_ptr(Zembra::Exception::create("Timeout")));
  EXPECT_EQ(calls, 111);
  std::string e = err();
  // The dash stands where the file name would be, as current_file is empty in this test.
  EXPECT_TRUE(matches("\\] die \\[-\\] \\[\\d+\\] Fatal: The operation timed out\\.", e)) << e;
  EXPECT_NE(out().find("An error occurred"), std::string::npos);
  // A second fatal error is still logged but must not run the callbacks again.
  C::die_hook(std::make_exception_ptr(std::runtime_error("second fatal")));
  EXPECT_EQ(calls, 111);
  EXPECT_NE(err().find("second fatal\n"), std::string::npos);
  // The callbacks refer to the local variable calls, so they must not stay registered once the
  // test returns.
  C::enable();
}

TEST(CarpSanitize, SensitiveLinesHaveEveryQuotedStringMasked) {
  const std::string mask(C::kMask);
  // A sensitive word causes all quoted strings on its line to be masked, names as well as values:
  // 'user' => 'bob' disappears along with the password. "Passenger" contains "pass" but does not
  // count.
  struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {"\tat Zembra::Auth::check_password('root', 'hunter2')",
       "\tat Zembra::Auth::check_password(" + mask + ", " + mask + ")"},
      {"\tat Zembra::Api::call('password' => 'hunter2', 'user' => 'bob')",
       "\tat Zembra::Api::call(" + mask + " => " + mask + ", " + mask + " => " + mask + ")"},
      {"login with token=\"abc123\" failed", "login with token=" + mask + " failed"},
      {"\tat authenticate(\"bob\")", "\tat authenticate(" + mask + ")"},
      {"The key “secret”: “s3cr3t” was refused", "The key " + mask + ": " + mask + " was refused"},
      // Not sensitive: unchanged.
      {"\tat Zembra::Service::start('httpd', 'now')", "\tat Zembra::Service::start('httpd', 'now')"},
      {"\tat Zembra::Passenger::run('x')", "\tat Zembra::Passenger::run('x')"},
      {"the word password alone, no quotes", "the word password alone, no quotes"},
  };
  for (auto& c : cases) EXPECT_EQ(C::sanitize_longmess(c.line), c.expected + "\n") << c.line;
  // Trailing newlines shrink to one, and a text without any gets one, which is why the tables
  // append "\n" to what they expect.
  EXPECT_EQ(C::sanitize_longmess("a\nb\n\n\n"), "a\nb\n");
}

// Keys behind a prefix, both quote kinds, escapes inside the strings.
TEST(CarpSanitize, MaskingTable) {
  // A key may have a prefix joined by an underscore, but needs a separator such as =, => or :
  // after it, and no further word part such as _hash. A backslash protects the next character, so
  // 'a\\' closes at its last quote while 'open\' stays open and is left as it was.
  const std::string m(C::kMask);
  struct {
    const char* label;
    std::string line;
    std::string expected;
  } cases[] = {
      {"prefixed key, single quotes", "\tat Zembra::Db::connect(db_password => 'x', host => 'h')",
       "\tat Zembra::Db::connect(" "db_password => " + m + ", host => " + m + ")"},
      {"prefixed key, double quotes", "mysql_pass: \"x\"", "mysql_pass: " + m},
      {"quoted prefixed key", "'db_password' => 'x'", m + " => " + m},
      {"quoted prefixed key, double quotes", "\"mysql_pass\": \"x\"", m + ": " + m},
      {"digits in the prefix", "my2_secret='abc'", "my2_secret=" + m},
      {"capital letters", "DB_PASSWORD = 'x'", "DB_PASSWORD = " + m},
      {"option form still masked", "--password='x'", "--password=" + m},
      {"escaped quote inside", R"(password => 'it\'s', user => 'bob')", "password => " + m + ", user => " + m},
      {"escaped backslash before the close", R"(password => 'a\\', 'b')", "password => " + m + ", " + m},
      {"escaped double quote inside", R"(token="a\"b" next="c")", "token=" + m + " next=" + m},
      {"both quote kinds", R"(passwd => 'a', note => "b")", "passwd => " + m + ", note => " + m},
      {"access key of an API client", "\tat Zembra::Api::connect(accesskey => 'k1')",
       "\tat Zembra::Api::connect(accesskey => " + m + ")"},
      {"string that never closes", R"(password => 'ok', 'open\')", "password => " + m + R"(, 'open\')"},
      {"lone backslash at the end", "password => 'ok' '\\", "password => " + m + " '\\"},
      // Not keys: a prefix of another kind, or the word inside a longer one.
      {"key without a separator", "db-pass 'x'", "db-pass 'x'"},
      {"suffix after the key", "password_hash => 'x'", "password_hash => 'x'"},
      // A line on which the key search gives up (PCRE2's match limit) may
      // hold a key: it is masked.
      {"past the match limit", std::string(1536 * 1024, 'a') + "_password => 'x'",
       std::string(1536 * 1024, 'a') + "_password => " + m},
  };
  for (auto& c : cases) EXPECT_EQ(C::sanitize_longmess(c.line), c.expected + "\n") << c.label;
}

// The one-pass masking gives what the pattern Q(?:[^Q\\]|\\.)*Q replaced at
// every leftmost match gives, on every line of a small alphabet.
TEST(CarpSanitize, OnePassMaskingAgreesWithThePattern) {
  // The slow reference version: it searches again from the end of the last match and copies the
  // text between matches. For a'a'a the match spans offsets 1 to 4, which gives a, the mask, then
  // a. A match holds at least its two quotes, so pos moves forward and the loop ends.
  auto by_pattern = [](const std::string& s, char q) {
    std::string pat = std::string(1, q) + "(?:[^" + q + "\\\\]|\\\\.)*" + q;
    int err;
    PCRE2_SIZE off;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.c_str()), pat.size(), 0, &err, &off, nullptr);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    std::string out;
    size_t pos = 0;
    while (pos < s.size() &&
           pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), pos, 0, md, nullptr) >= 0) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      out.append(s, pos, ov[0] - pos);
      out += C::kMask;
      pos = ov[1];
    }
    out.append(s, pos);
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    return out;
  };
  const char alphabet[] = {'\'', '"', '\\', 'a'};
  // Every line of up to 7 characters over the alphabet.
  for (int len = 0; len <= 7; ++len) {
    int total = 1;
    for (int i = 0; i < len; ++i) total *= 4;
    // n is read as a number in base 4, lowest digit first: with length 2, n = 6 gives digits 2 and
    // 1, a backslash and a double quote. Lengths 0 to 7 make 21845 lines, each tried with both
    // quote characters.
    for (int n = 0; n < total; ++n) {
      std::string s;
      for (int i = 0, k = n; i < len; ++i, k /= 4) s += alphabet[k % 4];
      for (char q : {'\'', '"'}) ASSERT_EQ(C::_mask_quoted(s, q), by_pattern(s, q)) << s;
    }
  }
  // An opening curly quote without its closing partner stays as it is. The literals are split
  // because b and d would otherwise be read as part of the hex escape before them.
  EXPECT_EQ(C::_mask_curly_quoted("a \xE2\x80\x9C" "b\xE2\x80\x9D c \xE2\x80\x9C" "d"),
            "a " + std::string(C::kMask) + " c \xE2\x80\x9C" "d");
}

TEST(CarpSanitize, SafeLongmessAddsTheCallersFramesAndMasksTheMessage) {
  std::string t = C::safe_longmess("password='x'");
  // rfind with position 0 can match at the very start alone, so this tests that the text begins
  // with the masked message and a first frame.
  EXPECT_EQ(t.rfind("password=" + std::string(C::kMask) + "\n\tat ", 0), 0u) << t;
  // Frames are named (the executables export their symbols).
  EXPECT_NE(t.find("\tat main\n"), std::string::npos) << t;
}

}  // namespace
