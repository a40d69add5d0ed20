// The VEMI_DEBUG log: a subscriber to the event stream that writes every
// step of every open, each failed lookup and each close as it happens, one
// line per step, to standard error or to the end of the file that
// VEMI_DEBUG_OUTPUT names. The environment is read at start-up, and not at
// all in secure execution.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/attributes.hpp"
#include "host/files.hpp"
#include "host/host.hpp"
#include "location/dir_search.hpp"
#include "modules/explanation.hpp"
#include "modules/handle_record.hpp"
#include "modules/observer.hpp"

namespace vemi {

namespace {

// Turns the events of opens, lookups and closes into lines of text on one descriptor,
// state.debug_fd. start_debug_log chooses that descriptor and then subscribes the debug_log table;
// from then on its callbacks format what they are told and hand it to line, which does the
// writing. stop_builtin_subscribers takes the table off the event stream before it closes the
// descriptor. Strings treated as possibly null are replaced by a readable text first, because %s
// has no defined result for a null pointer.
const char *shown(const char *text) noexcept { return text != nullptr ? text : "(null)"; }

// One line, written at once so that lines of several processes appending to
// one file do not mix; cut at the buffer's end.
void line(const char *format, ...) noexcept VEMI_PRINTF(1, 2);
void line(const char *format, ...) noexcept {
  char buffer[4096];
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): vsnprintf ends the text
  std::memcpy(buffer, "vemi: ", 6);
  std::va_list args;
  va_start(args, format);
  // The size given is 4089 bytes: at most 4088 characters and the terminator, which leaves room
  // for the prefix before them and the newline after.
  int n = std::vsnprintf(buffer + 6, sizeof buffer - 7, format, args);
  va_end(args);
  if (n < 0)
    return;
  // vsnprintf returns the length the whole text would have had, not what it stored. With n = 5000
  // the stored text is 4088 characters, so length becomes 4094, the newline replaces the
  // terminator there and 4095 bytes are written.
  std::size_t length =
      6 + (static_cast<std::size_t>(n) < sizeof buffer - 7 ? static_cast<std::size_t>(n)
                                                           : sizeof buffer - 8);
  buffer[length++] = '\n';
  for (std::size_t done = 0; done < length;) {
    // A write may take only part of the line; the next round goes on from done. An interrupted
    // call is repeated with nothing counted.
    ssize_t written = write(state.debug_fd, buffer + done, length - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return; // a log that cannot be written is no reason to fail an open
    done += static_cast<std::size_t>(written);
  }
}

const char *list_name(int list) noexcept {
  switch (list) {
  case search_list_user:
    return "the user search path";
  case search_list_library_var:
    return QX_LIBRARY_PATH_VAR;
  case search_list_module_var:
    return QX_MODULE_PATH_VAR;
  case search_list_run_path:
    return "the program's run path";
  // Any list value without a case of its own is also logged as the system path.
  default:
    return "the system path";
  }
}

// Built once by calling the lambda on the spot. The callbacks capture nothing, so what they share
// is reached through state. Events without a callback here, such as dependency_end, stay null from
// the empty initializer.
OpenObserver debug_log = [] {
  OpenObserver o{};
  o.open_begin = [](void *, const char *name) {
    line("open %s", name != nullptr ? name : "(the program itself)");
  };
  o.attempt = [](void *, const char *name) { line("  trying %s", name); };
  o.preloaded_check = [](void *, const char *archive) {
    line("  asking the preloaded modules for %s", archive);
  };
  o.search_list = [](void *, SearchTarget, int list, const char *value, const char *base) {
    // A list without a value gets no line, so its absence from the log means that it was not set.
    if (value != nullptr)
      line("  searching %s (%s) for %s", list_name(list), value, base);
  };
  o.candidate = [](void *, SearchTarget, const char *path, Finding finding) {
    line("  %s: %s", path, finding_text(finding));
  };
  o.loader = [](void *, const char *loader, const char *filename, bool opened,
                const char *message) {
    line("  %s: %s: %s", filename != nullptr ? filename : "(the program itself)", shown(loader),
         opened ? "opened" : shown(message));
  };
  o.bare_name = [](void *, const char *name) {
    line("  %s: no file of that name in the search lists, handed to the loaders", name);
  };
  o.already_open = [](void *, const char *filename, const qx_dlhandle *handle) {
    // When a descriptor leads to an open module, the count is raised before this event: a module
    // opened once before is logged with count 2.
    line("  %s: open already, count %d", shown(filename), handle->info.ref_count);
  };
  o.descriptor_read = [](void *, const DescriptorReport &report) {
    if (report.read)
      line("  descriptor: dlname '%s', old_library '%s', libdir '%s', dependency_libs '%s'",
           shown(report.dlname), shown(report.old_library), shown(report.libdir),
           shown(report.dependency_libs));
    else
      line("  descriptor cannot be read: %s", shown(report.message));
  };
  o.dependency_begin = [](void *, const char *name) { line("  dependency %s", name); };
  o.open_end = [](void *, const char *name, const qx_dlhandle *handle, const char *message) {
    const char *shown_name = name != nullptr ? name : "(the program itself)";
    // The handle alone decides between success and failure; the message is used only when it is
    // null.
    if (handle != nullptr)
      line("opened %s: %s, module %s, count %d", shown_name,
           handle->info.filename != nullptr ? handle->info.filename : "(the program itself)",
           shown(handle->info.name), handle->info.ref_count);
    else
      line("open %s failed: %s", shown_name, shown(message));
  };
  o.closed = [](void *, const qx_dlhandle *handle, bool unloaded, int errors) {
    // The handle's fields are read even when the module was unloaded, so the event has to come
    // while the record still exists.
    const char *file =
        handle->info.filename != nullptr ? handle->info.filename : "(the program itself)";
    if (unloaded)
      line("close %s: unloaded%s", file, errors != 0 ? ", with errors" : "");
    else
      line("close %s: count %d", file, handle->info.ref_count);
  };
  o.lookup_failed = [](void *, const qx_dlhandle *handle, const char *symbol, const char *message) {
    line("symbol %s not found in %s: %s", symbol,
         handle->info.name != nullptr ? handle->info.name : "(the program itself)", shown(message));
  };
  o.members_fixed = true;
  return o;
}();

void start_debug_log() noexcept {
  const char *wanted = trusted_environment("VEMI_DEBUG");
  // Any value that is not empty turns the log on, even "0".
  if (wanted == nullptr || *wanted == '\0')
    return;
  // Set before the output file is tried, so that the line about a failed open has somewhere to go.
  state.debug_fd = STDERR_FILENO;
  if (const char *output = trusted_environment("VEMI_DEBUG_OUTPUT");
      output != nullptr && *output != '\0') {
    int fd = host_open_for_appending(output);
    if (fd >= 0)
      state.debug_fd = fd;
    else
      line("cannot append to VEMI_DEBUG_OUTPUT %s (%s): logging here", output,
           std::strerror(errno));
  }
  // Subscribed last, once the descriptor is settled, so that no event is written to the wrong
  // place.
  subscribe(&debug_log);
}

} // namespace

void start_builtin_subscribers() noexcept {
  start_explaining();
  start_debug_log();
}

void stop_builtin_subscribers() noexcept {
  stop_explaining();
  // Must come before the close: a later event would otherwise write to a closed descriptor, or to
  // an unrelated file that was given its number.
  unsubscribe(&debug_log);
  // Standard error belongs to the program and stays open. The value 0 of a log that is not running
  // is passed over too, so a second stop closes nothing.
  if (state.debug_fd > STDERR_FILENO)
    close(state.debug_fd);
  state.debug_fd = 0;
  free_explanation();
}

} // namespace vemi
