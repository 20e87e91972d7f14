// Cutting a file into 4 MiB chunks named by the SHA-256 of their bytes. A
// file whose size, modification time, change time and identity match its
// index record (`unchanged`) is not read at all: its old chunk list stands.
// A file read is judged through its open handle before and after the read,
// so a file rewritten meanwhile, even in place, is never stored torn.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "state.h"
#include "uploader.h"

namespace ombrix {

// Whether trying gzip is worth it, judged by the file's extension.
bool compressible(std::string_view path);

// Marks "the file changed while it was read".
class ChangedWhileRead : public ErrorDetail {};

// Whether the index record still describes the file.
bool unchanged(const cached& old, const FileInfo& info);

struct FileChunks {
  std::vector<std::string> names;  // in file order
  FileInfo info;                   // the file as its chunks show it
};

// The file opened for reading as `fileChunks` opens it (`link` as there),
// with its information through the open handle; a failure also when it is
// another item than the one listed as `info`. A dry run opens files this way
// and closes them unread, so that it meets the refusals a backup meets.
struct OpenedFile {
  std::unique_ptr<ReadableFile> file;
  FileInfo info;
};
Result<OpenedFile> openListed(const std::string& path, const FileInfo& info, FinalLink link);

// The file's chunks; every chunk read is handed to the uploader. `info` is
// the file as the walk listed it; `buffer` is the run's read buffer of
// kChunkBytes; `link` says whether a link at the path is read through (only
// for a job's own path).
Result<FileChunks> fileChunks(const std::string& path, const FileInfo& info, Uploader& uploader,
                              std::vector<char>& buffer, FinalLink link);

}  // namespace ombrix
