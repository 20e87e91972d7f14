// Volume Shadow Copies through the requester sequence of the Volume Shadow
// Copy Service: a non-persistent copy-backup set (application logs are not
// truncated, and the service deletes the copies when the set is released or
// this process dies), each asynchronous step waited for with a time limit
// and the stop. The requester's decisions are made in snapshot.cc; here
// are the service's calls.
#include <windows.h>
// clang-format off
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/snapshot.h"
#include "platform/sys_error.h"
#include "platform/utf16-win32.h"

namespace ombrix {
namespace {

// Holds for each asynchronous step by itself, so the three steps of a take can together wait about
// 15 minutes. The message in finish spells out the 5 minutes and must change with it.
constexpr std::chrono::minutes kStepLimit{5};
constexpr DWORD kPollMs = 200;

std::string hresultText(HRESULT hr) {
  struct Known {
    HRESULT code;
    const char* text;
  };
  static const Known kKnown[] = {
      {E_ACCESSDENIED, "administrator rights are needed"},
      {E_NOTIMPL, "this system does not offer them"},
      {HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED), "the Volume Shadow Copy service is disabled"},
      {VSS_E_SNAPSHOT_SET_IN_PROGRESS, "another shadow copy is being made"},
      {VSS_E_VOLUME_NOT_SUPPORTED, "the volume does not support them"},
      {VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED, "the volume holds as many as it can"},
      {VSS_E_INSUFFICIENT_STORAGE, "there is not enough free space for one"},
      {VSS_E_FLUSH_WRITES_TIMEOUT, "the volume's writes could not be held back long enough"},
      {VSS_E_HOLD_WRITES_TIMEOUT, "the volume's writes could not be held back long enough"},
      {VSS_E_PROVIDER_VETO, "the shadow copy provider refused for now"},
      {VSS_E_UNEXPECTED_PROVIDER_ERROR, "the shadow copy provider failed"},
      {VSS_E_BAD_STATE, "the Volume Shadow Copy service refused the step"},
      {VSS_E_WRITERERROR_INCONSISTENTSNAPSHOT, "the copy holds only some of the volumes it needs"},
      {VSS_E_WRITERERROR_OUTOFRESOURCES, "it ran out of memory or other resources"},
      {VSS_E_WRITERERROR_TIMEOUT, "it timed out between freezing and thawing its files"},
      {VSS_E_WRITERERROR_RETRYABLE, "it failed for now"},
      {VSS_E_WRITERERROR_NONRETRYABLE, "it failed"},
  };
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  for (const Known& k : kKnown) {
    if (k.code == hr) return std::string(k.text) + " (" + code + ")";
  }
  std::string text = windowsErrorText(static_cast<unsigned long>(hr));
  return text.empty() ? std::string("error ") + code : text + " (" + code + ")";
}

SnapshotFailure::Kind failureKind(HRESULT hr) {
  switch (hr) {
    case E_ACCESSDENIED:
    case E_NOTIMPL:
      return SnapshotFailure::Kind::unavailable;
    case VSS_E_SNAPSHOT_SET_IN_PROGRESS:
    case VSS_E_FLUSH_WRITES_TIMEOUT:
    case VSS_E_HOLD_WRITES_TIMEOUT:
    case VSS_E_PROVIDER_VETO:
      return SnapshotFailure::Kind::passing;
    default:
      return SnapshotFailure::Kind::other;
  }
}

Error stepError(const std::string& step, HRESULT hr) {
  return Error(step + ": " + hresultText(hr), std::make_shared<SnapshotFailure>(failureKind(hr)));
}

// Waits for an asynchronous step; cancelled at the stop or the time limit.
Status finish(const char* step, IVssAsync* async, const StopSignal* stop) {
  auto deadline = std::chrono::steady_clock::now() + kStepLimit;
  HRESULT status = VSS_S_ASYNC_PENDING;
  for (;;) {
    async->Wait(kPollMs);
    HRESULT hr = async->QueryStatus(&status, nullptr);
    if (FAILED(hr)) status = hr;
    if (status != VSS_S_ASYNC_PENDING) break;
    // Looked at only while the step is pending, so a finished step counts as done even if the stop
    // came meanwhile. A stop also wins over an expired deadline.
    bool stopped = stop && stop->requested();
    if (stopped || std::chrono::steady_clock::now() > deadline) {
      async->Cancel();
      async->Release();
      if (stopped) return fail(stoppedError());
      return fail(std::string(step) + ": no answer within 5 minutes");
    }
  }
  async->Release();
  // VSS_S_ASYNC_CANCELLED is a success code, which FAILED alone would let through.
  if (FAILED(status) || status == VSS_S_ASYNC_CANCELLED) return fail(stepError(step, status));
  return {};
}

// A call that hands back an asynchronous step, then the wait for it.
template <class Call>
Status run(const char* step, Call call, const StopSignal* stop) {
  IVssAsync* async = nullptr;
  if (HRESULT hr = call(&async); FAILED(hr)) return fail(stepError(step, hr));
  // finish takes over the reference in `async` and releases it on every way out; after a failed
  // call there is none to release.
  return finish(step, async, stop);
}

// A fault in a writer's callback into this process ends the process
// instead of being swallowed by COM, which would leave it in an unknown
// state.
Status leaveFaultsUnhandled() {
  IGlobalOptions* options = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_GlobalOptions, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalOptions,
                                reinterpret_cast<void**>(&options));
  if (SUCCEEDED(hr)) {
    hr = options->Set(COMGLB_EXCEPTION_HANDLING, COMGLB_EXCEPTION_DONOT_HANDLE);
    options->Release();
  }
  if (FAILED(hr)) return fail(stepError("setting COM's fault handling", hr));
  return {};
}

// COM for the requester, once per process and never torn down: the
// security the writers call back with can be set only once, and it would
// be lost with the last thread that leaves COM.
Status startComOnce() {
  static const Status started = []() -> Status {
    if (HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED); FAILED(hr) && hr != RPC_E_CHANGED_MODE) {
      return fail(stepError("starting COM", hr));
    }
    HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                      RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_DYNAMIC_CLOAKING, nullptr);
    if (FAILED(hr) && hr != RPC_E_TOO_LATE) return fail(stepError("setting COM security", hr));
    return leaveFaultsUnhandled();
  }();
  return started;
}

std::string writerStateText(VSS_WRITER_STATE state) {
  switch (state) {
    case VSS_WS_FAILED_AT_IDENTIFY: return "when asked what it holds";
    case VSS_WS_FAILED_AT_PREPARE_BACKUP: return "while preparing the backup";
    case VSS_WS_FAILED_AT_PREPARE_SNAPSHOT: return "while preparing the copy";
    case VSS_WS_FAILED_AT_FREEZE: return "while freezing its files";
    case VSS_WS_FAILED_AT_THAW: return "while thawing its files";
    case VSS_WS_FAILED_AT_POST_SNAPSHOT: return "after the copy";
    case VSS_WS_FAILED_AT_BACKUP_COMPLETE: return "at the end of the backup";
    case VSS_WS_UNKNOWN: return "in a state it does not tell";
    default: return "";
  }
}

bool writerFailed(VSS_WRITER_STATE state, HRESULT failure) {
  return FAILED(failure) || state == VSS_WS_UNKNOWN || state >= VSS_WS_FAILED_AT_IDENTIFY;
}

// One requester object of the service, one attempt at one set.
// "FAT32", "exFAT"; empty when the volume does not tell. Asked only for a
// volume that has no copy: Wine complains of every volume asked.
std::string fileSystemOf(const std::string& mountPoint) {
  wchar_t name[MAX_PATH + 1] = L"";
  if (!GetVolumeInformationW(toWide(mountPoint).c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1)) {
    return "";
  }
  return fromWide(name);
}

class VssSession : public ShadowCopySession {
 public:
  VssSession(IVssBackupComponents* backup, bool comStarted) : backup_(backup), comStarted_(comStarted) {}
  ~VssSession() override {
    // Tells the writers the backup is over (a copy backup: they keep
    // their logs); the release deletes the copies.
    if (taken_) (void)run("ending the backup", [&](IVssAsync** a) { return backup_->BackupComplete(a); }, nullptr);
    else if (started_) backup_->AbortBackup();
    backup_->Release();
    if (comStarted_) CoUninitialize();
  }

  Status start(const StopSignal* stop) {
    if (HRESULT hr = backup_->InitializeForBackup(); FAILED(hr)) return fail(stepError("starting", hr));
    if (HRESULT hr = backup_->SetContext(VSS_CTX_BACKUP); FAILED(hr)) return fail(stepError("starting", hr));
    if (HRESULT hr = backup_->SetBackupState(false, false, VSS_BT_COPY, false); FAILED(hr)) {
      return fail(stepError("starting", hr));
    }
    if (auto s = run("asking the writers", [&](IVssAsync** a) { return backup_->GatherWriterMetadata(a); }, stop); !s) {
      return s;
    }
    backup_->FreeWriterMetadata();
    return {};
  }

  Status supports(const VolumeOfPath& volume) override {
    std::wstring name = toWide(volume.volume);
    BOOL supported = FALSE;
    HRESULT hr = backup_->IsVolumeSupported(GUID_NULL, name.data(), &supported);
    if (FAILED(hr) && hr != VSS_E_VOLUME_NOT_SUPPORTED) {
      return fail(stepError("asking whether the volume supports them", hr));
    }
    if (supported) return {};
    std::string fileSystem = fileSystemOf(volume.mountPoint);
    return fail("the volume" + (fileSystem.empty() ? "" : " (" + fileSystem + ")") + " does not support shadow copies");
  }

  Status startSet() override {
    VSS_ID set{};
    if (HRESULT hr = backup_->StartSnapshotSet(&set); FAILED(hr)) return fail(stepError("starting the set", hr));
    started_ = true;
    return {};
  }

  Result<std::string> add(const VolumeOfPath& volume) override {
    std::wstring name = toWide(volume.volume);
    VSS_ID id{};
    if (HRESULT hr = backup_->AddToSnapshotSet(name.data(), GUID_NULL, &id); FAILED(hr)) {
      return fail(stepError("adding " + volume.mountPoint, hr));
    }
    ids_.push_back(id);
    return std::to_string(ids_.size() - 1);
  }

  Status prepare(const StopSignal* stop) override {
    return run("preparing", [&](IVssAsync** a) { return backup_->PrepareForBackup(a); }, stop);
  }

  Result<std::vector<WriterStatus>> writers(const StopSignal* stop) override {
    auto gather = [&](IVssAsync** a) { return backup_->GatherWriterStatus(a); };
    if (auto s = run("asking the writers", gather, stop); !s) return fail(s.error());
    UINT count = 0;
    if (HRESULT hr = backup_->GetWriterStatusCount(&count); FAILED(hr)) {
      backup_->FreeWriterStatus();
      return fail(stepError("asking the writers", hr));
    }
    std::vector<WriterStatus> out;
    for (UINT i = 0; i < count; ++i) {
      VSS_ID instance{}, writer{};
      BSTR name = nullptr;
      VSS_WRITER_STATE state = VSS_WS_UNKNOWN;
      HRESULT failure = S_OK;
      if (FAILED(backup_->GetWriterStatus(i, &instance, &writer, &name, &state, &failure))) continue;
      WriterStatus status{name ? fromWide(name) : "?", ""};
      SysFreeString(name);
      if (writerFailed(state, failure)) {
        status.failure = writerStateText(state);
        if (FAILED(failure)) status.failure += (status.failure.empty() ? "" : ": ") + hresultText(failure);
      }
      out.push_back(std::move(status));
    }
    backup_->FreeWriterStatus();
    return out;
  }

  Status makeCopies(const StopSignal* stop) override {
    if (auto s = run("making the copies", [&](IVssAsync** a) { return backup_->DoSnapshotSet(a); }, stop); !s) {
      return s;
    }
    taken_ = true;
    return {};
  }

  Result<std::string> device(const std::string& copy) override {
    VSS_SNAPSHOT_PROP prop{};
    if (HRESULT hr = backup_->GetSnapshotProperties(ids_.at(std::stoul(copy)), &prop); FAILED(hr)) {
      return fail(stepError("finding the copies", hr));
    }
    std::string device = fromWide(prop.m_pwszSnapshotDeviceObject) + "\\";
    VssFreeSnapshotProperties(&prop);
    return device;
  }

 private:
  IVssBackupComponents* backup_;
  bool comStarted_;
  bool started_ = false;  // a set was started: ended by AbortBackup unless taken
  bool taken_ = false;    // the copies exist: ended by BackupComplete
  std::vector<VSS_ID> ids_;  // by the number add() handed out
};

class VssCalls : public ShadowCopyCalls {
 public:
  Result<std::optional<VolumeOfPath>> volumeOf(const std::string& path) override {
    std::wstring wide = toWide(path);
    if (wide.starts_with(L"\\\\")) return std::nullopt;  // a share, or a device path
    std::wstring mount(wide.size() + MAX_PATH + 1, L'\0'), volume(64, L'\0');
    if (!GetVolumePathNameW(wide.c_str(), mount.data(), static_cast<DWORD>(mount.size()))) {
      return fail(notFound(GetLastError()));
    }
    mount.resize(wcslen(mount.c_str()));
    if (GetDriveTypeW(mount.c_str()) == DRIVE_REMOTE) return std::nullopt;
    if (!GetVolumeNameForVolumeMountPointW(mount.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
      return fail(notFound(GetLastError()));
    }
    volume.resize(wcslen(volume.c_str()));
    return VolumeOfPath{fromWide(mount), fromWide(volume)};
  }

  Result<std::unique_ptr<ShadowCopySession>> begin(const StopSignal* stop) override {
    // This thread's own share of COM, given back when the session ends.
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IVssBackupComponents* backup = nullptr;
    if (HRESULT hr = CreateVssBackupComponents(&backup); FAILED(hr)) {
      if (SUCCEEDED(init)) CoUninitialize();
      return fail(stepError("starting", hr));
    }
    auto session = std::make_unique<VssSession>(backup, SUCCEEDED(init));
    if (auto s = session->start(stop); !s) return fail(s.error());
    return session;
  }

 private:
  static Error notFound(DWORD code) { return Error("its volume was not found: " + windowsErrorText(code)); }
};

class ShadowCopyProvider : public SnapshotProvider {
 public:
  Result<std::unique_ptr<VolumeSnapshots>> take(const std::vector<std::string>& paths,
                                                 const StopSignal* stop) override {
    if (auto s = startComOnce(); !s) return failWrap("cannot make a shadow copy", s.error());
    VssCalls calls;
    auto set = takeShadowCopies(calls, paths, stop);
    if (!set && !set.error().find<Stopped>()) return failWrap("cannot make a shadow copy", set.error());
    return set;
  }
};

}  // namespace

SnapshotProvider& systemSnapshots() {
  static ShadowCopyProvider provider;
  return provider;
}

}  // namespace ombrix
