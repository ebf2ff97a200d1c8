#include "bt/disk/footprint.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include <glib.h>

namespace zarnowel::bt::disk {
namespace {

namespace fs = std::filesystem;

// A path with case folded: by Unicode rules when it is UTF-8, else ASCII letters only.
std::string fold(const std::string& path) {
    auto length = static_cast<gssize>(path.size());
    if (g_utf8_validate(path.data(), length, nullptr)) {
        gchar* folded = g_utf8_casefold(path.data(), length);
        std::string out(folded);
        g_free(folded);
        return out;
    }
    std::string out = path;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool share_one(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    while (ia != a.end() && ib != b.end()) {
        if (*ia < *ib) {
            ++ia;
        } else if (*ib < *ia) {
            ++ib;
        } else {
            return true;
        }
    }
    return false;
}

}  // namespace

Footprint::Footprint(const std::string& folder, const std::vector<std::string>& files) {
    std::error_code ec;
    fs::path base = fs::absolute(folder, ec).lexically_normal();
    fs::path real = fs::weakly_canonical(base, ec);
    if (ec) {
        real = base;
    }
    if (!real.has_filename() && real.has_parent_path()) {
        real = real.parent_path();
    }
    struct stat st {};
    if (::stat(real.c_str(), &st) == 0) {
        folder_id_ = std::pair{st.st_dev, st.st_ino};
    }
    folder_ = fold(real.string());
    // A subfolder may be a link into another folder: each folder holding files is resolved on
    // its own, once however many files it holds.
    std::map<fs::path, fs::path> folders;
    files_.reserve(files.size());
    for (const auto& file : files) {
        fs::path path = (real / file).lexically_normal();
        fs::path parent = path.parent_path();
        if (parent != real) {
            auto [it, fresh] = folders.try_emplace(parent);
            if (fresh) {
                it->second = fs::weakly_canonical(parent, ec);
                if (ec) {
                    it->second = parent;
                }
            }
            path = it->second / path.filename();
        }
        files_.push_back(fold(path.string()));
    }
    std::sort(files_.begin(), files_.end());
}

bool Footprint::overlaps(const Footprint& other) const {
    return folder_ == other.folder_ || (folder_id_ && folder_id_ == other.folder_id_) ||
           share_one(files_, other.files_);
}

}  // namespace zarnowel::bt::disk
