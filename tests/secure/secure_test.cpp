// In a process the kernel marks for secure execution, the environment lists
// and the debug log are ignored. A set-user-ID copy of a probe, run as an
// unprivileged user, must not follow VEMI_LIBRARY_PATH, VEMI_DEBUG or
// VEMI_DEBUG_OUTPUT; the same probe without the bit follows all three.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vemi.h"
#include "vemi_test.hpp"

namespace {

// A fresh directory that every user can read, on a file system that honours
// the set-user-ID bit; empty when there is none.
std::string fresh_directory() {
  for (const char *base : {"/tmp", "/var/tmp", VEMI_BINARY_DIR}) {
    struct statvfs fs {};
    if (statvfs(base, &fs) != 0 || (fs.f_flag & ST_NOSUID) != 0)
      continue;
    std::string pattern = std::string(base) + "/vemi-secure-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      continue;
    chmod(pattern.c_str(), 0755);
    return pattern;
  }
  return {};
}

struct ProbeRun {
  std::string out;
  int status = -1;
};

// Runs `program` as user and group 65534 with `env`, and reads what it prints.
ProbeRun run_unprivileged(const std::string &program, const std::vector<std::string> &env,
                          const std::string &out_file) {
  ProbeRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> envp;
    for (const std::string &e : env)
      envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    FILE *out = std::fopen(out_file.c_str(), "w");
    if (out == nullptr)
      _exit(126);
    dup2(fileno(out), 1);
    const char *argv[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "--",      program.c_str(), nullptr};
    execve("/usr/bin/setpriv", const_cast<char **>(argv), envp.data());
    _exit(127);
  }
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
    run.status = WEXITSTATUS(wstatus);
  run.out = vemi_test::read_file(out_file);
  return run;
}

bool copy_file(const std::string &from, const std::string &to, mode_t mode) {
  const std::string bytes = vemi_test::read_file(from);
  FILE *out = std::fopen(to.c_str(), "wb");
  if (out == nullptr)
    return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  std::fclose(out);
  return written && chmod(to.c_str(), mode) == 0;
}

int remove_entry(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }

} // namespace

TEST(SecureExecution, ASetUserIdProbeIgnoresTheEnvironmentAndAPlainOneFollowsIt) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to make a set-user-ID program and drop to another user";
  ASSERT_EQ(access("/usr/bin/setpriv", X_OK), 0) << "setpriv is needed (util-linux)";
  const std::string dir = fresh_directory();
  ASSERT_FALSE(dir.empty()) << "no directory on a file system that honours set-user-ID";
  const std::string lib = dir + "/lib", out = dir + "/out";
  ASSERT_EQ(mkdir(lib.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  ASSERT_TRUE(
      copy_file(vemi_test::fixture("fixture_a"), lib + "/secure_probe_module" QX_MODULE_EXT, 0644));
  const std::string plain = dir + "/probe", setuid_copy = dir + "/probe-setuid";
  ASSERT_TRUE(copy_file(VEMI_SECURE_PROBE, plain, 0755));
  ASSERT_TRUE(copy_file(VEMI_SECURE_PROBE, setuid_copy, 0755));
  ASSERT_EQ(chown(setuid_copy.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(setuid_copy.c_str(), 04755), 0);

  struct Case {
    const std::string &program;
    bool secure;
  };
  for (const Case &c : {Case{setuid_copy, true}, Case{plain, false}}) {
    SCOPED_TRACE(c.secure ? "set-user-ID" : "plain");
    const std::string log = out + (c.secure ? "/setuid.log" : "/plain.log");
    const ProbeRun run = run_unprivileged(c.program,
                                          {std::string(QX_LIBRARY_PATH_VAR) + "=" + lib,
                                           "VEMI_DEBUG=1", "VEMI_DEBUG_OUTPUT=" + log,
                                           "ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/bin:/bin"},
                                          dir + (c.secure ? "/setuid.out" : "/plain.out"));
    ASSERT_EQ(run.status, 0) << run.out;
    // Without the kernel's mark the test proves nothing: it fails.
    ASSERT_NE(run.out.find(c.secure ? "secure=1\n" : "secure=0\n"), std::string::npos)
        << "the kernel did not run the probe as expected for secure execution:\n"
        << run.out;
    EXPECT_NE(run.out.find(c.secure ? "opened=no\n" : "opened=yes\n"), std::string::npos)
        << run.out;
    const bool logged = access(log.c_str(), F_OK) == 0;
    EXPECT_EQ(logged, !c.secure);
    if (logged) {
      EXPECT_NE(vemi_test::read_file(log).find("vemi: open secure_probe_module\n"),
                std::string::npos);
    }
  }
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
