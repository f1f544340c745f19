/*
 * Checks when the terminal formatter uses colour and which escape sequences it writes. TERM, the
 * seed table and infocmp give a number of colours, that number picks one of three palettes, and
 * the palette turns colour names into sequences. The answers are cached for the process, so
 * ColourScene clears them when it is set up and again when it ends. StdinAs swaps standard input,
 * which the decision on colour depends on. The last tests run a copy of this same program inside
 * tmux and read the screen back.
 */
#include "output/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "output/ansi_color.h"
#include "output/capture.h"
#include "output/formatted_terminal.h"
#include "output/solarize.h"
#include "support/child_wait.h"

// POSIX headers need not declare environ. The declaration stands outside the unnamed namespace
// because inside it would name a different variable.
extern char** environ;

namespace {

namespace Solarize = Zembra::Term::ANSIColor::Solarize;
namespace Term = Zembra::Terminal;
using TerminalOutput = Zembra::Output::Formatted::Terminal;
using PlainOutput = Zembra::Output::Formatted::Plain;
using Zembra::Test::Capture;

// readlink does not terminate the text it writes, so the string is built from the returned length.
// A failure gives an empty string.
std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Every terminal question taken anew, the depth table back to its seed.
void fresh_terminal_state() {
  // The caches build on one another: a palette chosen for the old TERM would stay in use if just
  // the terminal's own answers were dropped.
  Term::_clear_cache();
  Solarize::_clear_cache();
  Term::_reset_max_colors_cache();
  TerminalOutput::_clear_cache();
}

// Hexadecimal and decimal values are both read: 0x100 is 256 and 0X10 is 16. Text without
// max_colors gives nullopt rather than 0.
TEST(TerminalDepth, InfocmpHexadecimalAndDecimal) {
  EXPECT_EQ(Term::_parse_infocmp_max_colors("\tmax_colors#0x100,\n"), 256);
  EXPECT_EQ(Term::_parse_infocmp_max_colors("\tmax_colors#8,\n"), 8);
  EXPECT_EQ(Term::_parse_infocmp_max_colors("\tmax_colors#0X10,\n"), 16);
  EXPECT_EQ(Term::_parse_infocmp_max_colors("\tcolumns#80,\n"), std::nullopt);
}

TEST(TerminalDepth, RealInfocmp) {
  fresh_terminal_state();
  // ncurses 6.4 prints 0x100 for these.
  EXPECT_EQ(Term::_run_infocmp_to_get_max_colors("screen-256color"), 256);
  EXPECT_EQ(Term::get_max_colors_for_terminal("tmux-256color"), 256);
  EXPECT_EQ(Term::get_max_colors_for_terminal("linux"), 8);
  EXPECT_EQ(Term::get_max_colors_for_terminal("vt100"), std::nullopt);  // no colours at all
  // Unknown to infocmp: the number in front of "color".
  EXPECT_EQ(Term::get_max_colors_for_terminal("foo-88color"), 88);
  EXPECT_EQ(Term::get_max_colors_for_terminal(""), std::nullopt);
  // Without infocmp the type's name still tells.
  fresh_terminal_state();
  // The caches were cleared just above because linux had already been answered with 8. With no
  // infocmp to run, screen-256color still yields 256 from its name, while linux has no number in
  // it and yields nothing.
  std::string saved = Term::INFOCMP_BIN;
  Term::INFOCMP_BIN = "/nonexistent/infocmp";
  EXPECT_EQ(Term::get_max_colors_for_terminal("screen-256color"), 256);
  EXPECT_EQ(Term::get_max_colors_for_terminal("linux"), std::nullopt);
  Term::INFOCMP_BIN = saved;
}

TEST(TerminalDepth, SeedTableAndCacheSpareInfocmp) {
  fresh_terminal_state();
  std::string saved = Term::INFOCMP_BIN;
  // With a path that cannot be run, putty must be answered by the seed table, since its name holds
  // no number.
  Term::INFOCMP_BIN = "/nonexistent/infocmp";
  EXPECT_EQ(Term::get_max_colors_for_terminal("xterm-256color"), 256);
  EXPECT_EQ(Term::get_max_colors_for_terminal("putty"), 8);
  Term::INFOCMP_BIN = saved;
  EXPECT_EQ(Term::get_max_colors_for_terminal("screen-16color"), 16);
  Term::INFOCMP_BIN = "/nonexistent/infocmp";
  EXPECT_EQ(Term::get_max_colors_for_terminal("screen-16color"), 16);  // cached
  Term::INFOCMP_BIN = saved;
}

TEST(TerminalDepth, HostileTerminalNamesNeverReachInfocmp) {
  // A script in place of infocmp would leave a mark if it were run.
  std::string saved = Term::INFOCMP_BIN;
  // The script notes its arguments in a second file and answers 8 colours. The inner block closes
  // the stream, so the whole script is on disk before it is run.
  const char* spy = "/tmp/infocmp-spy";
  {
    std::ofstream s(spy);
    s << "#!/bin/sh\necho \"$@\" >>/tmp/infocmp-spy.ran\necho 'max_colors#8,'\n";
  }
  ::chmod(spy, 0755);
  Term::INFOCMP_BIN = spy;
  // The names hold a leading dash, a blank, slashes or a semicolon; each must be turned down
  // before a program is started.
  for (const char* t : {"-A/etc", "--version", "a b", "../../x", "x;y"})
    EXPECT_EQ(Term::_run_infocmp_to_get_max_colors(t), std::nullopt) << t;
  EXPECT_EQ(::access("/tmp/infocmp-spy.ran", F_OK), -1);
  // An ordinary name does reach the script, which shows that the missing file above was not due to
  // a script that cannot run.
  EXPECT_EQ(Term::_run_infocmp_to_get_max_colors("plain-name"), 8);
  std::ifstream ran("/tmp/infocmp-spy.ran");
  std::string args;
  std::getline(ran, args);
  // The -- ends the options, so the name after it can only be an operand. -L asks for long names
  // such as max_colors and -1 for one entry a line, the form the parser test uses.
  EXPECT_EQ(args, "-1 -L -- plain-name");
  Term::INFOCMP_BIN = saved;
}

TEST(Palette, FixedEqualitiesAndDistinct256) {
  const auto& p256 = Solarize::palette_256();
  const auto& p16 = Solarize::palette_16();
  const auto& p8 = Solarize::palette_8();
  EXPECT_EQ(p256.size(), 32u);
  std::set<std::string_view> values;
  for (const auto& [k, v] : p256) values.insert(v);
  // As many values as names: in the 256-colour table no two names share a colour.
  EXPECT_EQ(values.size(), 32u);
  EXPECT_EQ(p16.size(), 18u);
  EXPECT_EQ(p8.size(), 18u);
  // Both tables have 18 entries, so finding each name of one in the other means that their names
  // are the same.
  for (const auto& [k, v] : p16) EXPECT_TRUE(p8.count(k)) << k;
  // With 8 colours, base03 falls together with base02 and base3 with base2, and the on_ names do
  // likewise. The shared value is the one the 16-colour table has for base02 or base2.
  EXPECT_EQ(p8.at("base03"), p8.at("base02"));
  EXPECT_EQ(p8.at("base02"), p16.at("base02"));
  EXPECT_EQ(p8.at("base3"), p8.at("base2"));
  EXPECT_EQ(p8.at("base2"), p16.at("base2"));
  EXPECT_EQ(p8.at("on_base03"), p8.at("on_base02"));
  EXPECT_EQ(p8.at("on_base02"), p16.at("on_base02"));
  EXPECT_EQ(p8.at("on_base3"), p8.at("on_base2"));
  EXPECT_EQ(p8.at("on_base2"), p16.at("on_base2"));
  // Every table entry is a name the colour facility knows.
  for (const auto* p : {&p256, &p16, &p8})
    for (const auto& [k, v] : *p) EXPECT_NO_THROW(Zembra::Term::ANSIColor::color(v)) << v;
}

TEST(AnsiColor, SelectGraphicRendition) {
  using Zembra::Term::ANSIColor::color;
  // The codes are joined into one sequence in the order of the words: 1 for bold, then 31 for red.
  EXPECT_EQ(color("bold red"), "\x1b[1;31m");
  // A numbered colour takes three codes, 38;5;n for the text and 48;5;n for the background.
  EXPECT_EQ(color("ansi160 on_ansi234"), "\x1b[38;5;160;48;5;234m");
  EXPECT_EQ(color("bright_white on_black underline"), "\x1b[97;40;4m");
  EXPECT_THROW(color("bold chartreuse"), std::invalid_argument);
  // Colour numbers run from 0 to 255, so 256 is refused like an unknown name.
  EXPECT_THROW(color("ansi256"), std::invalid_argument);
}

// Standard input replaced by a terminal (the slave side of a new pty), or by
// /dev/null, while the object lives.
class StdinAs {
 public:
  // Descriptor 0 is duplicated before it is replaced, so the destructor can put it back.
  explicit StdinAs(bool tty) : saved_(::dup(0)) {
    if (tty) {
      // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
      // program. The slave side can be opened only after grantpt and unlockpt.
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      ::grantpt(master_);
      ::unlockpt(master_);
      int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
      ::dup2(slave, 0);
      ::close(slave);
    } else {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::close(null);
    }
  }
  ~StdinAs() {
    ::dup2(saved_, 0);
    ::close(saved_);
    // The master is held open for the object's whole life, since closing it hangs up the slave; it
    // is still -1 when /dev/null was used.
    if (master_ >= 0) ::close(master_);
  }

 private:
  int saved_;
  int master_ = -1;
};

// Colour allowed for this very test program, with TERM set while it lives.
class ColourScene {
 public:
  // A null term removes TERM, which is a different case from an empty value.
  explicit ColourScene(const char* term) {
    const char* old = std::getenv("TERM");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    if (old) old_term_ = old;
    if (term) ::setenv("TERM", term, 1);
    else ::unsetenv("TERM");
    saved_dir_ = Term::INTERPRETER_DIR;
    std::string exe = self_exe();
    // Keeps the final slash: for /a/b/test the directory is /a/b/.
    Term::INTERPRETER_DIR = exe.substr(0, exe.rfind('/') + 1);
    // Comes after TERM and the directory are set, so that nothing cached from the old values is
    // used. The destructor keeps the same order.
    fresh_terminal_state();
  }
  ~ColourScene() {
    if (old_term_) ::setenv("TERM", old_term_->c_str(), 1);
    else ::unsetenv("TERM");
    Term::INTERPRETER_DIR = saved_dir_;
    fresh_terminal_state();
  }

 private:
  // Empty when TERM was not set at all, so the destructor can tell that from an empty TERM.
  std::optional<std::string> old_term_;
  std::string saved_dir_;
};

// Takes the base class, so the same four messages can go through the terminal and the plain
// formatter and be compared.
std::string render(Zembra::Output::Formatted& out, Capture& cap) {
  out.error("broken");
  out.warn("careful");
  out.success("done");
  out.out("plain");
  return cap.take();
}

TEST(TerminalColours, ColouredOnATerminalWithTheDepthsTable) {
  ColourScene scene("xterm-256color");
  StdinAs tty(true);
  Capture cap;
  // The output goes to a memory file, yet colour is expected: the terminal on standard input
  // counts, not the output's own descriptor.
  TerminalOutput out({.filehandle = cap.fd()});
  std::string text = render(out, cap);
  // A second error must reuse the stored sequence, so the cache stays at three entries.
  out.error("again");
  EXPECT_EQ(Solarize::_get_cached_colors().size(), 3u);  // error, warn, success: once each
  // The 256-colour palette maps red to colour 160. The reset comes before the line end, so the
  // colour does not run into the next line.
  EXPECT_NE(text.find("\x1b[1;38;5;160mbroken\x1b[0m\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\x1b[1;38;5;166mcareful\x1b[0m\n"), std::string::npos) << text;
  EXPECT_NE(text.find("plain\n"), std::string::npos);
  EXPECT_EQ(Solarize::_cached_palette(), &Solarize::palette_256());
  EXPECT_EQ(Solarize::_get_cached_colors().count("bold red"), 1u);
}

TEST(TerminalColours, DepthPicksTheTable) {
  // Between 16 and 255 colours the 16-colour table serves, as for the 88 of foo-88color. There,
  // and with 8 colours, "bold red" keeps the basic code 31.
  struct Case {
    const char* term;
    const Solarize::Palette* palette;
    const char* error_start;  // "bold red"; red is no table key below 256
  } cases[] = {
      {"xterm", &Solarize::palette_8(), "\x1b[1;31m"},
      {"screen-16color", &Solarize::palette_16(), "\x1b[1;31m"},
      {"foo-88color", &Solarize::palette_16(), "\x1b[1;31m"},
      {"screen-256color", &Solarize::palette_256(), "\x1b[1;38;5;160m"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the caches are cleared after TERM has changed.
    ColourScene scene(c.term);
    StdinAs tty(true);
    EXPECT_EQ(Solarize::_cached_palette(), c.palette) << c.term;
    // This form takes the colours first and then the text; the one below takes the text first.
    EXPECT_EQ(Solarize::colored(Solarize::ColorSpec{"bold red"}, {"x"}),
              std::string(c.error_start) + "x\x1b[0m")
        << c.term;
    // The text form maps each name through the same table.
    EXPECT_EQ(Solarize::colored("x", {"base03"}),
              Zembra::Term::ANSIColor::color(c.palette->at("base03")) + "x\x1b[0m")
        << c.term;
  }
}

TEST(TerminalColours, NoEscapesWithoutATerminalOrTerm) {
  // Each case lacks one condition for colour: a terminal on standard input, a TERM that is set,
  // one that is not empty, or a type that has colours.
  struct Case {
    const char* term;
    bool tty;
  } cases[] = {{"xterm-256color", false}, {nullptr, true}, {"", true}, {"vt100", true}};
  for (const auto& c : cases) {
    ColourScene scene(c.term);
    StdinAs in(c.tty);
    Capture cap;
    TerminalOutput out({.filehandle = cap.fd()});
    std::string text = render(out, cap);
    EXPECT_EQ(text, "broken\ncareful\ndone\nplain\n") << (c.term ? c.term : "(unset)");
  }
}

TEST(TerminalColours, ProgramsOutsideThePanelAreNotColoured) {
  ColourScene scene("xterm-256color");
  // Changed after the scene has cleared the caches and before the first question, so the new
  // directory is the one compared. The scene's destructor restores the old value.
  Term::INTERPRETER_DIR = "/usr/local/zembra/bin/";
  StdinAs tty(true);
  EXPECT_EQ(Term::it_is_safe_to_colorize(), 0);
}

TEST(TerminalColours, MarkerFilesTurnColourOff) {
  ColourScene scene("xterm-256color");
  StdinAs tty(true);
  std::string saved = TerminalOutput::product_dir;
  TerminalOutput::product_dir = "/tmp/zembra-product";
  ::mkdir("/tmp/zembra-product", 0755);
  for (std::string_view marker : TerminalOutput::COLOR_OFF_MARKERS) {
    std::string path = "/tmp/zembra-product/" + std::string(marker);
    { std::ofstream(path.c_str()) << ""; }
    // The answer about marker files is cached, so it must be dropped each time a file has come or
    // gone.
    TerminalOutput::_clear_cache();
    Capture a, b;
    TerminalOutput term_out({.filehandle = a.fd()});
    PlainOutput plain_out({.filehandle = b.fd()});
    // With a marker present, the terminal formatter must write exactly what the plain one writes.
    EXPECT_EQ(render(term_out, a), render(plain_out, b)) << marker;
    ::unlink(path.c_str());
  }
  TerminalOutput::_clear_cache();
  Capture c;
  TerminalOutput coloured({.filehandle = c.fd()});
  // Colour returns once the last marker is gone, so the files, and not the changed directory, had
  // turned it off.
  EXPECT_NE(render(coloured, c).find('\x1b'), std::string::npos);
  TerminalOutput::product_dir = saved;
}

// ---- Under a real terminal: tmux --------------------------------------------

constexpr const char* kDemoEnv = "ZEMBRA_OUTPUT_DEMO";

// Run by the tmux test below (skipped otherwise): prints through the
// terminal formatter on the terminal it runs on.
TEST(TerminalDemo, Print) {
  // The variable is set in the command line that screen() builds, so an ordinary run of the whole
  // program skips this test.
  if (!std::getenv(kDemoEnv)) GTEST_SKIP() << "only run inside tmux by TerminalUnderTmux";
  TerminalOutput out;
  out.error("demo-error");
  out.success("demo-success");
  out.out("demo-plain");
}

// Runs a program; its standard output is captured only when asked for (a
// daemon such as the tmux server must not inherit the pipe).
int run(std::vector<std::string> args, std::string* output = nullptr) {
  // The pointers lead into args, which is a copy owned by this call and lives until the program
  // has been started. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int p[2] = {-1, -1};
  if (output && ::pipe(p) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (output) {
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end has to go: while it is open, reading the pipe never reaches
  // its end.
  if (output) ::close(p[1]);
  if (rc != 0) {
    if (output) ::close(p[0]);
    return -1;
  }
  Zembra::Test::ChildOutput ran = Zembra::Test::read_and_reap(pid, output ? p[0] : -1, -1, "the program");
  if (output) *output = ran.out;
  int status = ran.wait_status;
  // A program that could not be started or did not exit by itself gives -1, which no exit status
  // can equal.
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TerminalUnderTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    // Colour is for the panel's programs: a copy of this test program runs
    // from the panel's directory.
    ::mkdir("/usr/local/zembra", 0755);
    ::mkdir("/usr/local/zembra/bin", 0755);
    ASSERT_EQ(run({"cp", self_exe(), demo_}), 0);
  }
  // Ends the server together with its sessions, which would otherwise stay until their sleep runs
  // out. The private socket keeps other tmux servers out of it.
  void TearDown() override { run({"tmux", "-S", socket_, "kill-server"}); }

  // The screen (with its attributes as escape sequences) after the demo ran
  // with TERM and the given standard input.
  std::string screen(const std::string& term, const std::string& stdin_redirect) {
    // A new name for each call, used both for the session and for the channel that wait-for
    // listens on.
    std::string session = "demo" + std::to_string(++count_);
    // After the demo, the command signals the channel and then sleeps, because the pane would
    // close with its command and leave nothing to capture.
    std::string cmd = std::string(kDemoEnv) + "=1 TERM=" + term + " " + demo_ +
                      " --gtest_filter=TerminalDemo.Print --gtest_color=no --gtest_brief=1 " +
                      stdin_redirect + "; tmux -S " + socket_ + " wait-for -S " + session +
                      "; sleep 60";
    // No configuration file is read and the size is fixed, so the screen does not depend on the
    // user's settings.
    EXPECT_EQ(run({"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-s", session,
                   "-x", "120", "-y", "40", cmd}),
              0);
    // timeout limits the wait to 20 seconds if the signal never comes.
    EXPECT_EQ(run({"timeout", "20", "tmux", "-S", socket_, "wait-for", session}), 0);
    // The server may still be drawing the last bytes: wait for the end line.
    std::string out;
    // Tries up to 100 times with pauses of 100 ms, about ten seconds. If the end line never shows,
    // the last screen is returned and the caller's checks decide.
    for (int i = 0; i < 100; ++i) {
      // -p prints the pane to standard output and -e keeps colours as escape sequences; without -e
      // the tests could not see them.
      EXPECT_EQ(run({"tmux", "-S", socket_, "capture-pane", "-e", "-p", "-t", session}, &out), 0);
      if (out.find("PASSED") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }

  std::string demo_ = "/usr/local/zembra/bin/svcbounce-output-demo";
  std::string socket_ = "/tmp/zembra-output-tmux.sock";
  int count_ = 0;
};

TEST_F(TerminalUnderTmux, ColoursOnTheScreen) {
  std::string s256 = screen("xterm-256color", "");
  EXPECT_NE(s256.find("demo-error"), std::string::npos) << s256;
  // Solarized red (160) and green (64) of the 256-colour table, in bold.
  EXPECT_NE(s256.find("38;5;160m"), std::string::npos) << s256;
  EXPECT_NE(s256.find("38;5;64m"), std::string::npos) << s256;

  std::string s8 = screen("linux", "");  // 8 colours, through infocmp
  EXPECT_NE(s8.find("demo-error"), std::string::npos) << s8;
  // Red must come as the basic code 31, and the missing 38;5; shows that no numbered colour was
  // used.
  EXPECT_NE(s8.find("31m"), std::string::npos) << s8;
  EXPECT_EQ(s8.find("38;5;"), std::string::npos) << s8;
}

TEST_F(TerminalUnderTmux, NoEscapesWhenStdinIsNoTerminal) {
  // Only standard input is redirected; the output still goes to the tmux terminal, and yet no
  // colour may appear.
  std::string s = screen("xterm-256color", "</dev/null");
  EXPECT_NE(s.find("demo-error"), std::string::npos) << s;
  EXPECT_EQ(s.find('\x1b'), std::string::npos) << s;
}

}  // namespace
