// vemi open: open names as the library would and show what opened.
#include <cstdio>

#include "commands.hpp"
#include "internals.hpp"
#include "json.hpp"
#include "open_recorded.hpp"

namespace vemi_tool {

namespace {

std::string or_none(const char *text) { return text != nullptr ? text : "(none)"; }

} // namespace

int run_open(const Command &command, const Options &options) {
  int status = exit_ok;
  std::vector<std::string> results;
  Recorder recorder;
  for (const std::string &name : options.operands) {
    recorder.clear();
    const Opened opened = open_recorded(name, options, recorder);
    if (opened.handle == nullptr) {
      report_open_failure(command, name, opened.error, opened.detail, opened.note);
      json::Object result;
      result.add("name", json::string(name));
      add_failure(result, opened.error, opened.detail, opened.note);
      results.push_back(result.text());
      status = exit_failed;
      continue;
    }

    qx_dlhandle *handle = opened.handle;
    const qx_dlinfo &info = *qx_dlgetinfo(handle);
    std::vector<std::string> dependency_names;
    for (qx_dlhandle *dependency : dependencies_of(handle))
      dependency_names.push_back(or_none(info_of(dependency).name));
    if (options.json) {
      std::vector<std::string> dependencies;
      for (const std::string &dependency : dependency_names)
        dependencies.push_back(json::string(dependency));
      std::vector<std::string> failed;
      for (std::size_t index : opened.failed) {
        const DependencyOutcome &outcome = opened.dependencies[index];
        const int listed_by = outcome.listed_by;
        json::Object dependency;
        dependency.add("name", json::string(outcome.name))
            .add("listed_by",
                 listed_by < 0
                     ? json::null()
                     : json::string(opened.dependencies[static_cast<std::size_t>(listed_by)].name));
        add_error(dependency, outcome.error, outcome.detail);
        failed.push_back(dependency.text());
      }
      results.push_back(json::Object()
                            .add("name", json::string(name))
                            .add("ok", json::boolean(true))
                            .add("filename", json::string_or_null(info.filename))
                            .add("module", json::string_or_null(info.name))
                            .add("ref_count", json::number(info.ref_count))
                            .add("resident", json::boolean(info.is_resident))
                            .add("symglobal", json::boolean(info.is_symglobal))
                            .add("symlocal", json::boolean(info.is_symlocal))
                            .add("loader", json::string_or_null(loader_name(handle)))
                            .add("dependencies", json::array(dependencies))
                            .add("failed_dependencies", json::array(failed))
                            .text());
      continue;
    }
    std::printf("%s\n", name.c_str());
    std::printf("  file:         %s\n", or_none(info.filename).c_str());
    std::printf("  module:       %s\n", or_none(info.name).c_str());
    std::printf("  ref_count:    %d\n", info.ref_count);
    std::printf("  flags:        %s\n", flag_words(info).c_str());
    std::printf("  loader:       %s\n", or_none(loader_name(handle)).c_str());
    if (!dependency_names.empty()) {
      std::string list;
      for (const std::string &dependency : dependency_names)
        list += (list.empty() ? "" : " ") + dependency;
      std::printf("  dependencies: %s\n", list.c_str());
    }
    for (std::size_t index : opened.failed)
      std::printf("  not opened:   %s\n", one_line(failed_dependency_text(opened, index)).c_str());
  }
  if (options.json)
    std::printf("%s\n", json::array(results).c_str());
  return status;
}

} // namespace vemi_tool
