// vemi open: open names as the library would and show what opened.
#include <cstdio>

#include "commands.hpp"
#include "internals.hpp"
#include "json.hpp"
#include "open_recorded.hpp"

namespace vemi_tool {

namespace {

// Turns a null C string into printable text, since passing null to printf's %s is undefined.
// dependency_names uses it too, so a nameless dependency appears as "(none)" even in the JSON
// list, where the other missing values become null.
std::string or_none(const char *text) { return text != nullptr ? text : "(none)"; }

// The module names of a handle's dependencies, in the order listed.
std::vector<std::string> dependency_names(qx_dlhandle *handle) {
  std::vector<std::string> names;
  for (qx_dlhandle *dependency : dependencies_of(handle))
    names.push_back(or_none(info_of(dependency).name));
  return names;
}

// `index` counts into opened.dependencies, not into opened.failed, whose entries are themselves
// such indexes.
std::string failed_dependency_json(const Opened &opened, std::size_t index) {
  const DependencyOutcome &outcome = opened.dependencies[index];
  // A negative value means that the opened module itself listed the dependency, which becomes null
  // in the JSON. Otherwise it is another index into the same list: with listed_by 1, the name
  // comes from opened.dependencies[1].
  const int listed_by = outcome.listed_by;
  json::Object dependency;
  dependency.add("name", json::string(outcome.name))
      .add("listed_by",
           listed_by < 0
               ? json::null()
               : json::string(opened.dependencies[static_cast<std::size_t>(listed_by)].name));
  add_error(dependency, outcome.error, outcome.detail);
  return dependency.text();
}

std::string opened_json(const std::string &name, const Opened &opened) {
  qx_dlhandle *handle = opened.handle;
  // The info pointer is dereferenced unchecked, so the handle must not be null; run_open calls
  // this only after testing it.
  const qx_dlinfo &info = *qx_dlgetinfo(handle);
  std::vector<std::string> failed;
  failed.reserve(opened.failed.size());
  for (std::size_t index : opened.failed)
    failed.push_back(failed_dependency_json(opened, index));
  return json::Object()
      .add("name", json::string(name))
      .add("ok", json::boolean(true))
      .add("filename", json::string_or_null(info.filename))
      .add("module", json::string_or_null(info.name))
      .add("ref_count", json::number(info.ref_count))
      .add("resident", json::boolean(info.is_resident))
      .add("symglobal", json::boolean(info.is_symglobal))
      .add("symlocal", json::boolean(info.is_symlocal))
      .add("loader", json::string_or_null(loader_name(handle)))
      .add("dependencies", json::string_array(dependency_names(handle)))
      .add("failed_dependencies", json::array(failed))
      .text();
}

void print_opened(const std::string &name, const Opened &opened) {
  qx_dlhandle *handle = opened.handle;
  const qx_dlinfo &info = *qx_dlgetinfo(handle);
  std::printf("%s\n", name.c_str());
  std::printf("  file:         %s\n", or_none(info.filename).c_str());
  std::printf("  module:       %s\n", or_none(info.name).c_str());
  std::printf("  ref_count:    %d\n", info.ref_count);
  std::printf("  flags:        %s\n", flag_words(info).c_str());
  std::printf("  loader:       %s\n", or_none(loader_name(handle)).c_str());
  // Joins the names with single spaces, "a" and "b" giving "a b". An empty list leaves the whole
  // line out, while the JSON form keeps an empty array.
  std::string list;
  for (const std::string &dependency : dependency_names(handle))
    list += (list.empty() ? "" : " ") + dependency;
  if (!list.empty())
    std::printf("  dependencies: %s\n", list.c_str());
  for (std::size_t index : opened.failed)
    std::printf("  not opened:   %s\n", one_line(failed_dependency_text(opened, index)).c_str());
}

} // namespace

int run_open(const Command &command, const Options &options) {
  int status = exit_ok;
  std::vector<std::string> results;
  Recorder recorder;
  for (const std::string &name : options.operands) {
    // One recorder serves all the operands, so it is cleared before each open to keep the steps of
    // one name apart from those of the next.
    recorder.clear();
    const Opened opened = open_recorded(name, options, recorder);
    if (opened.handle == nullptr) {
      report_open_failure(command, name, opened.error, opened.detail, opened.note);
      // The failure goes into `results` in text mode too, but the array is printed only for JSON.
      json::Object result;
      result.add("name", json::string(name));
      add_failure(result, opened.error, opened.detail, opened.note);
      results.push_back(result.text());
      // One failure decides the exit status for the whole run: the loop goes on to the remaining
      // names, and a later success does not set the status back.
      status = exit_failed;
    } else if (options.json) {
      results.push_back(opened_json(name, opened));
    } else {
      print_opened(name, opened);
    }
  }
  // Printed once after the loop, so that the output is a single JSON array with its entries in the
  // order of the operands.
  if (options.json)
    std::printf("%s\n", json::array(results).c_str());
  return status;
}

} // namespace vemi_tool
