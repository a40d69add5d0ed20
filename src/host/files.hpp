// Opening files the host's way.
#pragma once

namespace vemi {

// A descriptor for reading `filename`, or -1 with errno set. The open never
// blocks (a FIFO where a file was expected) and never takes a terminal.
int host_open_for_reading(const char *filename) noexcept;

// A descriptor that appends to `filename`, made when it is missing (mode
// 0644 where the host has modes), or -1 with errno set.
int host_open_for_appending(const char *filename) noexcept;

// Makes the reads of a descriptor from host_open_for_reading block as usual.
void host_make_blocking(int fd) noexcept;

} // namespace vemi
