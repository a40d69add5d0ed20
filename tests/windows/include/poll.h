/* poll on Windows, for the tests only: the tests that wait on a pipe this
   way fork first, and are skipped there. */
#ifndef VEMI_TESTS_POLL_H
#define VEMI_TESTS_POLL_H
#define POLLIN 0x1
struct pollfd {
  int fd;
  short events;
  short revents;
};
static inline int poll(struct pollfd *fds, unsigned long count, int timeout) {
  (void)fds;
  (void)count;
  (void)timeout;
  return -1;
}
#endif
