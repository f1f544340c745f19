/* PID 1 of the throwaway root when systemd is not booted: runs the command
 * given as its arguments, reaps every child that is reparented to it,
 * forwards TERM, INT, HUP and QUIT to the command, and exits with the
 * command's status (128 + signal for a command killed by a signal). */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile pid_t child = -1;

static void forward(int sig) {
  if (child > 0) kill(child, sig);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "zembra-sandbox-init: no command\n");
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  int sigs[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  for (unsigned i = 0; i < sizeof sigs / sizeof sigs[0]; i++) sigaction(sigs[i], &sa, NULL);

  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  pid_t pid = fork();
  if (pid < 0) {
    perror("zembra-sandbox-init: fork");
    return 2;
  }
  if (pid == 0) {
    for (unsigned i = 0; i < sizeof sigs / sizeof sigs[0]; i++) signal(sigs[i], SIG_DFL);
    sigprocmask(SIG_SETMASK, &old, NULL);
    setsid();
    execvp(argv[1], argv + 1);
    fprintf(stderr, "zembra-sandbox-init: %s: %s\n", argv[1], strerror(errno));
    _exit(127);
  }
  child = pid;
  sigprocmask(SIG_SETMASK, &old, NULL);

  int status = 0, result = -1;
  for (;;) {
    int st;
    pid_t w = waitpid(-1, &st, 0);
    if (w < 0) {
      if (errno == EINTR) continue;
      break; /* ECHILD: nothing left */
    }
    if (w == pid) {
      status = st;
      result = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      /* The command is done: end whatever it left behind, then reap it. */
      kill(-1, SIGKILL);
    }
  }
  (void)status;
  return result < 0 ? 2 : result;
}
