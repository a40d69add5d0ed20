// vemi.hpp: an optional, header-only C++17 interface over the C calls of vemi.h.
// It needs C++17 or later (-std=c++17; some compilers default to C++14).
//
// Owners instead of hand-kept handles, and errors as return values:
//
//   vemi::library lib;                        // qx_dlinit now, qx_dlexit at scope end
//   if (!lib) { log(lib.error()); return; }
//   auto opened = vemi::module::open_ext("libfoo");
//   if (!opened) { log(opened.error()); return; }
//   vemi::module foo = std::move(opened).value();
//   if (auto bar = foo.symbol<int(int)>("bar")) // int (*)(int), or null
//     bar(1);
//   else
//     log(vemi::last_error());
//
// Nothing here throws or needs exceptions: it builds with -fno-exceptions.
// Failures come back as vemi::result<T> (a value or the error text, copied
// when the failure happened), as a bool, as the C call's own count, or as a
// null pointer plus the pending message.
//
// Declare the vemi::library guard before the modules it serves, so that they
// are closed before the final qx_dlexit: a handle is not to be used after it.
//
// Like the C interface (see vemi.h), these calls may be made from any thread
// in the default build, and the error texts they return are the calling
// thread's own; in the single-threaded build (QX_THREAD_SAFE 0) they belong
// to one thread at a time. The objects themselves (a module, a library
// guard) are not to be used by two threads at once.
/// @file vemi.hpp
/// @brief The optional header-only C++17 interface over vemi.h: owners for
/// the library and for modules, typed symbols, errors as values.
#ifndef VEMI_HPP
#define VEMI_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "vemi.hpp needs C++17 or later"
#else

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vemi.h"

namespace vemi {

namespace detail {

inline std::string_view view(const char *text) noexcept {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

/// Takes the pending message of a call that has just failed. A failure always
/// carries a reason: "unknown error" when the library left none pending.
inline std::string take_failure() {
  const char *text = qx_dlerror();
  return std::string(text != nullptr ? text : qx__error_string(QX_ERROR_UNKNOWN));
}

/// The detail of the message pending, as a string (empty when it has none).
inline std::string pending_detail() {
  const char *text = qx_dlerror_detail();
  return text != nullptr ? std::string(text) : std::string();
}

} // namespace detail

// ---- Errors ---------------------------------------------------------------

/// The pending error message, cleared as qx_dlerror clears it; empty when none
/// is pending. The text is the library's (a constant message, a message
/// registered with qx_dladderror, or the library's copy of a host message) and
/// outlives the call; it is not the caller's to free. A copy of a host
/// message is at most 1023 bytes (a longer one ends in "...") and kept in one
/// of 256 slots that later host failures reuse in turn: a view of it stays
/// valid until 256 more host failures on the same thread, not counting those
/// the library throws away itself (the module-local attempt of a lookup, a
/// loader whose answer another one replaces). Copy the text to keep it longer.
inline std::string_view last_error() noexcept { return detail::view(qx_dlerror()); }

/// The pending error message, left pending; empty when none is. The view
/// lasts as long as one from last_error().
inline std::string_view peek_last_error() noexcept { return detail::view(qx__get_last_error()); }

// ---- Results --------------------------------------------------------------

/// Either a value or the text of the error that prevented it. A result left
/// unread is a failure left unseen: compilers warn of one that is dropped.
template <class T> class [[nodiscard]] result {
  static_assert(!std::is_reference_v<T>, "vemi::result holds values");

public:
  /// A result that holds `value`.
  result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(value)) {}
  /// A failed result with the error text and its detail.
  static result failure(std::string error, std::string error_detail = {}) noexcept {
    result failed;
    failed.error_ = std::move(error);
    failed.detail_ = std::move(error_detail);
    return failed;
  }

  /// True when the result holds a value.
  explicit operator bool() const noexcept { return value_.has_value(); }
  /// True when the result holds a value.
  bool has_value() const noexcept { return value_.has_value(); }

  /// The value. Asking a failed result for it ends the process (std::abort):
  /// test the result first.
  T &value() &noexcept {
    checked();
    return *value_;
  }
  /// The value; asking a failed result ends the process (std::abort).
  const T &value() const &noexcept {
    checked();
    return *value_;
  }
  /// The value, moved out; asking a failed result ends the process (std::abort).
  T &&value() &&noexcept {
    checked();
    return std::move(*value_);
  }
  /// Member access to the value (checked as value() is).
  T *operator->() noexcept { return &value(); }
  /// Member access to the value (checked as value() is).
  const T *operator->() const noexcept { return &value(); }
  /// The value (checked as value() is).
  T &operator*() &noexcept { return value(); }
  /// The value (checked as value() is).
  const T &operator*() const &noexcept { return value(); }
  /// The value, moved out (checked as value() is).
  T &&operator*() &&noexcept { return std::move(*this).value(); }

  /// The error text of a failed result; empty for a successful one.
  const std::string &error() const noexcept { return error_; }
  /// The library's explanation of the error (qx_dlerror_detail: for a failed
  /// open each candidate tried and the cause, one a line); empty when it has
  /// none, and for a successful result.
  const std::string &detail() const noexcept { return detail_; }

private:
  result() noexcept = default;
  void checked() const noexcept {
    if (!value_.has_value())
      std::abort();
  }

  std::optional<T> value_;
  std::string error_;
  std::string detail_;
};

// ---- Library lifecycle ----------------------------------------------------

/// Holds one qx_dlinit for its lifetime and gives it back with qx_dlexit. The
/// calls nest: only the first guard brings the library up, only the last one
/// to go takes it down. A failed start-up still counts and is still given back.
/// Moving a guard hands its start-up over: the guard moved from holds none,
/// tests false, and has the status moved_from.
class library {
public:
  /// The status of a guard that was moved from.
  static constexpr int moved_from = -1;

  library() : status_(qx_dlinit()) {
    if (status_ != 0)
      error_ = detail::take_failure();
  }
  ~library() { exit(); }
  /// Takes over the other guard's qx_dlinit; the other one is then moved from.
  library(library &&other) noexcept
      : status_(std::exchange(other.status_, moved_from)),
        active_(std::exchange(other.active_, false)), error_(std::move(other.error_)) {
    other.error_.clear();
  }
  /// Ends this guard's qx_dlinit, then takes over the other's.
  library &operator=(library &&other) noexcept {
    if (this != &other) {
      exit();
      status_ = std::exchange(other.status_, moved_from);
      active_ = std::exchange(other.active_, false);
      error_ = std::move(other.error_);
      other.error_.clear();
    }
    return *this;
  }
  library(const library &) = delete;
  library &operator=(const library &) = delete;

  /// Whether start-up succeeded (qx_dlinit returned 0); false for a guard
  /// that was moved from.
  explicit operator bool() const noexcept { return status_ == 0; }
  /// The same as the bool conversion.
  bool ok() const noexcept { return status_ == 0; }
  /// What qx_dlinit returned: 0, or the error count of the failed start-up;
  /// moved_from (-1) for a guard that was moved from.
  int status() const noexcept { return status_; }
  /// The reason start-up failed; empty when it succeeded.
  const std::string &error() const noexcept { return error_; }
  /// Whether this guard still holds its initialisation.
  bool active() const noexcept { return active_; }

  /// Gives the initialisation back now: the result of qx_dlexit, or 0 when
  /// this guard no longer holds one.
  int exit() noexcept {
    if (!active_)
      return 0;
    active_ = false;
    return qx_dlexit();
  }

private:
  int status_;
  bool active_ = true;
  std::string error_;
};

// ---- Open advice ----------------------------------------------------------

/// Owns a qx_dladvise record (qx_dladvise_init ... qx_dladvise_destroy). The
/// setters chain, on a named builder and on a temporary alike:
///   vemi::module::open("libfoo", vemi::advice().ext().global());
/// When the record could not be allocated the builder tests false, the
/// setters do nothing and an open given it fails with "not enough memory".
/// Moving a builder hands its record over: the builder moved from holds none,
/// tests false, its setters do nothing, and an open given it fails with
/// "advice record was moved from".
class advice {
  using setter = int (*)(qx_dladvise **);

public:
  advice() noexcept { qx_dladvise_init(&record_); }
  ~advice() { qx_dladvise_destroy(&record_); }
  /// Takes over the other record; the other advice is then moved from.
  advice(advice &&other) noexcept
      : record_(std::exchange(other.record_, nullptr)),
        moved_from_(std::exchange(other.moved_from_, true)) {}
  /// Frees this record, then takes over the other's.
  advice &operator=(advice &&other) noexcept {
    if (this != &other) {
      qx_dladvise_destroy(&record_);
      record_ = std::exchange(other.record_, nullptr);
      moved_from_ = std::exchange(other.moved_from_, true);
    }
    return *this;
  }
  advice(const advice &) = delete;
  advice &operator=(const advice &) = delete;

  /// False when the record could not be allocated, or was moved from.
  explicit operator bool() const noexcept { return record_ != nullptr; }
  /// Whether the record was handed over to another builder.
  bool moved_from() const noexcept { return moved_from_; }

  /// Try the descriptor and module extensions on the name.
  advice &ext() &noexcept { return set(qx_dladvise_ext); }
  /// The same, on an advice that is a temporary (so that calls chain).
  advice &&ext() &&noexcept { return std::move(set(qx_dladvise_ext)); }
  /// Make the module resident: it is never unloaded.
  advice &resident() &noexcept { return set(qx_dladvise_resident); }
  /// The same, on an advice that is a temporary (so that calls chain).
  advice &&resident() &&noexcept { return std::move(set(qx_dladvise_resident)); }
  /// Global symbol visibility. Together with local() every open fails.
  advice &global() &noexcept { return set(qx_dladvise_global); }
  /// The same, on an advice that is a temporary (so that calls chain).
  advice &&global() &&noexcept { return std::move(set(qx_dladvise_global)); }
  /// Local symbol visibility. Together with global() every open fails.
  advice &local() &noexcept { return set(qx_dladvise_local); }
  /// The same, on an advice that is a temporary (so that calls chain).
  advice &&local() &&noexcept { return std::move(set(qx_dladvise_local)); }
  /// Accept preloaded modules only.
  advice &preload_only() &noexcept { return set(qx_dladvise_preload); }
  /// The same, on an advice that is a temporary (so that calls chain).
  advice &&preload_only() &&noexcept { return std::move(set(qx_dladvise_preload)); }
  /// Resolve every symbol at the open: a module with an unresolved one is refused.
  advice &now() &noexcept { return set(qx_dladvise_now); }
  /// The same, on an advice that is a temporary (so that calls chain).
  advice &&now() &&noexcept { return std::move(set(qx_dladvise_now)); }
  /// Keep the module's code mapped after its last close.
  advice &no_delete() &noexcept { return set(qx_dladvise_nodelete); }
  /// The same, on an advice that is a temporary (so that calls chain).
  advice &&no_delete() &&noexcept { return std::move(set(qx_dladvise_nodelete)); }
  /// Open only a module the process has loaded already.
  advice &no_load() &noexcept { return set(qx_dladvise_noload); }
  /// The same, on an advice that is a temporary (so that calls chain).
  advice &&no_load() &&noexcept { return std::move(set(qx_dladvise_noload)); }
  /// The module's own symbols before the program's.
  advice &deep_bind() &noexcept { return set(qx_dladvise_deepbind); }
  /// The same, on an advice that is a temporary (so that calls chain).
  advice &&deep_bind() &&noexcept { return std::move(set(qx_dladvise_deepbind)); }

  /// The record itself, for qx_dlopenadvise; null if it could not be made.
  qx_dladvise *get() const noexcept { return record_; }

private:
  advice &set(setter turn_on) noexcept {
    if (record_ != nullptr)
      turn_on(&record_);
    return *this;
  }

  qx_dladvise *record_ = nullptr;
  bool moved_from_ = false;
};

// ---- Modules --------------------------------------------------------------

namespace detail {

/// The pointer type that module::symbol<T> returns: T * for a function type
/// T, T itself for a pointer type.
template <class T> using symbol_pointer = std::conditional_t<std::is_function_v<T>, T *, T>;

/// Turns the untyped address from qx_dlsym into a typed pointer. Object
/// pointers convert with static_cast, which is exact. C++ makes the
/// conversion from void * to a function pointer conditionally-supported; on
/// the POSIX hosts this library runs on (dlsym relies on it) both have the same
/// size and representation, so the bits are copied, which is defined where
/// the sizes match and draws no warning. A null address gives a null pointer.
template <class P> P from_address(void *address) noexcept {
  static_assert(std::is_pointer_v<P>);
  if constexpr (std::is_function_v<std::remove_pointer_t<P>>) {
    static_assert(sizeof(P) == sizeof(void *),
                  "function and object pointers must have the same size on this host");
    P function;
    std::memcpy(&function, &address, sizeof function);
    return function;
  } else {
    return static_cast<P>(address);
  }
}

} // namespace detail

/// An open module: owns one reference to a qx_dlhandle and gives it back with
/// qx_dlclose when it goes. Move-only; a moved-from module holds nothing and
/// closes nothing.
class module {
public:
  module() noexcept = default;
  /// Adopts a handle from qx_dlopen and friends (or null).
  explicit module(qx_dlhandle *handle) noexcept : handle_(handle) {}
  ~module() { reset(); }
  /// Takes over the other module's handle; the other one is then empty.
  module(module &&other) noexcept { handle_ = other.release(); }
  /// Closes this module's handle, then takes over the other's.
  module &operator=(module &&other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  module(const module &) = delete;
  module &operator=(const module &) = delete;

  /// qx_dlopen: a module file, a preloaded module, or with a null name the
  /// program itself.
  [[nodiscard]] static result<module> open(const char *filename);
  /// As open(const char *).
  [[nodiscard]] static result<module> open(const std::string &filename) {
    return open(filename.c_str());
  }
  /// qx_dlopenext: the name with the descriptor and the module extension.
  [[nodiscard]] static result<module> open_ext(const char *filename);
  /// As open_ext(const char *).
  [[nodiscard]] static result<module> open_ext(const std::string &filename) {
    return open_ext(filename.c_str());
  }
  /// qx_dlopenadvise with the wishes of `how`.
  [[nodiscard]] static result<module> open(const char *filename, const advice &how);
  /// As open(const char *, const advice &).
  [[nodiscard]] static result<module> open(const std::string &filename, const advice &how) {
    return open(filename.c_str(), how);
  }

  /// True when the module holds a handle.
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  /// The handle, still owned by the module (null when empty).
  qx_dlhandle *get() const noexcept { return handle_; }
  /// Hands the reference over to the caller, who closes it.
  [[nodiscard]] qx_dlhandle *release() noexcept { return std::exchange(handle_, nullptr); }

  /// Gives the reference back now: the result of qx_dlclose (0 when nothing
  /// failed; 1 with "can't close resident module" for a resident module), or
  /// 0 when the module holds nothing.
  int close() noexcept { return handle_ != nullptr ? qx_dlclose(release()) : 0; }

  /// Gives the reference back as the destructor does: a resident module
  /// answers every close with "can't close resident module", which is expected
  /// here and does not replace the pending message. Other close failures stay
  /// pending.
  void reset() noexcept {
    if (handle_ == nullptr)
      return;
    const char *pending = qx__get_last_error();
    if (qx_dlclose(release()) != 0 &&
        qx__get_last_error() == qx__error_string(QX_ERROR_CLOSE_RESIDENT_MODULE))
      qx__set_last_error(pending);
  }

  /// The module's information block (qx_dlgetinfo); null for an empty module.
  const qx_dlinfo *info() const noexcept {
    return handle_ != nullptr ? qx_dlgetinfo(handle_) : nullptr;
  }
  /// The file name it was opened under; empty for the program itself. The
  /// view points into the module's information block: it is valid only while
  /// the module is open.
  std::string_view file_name() const noexcept {
    return handle_ != nullptr ? detail::view(info()->filename) : std::string_view();
  }
  /// The module name derived from the file name; empty when it has none.
  /// Valid only while the module is open, as file_name() is.
  std::string_view name() const noexcept {
    return handle_ != nullptr ? detail::view(info()->name) : std::string_view();
  }
  /// Opens not yet matched by closes, over all owners; 0 for an empty module.
  int ref_count() const noexcept { return handle_ != nullptr ? info()->ref_count : 0; }
  /// True when the module is resident.
  bool resident() const noexcept { return handle_ != nullptr && qx_dlisresident(handle_) == 1; }
  /// qx_dlmakeresident: false (with "invalid module handle") for an empty module.
  bool make_resident() noexcept { return qx_dlmakeresident(handle_) == 0; }

  /// qx_dlsym: the module-local name first, then the plain name. Null when
  /// neither is found (or for an empty module), with the reason pending.
  void *address(const char *symbol_name) const noexcept { return qx_dlsym(handle_, symbol_name); }

  /// A typed symbol: symbol<int(int)>("f") gives an int (*)(int), and
  /// symbol<double *>("x") or symbol<void (*)()>("g") give that pointer type.
  /// Null when not found, with the reason pending.
  template <class T> detail::symbol_pointer<T> symbol(const char *symbol_name) const noexcept {
    static_assert(std::is_function_v<T> || std::is_pointer_v<T>,
                  "symbol<T>: T is a function type such as int(int) or a pointer type");
    return detail::from_address<detail::symbol_pointer<T>>(address(symbol_name));
  }

  /// A data symbol: data<int>("counter") gives an int *; null when not found.
  template <class T> T *data(const char *symbol_name) const noexcept {
    static_assert(!std::is_function_v<T>, "data<T>: use symbol<T> for functions");
    static_assert(!std::is_reference_v<T>, "data<T>: T is an object type");
    return static_cast<T *>(address(symbol_name));
  }

private:
  qx_dlhandle *handle_ = nullptr;
};

inline result<module> module::open(const char *filename) {
  if (qx_dlhandle *handle = qx_dlopen(filename))
    return module(handle);
  std::string why = detail::pending_detail();
  return result<module>::failure(detail::take_failure(), std::move(why));
}

inline result<module> module::open_ext(const char *filename) {
  if (qx_dlhandle *handle = qx_dlopenext(filename))
    return module(handle);
  std::string why = detail::pending_detail();
  return result<module>::failure(detail::take_failure(), std::move(why));
}

inline result<module> module::open(const char *filename, const advice &how) {
  /// Opening without the caller's wishes would be a different request.
  if (how.moved_from())
    return result<module>::failure("advice record was moved from");
  if (!how)
    return result<module>::failure(qx__error_string(QX_ERROR_NO_MEMORY));
  if (qx_dlhandle *handle = qx_dlopenadvise(filename, how.get()))
    return module(handle);
  std::string why = detail::pending_detail();
  return result<module>::failure(detail::take_failure(), std::move(why));
}

// ---- Search path ----------------------------------------------------------

/// Appends a directory to the user search path (a null or empty one is
/// accepted and ignored). False when out of memory.
inline bool add_search_dir(const char *dir) noexcept { return qx_dladdsearchdir(dir) == 0; }
/// As add_search_dir(const char *).
inline bool add_search_dir(const std::string &dir) noexcept { return add_search_dir(dir.c_str()); }

/// Inserts a directory in front of the one that holds `before`, a position in
/// the text search_path() returned (null appends). False for a position
/// outside it ("invalid search path insert position") or when out of memory.
inline bool insert_search_dir(const char *before, const char *dir) noexcept {
  return qx_dlinsertsearchdir(before, dir) == 0;
}

/// Replaces the user search path (null or empty clears it). False when out
/// of memory; the path is then cleared.
inline bool set_search_path(const char *path) noexcept { return qx_dlsetsearchpath(path) == 0; }
/// As set_search_path(const char *).
inline bool set_search_path(const std::string &path) noexcept {
  return set_search_path(path.c_str());
}

/// The user search path in its normal form; empty when none is set. The text
/// is the library's and is valid until the path next changes.
inline std::string_view search_path() noexcept { return detail::view(qx_dlgetsearchpath()); }

// ---- Module file enumeration ----------------------------------------------

/// Calls `visit` with the name of each candidate module in the directories of
/// `search_path` (null: the user search path, the two environment lists, the
/// program's run path and the system path), as a const char * valid during the call. `visit`
/// returns nothing to go on through every name, or an int: 0 goes on, anything else stops the walk
/// and becomes the result. Returns 0 when the walk ran to its end. `visit` must not throw: an
/// exception that reaches the library ends the process.
template <class F> int for_each_file(const char *search_path, F &&visit) {
  using visitor = std::remove_reference_t<F>;
  static_assert(std::is_invocable_v<visitor &, const char *>,
                "for_each_file: the callable takes the file name");
  using answer = std::invoke_result_t<visitor &, const char *>;
  static_assert(std::is_void_v<answer> || (std::is_convertible_v<answer, int> &&
                                           !std::is_same_v<std::decay_t<answer>, bool>),
                "for_each_file: the callable returns nothing or an int (0 goes on)");
  auto trampoline = [](const char *filename, void *data) noexcept -> int {
    visitor &fn = *static_cast<visitor *>(data);
    if constexpr (std::is_void_v<answer>) {
      fn(filename);
      return 0;
    } else {
      return static_cast<int>(fn(filename));
    }
  };
  return qx_dlforeachfile(search_path, trampoline,
                          const_cast<void *>(static_cast<const void *>(std::addressof(visit))));
}

} // namespace vemi

#endif // C++17
#endif // VEMI_HPP
