// The names a walk has reported, by hash, so that it reports each once. A
// name is kept as where it lies in the source, read again to compare.
#pragma once

#include <cstring>

#include "foundation/hash.hpp"
#include "readers/window.hpp"

namespace vemi::readers {

class NameSet {
public:
  // True when the name was not there yet (and is now); false with
  // `failure` set when there was no memory or its twin could not be read.
  bool insert(const char *name, std::uint64_t where, std::size_t skip, Window &strings,
              std::uint64_t strtab, std::uint64_t strsz, bool &fresh,
              ReadFailure &failure) noexcept {
    const std::uint64_t hash = hash_text(name) | 1; // 0 marks an empty slot
    if (2 * (used_ + 1) > slots_ && !grow(failure))
      return false;
    for (std::size_t i = static_cast<std::size_t>(hash) & (slots_ - 1);;
         i = (i + 1) & (slots_ - 1)) {
      Entry &e = entries_.get()[i];
      if (e.hash == 0) {
        e = Entry{hash, where, skip};
        ++used_;
        fresh = true;
        return true;
      }
      if (e.hash == hash) {
        const char *other = strings.string(strtab, strsz, e.where, failure);
        if (other == nullptr)
          return false;
        if (std::strcmp(other + e.skip, name) == 0) {
          fresh = false;
          return true;
        }
      }
    }
  }

private:
  struct Entry {
    std::uint64_t hash, where;
    std::size_t skip;
  };
  bool grow(ReadFailure &failure) noexcept {
    const std::size_t slots = slots_ == 0 ? 1024 : 2 * slots_;
    owned<Entry> grown(static_cast<Entry *>(rt_calloc(slots, sizeof(Entry))));
    if (!grown) {
      failure.set(ReadStatus::no_memory, "no memory for the names read");
      return false;
    }
    for (std::size_t i = 0; i < slots_; ++i) {
      const Entry &e = entries_.get()[i];
      if (e.hash == 0)
        continue;
      std::size_t j = static_cast<std::size_t>(e.hash) & (slots - 1);
      while (grown.get()[j].hash != 0)
        j = (j + 1) & (slots - 1);
      grown.get()[j] = e;
    }
    entries_ = static_cast<owned<Entry> &&>(grown);
    slots_ = slots;
    return true;
  }

  owned<Entry> entries_;
  std::size_t slots_ = 0, used_ = 0;
};

// The module-local names `<module>_QXX_<sym>` of one module, which a walk
// reports as `<sym>`.
class LocalNames {
public:
  explicit LocalNames(const char *module_name) noexcept {
    if (module_name != nullptr && std::strlen(module_name) + 6 <= sizeof prefix_) {
      length_ = std::strlen(module_name) + 5;
      std::memcpy(prefix_, module_name, length_ - 5);
      std::memcpy(prefix_ + length_ - 5, "_QXX_", 5);
    }
  }
  // How many bytes of `name` to leave out: the prefix of a module-local name.
  std::size_t skip(const char *name) const noexcept {
    return length_ != 0 && std::strncmp(name, prefix_, length_) == 0 && name[length_] != '\0'
               ? length_
               : 0;
  }

private:
  char prefix_[256];
  std::size_t length_ = 0;
};

} // namespace vemi::readers
