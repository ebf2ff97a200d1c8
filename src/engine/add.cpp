// Preview and add of a magnet link or a torrent file.
#include <mutex>
#include <set>
#include <system_error>

#include "bt/engine_session.hpp"
#include "bt/file_edges.hpp"
#include "bt/output_folder.hpp"
#include "engine/naming.hpp"
#include "engine/torrent_engine.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "logging/utf8.hpp"
#include "runtime/file_io.hpp"
#include "runtime/os_error.hpp"

namespace zarnowel::engine {
namespace {

// The name a preview gets when the metadata has none; usable_name refuses it as a folder name.
constexpr std::string_view kUnknownName = "Unknown Torrent";
// Used when neither the magnet link, the file, nor any preview yields a usable name.
constexpr std::string_view kFallbackFolder = "Torrent_Download";

bool is_magnet_link(const std::string& source) {
    // A case-sensitive prefix test; compare clamps its length, so strings shorter than seven bytes
    // give false.
    return source.compare(0, 7, "magnet:") == 0;
}

Result<bt::TorrentSource> make_source(const std::string& source) {
    if (is_magnet_link(source)) {
        return bt::magnet_source(source);
    }
    // Anything that is not a magnet link is taken as a path to a torrent file.
    return bt::load_torrent_file(std::filesystem::path(source));
}

// A preview's name when it is one to name a folder after.
std::optional<std::string> usable_name(const Result<models::TorrentMetadataPreview>& preview) {
    if (!preview || preview->name.empty() || preview->name == kUnknownName) {
        return std::nullopt;
    }
    return preview->name;
}

// Stores the current time for the id under the map's write lock; a second add overwrites the
// earlier stamp.
void stamp_grace(GraceMap& grace, models::TorrentId id) {
    std::unique_lock write(grace.lock);
    grace.started_at.insert_or_assign(id, std::chrono::steady_clock::now());
}

// A relative folder taken from the working folder of this run: the stored output folder then
// stays right when the program starts from another folder next time. "." components are dropped;
// ".." stays, as the system resolves it through symbolic links.
std::filesystem::path absolute_folder(const std::filesystem::path& folder) {
    if (folder.is_absolute()) {
        return folder;
    }
    std::error_code ec;
    std::filesystem::path out = std::filesystem::current_path(ec);
    // If the current folder cannot be read, the relative folder is returned unchanged.
    if (ec) {
        return folder;
    }
    // Run from /work, "./dl/../x" becomes "/work/dl/../x".
    for (const auto& part : folder) {
        if (part != ".") {
            out /= part;
        }
    }
    return out;
}

const char* flag_text(bool flag) {
    return flag ? "true" : "false";
}

// The record of a preview from the engine's answer to a metadata-only add.
Result<models::TorrentMetadataPreview> preview_record(const Result<bt::AddOutcome>& outcome) {
    if (!outcome) {
        return Error{outcome.error()};
    }
    const auto* preview = std::get_if<bt::PreviewOnly>(&*outcome);
    // Any outcome variant other than PreviewOnly is reported as a failed inspection.
    if (!preview) {
        return Error{"Could not inspect torrent metadata"};
    }
    models::TorrentMetadataPreview record;
    record.name = preview->meta.torrent_name().value_or(std::string(kUnknownName));
    record.total_size = preview->meta.total_size();
    record.info_hash = preview->info_hash_hex;
    const auto& files = preview->meta.file_entries();
    record.files.reserve(files.size());
    // File ids are positions in the metadata's file list; every file starts included and without
    // progress.
    for (std::size_t i = 0; i < files.size(); ++i) {
        models::FileInfoItem item;
        item.id = i;
        item.filename = files[i].display_name;
        item.length = files[i].length;
        item.progress_bytes = 0;
        item.included = true;
        item.is_video = models::is_video_extension(item.filename);
        record.files.push_back(std::move(item));
    }
    return record;
}

// What an add was asked for, carried across the previews that name its folder.
struct AddRequest {
    std::string source;
    std::optional<std::string> output_folder;
    std::optional<std::vector<std::uint64_t>> selected_files;
    bool start_paused = false;
    bool sequential = false;
};

// The add once its folder name is known: the target folder, then the engine.
void add_named(TorrentEngine& engine, const AddRequest& request, const std::string& folder_name,
               Answer<models::TorrentId>& done) {
    // The source is parsed again here, apart from any preview that ran before.
    auto torrent_source = make_source(request.source);
    if (!torrent_source) {
        done(Error{torrent_source.error()});
        return;
    }

    std::optional<std::vector<bt::FileId>> selection;
    if (request.selected_files) {
        // A std::set drops duplicates and sorts: [3, 1, 3] becomes [1, 3].
        std::set<std::uint64_t> unique(request.selected_files->begin(),
                                       request.selected_files->end());
        selection.emplace(unique.begin(), unique.end());
    }

    auto settings = engine.config->get();
    // A missing or blank requested folder falls back to the configured download_dir, and either
    // one is made absolute.
    std::filesystem::path base =
        absolute_folder((request.output_folder && !is_blank(*request.output_folder))
                            ? std::filesystem::path(*request.output_folder)
                            : std::filesystem::path(settings.download_dir));
    auto name = sanitize_folder_name(folder_name);
    std::filesystem::path target = base / name;
    // Checked on the base and the sanitized name before any folder is created.
    if (auto refusal = bt::child_folder_refusal(base, name)) {
        std::string text =
            "Refusing download target directory " + logging::quoted(target) + ": " + *refusal;
        logging::log_error(logging::TARGET_ENGINE, text);
        done(Error{text});
        return;
    }
    // A nonzero result is a system error code, turned into text for the answer.
    if (const int error = runtime::create_folders(target)) {
        std::string text = "Failed to create download target directory " + logging::quoted(target) +
                           ": " + runtime::os_error_text(error);
        logging::log_error(logging::TARGET_ENGINE, text);
        done(Error{text});
        return;
    }

    bt::EngineAddOptions options;
    options.start_paused = request.start_paused;
    options.overwrite_existing = true;
    options.sequential = request.sequential;
    options.file_selection = std::move(selection);
    options.target_folder = logging::to_valid_utf8(target.string());
    options.separate_folder = true;
    options.extra_trackers = engine.trackers->get();
    // Not a metadata-only add: the engine answers at once.
    engine.session->add_to_session(*torrent_source, options, [&](Result<bt::AddOutcome> outcome) {
        if (!outcome) {
            done(Error{outcome.error()});
            return;
        }
        const bool sequential = request.sequential;
        if (auto* added = std::get_if<bt::NewTorrent>(&*outcome)) {
            // Only torrents that start running get a stamp; this holds for new and already-managed
            // ones alike.
            if (!request.start_paused) {
                stamp_grace(*engine.grace_started_at, added->id);
            }
            // Edge pieces are raised only for sequential adds with the setting on, and only in
            // files with a video extension.
            if (sequential && settings.prioritize_first_last_pieces) {
                bt::prioritize_file_edges(added->handle, [](const bt::FileEntry& file) {
                    return models::is_video_extension(file.display_name);
                });
            }
            logging::log_info(logging::TARGET_ENGINE,
                              "Added torrent ID " + std::to_string(added->id) + " ('" +
                                  folder_name + "') [sequential: " + flag_text(sequential) + "]");
            done(added->id);
            return;
        }
        if (auto* existing = std::get_if<bt::ExistingTorrent>(&*outcome)) {
            if (!request.start_paused) {
                stamp_grace(*engine.grace_started_at, existing->id);
            }
            logging::log_info(logging::TARGET_ENGINE,
                              "Torrent already managed with ID " + std::to_string(existing->id) +
                                  " [sequential: " + flag_text(sequential) + "]");
            done(existing->id);
            return;
        }
        // Any other outcome variant is answered as an error.
        done(Error{"Torrent added in list-only mode"});
    });
}

// The folder name from the candidate, or failing that from a (further) preview's metadata name.
void name_then_add(TorrentEngine& engine, AddRequest request,
                   const std::optional<std::string>& candidate, Answer<models::TorrentId> done) {
    // A non-blank candidate names the folder directly, with no further preview.
    if (candidate && !is_blank(*candidate)) {
        add_named(engine, request, *candidate, done);
        return;
    }
    // Copied before `request` is moved into the lambda, since the argument order of evaluation is
    // unspecified.
    auto source = request.source;
    engine.preview_torrent(
        source, [weak = engine.weak_from_this(), request = std::move(request),
                 done = std::move(done)](Result<models::TorrentMetadataPreview> preview) mutable {
            // When the engine is gone, `done` is never called.
            if (auto self = weak.lock()) {
                add_named(*self, request,
                          usable_name(preview).value_or(std::string(kFallbackFolder)), done);
            }
        });
}

}  // namespace

void TorrentEngine::preview_torrent(const std::string& source,
                                    Answer<models::TorrentMetadataPreview> done) {
    auto torrent_source = make_source(source);
    if (!torrent_source) {
        done(Error{torrent_source.error()});
        return;
    }
    bt::EngineAddOptions options;
    // A metadata-only add, so only the extra trackers matter; the answer is turned into a record.
    options.metadata_only = true;
    options.extra_trackers = trackers->get();
    session->add_to_session(*torrent_source, options,
                            [done = std::move(done)](Result<bt::AddOutcome> outcome) {
                                done(preview_record(outcome));
                            });
}

void TorrentEngine::add_torrent(const std::string& source,
                                const std::optional<std::string>& output_folder,
                                const std::optional<std::vector<std::uint64_t>>& selected_files,
                                std::optional<bool> start_paused, std::optional<bool> sequential,
                                Answer<models::TorrentId> done) {
    // Unset flags default to false.
    AddRequest request{source, output_folder, selected_files, start_paused.value_or(false),
                       sequential.value_or(false)};
    // The folder name: the magnet link's display name, or the torrent file's metadata name or
    // stem; failing those the metadata name from a (further) preview.
    if (is_magnet_link(source)) {
        // A missing or blank display name makes name_then_add run a preview.
        name_then_add(*this, std::move(request), extract_magnet_name(source), std::move(done));
        return;
    }
    // A torrent file is previewed first. A missing or unusable metadata name falls back to the
    // file stem, and if that is blank name_then_add previews again before using the fallback
    // folder.
    preview_torrent(
        source, [weak = weak_from_this(), request = std::move(request),
                 done = std::move(done)](Result<models::TorrentMetadataPreview> preview) mutable {
            auto self = weak.lock();
            // When the engine is gone, the add is dropped and `done` is never called.
            if (!self) {
                return;
            }
            auto candidate = usable_name(preview);
            if (!candidate) {
                candidate = path_file_stem(request.source);
            }
            name_then_add(*self, std::move(request), candidate, std::move(done));
        });
}

}  // namespace zarnowel::engine
