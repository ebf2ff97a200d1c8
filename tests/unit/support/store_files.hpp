// Helpers for tests of the settings files: a fresh folder, whole-file access, a read-only file
// and a search of the captured log lines.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarnowel::testing_support {

// A new empty folder under the system's temporary folder, removed with its content at the end.
class TempFolder {
  public:
    TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// Makes a file unwritable for this process for its lifetime, or a folder unable to take new
// entries (its files stay writable): mode 0444 (0555 for a folder) for an ordinary user; as root,
// which ignores permission bits, the immutable attribute. `ok()` is false when neither works here
// (the test should then skip).
class ReadOnlyFile {
  public:
    explicit ReadOnlyFile(std::filesystem::path path);
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();
    bool ok() const { return ok_; }

  private:
    std::filesystem::path path_;
    bool ok_ = false;
    bool immutable_ = false;
};

// Sets the desktop's user download folder that GLib reports (nothing: no such folder). GLib keeps
// a folder it once reported, so "no folder" holds only in a process that never had one: see
// in_fresh_process.
void set_user_download_folder(const std::optional<std::string>& folder);

// Runs `body` in a new run of the test binary (a fresh process with fresh GLib state) and expects
// it to pass there.
void in_fresh_process(const std::function<void()>& body);

// Installs the log facility once for this process (its file goes to a scratch folder), so that
// log lines are captured.
void ensure_logging();

// True when a captured log line of the given level ("INFO", "ERROR") and target ends with the
// message.
bool has_log_line(std::string_view level, std::string_view target, std::string_view message);

}  // namespace zarnowel::testing_support
