#include "location/host_paths.hpp"

#include "foundation/memory.hpp"
#include "host/host.hpp"
#include "host/program.hpp"
#include "location/dir_search.hpp"
#include "location/loader_config.hpp"
#include "location/run_path.hpp"
#include "state.hpp"

namespace vemi {

void read_host_paths() noexcept {
  forget_host_paths();
  owned_str origin(program_directory());
  const RunPathTokens tokens{origin.get(), host_platform(), secure_execution()};
  state.run_path = expand_run_path(program_run_path(), tokens).list.release();
#ifdef QX_HOST_PROFILE_NATIVE
  // When the file cannot be read, or memory runs out, the built-in path
  // stands until a later start-up reads the file.
  const char *config =
      state.loader_config_path != nullptr ? state.loader_config_path : "/etc/ld.so.conf";
  state.system_path = read_loader_config(config, sys_dlsearch_path).list.release();
#else
  state.system_path = host_system_path();
#endif
}

void forget_host_paths() noexcept {
  rt_free(state.run_path);
  state.run_path = nullptr;
  rt_free(state.system_path);
  state.system_path = nullptr;
}

const char *run_path_list() noexcept { return state.run_path; }

const char *system_path_list() noexcept {
  return state.system_path != nullptr ? state.system_path : sys_dlsearch_path;
}

} // namespace vemi
