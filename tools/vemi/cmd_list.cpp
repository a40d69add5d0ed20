// vemi list: the module names the library enumerates.
#include <cstdio>
#include <string_view>

#include "commands.hpp"
#include "json.hpp"

namespace vemi_tool {

namespace {

// What one inspection leaves behind; `file` stays empty when no "file" fact arrives.
struct Candidate {
  std::string file;
  std::vector<std::string> interfaces;
};

// Keeps only the "file" fact and the "interface" metadata and ignores the rest. The string_view
// makes == compare the text; on plain pointers it would compare addresses.
int take_interfaces(int kind, const char *key, const char *value, void *data) {
  auto *candidate = static_cast<Candidate *>(data);
  if (kind == QX_INSPECT_FACT && std::string_view(key) == "file")
    candidate->file = value;
  else if (kind == QX_INSPECT_METADATA && std::string_view(key) == "interface")
    candidate->interfaces.push_back(value);
  return 0;
}

// Each candidate read as qx_dlopenext would find it, nothing loaded.
int list_with_metadata(const std::vector<std::string> &names, const Options &options) {
  // One advice record, with only the extension trial set, serves all the names and is destroyed
  // after the loop.
  qx_dladvise *advise = nullptr;
  if (qx_dladvise_init(&advise) != 0)
    return exit_failed;
  qx_dladvise_ext(&advise);
  std::vector<std::string> entries;
  for (const std::string &name : names) {
    // Made anew for each name, so interfaces of one module cannot show up under the next.
    Candidate candidate;
    const bool read = qx_dlinspect(name.c_str(), advise, take_interfaces, &candidate) == 0;
    std::string error, reason;
    // The detail is read first because take_error clears the error. Taking it here also keeps it
    // from being pending when the next name is inspected.
    if (!read) {
      const char *detail = qx_dlerror_detail();
      reason = one_line(detail != nullptr ? detail : "");
      error = take_error();
    }
    if (options.json) {
      json::Object entry;
      entry.add("name", json::string(name));
      if (read)
        entry.add("ok", json::boolean(true))
            .add("file", json::string(candidate.file))
            .add("interfaces", json::string_array(candidate.interfaces));
      else
        add_failure(entry, error, reason);
      // Collected and printed as one array after the loop, while the text form prints each line as
      // it goes.
      entries.push_back(entry.text());
    } else if (!read) {
      std::printf("%s: %s\n", name.c_str(), with_reason(error, reason).c_str());
    } else {
      std::string shown;
      for (const std::string &interface : candidate.interfaces)
        shown += (shown.empty() ? "" : ", ") + interface;
      std::printf("%s: %s\n", name.c_str(), shown.empty() ? "no interfaces" : shown.c_str());
    }
  }
  qx_dladvise_destroy(&advise);
  if (options.json)
    std::printf("%s\n", json::array(entries).c_str());
  // A module that could not be read is reported in its own entry and does not change the exit
  // status.
  return exit_ok;
}

} // namespace

int run_list(const Command &, const Options &options) {
  std::vector<std::string> names;
  // Null when no operand is given. Otherwise it points into options, which outlives the call.
  const char *path = options.operands.empty() ? nullptr : options.operands[0].c_str();
  qx_dlforeachfile(
      path,
      [](const char *filename, void *data) {
        // Copies the name into the vector passed as `data`. The lambda captures nothing, which
        // lets it convert to the plain function pointer a C callback needs.
        static_cast<std::vector<std::string> *>(data)->push_back(filename);
        return 0;
      },
      &names);
  // An unset list leaves "file not found" pending; that is no failure here.
  qx_dlerror();

  // The names are gathered in full first, so the inspections run after the enumeration has ended
  // and not inside its callback.
  if (options.meta)
    return list_with_metadata(names, options);
  if (options.json) {
    std::printf("%s\n", json::string_array(names).c_str());
  } else {
    for (const std::string &name : names)
      std::printf("%s\n", name.c_str());
  }
  return exit_ok;
}

} // namespace vemi_tool
