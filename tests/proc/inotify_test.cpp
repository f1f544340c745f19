/*
 * Checks the inotify wrapper: its flag tables, its refusals, and the events it reads for
 * directories and single files. The event tests add a watch, change the file system, and collect
 * the results through wait_events(), which waits for the descriptor to become readable before it
 * reads. Names are expected for entries inside a watched directory and are empty when the watched
 * file itself changes.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "errors/exception.h"
#include "proc/inotify.h"

using Zembra::Inotify;

namespace {

bool has(const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Waits up to 2 seconds, then reads whatever is there. The object must be NONBLOCK: after a
// timeout the read would otherwise hang, where now it gives an empty list.
std::vector<Inotify::Event> wait_events(Inotify& in) {
  pollfd p{in.fileno(), POLLIN, 0};
  ::poll(&p, 1, 2000);
  return in.poll();
}

TEST(Inotify, FlagTablesAndRefusals) {
  // MODIFY is 2 and CLOSE joins the two close events, 8 + 16 = 24, which makes 26.
  EXPECT_EQ(Inotify::add_flags().at("MODIFY") | Inotify::add_flags().at("CLOSE"), 26u);
  EXPECT_EQ(Inotify::add_flags().at("ALL_EVENTS"), 4095u);
  // The flags come back in alphabetical order, not by bit: MODIFY has the lowest bit here and is
  // still last.
  EXPECT_EQ(Inotify::_mask_to_flags_ar(2 | 1073741824u | 32768),
            (std::vector<std::string>{"IGNORED", "ISDIR", "MODIFY"}));
  EXPECT_THROW(Inotify({"NOSUCH"}), Zembra::Exception);
  Inotify in({"NONBLOCK", "CLOEXEC"});
  EXPECT_THROW(in.add("/tmp", {"BOGUS"}), Zembra::Exception);
  try {
    in.add("/nonexistent/dir", {"MODIFY"});
    FAIL();
  } catch (const Zembra::Exception& e) {
    EXPECT_EQ(e.kind(), "SystemCall");
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_TRUE(in.poll().empty());  // non-blocking, nothing pending
}

TEST(Inotify, DirectoryEventsInOrderWithNames) {
  // A fresh directory each time: a file left by an earlier run would be
  // opened, not created, and give no CREATE event.
  char tmpl[] = "/tmp/inotify-dir.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Inotify in({"NONBLOCK"});
  int wd = in.add(dir, {"CREATE", "DELETE"});
  EXPECT_EQ(in.watches().at(wd), dir);
  // The temporary stream is closed at the end of the statement. The write and the close give no
  // events, since the watch asks for CREATE and DELETE only.
  std::ofstream(dir + "/a-file") << "x";
  ::mkdir((dir + "/sub").c_str(), 0755);
  auto events = wait_events(in);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].wd, wd);
  EXPECT_EQ(events[0].name, "a-file");
  EXPECT_EQ(events[0].flags, std::vector<std::string>{"CREATE"});
  EXPECT_EQ(events[1].name, "sub");
  EXPECT_EQ(events[1].flags, (std::vector<std::string>{"CREATE", "ISDIR"}));
  // Removing a watch makes the kernel queue a final IGNORED event, though it was never asked for.
  in.remove(wd);
  auto after = wait_events(in);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(has(after[0].flags, "IGNORED"));
  ::unlink((dir + "/a-file").c_str());
  ::rmdir((dir + "/sub").c_str());
  ::rmdir(dir.c_str());
}

TEST(Inotify, DeletedPidFile) {
  const std::string pidfile = "/run/inotify-test.pid";
  std::ofstream(pidfile) << "123\n";
  Inotify in({"NONBLOCK"});
  in.add(pidfile, {"ATTRIB", "DELETE_SELF", "MODIFY"});
  ::unlink(pidfile.c_str());
  std::vector<std::string> all;
  // The events may arrive over several reads, so up to three are made, at most about 6 seconds in
  // all. IGNORED ends the loop because nothing follows it for a deleted file's watch.
  for (int i = 0; i < 3 && !has(all, "IGNORED"); ++i)
    for (const auto& e : wait_events(in)) {
      EXPECT_EQ(e.name, "");
      all.insert(all.end(), e.flags.begin(), e.flags.end());
    }
  EXPECT_TRUE(has(all, "DELETE_SELF"));
  EXPECT_TRUE(has(all, "IGNORED"));
}

}  // namespace
