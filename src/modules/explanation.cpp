// The explanation of a failed open: a subscriber to the event stream that
// writes one line per candidate as the open goes (the path, what was found
// there, each loader's answer) and, when the open fails, makes those lines
// and a cause the detail of its error. A successful open throws its lines
// away; they cost a copy of each path.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "modules/handle_record.hpp"
#include "modules/observer.hpp"
#include "state.hpp"

namespace vemi {

// Bytes of lines kept before the rest is only counted; leaves room for the
// cause and the "... N more" line within max_detail_length.
constexpr std::size_t line_budget = max_detail_length - 1024;
constexpr int max_frames = 96;

// One open call in progress.
struct ExplainFrame {
  std::size_t start;   // where its lines begin
  std::size_t omitted; // lines left out before it began
  Detail *entry_detail;
  std::size_t indent;
  bool refused;             // a file that was found was refused by a loader
  std::size_t refused_path; // where the refused line's path begins
  std::size_t refused_length;
};

struct Explanation {
  char *text;
  std::size_t length, capacity;
  std::size_t omitted; // lines left out once the budget was spent
  bool full;
  int depth; // open calls in progress, including those past max_frames
  ExplainFrame frames[max_frames];
  // The line being written.
  bool line_open;
  bool line_counted; // a line that did not fit, already counted
  std::size_t line_start, path_start, path_end;
  bool has_finding, found, answered;
};

namespace {

void free_one(Explanation *e) noexcept {
  for (int i = 0; i < e->depth && i < max_frames; ++i)
    release_detail(e->frames[i].entry_detail);
  rt_free(e->text);
  rt_free(e);
}

// The calling thread's explanation, allocated on its first open; it goes
// with the thread's error storage.
Explanation *explanation() noexcept {
  Explanation **slot = explanation_slot();
  if (slot == nullptr)
    return nullptr;
  if (*slot == nullptr) {
    *slot = static_cast<Explanation *>(rt_calloc(1, sizeof(Explanation)));
    if (state.free_explanation == nullptr)
      state.free_explanation = free_one;
  }
  return *slot;
}

ExplainFrame *frame(Explanation &e) noexcept {
  return e.depth > 0 && e.depth <= max_frames ? &e.frames[e.depth - 1] : nullptr;
}

// Appends to the line being written; a line that does not fit in the budget
// is dropped whole and counted, and so is every line after it.
void put(Explanation &e, const char *text, std::size_t n) noexcept {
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
  const ExplainFrame *f = frame(e);
  if (!e.full && e.length > 0)
    put(e, "\n", 1);
  e.line_start = e.length;
  for (std::size_t i = f != nullptr ? f->indent : 0; i > 0; --i)
    put(e, " ", 1);
  e.path_start = e.length;
  put(e, path != nullptr ? path : "(the program itself)");
  e.path_end = e.length;
}

// begin_line(path), then ": " and `what`, in one piece when all of it fits in
// the room there is; false, with nothing written, when it does not.
bool write_whole_line(Explanation &e, const char *path, const char *what) noexcept {
  if (path == nullptr)
    return false;
  const ExplainFrame *f = frame(e);
  const std::size_t newline = e.length > 0 ? 1 : 0;
  const std::size_t indent = f != nullptr ? f->indent : 0;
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
  ExplainFrame *f = frame(e);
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
  const char *what = finding_text(finding);
  if (!write_whole_line(*e, path, what)) {
    begin_line(*e, path);
    put(*e, ": ");
    put(*e, what);
  }
  e->has_finding = true;
  e->found = finding == Finding::found;
}

void on_loader(void *, const char *loader, const char *filename, bool opened, const char *message) {
  Explanation *e = explanation();
  if (e == nullptr)
    return;
  if (!on_line_of(*e, filename))
    begin_line(*e, filename);
  put(*e, e->has_finding || e->answered ? "; " : ": ");
  put(*e, loader != nullptr ? loader : "(unnamed loader)");
  put(*e, ": ");
  put(*e, opened ? "opened" : message != nullptr ? message : "refused, no message");
  e->answered = true;
  if (!opened && e->found && message != nullptr && !says_only_absent(message))
    note_refusal(*e);
}

void on_preloaded_check(void *, const char *archive) {
  if (Explanation *e = explanation()) {
    begin_line(*e, archive);
    put(*e, " (preloaded)"); // the loader's answer follows on this line
  }
}

// A new attempt name: what it tries is on lines of its own.
void on_attempt(void *, const char *) {
  if (Explanation *e = explanation())
    end_line(*e);
}

void on_bare_name(void *, const char *name) {
  if (Explanation *e = explanation()) {
    begin_line(*e, name);
    put(*e, ": no file of that name in the search lists, handed to the loaders");
    e->has_finding = true;
    e->path_end = e->path_start + std::strlen(name);
  }
}

void on_already_open(void *, const char *filename, const qx_dlhandle *) {
  if (Explanation *e = explanation()) {
    begin_line(*e, filename);
    put(*e, ": open already");
    e->has_finding = true;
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

void on_open_begin(void *, const char *) {
  Explanation *e = explanation();
  if (e == nullptr)
    return;
  if (e->depth == 0) {
    e->length = 0;
    e->omitted = 0;
    e->full = false;
  }
  end_line(*e);
  ++e->depth;
  if (ExplainFrame *f = frame(*e)) {
    *f = ExplainFrame{};
    f->start = e->length;
    f->omitted = e->omitted;
    f->entry_detail = retain_detail(pending_detail());
    f->indent = 2 * static_cast<std::size_t>(e->depth - 1);
  }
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

// The cause of the failure of the open `f`, ending in `message`.
void add_cause(Text &out, const Explanation &e, const ExplainFrame &f,
               const char *message) noexcept {
  Detail *step = pending_detail();
  if (step != nullptr && step != f.entry_detail) {
    out.add_line("cause: ", 7);
    out.add(step->text(), step->length);
  } else if (f.refused) {
    out.add_line("cause: ", 7);
    out.add(e.text + f.refused_path, f.refused_length);
    out.add(" was found, and refused");
  } else if (message == qx__error_string(QX_ERROR_FILE_NOT_FOUND)) {
    out.add_line("cause: no module file of that name was found", 44);
  } else {
    out.add_line("cause: ", 7);
    out.add(message != nullptr ? message : "unknown");
  }
}

void on_open_end(void *, const char *, const qx_dlhandle *handle, const char *message) {
  Explanation *e = explanation();
  if (e == nullptr || e->depth == 0)
    return;
  end_line(*e);
  ExplainFrame *f = frame(*e);
  --e->depth;
  if (f == nullptr)
    return;
  if (handle == nullptr) {
    // This open's lines, without the indent of its depth, then the cause.
    Text out;
    std::size_t at = f->start;
    if (at < e->length && e->text[at] == '\n')
      ++at;
    while (at < e->length) {
      const char *end = static_cast<const char *>(std::memchr(e->text + at, '\n', e->length - at));
      std::size_t stop = end != nullptr ? static_cast<std::size_t>(end - e->text) : e->length;
      std::size_t skip = f->indent;
      while (skip > 0 && at < stop && e->text[at] == ' ') {
        ++at;
        --skip;
      }
      out.add_line(e->text + at, stop - at);
      at = stop + 1;
    }
    const std::size_t left_out = e->omitted - f->omitted;
    if (left_out == 0) {
      add_cause(out, *e, *f, message);
    } else {
      char more[48];
      int n = std::snprintf(more, sizeof more, "... %zu more", left_out + 1);
      out.add_line(more, static_cast<std::size_t>(n));
    }
    if (!out.failed && out.length > 0)
      attach_detail(make_detail(out.data, out.length));
    // The outer open shows this one's cause among its lines.
    if (e->depth > 0 && !e->full && left_out == 0) {
      const char *cause = out.data != nullptr ? std::strrchr(out.data, '\n') : nullptr;
      cause = cause != nullptr ? cause + 1 : out.data;
      if (cause != nullptr && std::strncmp(cause, "cause: ", 7) == 0) {
        begin_line(*e, cause);
        end_line(*e);
      }
    }
  } else if (e->depth > 0) {
    // A nested open that succeeded explains nothing of the outer one.
    e->length = f->start;
    e->omitted = f->omitted;
    e->full = e->length > line_budget;
  }
  release_detail(f->entry_detail);
  f->entry_detail = nullptr;
}

OpenObserver explainer = [] {
  OpenObserver o{};
  o.candidate = on_candidate;
  o.loader = on_loader;
  o.preloaded_check = on_preloaded_check;
  o.bare_name = on_bare_name;
  o.attempt = on_attempt;
  o.already_open = on_already_open;
  o.dependency_end = on_dependency_end;
  o.open_begin = on_open_begin;
  o.open_end = on_open_end;
  return o;
}();

} // namespace

OpenObserver &explanation_subscriber() noexcept { return explainer; }

void free_explanation() noexcept {
  Explanation **slot = explanation_slot(false);
  if (slot == nullptr || *slot == nullptr)
    return;
  free_one(*slot);
  *slot = nullptr;
}

} // namespace vemi
