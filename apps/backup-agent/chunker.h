// Cutting a file into 4 MiB chunks named by the SHA-256 of their bytes. A
// file whose size and modification time match its index record is not read
// at all: its old chunk list stands.
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"
#include "state.h"
#include "uploader.h"

namespace ombrix {

inline constexpr size_t kChunkBytes = 4u << 20;

// Marks an upload failure that must end the job run; its text is the
// inner error's text.
class FatalError : public ErrorDetail {};
Error fatalError(const Error& inner);

// Whether trying gzip is worth it, judged by the file's extension.
bool compressible(std::string_view path);

// The file's chunk names in order; every chunk read is handed to the
// uploader. `buffer` is the run's read buffer of kChunkBytes.
Result<std::vector<std::string>> fileChunks(const std::string& path, const FileInfo& info, const cached* old,
                                            Uploader& uploader, std::vector<char>& buffer);

}  // namespace ombrix
