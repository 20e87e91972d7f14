// Volume Shadow Copies through the requester sequence of the Volume Shadow
// Copy Service: a non-persistent copy-backup set (application logs are not
// truncated, and the service deletes the copies when the set is released or
// this process dies), each asynchronous step waited for with a time limit
// and the stop.
#include <windows.h>
// clang-format off
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/snapshot.h"
#include "platform/sys_error.h"
#include "platform/utf16-win32.h"

namespace ombrix {
namespace {

// Holds for each asynchronous step by itself, so the three steps of a take can together wait about
// 15 minutes. The message in finish spells out the 5 minutes and must change with it.
constexpr std::chrono::minutes kStepLimit{5};
constexpr DWORD kPollMs = 200;

// The code is part of the text in every case: E_ACCESSDENIED gives "administrator rights are
// needed (0x80070005)". A code missing from the table takes Windows' own text, or "error 0x..."
// when there is none.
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
      {VSS_E_UNEXPECTED_PROVIDER_ERROR, "the shadow copy provider failed"},
      {VSS_E_BAD_STATE, "the Volume Shadow Copy service refused the step"},
  };
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  for (const Known& k : kKnown) {
    if (k.code == hr) return std::string(k.text) + " (" + code + ")";
  }
  std::string text = windowsErrorText(static_cast<unsigned long>(hr));
  return text.empty() ? std::string("error ") + code : text + " (" + code + ")";
}

Error stepError(const char* step, HRESULT hr) { return Error(std::string(step) + ": " + hresultText(hr)); }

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

// The requester's COM security, once per process: the writers call back
// into it.
void initSecurity() {
  // COM takes these settings once per process and refuses a second call. The provider comes here
  // only after CoInitializeEx, which has to be first.
  static std::once_flag once;
  std::call_once(once, [] {
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IDENTIFY,
                         nullptr, EOAC_DYNAMIC_CLOAKING, nullptr);
  });
}

struct Volumes {
  std::map<std::wstring, std::vector<std::wstring>> mountPoints;  // by volume name ("\\?\Volume{...}\")
};

// The local volumes that hold the paths; a path on a network share is read
// live.
Result<Volumes> volumesOf(const std::vector<std::string>& paths) {
  Volumes out;
  for (const std::string& path : paths) {
    std::wstring wide = toWide(path);
    if (wide.starts_with(L"\\\\")) continue;  // a share, or a device path
    std::wstring mount(wide.size() + MAX_PATH + 1, L'\0'), volume(64, L'\0');
    if (!GetVolumePathNameW(wide.c_str(), mount.data(), static_cast<DWORD>(mount.size()))) {
      return fail(windowsError("finding the volume of", path, GetLastError()));
    }
    // The call filled only the front of the buffer. Without the cut the trailing zeros would stay
    // part of the string and of each path text made from it.
    mount.resize(wcslen(mount.c_str()));
    // A mapped network drive has a drive letter and so passes the test for a share above, but
    // there is no local volume behind it to copy.
    if (GetDriveTypeW(mount.c_str()) == DRIVE_REMOTE) continue;
    if (!GetVolumeNameForVolumeMountPointW(mount.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
      return fail(windowsError("finding the volume of", path, GetLastError()));
    }
    volume.resize(wcslen(volume.c_str()));
    // Keyed by volume name, so a volume joins the set once however many paths or mount points lead
    // to it: C:\a and C:\b give one entry with the single mount C:\.
    auto& mounts = out.mountPoints[volume];
    if (std::find(mounts.begin(), mounts.end(), mount) == mounts.end()) mounts.push_back(mount);
  }
  return out;
}

// Owns the VSS session and one COM initialisation of the creating thread, so it must also be
// destroyed on that thread. Without a call to take its paths are the live ones.
class ShadowCopies : public VolumeSnapshots {
 public:
  explicit ShadowCopies(bool comStarted) : comStarted_(comStarted) {}
  // The set is ended while the interface still exists, then the interface is released, and COM
  // closes last. The null stop keeps a requested stop from cutting the final step short; the time
  // limit still holds.
  ~ShadowCopies() override {
    if (backup_) {
      // Tells the writers the backup is over (a copy backup: they keep
      // their logs); the release deletes the copies.
      if (taken_) (void)run("ending the backup", [&](IVssAsync** a) { return backup_->BackupComplete(a); }, nullptr);
      else if (started_) backup_->AbortBackup();
      backup_->Release();
    }
    if (comStarted_) CoUninitialize();
  }
  const ReadPaths& paths() const override { return paths_; }

  // The calls follow the order VSS demands, from initialising to making the copies. An early
  // return needs no clean-up here: backup_, started_ and taken_ tell the destructor how far it
  // got.
  Status take(const Volumes& volumes, const StopSignal* stop) {
    if (HRESULT hr = CreateVssBackupComponents(&backup_); FAILED(hr)) {
      backup_ = nullptr;
      return fail(stepError("starting", hr));
    }
    if (HRESULT hr = backup_->InitializeForBackup(); FAILED(hr)) return fail(stepError("starting", hr));
    if (HRESULT hr = backup_->SetContext(VSS_CTX_BACKUP); FAILED(hr)) return fail(stepError("starting", hr));
    if (HRESULT hr = backup_->SetBackupState(false, false, VSS_BT_COPY, false); FAILED(hr)) {
      return fail(stepError("starting", hr));
    }
    if (auto s = run("asking the writers", [&](IVssAsync** a) { return backup_->GatherWriterMetadata(a); }, stop); !s) {
      return s;
    }
    backup_->FreeWriterMetadata();
    VSS_ID set{};
    if (HRESULT hr = backup_->StartSnapshotSet(&set); FAILED(hr)) return fail(stepError("starting the set", hr));
    started_ = true;
    // Pairs each copy's id with its mount points. The pointers lead into `volumes`, which must
    // outlive this call's use of them.
    std::vector<std::pair<VSS_ID, const std::vector<std::wstring>*>> copies;
    for (const auto& [volume, mounts] : volumes.mountPoints) {
      std::wstring name = volume;
      VSS_ID id{};
      if (HRESULT hr = backup_->AddToSnapshotSet(name.data(), GUID_NULL, &id); FAILED(hr)) {
        return fail(stepError(("adding " + fromWide(mounts.front())).c_str(), hr));
      }
      copies.emplace_back(id, &mounts);
    }
    if (auto s = run("preparing", [&](IVssAsync** a) { return backup_->PrepareForBackup(a); }, stop); !s) return s;
    if (auto s = run("making the copies", [&](IVssAsync** a) { return backup_->DoSnapshotSet(a); }, stop); !s) {
      return s;
    }
    // Set before the properties are read: if that fails, the copies exist already, and
    // BackupComplete rather than AbortBackup must end the set.
    taken_ = true;
    std::vector<ReadPaths::Volume> mapped;
    for (const auto& [id, mounts] : copies) {
      VSS_SNAPSHOT_PROP prop{};
      if (HRESULT hr = backup_->GetSnapshotProperties(id, &prop); FAILED(hr)) {
        return fail(stepError("finding the copies", hr));
      }
      // Copied before the properties are freed. VSS names the device without the final separator
      // that ReadPaths relies on: ...ShadowCopy3 becomes ...ShadowCopy3\.
      std::string device = fromWide(prop.m_pwszSnapshotDeviceObject) + "\\";
      VssFreeSnapshotProperties(&prop);
      for (const std::wstring& mount : *mounts) mapped.push_back({fromWide(mount), device});
    }
    paths_ = ReadPaths(std::move(mapped));
    return {};
  }

 private:
  bool comStarted_;
  IVssBackupComponents* backup_ = nullptr;
  bool started_ = false;  // a set was started: ended by AbortBackup unless taken
  bool taken_ = false;    // the copies exist: ended by BackupComplete
  ReadPaths paths_;
};

class ShadowCopyProvider : public SnapshotProvider {
 public:
  Result<std::unique_ptr<VolumeSnapshots>> take(const std::vector<std::string>& paths,
                                                 const StopSignal* stop) override {
    auto volumes = volumesOf(paths);
    if (!volumes) return failWrap("cannot make a shadow copy", volumes.error());
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, for a thread that already has COM, counts as success and also needs its
    // CoUninitialize. RPC_E_CHANGED_MODE is a failure: nothing may be undone for it, and the work
    // goes on in the thread's existing mode.
    auto copies = std::make_unique<ShadowCopies>(SUCCEEDED(init));
    if (volumes->mountPoints.empty()) return copies;
    initSecurity();
    if (auto s = copies->take(*volumes, stop); !s) {
      // A stop is passed on unwrapped, so that it does not read as a failed shadow copy.
      if (s.error().find<Stopped>()) return fail(s.error());
      return failWrap("cannot make a shadow copy", s.error());
    }
    return copies;
  }
};

}  // namespace

SnapshotProvider& systemSnapshots() {
  static ShadowCopyProvider provider;
  return provider;
}

}  // namespace ombrix
