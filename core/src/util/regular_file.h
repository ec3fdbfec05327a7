#pragma once
// The one guarded way to read a small file whose path others can change
// (metadata, markers, credential entries, known_hosts): opened without
// blocking, so a FIFO cannot hang the reader; anything but a regular file
// refused with a text naming the path (a folder keeps the system's own
// "Is a directory" answer); and never more than a fixed number of bytes
// read, so a device or a huge file cannot exhaust memory.
#include <cstddef>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace vorlind {

struct FileReadFailure {
  enum class Kind {
    NotFound,    // the path names nothing (ENOENT)
    NotRegular,  // a FIFO, socket or device (a folder is a System failure with EISDIR)
    TooLarge,    // more bytes than the limit
    System,      // any other failure of open, fstat or read
  };
  Kind kind = Kind::System;
  int error_number = 0;  // errno for NotFound and System
  std::string text;      // a full sentence for NotRegular and TooLarge; the system's text otherwise
  std::filesystem::path path;  // the file that was read
};

struct RegularFileOptions {
  std::size_t max_bytes = 0;
  bool follow_links = true;  // false: a link at the path itself is refused (ELOOP)
};

// The whole content of a regular file of at most `max_bytes` bytes. Texts
// that name the path make it valid UTF-8 (other bytes become U+FFFD).
Result<std::string, FileReadFailure> read_regular_file(const std::filesystem::path& path,
                                                       RegularFileOptions options);

// As read_regular_file, but a file larger than the limit gives its first
// `max_bytes` bytes and `complete` false instead of a failure.
struct FilePrefix {
  std::string bytes;
  bool complete = true;
};
Result<FilePrefix, FileReadFailure> read_regular_file_prefix(const std::filesystem::path& path,
                                                             RegularFileOptions options);

// "<path> is larger than N bytes", the text of a TooLarge failure.
std::string file_too_large_text(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vorlind
