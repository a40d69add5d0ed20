// The explanation of a failed open: a subscriber to the event stream that
// writes a line for what a failure cannot find out again (a candidate that
// was found and each loader's refusal of it, a path examined once the
// loaders refused it, a preloaded copy asked for, a bare name handed to the
// loaders, a dependency's end) and, where a search begins, a marker. When
// the open fails, its lines become the detail of its error, each marker
// replaced by the candidates of its search up to the one it stopped at, each
// tested again for what it is. An open that succeeds throws its lines away;
// one that opens a path, or a module open already, writes none.
//
// The candidates a search passes over are not written as it goes: the
// failure walks the same lists again. Where a list or a file changed during
// the open (a module's own code set a search path, a file appeared or went
// meanwhile), those lines show the lists and the files as they are when the
// open fails.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "modules/explanation.hpp"

#include <cerrno>

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "host/files.hpp"
#include "location/dir_search.hpp"
#include "modules/handle_record.hpp"
#include "modules/observer.hpp"
#include "modules/resolve.hpp"
#include "state.hpp"

namespace vemi {

// Bytes of lines kept before the rest is only counted; leaves room for the
// cause and the "... N more" line within max_detail_length.
constexpr std::size_t line_budget = max_detail_length - 1024;

// A marker line, where a search began: marker_byte, the target ('m' module
// file, 'd' descriptor), what the search ended at ('n' nothing: every
// candidate was passed over; 'l' the candidate of the next line), then the
// base name. A search walks the lists of the standard order in turn.
constexpr char marker_byte = '\x01';

struct Explanation {
  char *text;
  std::size_t length, capacity;
  std::size_t omitted; // lines left out once the budget was spent
  bool full;
  // The line being written.
  bool line_open;
  bool line_counted; // a line that did not fit, already counted
  std::size_t line_start, path_start, path_end;
  bool has_finding, found, answered;
  // The search under way: where its marker's end state is and where the
  // marker line ends; 0 when no search walks a list.
  std::size_t marker, marker_end;
};

namespace {

void free_one(Explanation *e) noexcept {
  rt_free(e->text);
  rt_free(e);
}

void end_line(Explanation &e) noexcept;

// The calls under way that have written no line yet begin theirs here; a
// first line of an outermost call starts the text afresh.
void begin_calls(Explanation &e) noexcept {
  ExplainedOpen *f = state.explained_open;
  if (f == nullptr || f->start != ExplainedOpen::unknown) [[likely]]
    return;
  ExplainedOpen *outermost = f;
  while (outermost->outer != nullptr && outermost->outer->start == ExplainedOpen::unknown)
    outermost = outermost->outer;
  if (outermost->outer == nullptr) {
    e.length = 0;
    e.omitted = 0;
    e.full = false;
  }
  end_line(e);
  e.marker = 0;
  for (ExplainedOpen *g = f; g != nullptr && g->start == ExplainedOpen::unknown; g = g->outer) {
    g->start = e.length;
    g->omitted = e.omitted;
  }
}

// The calling thread's explanation, made on its first line; it goes with the
// thread's error storage.
Explanation *explanation() noexcept {
  Explanation **slot = explanation_slot();
  if (slot == nullptr)
    return nullptr;
  if (*slot == nullptr) {
    *slot = static_cast<Explanation *>(rt_calloc(1, sizeof(Explanation)));
    if (state.free_explanation == nullptr)
      state.free_explanation = free_one;
    if (*slot == nullptr)
      return nullptr;
  }
  begin_calls(**slot);
  return *slot;
}

// The calling thread's explanation when it has one; none is made.
Explanation *existing_explanation() noexcept {
  Explanation **slot = explanation_slot(false);
  return slot != nullptr ? *slot : nullptr;
}

// The innermost open call under way (the calls run under the one lock).
ExplainedOpen *frame(const Explanation &) noexcept { return state.explained_open; }

std::size_t indent_of(const ExplainedOpen *f) noexcept { return f != nullptr ? 2 * f->depth : 0; }

// Appends to the line being written; a line that does not fit in the budget
// is dropped whole and counted, and so is every line after it.
void put_slowly(Explanation &e, const char *text, std::size_t n) noexcept;

inline void put(Explanation &e, const char *text, std::size_t n) noexcept {
  // The common case: room in the buffer and in the budget.
  if (!e.full && e.length + n <= e.capacity && e.length + n <= line_budget) [[likely]] {
    std::copy_n(text, n, e.text + e.length);
    e.length += n;
    return;
  }
  put_slowly(e, text, n);
}

void put_slowly(Explanation &e, const char *text, std::size_t n) noexcept {
  if (e.full) {
    if (e.line_open && !e.line_counted) {
      ++e.omitted;
      e.line_counted = true;
    }
    return;
  }
  if (e.length + n > line_budget) {
    e.length = e.line_open ? e.line_start : e.length;
    e.full = true;
    put(e, text, n);
    return;
  }
  if (e.length + n > e.capacity) {
    std::size_t capacity = e.capacity == 0 ? 1024 : e.capacity;
    while (capacity < e.length + n)
      capacity *= 2;
    if (capacity > line_budget)
      capacity = line_budget;
    auto *grown = static_cast<char *>(rt_realloc(e.text, capacity));
    if (grown == nullptr) {
      // No room for the explanation: it ends here.
      e.length = e.line_open ? e.line_start : e.length;
      e.full = true;
      put(e, text, n);
      return;
    }
    e.text = grown;
    e.capacity = capacity;
  }
  std::memcpy(e.text + e.length, text, n);
  e.length += n;
}

void put(Explanation &e, const char *text) noexcept { put(e, text, std::strlen(text)); }

void end_line(Explanation &e) noexcept { e.line_open = false; }

void begin_line(Explanation &e, const char *path) noexcept {
  end_line(e);
  e.line_open = true;
  e.line_counted = false;
  e.has_finding = e.found = e.answered = false;
  const ExplainedOpen *f = frame(e);
  if (!e.full && e.length > 0)
    put(e, "\n", 1);
  e.line_start = e.length;
  if (const std::size_t indent = indent_of(f); indent > 0 && !e.full &&
                                               e.length + indent <= e.capacity &&
                                               e.length + indent <= line_budget) {
    std::memset(e.text + e.length, ' ', indent);
    e.length += indent;
  } else {
    for (std::size_t i = indent; i > 0; --i)
      put(e, " ", 1);
  }
  e.path_start = e.length;
  put(e, path != nullptr ? path : "(the program itself)");
  e.path_end = e.length;
}

// begin_line(path), then ": " and `what`, in one piece when all of it fits in
// the room there is; false, with nothing written, when it does not.
bool write_whole_line(Explanation &e, const char *path, const char *what) noexcept {
  if (path == nullptr)
    return false;
  const std::size_t newline = e.length > 0 ? 1 : 0;
  const std::size_t indent = indent_of(frame(e));
  const std::size_t path_length = std::strlen(path);
  const std::size_t what_length = std::strlen(what);
  const std::size_t n = newline + indent + path_length + 2 + what_length;
  if (e.full || e.length + n > line_budget || e.length + n > e.capacity)
    return false;
  end_line(e);
  e.line_open = true;
  e.line_counted = false;
  e.has_finding = e.found = e.answered = false;
  char *at = e.text + e.length;
  if (newline != 0)
    *at++ = '\n';
  e.line_start = e.length + newline;
  std::memset(at, ' ', indent);
  at += indent;
  e.path_start = e.line_start + indent;
  // The text is counted, not terminated: copies of the bytes alone.
  at = std::copy_n(path, path_length, at);
  e.path_end = e.path_start + path_length;
  *at++ = ':';
  *at++ = ' ';
  std::copy_n(what, what_length, at);
  e.length += n;
  return true;
}

// Whether the line being written is the one of `path`.
bool on_line_of(const Explanation &e, const char *path) noexcept {
  if (!e.line_open || e.full || path == nullptr)
    return false;
  const std::size_t n = e.path_end - e.path_start;
  return std::strlen(path) == n && std::memcmp(e.text + e.path_start, path, n) == 0;
}

// The built-in messages that only say that something was not there.
bool says_only_absent(const char *message) noexcept {
  return message == qx__error_string(QX_ERROR_FILE_NOT_FOUND) ||
         message == qx__error_string(QX_ERROR_NO_SYMBOLS);
}

void note_refusal(Explanation &e) noexcept {
  ExplainedOpen *f = frame(e);
  if (f != nullptr && !f->refused && !e.full) {
    f->refused = true;
    f->refused_path = e.path_start;
    f->refused_length = e.path_end - e.path_start;
  }
}

// The finding of a path the trial examined after its loaders answered.
void insert_finding(Explanation &e, Finding finding) noexcept {
  const char *what = finding_text(finding);
  const std::size_t n = std::strlen(what) + 2;
  const std::size_t at = e.path_end + 2; // behind "PATH: "
  if (e.full || e.length + n > line_budget || e.length + n > e.capacity || at > e.length) {
    put(e, "; ", 2); // no room to insert: say it at the end
    put(e, what);
  } else {
    std::memmove(e.text + at + n, e.text + at, e.length - at);
    std::memcpy(e.text + at, what, n - 2);
    std::memcpy(e.text + at + n - 2, "; ", 2);
    e.length += n;
  }
  e.has_finding = true;
  e.found = finding == Finding::found;
}

void on_candidate(void *, SearchTarget, const char *path, Finding finding) {
  Explanation *e = explanation();
  if (e == nullptr)
    return;
  if (on_line_of(*e, path) && !e->has_finding && e->answered) {
    insert_finding(*e, finding);
    // A loader that refused a file that is there speaks of that file.
    if (e->found && frame(*e) != nullptr && !frame(*e)->refused)
      note_refusal(*e);
    return;
  }
  // The candidate a search stopped at follows its marker: the candidates
  // before it are the marker's to show.
  const bool ends_search =
      finding == Finding::found && e->marker != 0 && e->marker_end == e->length && !e->full;
  const char *what = finding_text(finding);
  if (!write_whole_line(*e, path, what)) {
    begin_line(*e, path);
    put(*e, ": ");
    put(*e, what);
  }
  if (ends_search && !e->full)
    e->text[e->marker] = 'l';
  e->marker = 0;
  e->has_finding = true;
  e->found = finding == Finding::found;
}

// The search's first list: its marker.
void on_search_list(void *, SearchTarget target, int list, const char *, const char *base_name) {
  if (list != 0 || base_name == nullptr)
    return;
  Explanation *e = explanation();
  if (e == nullptr)
    return;
  const char head[] = {marker_byte, target == SearchTarget::descriptor ? 'd' : 'm', 'n'};
  begin_line(*e, "");
  const std::size_t at = e->length;
  put(*e, head, sizeof head);
  put(*e, base_name);
  end_line(*e);
  e->marker = e->full ? 0 : at + 2;
  e->marker_end = e->length;
}

void on_loader(void *, const char *loader, const char *filename, bool opened, const char *message) {
  // An answer that opened the file ends the open well: nothing to explain.
  if (opened)
    return;
  Explanation *e = explanation();
  if (e == nullptr)
    return;
  if (!on_line_of(*e, filename))
    begin_line(*e, filename);
  put(*e, e->has_finding || e->answered ? "; " : ": ");
  put(*e, loader != nullptr ? loader : "(unnamed loader)");
  put(*e, ": ");
  put(*e, message != nullptr ? message : "refused, no message");
  e->answered = true;
  if (e->found && message != nullptr && !says_only_absent(message))
    note_refusal(*e);
}

void on_preloaded_check(void *, const char *archive) {
  if (Explanation *e = explanation()) {
    begin_line(*e, archive);
    put(*e, " (preloaded)"); // the loader's answer follows on this line
  }
}

void on_bare_name(void *, const char *name) {
  if (Explanation *e = explanation()) {
    begin_line(*e, name);
    put(*e, ": no file of that name in the search lists, handed to the loaders");
    e->has_finding = true;
    e->path_end = e->path_start + std::strlen(name);
  }
}

void on_dependency_end(void *, const char *name, const qx_dlhandle *handle, const char *message) {
  Explanation *e = explanation();
  if (e == nullptr)
    return;
  begin_line(*e, "dependency ");
  put(*e, name);
  if (handle != nullptr) {
    put(*e, ": opened");
  } else {
    put(*e, ": not opened: ");
    put(*e, message != nullptr ? message : "no message");
  }
  end_line(*e);
}

// A growing text of the library's own, for the detail of one open.
struct Text {
  char *data = nullptr;
  std::size_t length = 0, capacity = 0;
  bool failed = false;
  ~Text() { rt_free(data); }
  void add(const char *text, std::size_t n) noexcept {
    if (failed)
      return;
    if (data == nullptr || n >= capacity - length) { // room for the text and its NUL
      std::size_t size = capacity == 0 ? 256 : capacity;
      while (size < length + n + 1)
        size *= 2;
      auto *grown = static_cast<char *>(rt_realloc(data, size));
      if (grown == nullptr) {
        failed = true;
        return;
      }
      data = grown;
      capacity = size;
    }
    std::memcpy(data + length, text, n);
    length += n;
    data[length] = '\0';
  }
  void add(const char *text) noexcept { add(text, std::strlen(text)); }
  void add_line(const char *text, std::size_t n) noexcept {
    if (length > 0)
      add("\n", 1);
    add(text, n);
  }
};

// The lines of a detail, within the budget; the lines past it are counted.
struct DetailLines {
  Text out;
  std::size_t left_out = 0;

  // Room for a line of `n` bytes; false, and it is counted, when there is none.
  bool room_for(std::size_t n) noexcept {
    if (left_out == 0 && out.length + 1 + n <= line_budget)
      return true;
    ++left_out;
    return false;
  }
  void line(const char *text, std::size_t n) noexcept {
    if (room_for(n))
      out.add_line(text, n);
  }
};

// What a candidate that a search passed over is now.
Finding finding_now(bool descriptor, const char *filename) noexcept {
  if (descriptor)
    return is_readable_regular_file(filename) ? Finding::found : Finding::absent;
  if (const int error = host_access(filename, true); error != 0)
    return error == ENOENT || error == ENOTDIR ? Finding::absent : Finding::unreadable;
  return file_kind(filename) == FileKind::regular ? Finding::found : Finding::not_regular;
}

// The candidates of the search of the marker line `marker` (`indent`
// spaces, then the marker), each with what it is now, up to the one whose
// line `next` is when the search stopped there.
void expand_marker(DetailLines &lines, const char *marker, std::size_t n, std::size_t indent,
                   const char *next, std::size_t next_length) noexcept {
  if (n < indent + 3)
    return;
  const bool descriptor = marker[indent + 1] == 'd';
  const bool stopped = marker[indent + 2] == 'l';
  const std::size_t base_length = n - indent - 3;
  char base_name[longest_path];
  if (base_length >= sizeof base_name)
    return;
  std::memcpy(base_name, marker + indent + 3, base_length);
  base_name[base_length] = '\0';
  const auto candidate_line = [&](char *candidate) {
    const std::size_t length = std::strlen(candidate);
    if (stopped && next_length > length && next[length] == ':' &&
        std::memcmp(next, candidate, length) == 0)
      return 1;
    if (lines.left_out != 0) { // past the budget: only counted
      ++lines.left_out;
      return 0;
    }
    const char *what = finding_text(finding_now(descriptor, candidate));
    if (!lines.room_for(indent + length + 2 + std::strlen(what)))
      return 0;
    Text &out = lines.out;
    if (out.length > 0)
      out.add("\n", 1);
    for (std::size_t i = 0; i < indent; ++i)
      out.add(" ", 1);
    out.add(candidate, length);
    out.add(": ", 2);
    out.add(what);
    return 0;
  };
  for (int i = 0; i < search_list_count; ++i) {
    const char *list = search_list(i);
    if (list != nullptr && *list != '\0' && foreach_dirinpath(list, base_name, candidate_line) != 0)
      return;
  }
}

// The lines of the open `f` from the thread's text, without the indent of
// its depth, each marker replaced by its candidates.
void render_lines(DetailLines &lines, const Explanation &e, const ExplainedOpen &f) noexcept {
  const std::size_t indent = indent_of(&f);
  std::size_t at = f.start;
  if (at < e.length && e.text[at] == '\n')
    ++at;
  while (at < e.length) {
    const char *end = static_cast<const char *>(std::memchr(e.text + at, '\n', e.length - at));
    const std::size_t stop = end != nullptr ? static_cast<std::size_t>(end - e.text) : e.length;
    for (std::size_t skip = indent; skip > 0 && at < stop && e.text[at] == ' '; --skip)
      ++at;
    std::size_t extra = 0;
    while (at + extra < stop && e.text[at + extra] == ' ')
      ++extra;
    if (at + extra < stop && e.text[at + extra] == marker_byte) {
      // The line after it, from its path on.
      std::size_t next = stop < e.length ? stop + 1 : e.length;
      while (next < e.length && e.text[next] == ' ')
        ++next;
      const char *after =
          static_cast<const char *>(std::memchr(e.text + next, '\n', e.length - next));
      const std::size_t next_stop =
          after != nullptr ? static_cast<std::size_t>(after - e.text) : e.length;
      expand_marker(lines, e.text + at, stop - at, extra, e.text + next, next_stop - next);
    } else {
      lines.line(e.text + at, stop - at);
    }
    at = stop + 1;
  }
}

// The cause of the failure of the open `f`, ending in `message`.
void add_cause(Text &out, const Explanation *e, const ExplainedOpen &f,
               const char *message) noexcept {
  Detail *step = pending_detail();
  if (step != nullptr && step != f.entry_detail) {
    out.add_line("cause: ", 7);
    out.add(step->text(), step->length);
  } else if (f.refused && e != nullptr) {
    out.add_line("cause: ", 7);
    out.add(e->text + f.refused_path, f.refused_length);
    out.add(" was found, and refused");
  } else if (message == qx__error_string(QX_ERROR_FILE_NOT_FOUND)) {
    out.add_line("cause: no module file of that name was found", 44);
  } else {
    out.add_line("cause: ", 7);
    out.add(message != nullptr ? message : "unknown");
  }
}

// The detail of the failed open `f` (taken off the calls under way).
void explain_failure(const ExplainedOpen &f) noexcept {
  Explanation *e = existing_explanation();
  const char *message = pending_error();
  DetailLines lines;
  if (e != nullptr && f.start != ExplainedOpen::unknown) {
    // Walking the lists again must not touch the pending error.
    const SavedError pending;
    render_lines(lines, *e, f);
    pending.restore();
    lines.left_out += e->omitted - f.omitted;
  }
  Text &out = lines.out;
  if (lines.left_out == 0) {
    add_cause(out, e, f, message);
  } else {
    char more[48];
    int n = std::snprintf(more, sizeof more, "... %zu more", lines.left_out + 1);
    out.add_line(more, static_cast<std::size_t>(n));
  }
  if (!out.failed && out.length > 0)
    attach_detail(make_detail(out.data, out.length));
  // The outer open shows this one's cause among its lines.
  if (f.outer == nullptr || lines.left_out != 0 || out.failed || out.data == nullptr)
    return;
  const char *cause = std::strrchr(out.data, '\n');
  cause = cause != nullptr ? cause + 1 : out.data;
  if (std::strncmp(cause, "cause: ", 7) != 0)
    return;
  e = explanation(); // the outer call's lines may begin here
  if (e != nullptr && !e->full) {
    begin_line(*e, cause);
    end_line(*e);
  }
}

OpenObserver explainer = [] {
  OpenObserver o{};
  o.candidate = on_candidate;
  o.search_list = on_search_list;
  o.loader = on_loader;
  o.preloaded_check = on_preloaded_check;
  o.bare_name = on_bare_name;
  o.dependency_end = on_dependency_end;
  o.defers_search_misses = true;
  o.members_fixed = true;
  return o;
}();

} // namespace

ExplainedOpen::ExplainedOpen(Detail *entry) noexcept {
  if (!state.explaining)
    return;
  active = true;
  entry_detail = entry;
  outer = state.explained_open;
  depth = outer != nullptr ? outer->depth + 1 : 0;
  state.explained_open = this;
}

ExplainedOpen::~ExplainedOpen() {
  if (active && state.explained_open == this)
    state.explained_open = outer;
}

void ExplainedOpen::end(const qx_dlhandle *handle) noexcept {
  if (!active || state.explained_open != this)
    return;
  state.explained_open = outer;
  if (handle != nullptr && start == unknown) [[likely]]
    return;
  Explanation *e = existing_explanation();
  if (e != nullptr && start != unknown) {
    end_line(*e);
    e->marker = 0;
    if (start > e->length)
      start = e->length;
    if (omitted > e->omitted)
      omitted = e->omitted;
  }
  if (handle == nullptr) {
    explain_failure(*this);
  } else if (e != nullptr && outer != nullptr && start != unknown) {
    // A nested open that succeeded explains nothing of the outer one.
    e->length = start;
    e->omitted = omitted;
    e->full = e->length > line_budget;
  }
}

OpenObserver &explanation_subscriber() noexcept { return explainer; }

void start_explaining() noexcept {
  if (subscribe(&explainer))
    state.explaining = true;
}

void stop_explaining() noexcept {
  unsubscribe(&explainer);
  state.explaining = false;
}

void free_explanation() noexcept {
  Explanation **slot = explanation_slot(false);
  if (slot == nullptr || *slot == nullptr)
    return;
  free_one(*slot);
  *slot = nullptr;
}

} // namespace vemi
