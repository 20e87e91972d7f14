#include "swap.h"

#include <optional>

#include "platform/env.h"
#include "platform/process.h"
#include "util/sha256.h"
#include "util/text.h"

namespace ombrix {

std::string sidePath(std::string_view path, std::string_view tag) {
  size_t dot = path.rfind('.');
  bool hasExtension = dot != std::string_view::npos && path.find_first_of("/\\", dot) == std::string_view::npos;
  if (hasExtension && equalFold(path.substr(dot), ".exe")) {
    return std::string(path.substr(0, path.size() - 4)) + "." + std::string(tag) + ".exe";
  }
  return std::string(path) + "." + std::string(tag);
}

namespace {

// The side file as the body fills it: made at the first byte of a 200
// answer, each piece hashed and written, the cap and the deadline watched.
class DownloadSink {
 public:
  DownloadSink(std::string dest, const SteadyClock& now)
      : dest_(std::move(dest)), now_(now), deadline_(now() + kDownloadDeadline) {}

  bool take(std::string_view piece) {
    if (!error_ && !file_) open();
    if (error_) return false;
    if (now_() > deadline_) {
      error_ = Error("the download did not finish within 15 minutes");
    } else if ((written_ += static_cast<int64_t>(piece.size())) > kMaxReleaseBytes) {
      error_ = Error("the download is too large");
    } else if (auto s = file_->write(piece); !s) {
      error_ = s.error();
    } else {
      sha_.add(piece);
    }
    return !error_;
  }

  // The digest once the whole body is on disk, checked against the length
  // the server announced; `cause` is the transfer's own failure.
  Result<std::string> finish(const std::optional<Error>& cause, int64_t announced) {
    if (!error_ && !file_) open();
    if (!error_ && cause) error_ = *cause;
    if (!error_ && announced >= 0 && announced != written_) error_ = Error("the download was cut short");
    if (file_) {
      Status closed = file_->close();
      if (!error_ && !closed) error_ = closed.error();
      // The program is renamed into the service's path next: it must be
      // whole on the disk first, or a power cut could leave an empty one.
      if (!error_) {
        if (auto flushed = flushFile(dest_); !flushed) error_ = flushed.error();
      }
    }
    if (error_) {
      if (file_) (void)removeFile(dest_);
      return fail(*error_);
    }
    return sha_.hex();
  }

 private:
  void open() {
    (void)removeFile(dest_);
    auto file = createNewFile(dest_, 0755);
    if (file) {
      file_ = std::move(*file);
    } else {
      error_ = file.error();
    }
  }

  std::string dest_;
  const SteadyClock& now_;
  std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<WritableFile> file_;
  Sha256 sha_;
  int64_t written_ = 0;
  std::optional<Error> error_;
};

int64_t announcedLength(const HttpResponse& response) {
  std::string text = response.header("Content-Length");
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return -1;
  return std::stoll(text);
}

}  // namespace

Result<std::string> download(const Client& client, const std::string& path, const std::string& dest,
                             const SteadyClock& now) {
  DownloadSink sink(dest, now);
  HttpRequest req;
  req.method = "GET";
  req.url = client.base() + path;
  req.headers = {{"User-Agent", userAgent()}};
  req.timeout = kDownloadDeadline;
  req.stop = client.stop();
  req.onBody = [&](int status, std::string_view piece) { return status != 200 || sink.take(piece); };
  auto answer = newHttpTransport()->exchange(req);
  if (answer && answer->status != 200) return fail("download said " + std::to_string(answer->status));
  std::optional<Error> cause;
  if (!answer) cause = answer.error();
  return sink.finish(cause, answer ? announcedLength(*answer) : -1);
}

Status tryRun(const std::string& path, const std::string& version, std::chrono::milliseconds limit) {
  auto output = runForOutput(path, {"version"}, limit);
  if (!output) return failWrap("the new program does not run here", output.error());
  std::vector<std::string> words;
  for (size_t at = 0; (at = output->find_first_not_of(" \t\r\n\v\f", at)) != std::string::npos;) {
    size_t end = std::min(output->find_first_of(" \t\r\n\v\f", at), output->size());
    words.push_back(output->substr(at, end - at));
    at = end;
  }
  if (words.size() >= 2 && words[1] == version) return {};
  return fail("the new program says " + quote(trimSpace(*output)) + ", expected version " + version);
}

namespace {

// Undoes keepAside after the rename that should have followed it failed:
// where `exe` kept its file (POSIX), the second name goes; where the file
// was moved aside (Windows), it moves back.
void putBack(const std::string& exe, const std::string& kept, const SwapFiles& files) {
  if (files.stat(exe)) {
    (void)files.remove(kept);
  } else {
    (void)files.rename(kept, exe);
  }
}

}  // namespace

Status swapIn(const std::string& exe, const std::string& newPath, const SwapFiles& files) {
  std::string old = sidePath(exe, "old");
  if (auto s = files.remove(old); !s && !isSysKind(s.error(), SysError::Kind::notFound)) {
    return failWrap("cannot remove " + old, s.error());
  }
  if (auto s = files.keepAside(exe, old); !s) return s;
  if (auto s = files.rename(newPath, exe); !s) {
    putBack(exe, old, files);
    return s;
  }
  return {};
}

Status rollBack(const std::string& exe, const SwapFiles& files) {
  std::string old = sidePath(exe, "old"), bad = sidePath(exe, "bad");
  if (auto info = files.stat(old); !info) return failWrap("no previous program to go back to", info.error());
  (void)files.remove(bad);
  if (auto s = files.keepAside(exe, bad); !s) return s;
  if (auto s = files.rename(old, exe); !s) {
    putBack(exe, bad, files);
    return s;
  }
  return {};
}

}  // namespace ombrix
