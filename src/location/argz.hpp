// argz vectors: NUL-terminated entries laid end to end in one heap buffer,
// with its total length; the empty vector is a null buffer of length 0.
// The library's own implementation over the allocation seam (the runtime
// allocator, not the memory helpers): failures are reported as ENOMEM.
#pragma once

#include <cstddef>

namespace vemi {

// Splits `string` at `sep` into a new vector. Empty fields give no entry, so
// the empty string (or one made only of separators) gives the empty vector.
// Returns 0 or an errno value.
int argz_create_sep(const char *string, int sep, char **argz, std::size_t *argz_len) noexcept;
// The entry after `entry`, or the first entry for a null `entry`; null at the end.
char *argz_next(const char *argz, std::size_t argz_len, const char *entry) noexcept;
// Inserts a copy of `entry` in front of the entry that contains `before`.
// A null `before` appends. Returns 0 or an errno value; the vector is unchanged on failure.
int argz_insert(char **argz, std::size_t *argz_len, char *before, const char *entry) noexcept;
// Appends `buf_len` bytes (whole entries with their NULs). Returns 0 or an errno value.
int argz_append(char **argz, std::size_t *argz_len, const char *buf, std::size_t buf_len) noexcept;
// Turns the vector back into one string, `sep` between the entries.
void argz_stringify(char *argz, std::size_t argz_len, int sep) noexcept;

} // namespace vemi
