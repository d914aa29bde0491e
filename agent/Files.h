#pragma once
// Small blocking file operations of the agent. Failures are std::system_error whose text names
// the action and the path, followed by the system's description of errno.
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tolvan::agent::files {

[[noreturn]] void throwSystemError(const std::string &action, const std::string &path);

// `base` and `name` joined by one "/".
std::string join(const std::string &base, std::string_view name);
// The path without trailing slashes ("/" stays "/").
std::string withoutTrailingSlash(std::string path);
// Whether anything, a dangling link included, exists at `path`.
bool itemExists(const std::string &path);
// The path with every link resolved, or the path itself when it cannot be resolved.
std::string resolved(const std::string &path);
// The absolute `path` with its parent folder resolved (every link, "." and ".."), its last name
// as written, so that two spellings of one entry compare equal while the entry itself may be a
// link to anywhere. None when the path is not absolute, its last name is empty, "." or "..", or
// its folder cannot be resolved.
std::optional<std::string> withResolvedFolder(const std::string &path);
// Whether the absolute `path` names an entry somewhere below `directory`, judged on where the
// entry's parent folder really is (withResolvedFolder), so that no spelling of the path reaches
// outside. False when either folder cannot be resolved.
bool isInsideDirectory(const std::string &path, const std::string &directory);

// Creates `path` with `mode` and its missing parents with the default mode (0777 less the umask);
// existing directories are left as they are.
void createDirectories(const std::string &path, mode_t mode);
std::string readAll(const std::string &path);
// Writes a temporary file beside `path` (mode 0600) and renames it into place, so that readers
// see either the old or the new content.
void writeAtomically(const std::string &path, std::string_view bytes);
void setMode(const std::string &path, mode_t mode);
void remove(const std::string &path);

}  // namespace tolvan::agent::files
