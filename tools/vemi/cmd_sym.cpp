// vemi sym: look symbols up in one module, the module-local name first.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "commands.hpp"
#include "internals.hpp"
#include "json.hpp"
#include "open_recorded.hpp"

namespace vemi_tool {

namespace {

// Stands between module and symbol in a module-local name: with an empty prefix, module "foo" and
// symbol "run" give "foo_QXX_run".
constexpr const char module_infix[] = "_QXX_";

// A null address means that the lookup failed and only `error` is filled in; otherwise `asked` and
// `local` tell which form of the name was found.
struct Answer {
  void *address = nullptr;
  std::string error;
  std::string asked;  // the name that answered
  bool local = false; // the module-local name answered
};

Answer look_up(qx_dlhandle *handle, const std::string &symbol) {
  Answer answer;
  answer.address = qx_dlsym(handle, symbol.c_str());
  if (answer.address == nullptr) {
    // The message is taken straight after the failed lookup, before another call into the library
    // can replace it.
    answer.error = take_error("symbol not found");
    return answer;
  }
  // qx_dlsym does not say which form answered: ask the loader for the
  // module-local form once more, as qx_dlsym asked it first.
  const std::string prefix = symbol_prefix(handle);
  // A module without a name has no module-local form, so the second question is skipped and the
  // answer counts as plain.
  if (const char *module = qx_dlgetinfo(handle)->name; module != nullptr) {
    const std::string local = prefix + module + module_infix + symbol;
    if (ask_loader(handle, local) != nullptr) {
      answer.local = true;
      answer.asked = local;
      return answer;
    }
  }
  // Reached only when qx_dlsym found an address and the module-local form did not answer, which
  // leaves the prefixed plain name.
  answer.asked = prefix + symbol;
  return answer;
}

} // namespace

namespace {

// vemi sym --list NAME: the names, read without loading the module.
int list_names(const Command &command, const Options &options) {
  const std::string &name = options.operands[0];
  qx_dladvise *advise = make_advice(options);
  std::vector<ListedName> names;
  // Without advice the listing is not tried, and the command goes down the same failure path as a
  // listing that failed. The advice is destroyed on both paths before the result is looked at.
  const bool listed = advise != nullptr && list_module_names(name, advise, names);
  qx_dladvise_destroy(&advise);
  if (!listed) {
    const char *detail = qx_dlerror_detail();
    // The detail is copied into a string of its own before take_error runs, so `reason` does not
    // depend on how long the library keeps the pointer good.
    const std::string reason = one_line(detail != nullptr ? detail : "");
    const std::string error = take_error();
    report_open_failure(command, name, error, reason);
    if (options.json) {
      json::Object result;
      result.add("name", json::string(name));
      add_failure(result, error, reason);
      // The failure object still carries an empty "names" array, so a reader of the JSON finds
      // that key whether or not the listing worked.
      std::printf("%s\n", result.add("names", json::array({})).text().c_str());
    }
    return exit_failed;
  }
  if (!options.json) {
    for (const ListedName &listed_name : names)
      std::printf("%s%s\n", listed_name.name.c_str(),
                  listed_name.module_local ? " (module-local)" : "");
    return exit_ok;
  }
  std::vector<std::string> entries;
  entries.reserve(names.size());
  for (const ListedName &listed_name : names)
    entries.push_back(json::Object()
                          .add("name", json::string(listed_name.name))
                          .add("module_local", json::boolean(listed_name.module_local))
                          .text());
  std::printf("%s\n", json::Object()
                          .add("name", json::string(name))
                          .add("ok", json::boolean(true))
                          .add("names", json::array(entries))
                          .text()
                          .c_str());
  return exit_ok;
}

// Looks `symbol` up and prints its line, or adds its JSON result to
// `results`; a symbol not found is reported. False when it was not found.
bool show_symbol(const Command &command, const Options &options, const std::string &name,
                 qx_dlhandle *handle, const std::string &symbol,
                 std::vector<std::string> &results) {
  const Answer answer = look_up(handle, symbol);
  // In hexadecimal with "0x" in front on every host: %p's form is the C
  // library's (MinGW-w64's has no "0x" and leading zeros).
  char address[32];
  // With 64-bit addresses the longest text is "0x", 16 digits and the final NUL, 19 bytes in all,
  // which fits the 32 of the buffer. An address of 31 is written as "0x1f".
  std::snprintf(address, sizeof address, "0x%" PRIxPTR,
                reinterpret_cast<std::uintptr_t>(answer.address));
  // A missing symbol is reported in both output modes, while a found one prints its line here only
  // in text mode; for JSON it waits in `results`.
  if (answer.address == nullptr) {
    report_error(command, shown_name(name) + ": " + shown_name(symbol), answer.error);
  } else if (!options.json) {
    std::printf("%s: %s (%s name %s)\n", symbol.c_str(), address,
                answer.local ? "module-local" : "plain", answer.asked.c_str());
  }
  json::Object result;
  result.add("symbol", json::string(symbol)).add("ok", json::boolean(answer.address != nullptr));
  if (answer.address != nullptr)
    result.add("address", json::string(address))
        .add("answered_by", json::string(answer.local ? "module-local" : "plain"))
        .add("asked", json::string(answer.asked));
  else
    result.add("error", json::string(answer.error));
  results.push_back(result.text());
  return answer.address != nullptr;
}

} // namespace

// Works in two forms: --list takes exactly one name and goes to list_names without opening the
// module here, while a lookup needs the module and at least one symbol. The operand counts are
// checked first, so a usage error returns before anything is opened.
int run_sym(const Command &command, const Options &options) {
  if (options.list) {
    if (options.operands.size() != 1) {
      report_error(command, "", "--list takes one NAME and no SYMBOL; try 'vemi sym --help'");
      return exit_usage;
    }
    return list_names(command, options);
  }
  if (options.operands.size() < 2) {
    report_error(command, "", "missing operand; try 'vemi sym --help'");
    return exit_usage;
  }
  const std::string &name = options.operands[0];
  Recorder recorder;
  const Opened opened = open_recorded(name, options, recorder);
  if (opened.handle == nullptr) {
    report_open_failure(command, name, opened.error, opened.detail, opened.note);
    if (options.json) {
      json::Object result;
      result.add("name", json::string(name));
      add_failure(result, opened.error, opened.detail, opened.note);
      // A module that did not open still yields a full JSON object, with an empty "symbols" array
      // in place of the results.
      std::printf("%s\n", result.add("symbols", json::array({})).text().c_str());
    }
    return exit_failed;
  }

  qx_dlhandle *handle = opened.handle;
  int status = exit_ok;
  std::vector<std::string> results;
  // Operand 0 is the module, so the symbols start at 1. A symbol that is not found sets the exit
  // status but does not end the loop, so the later ones are still looked up.
  for (std::size_t i = 1; i < options.operands.size(); ++i)
    if (!show_symbol(command, options, name, handle, options.operands[i], results))
      status = exit_failed;
  if (options.json) {
    const qx_dlinfo &info = *qx_dlgetinfo(handle);
    // Here "ok" covers the symbols as well as the open: with two symbols found and one missing it
    // is false, though the file name and module are still given. The entries in "symbols" tell
    // which one failed.
    std::printf("%s\n", json::Object()
                            .add("name", json::string(name))
                            .add("ok", json::boolean(status == exit_ok))
                            .add("filename", json::string_or_null(info.filename))
                            .add("module", json::string_or_null(info.name))
                            .add("symbols", json::array(results))
                            .text()
                            .c_str());
  }
  return status;
}

} // namespace vemi_tool
