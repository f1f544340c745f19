#include "errors/destruct.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "errors/carp.h"
#include "support/child_wait.h"

namespace {

namespace D = Zembra::Destruct;

struct Tracked : D::DestroyDetector<Tracked> {};

// Runs `body` in a child with standard error on a pipe; returns the child's
// exit status and what it wrote.
std::pair<int, std::string> in_child(const std::function<int()>& body) {
  int p[2];
  if (::pipe(p) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 2);
    ::close(p[0]);
    Zembra::Carp::err_fd = 2;
    Zembra::Carp::OUTPUT_FORMAT = "none";
    ::_exit(body());
  }
  ::close(p[1]);
  Zembra::Test::ChildOutput ran = Zembra::Test::read_and_reap(pid, p[0], -1, "the child that ran the body");
  int st = ran.wait_status;
  return {st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1, ran.out};
}

TEST(Destruct, NormalRunningIsNoTeardown) {
  EXPECT_EQ(D::in_global_destruction(), 0);
  EXPECT_EQ(D::in_dangerous_global_destruction(), 0);
  { Tracked t; }  // no warning while running
}

TEST(Destruct, TeardownOfTheRestartCommandIsDangerousUnlessUnderTheHarness) {
  auto [status, out] = in_child([] {
    D::mark_test_harness(false);
    D::mark_restart_command();
    if (D::in_dangerous_global_destruction() != 0) return 10;
    D::begin_teardown();
    if (D::in_global_destruction() != 1) return 11;
    if (D::in_dangerous_global_destruction() != 1) return 12;
    D::mark_test_harness(true);
    if (D::in_dangerous_global_destruction() != 0) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0) << out;
}

TEST(Destruct, AnObjectStillAliveAtTheEndWarnsOnceNamingItself) {
  auto [status, out] = in_child([]() -> int {
    static Tracked survivor;
    (void)survivor;
    D::begin_teardown();
    std::exit(0);
  });
  EXPECT_EQ(status, 0);
  size_t first = out.find("Tracked");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("Tracked", first + 1), std::string::npos) << out;
  EXPECT_NE(out.find("during teardown"), std::string::npos) << out;
}

}  // namespace
