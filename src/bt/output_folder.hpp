// Which folders may hold a torrent's files: a folder of its own inside the folder that holds it,
// never the home folder or one above it. Looked at wherever a torrent's folder is taken up: the
// add, the restore from the store and the delete with files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zarnowel::bt {

// True when `inner` is `outer` or lies below it, compared component by component.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The home folder of the user the program runs as: $HOME when it is an absolute path, else the
// one the user database names; none when neither is known.
std::optional<std::filesystem::path> home_folder();

// Why `folder` cannot hold a torrent's files; none when it can. It has to be an absolute path
// whose last component (a trailing separator aside) names a folder of its own, not ".", ".." or
// the root, and it must be neither the home folder nor a folder above it. Only the text is
// looked at: nothing on disk is touched, so a folder that hangs holds nothing up.
std::optional<std::string> output_folder_refusal(const std::filesystem::path& folder);

// Why the folder `name` inside `base` cannot hold a torrent's files; none when it can. `name`
// has to be a single path component.
std::optional<std::string> child_folder_refusal(const std::filesystem::path& base,
                                                const std::string& name);

}  // namespace zarnowel::bt
