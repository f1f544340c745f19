/*
 * Checks that files are replaced or created in one step, so that other processes see the old
 * content or the new and never a part. Content goes into a temporary file beside the target, which
 * then takes the target's name: overwrite replaces what is there, write refuses an existing name.
 * The tests look at modes, links, the hook before installation, errors and errno, and they use
 * forked children for races, size limits and kills. After nearly every case the directory listing
 * must show that no temporary name was left.
 */
#include "fileutils/write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "errors/exception.h"
#include "fileutils/scratch_dir.h"
#include "support/child_wait.h"

namespace {

namespace W = Zembra::FileUtils::Write;
using Zembra::Exception;

// Adds to the scratch directory what the tests of stale temporary files need: ageing a file and
// listing leftovers.
class Write : public Zembra::Test::ScratchDir {
 protected:
  // Gives `p` a modification time `seconds` ago.
  static void age(const std::string& p, int seconds) {
    // Without AT_SYMLINK_NOFOLLOW a link's target would be aged and the link itself would stay
    // young.
    timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  // The temporary files left in the directory.
  std::vector<std::string> tmp_files() const {
    std::vector<std::string> out;
    for (const auto& name : entries())
      if (name.find(W::kTmpTail) != std::string::npos) out.push_back(name);
    return out;
  }
};

TEST_F(Write, CreatesWithExactPermissionsWhateverTheUmask) {
  struct Case {
    mode_t perms, umask_value, expected;
  };
  // A mode passed to open loses the umask bits: 0644 under 077 would come out as 0600, and 0755
  // under 0777 as 0. The zero case shows that explicit 0 is honoured and not taken for the
  // default, and 04755 that set-uid survives.
  for (Case c : {Case{0600, 022, 0600}, Case{0644, 077, 0644}, Case{0755, 0777, 0755}, Case{0400, 0, 0400},
                 Case{0, 0, 0}, Case{04755, 0, 0755}}) {
    // The umask belongs to the whole process, so it is put back before the checks.
    mode_t old = ::umask(c.umask_value);
    std::string target = path(fmt::format("f{:o}-{:o}", c.perms, c.umask_value));
    W::overwrite(target, "x", c.perms);
    ::umask(old);
    EXPECT_EQ(mode_of(target), c.expected) << std::oct << c.perms << " under umask " << c.umask_value;
  }
}

TEST_F(Write, OverwriteReplacesAndAnswersTheHandleAfterTheContent) {
  put(path("t"), "old content that is longer", 0644);
  Zembra::FileUtils::Fd fd = W::overwrite(path("t"), "new");
  EXPECT_EQ(get(path("t")), "new");
  // The default of 0600 applies even though the replaced file had 0644; its mode is not inherited.
  EXPECT_EQ(mode_of(path("t")), 0600u);
  ASSERT_TRUE(fd);
  // The offset stands after the 3 bytes of "new", so the write below appends. That it shows up
  // under the name proves the handle refers to the installed file.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 3);
  EXPECT_EQ(::write(fd.get(), "!", 1), 1);
  EXPECT_EQ(get(path("t")), "new!");
  EXPECT_EQ(entries(), std::vector<std::string>{"t"});
}

// Relative to an open directory: the file takes its name there with exact
// permissions, and whatever sat at the name (a link too) is replaced, never
// followed.
TEST_F(Write, OverwriteAtReplacesTheNameInTheDirectoryAndNeverFollowsALink) {
  const std::string sub = path("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  put(path("victim"), "precious", 0644);
  // plant puts something at the name before the write, so the same checks run over an empty place,
  // a file and a link.
  struct Case {
    const char* label;
    std::function<void()> plant;
  } cases[] = {
      {"nothing there", [] {}},
      {"an older file", [&] { put(sub + "/t", "old content that is longer", 0644); }},
      {"a link to another file", [&] { ASSERT_EQ(::symlink(path("victim").c_str(), (sub + "/t").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink((sub + "/t").c_str());
    c.plant();
    Zembra::FileUtils::Fd dir(::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    Zembra::FileUtils::Fd fd = W::overwrite_at(dir.get(), "t", "new", 0640);
    ASSERT_TRUE(fd);
    struct stat st {};
    // lstat looks at the name itself; stat would also call a surviving link to the victim a
    // regular file.
    ASSERT_EQ(::lstat((sub + "/t").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(get(sub + "/t"), "new");
    EXPECT_EQ(get(path("victim")), "precious");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(sub)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"t"});
  }
  Zembra::FileUtils::Fd dir(::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The name must be a single real component. The directory handle is valid, so the name alone is
  // the cause of the exception.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_THROW(W::overwrite_at(dir.get(), bad, "x"), Exception) << bad;
}

TEST_F(Write, WriteRefusesAnExistingTargetAndLeavesNothingBehind) {
  put(path("t"), "keep", 0640);
  try {
    W::write(path("t"), "other");
    FAIL() << "write replaced an existing file";
  } catch (const Exception& e) {
    // The refusal must come from taking the name and must leave content, mode and listing as they
    // were.
    EXPECT_EQ(e.error_number(), EEXIST);
    EXPECT_NE(e.to_string().find(path("t")), std::string::npos) << e.to_string();
  }
  EXPECT_EQ(get(path("t")), "keep");
  EXPECT_EQ(mode_of(path("t")), 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"t"});

  W::write(path("n"), "fresh", 0640);
  EXPECT_EQ(get(path("n")), "fresh");
  EXPECT_EQ(mode_of(path("n")), 0640u);
  struct stat st {};
  ASSERT_EQ(::stat(path("n").c_str(), &st), 0);
  // A file installed with link has two names until the temporary one is removed, so a count of 2
  // would mean a leftover.
  EXPECT_EQ(st.st_nlink, 1u) << "the temporary name must be gone";
}

TEST_F(Write, SymbolicLinkChainIsFollowedAndKept) {
  put(path("real"), "old");
  // One link is relative and the other absolute. The relative one has to be resolved from the
  // directory that holds it, not from the working directory.
  ASSERT_EQ(::symlink("real", path("l2").c_str()), 0);
  ASSERT_EQ(::symlink(path("l2").c_str(), path("l1").c_str()), 0);
  W::overwrite(path("l1"), "new");
  EXPECT_EQ(get(path("real")), "new");
  struct stat st {};
  ASSERT_EQ(::lstat(path("l1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat(path("l2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(Write, BeforeInstallationRunsBeforeTheNameIsTakenAndCanAbort) {
  put(path("t"), "old");
  W::Options opts;
  std::string seen_target;
  off_t seen_size = -1;
  // The hook gets a descriptor of the finished temporary file: the target still reads "old" while
  // the descriptor already shows the 3 new bytes.
  opts.before_installation = [&](int fd) {
    seen_target = get(path("t"));
    struct stat st {};
    if (::fstat(fd, &st) == 0) seen_size = st.st_size;
  };
  W::overwrite(path("t"), "new", opts);
  EXPECT_EQ(seen_target, "old");
  EXPECT_EQ(seen_size, 3);
  EXPECT_EQ(get(path("t")), "new");
  EXPECT_EQ(mode_of(path("t")), 0600u) << "options without permissions give 0600";

  // The hook's exception reaches the caller with its own type, the target keeps its content and
  // the temporary file is removed.
  opts.before_installation = [](int) { throw std::runtime_error("refused"); };
  EXPECT_THROW(W::overwrite(path("t"), "newer", opts), std::runtime_error);
  EXPECT_EQ(get(path("t")), "new");
  EXPECT_EQ(entries(), std::vector<std::string>{"t"});
}

TEST_F(Write, NameAtTheFileNameLimit) {
  // 255 bytes is the usual limit for one name, so a temporary name that added anything to the full
  // target name would fail with ENAMETOOLONG. The two writes cover creating and replacing.
  const std::string name(255, 'n');
  W::overwrite(path(name), "long");
  W::overwrite(path(name), "longer");
  EXPECT_EQ(get(path(name)), "longer");
  EXPECT_EQ(entries(), std::vector<std::string>{name});
}

TEST_F(Write, EmptyContentAndShorterRewriteInPlace) {
  W::overwrite(path("e"), "");
  EXPECT_EQ(get(path("e")), "");

  put(path("fh"), "a long original content");
  int fd = ::open(path("fh").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ::lseek(fd, 5, SEEK_SET);
  // write_fh starts at the beginning whatever the offset, and cuts off the rest. Writing at offset
  // 5 would give "a lonshort" at the start, and without the cut the file would read "shortg
  // original content".
  EXPECT_EQ(W::write_fh(fd, "short"), 1);
  ::close(fd);
  EXPECT_EQ(get(path("fh")), "short");
}

TEST_F(Write, FailuresRaiseTypedErrorsAndLeaveNoTemporaryFile) {
  try {
    W::overwrite(path("no-such-dir/t"), "x", 0640);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::TempFileCreateError")) << e.class_name();
    EXPECT_EQ(e.error_number(), ENOENT);
    // rfind with position 0 tests for a prefix: the reported path is the temporary file's, in the
    // target's directory.
    EXPECT_EQ(e.get("path").rfind(path("no-such-dir/"), 0), 0u) << e.get("path");
    EXPECT_EQ(e.get("permissions"), "0640");
  }
  EXPECT_THROW(W::overwrite("", "x"), Exception);
  ASSERT_EQ(::mkdir(path("adir").c_str(), 0755), 0);
  try {
    // A file cannot be renamed over a directory, so this fails only after the temporary file is
    // written, and the listing below checks that it was removed.
    W::overwrite(path("adir"), "x");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::IO::RenameError")) << e.class_name();
    EXPECT_EQ(e.get("newpath"), path("adir"));
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"adir"});
  ::rmdir(path("adir").c_str());

  // errno is set beforehand because this variant must leave it alone both when it fails and when
  // it succeeds.
  errno = EPERM;
  EXPECT_FALSE(W::overwrite_no_exceptions(path("no-such-dir/t"), "x"));
  EXPECT_EQ(errno, EPERM);
  errno = EPERM;
  EXPECT_TRUE(W::overwrite_no_exceptions(path("ok"), "x"));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(get(path("ok")), "x");
}

// Writers racing for one new name: the first link wins, the others fail,
// and the file holds the winner's content whole.
TEST_F(Write, CreateOnlyRaceHasOneWinner) {
  constexpr int kWriters = 12;
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        // Each child fills the file with its own letter, so a mix of two writers would fail the
        // comparison with content[0] below.
        W::write(path("t"), std::string(100000, static_cast<char>('a' + i)));
        ::_exit(0);
      } catch (const Exception& e) {
        ::_exit(e.error_number() == EEXIST ? 1 : 2);
      }
    }
    pids.push_back(pid);
  }
  int winners = 0, losers = 0;
  for (pid_t pid : pids) {
    std::optional<int> ended = Zembra::Test::wait_child(pid, "the writing child");
    ASSERT_TRUE(ended);
    int status = *ended;
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    ASSERT_LE(code, 1) << "a writer failed otherwise than on the existing name";
    // The conditional yields the variable itself, so the increment goes to the right counter.
    ++(code == 0 ? winners : losers);
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(losers, kWriters - 1);
  std::string content = get(path("t"));
  ASSERT_EQ(content.size(), 100000u);
  EXPECT_EQ(content, std::string(100000, content[0]));
  EXPECT_EQ(entries(), std::vector<std::string>{"t"});
}

// A write that runs into the file-size limit fails with a write error (the
// limit's signal is set aside) and the old file stays whole.
TEST_F(Write, FileSizeLimitFailsCleanly) {
  put(path("t"), "old");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set in the child only, so that the parent keeps its own limit. The 5000 bytes pass the limit
    // of 1000 partway through the content.
    struct rlimit lim {1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    try {
      W::overwrite(path("t"), std::string(5000, 'n'));
    } catch (const Exception& e) {
      ::_exit(e.isa("Zembra::Exception::IO::WriteError") && e.error_number() == EFBIG ? 0 : 3);
    }
    ::_exit(4);
  }
  std::optional<int> ended = Zembra::Test::wait_child(pid, "the writing child");
  ASSERT_TRUE(ended);
  int status = *ended;
  // If SIGXFSZ kept its default action it would kill the child, and this check would fail before
  // the exit code is looked at.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(get(path("t")), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"t"});
}

// A writer killed at any moment leaves the old content or the new, whole.
TEST_F(Write, KilledWriterNeverLeavesAPartialFile) {
  // Two sizes and two letters make a shortened or mixed file differ from both contents.
  const std::string a(300000, 'a'), b(700001, 'b');
  const std::string target = path("target");
  W::overwrite(target, a, 0644);
  std::mt19937 rng(std::random_device{}());
  // Up to 4 ms, so that over 300 rounds the kill lands at varied stages of writing and installing.
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int round = 0; round < 300; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Never ends by itself; only the kill stops it. Adding round alternates the first content:
      // round 0 begins with a, round 1 with b.
      for (int i = 0;; ++i) W::overwrite(target, (i + round) % 2 ? b : a, 0644);
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    std::optional<int> ended = Zembra::Test::wait_child(pid, "the writing child");
    ASSERT_TRUE(ended);
    std::string now = get(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    ASSERT_EQ(mode_of(target), 0644u);
  }
  // The killed writers' temporary copies are removed by the next write
  // once they are stale; a fresh one may still be a writer at work.
  const auto left = tmp_files();
  // One second beyond the limit makes the leftovers stale without waiting.
  for (const auto& name : left) age(path(name), W::STALE_TMPFILE_SECONDS + 1);
  // A name of the writer's own making but with a current time, so only its age can protect it from
  // removal.
  const std::string fresh = W::_tmp_path_for(target);
  put(fresh, a);
  W::overwrite(target, b, 0644);
  EXPECT_EQ(tmp_files(), std::vector<std::string>{fresh.substr(fresh.rfind('/') + 1)})
      << left.size() << " were left by the killed writers";
  EXPECT_EQ(get(target), b);
}

// Before a write, the stale temporary files of the same target go: only
// regular files of ours with the writer's own naming pattern, for this
// target, older than STALE_TMPFILE_SECONDS.
TEST_F(Write, RemovesStaleTemporaryFilesOfTheSameTargetOnly) {
  // A minute beyond the limit, as the young case below is a minute short of it, so slow test runs
  // do not tip either one over.
  const int old = W::STALE_TMPFILE_SECONDS + 60;
  const std::string long_name(250, 'L');
  struct Case {
    std::string name;
    int age;
    bool removed;
    const char* kind = "file";  // file, link, dir, foreign (another user's file)
  };
  // Taken from the writer itself, since a 250-byte target leaves no room for the usual pattern
  // with the full name.
  const std::string long_tmp = W::_tmp_path_for(path(long_name));
  // The entries expected to stay differ from the removable ones in one respect at a time: age,
  // target name, middle part, leading dot, file type or owner. For example, ".abc.tmp.t" has
  // letters in the middle, and "33.tmp.t" lacks the dot in front.
  const std::vector<Case> cases = {
      {W::_tmp_path_for(path("t")).substr(dir_.size() + 1), old, true},
      {".12345678_9012345.tmp.t", old, true},
      {".3456789012345e-05.tmp.t", old, true},
      {"..tmp.t", old, true},
      {long_tmp.substr(dir_.size() + 1), old, true},
      {".22.tmp.t", W::STALE_TMPFILE_SECONDS - 60, false},
      {".33.tmp.other", old, false},
      {".33.tmp.t.other", old, false},
      {".33.tmp.", old, false},
      {".abc.tmp.t", old, false},
      {".1.2.tmp.t", old, false},
      {"33.tmp.t", old, false},
      {".44.tmp.t", old, false, "link"},
      {".55.tmp.t", old, false, "dir"},
      {".66.tmp.t", old, false, "foreign"},
  };
  put(path("t"), "old");
  put(path("victim"), "keep");
  for (const auto& c : cases) {
    const std::string p = path(c.name);
    const std::string kind = c.kind;
    if (kind == "link") {
      ASSERT_EQ(::symlink(path("victim").c_str(), p.c_str()), 0);
    } else if (kind == "dir") {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    } else {
      put(p, "left");
      if (kind == "foreign") { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }
    }
    // Ageing comes last, because writing the content sets the modification time anew.
    age(p, c.age);
  }
  // Cleaning concerns one target at a time, so the long name needs a write of its own.
  W::overwrite(path("t"), "new");
  W::overwrite(path(long_name), "new");
  for (const auto& c : cases) {
    struct stat st {};
    // lstat failing means the name is gone. It also sees the link itself, whether or not its
    // target exists.
    EXPECT_EQ(::lstat(path(c.name).c_str(), &st) != 0, c.removed) << c.name;
  }
  EXPECT_EQ(get(path("t")), "new");
  EXPECT_EQ(get(path("victim")), "keep");
}

}  // namespace
