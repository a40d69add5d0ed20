/* waitpid on Windows, for the tests only: there is no fork, so no child to
   wait for; the tests that fork are skipped there. */
#ifndef VEMI_TESTS_SYS_WAIT_H
#define VEMI_TESTS_SYS_WAIT_H
#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#define WIFEXITED(status) (((status)&0x7f) == 0)
#define WEXITSTATUS(status) (((status) >> 8) & 0xff)
#define WIFSIGNALED(status) (((status)&0x7f) != 0)
#define WTERMSIG(status) ((status)&0x7f)
#define WNOHANG 1
#ifndef SIGKILL
#define SIGKILL 9
#endif
static inline int waitpid(int pid, int *status, int options) {
  (void)pid;
  (void)status;
  (void)options;
  errno = ECHILD;
  return -1;
}
static inline int fork(void) {
  errno = ENOSYS;
  return -1;
}
static inline int kill(int pid, int signal) {
  (void)pid;
  (void)signal;
  errno = ENOSYS;
  return -1;
}
#endif
