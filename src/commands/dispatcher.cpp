/*
 * Routes front-end command calls by name to handlers that read their arguments, call the torrent
 * engine or a helper, and answer with JSON text or an error. dispatch_command looks the name up in
 * a fixed table and runs the command on a spawned task. Plain handlers return their answer, which
 * answer_with delivers; handlers for engine calls that complete later pass the reply into the
 * engine's completion instead. After a change succeeds, the handlers send fresh global stats to
 * the front end, and an exception from a handler becomes an error answer naming the command.
 */
#include "commands/dispatcher.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/args.hpp"
#include "commands/diagnostic_report.hpp"
#include "commands/open_directory.hpp"
#include "commands/support_ticket.hpp"
#include "engine/torrent_engine.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "models/app_config.hpp"
#include "models/json_text.hpp"
#include "models/records.hpp"
#include "runtime/tasks.hpp"

namespace zarnowel::commands {

namespace {

using EnginePtr = std::shared_ptr<engine::TorrentEngine>;

using Reply = std::function<void(Result<std::string>)>;

// What one command task works with.
struct Invocation {
    // All fields refer to data owned further up the call chain and stay valid only while the
    // task's synchronous steps run. Anything a completion needs afterwards must be copied or held
    // weakly, as the later handlers do.
    std::string_view name;
    const ArgReader& args;
    Host& host;
    // For the steps that run once the engine has answered.
    const std::shared_ptr<Host>& shared_host;
};

// A command that answers when its steps are done.
using Handler = Result<std::string> (*)(const Invocation&);
// A command whose engine call answers later: it answers through `reply`, exactly once. Its task
// ends as soon as the engine has the request, so no worker thread waits for the engine.
using LaterHandler = void (*)(const Invocation&, Reply reply);

// The text is "command ", the name, " failed: ", then the exception's own text.
std::string failure_text(std::string_view name, const std::exception& error) {
    return "command " + std::string(name) + " failed: " + error.what();
}

// Runs a command's steps and answers their outcome; a failure inside them answers as the
// command's failure.
template <class Steps>
void answer_with(std::string_view name, const Reply& reply, Steps&& steps) {
    // The answer is held in an optional because either branch may produce it. Both branches
    // emplace it, so it always holds a value when replied. Only std::exception and its subclasses
    // are caught; any other exception leaves without an answer.
    std::optional<Result<std::string>> answer;
    try {
        answer.emplace(steps());
    } catch (const std::exception& error) {
        answer.emplace(Error{failure_text(name, error)});
    }
    reply(std::move(*answer));
}

// This is the text sent when a command succeeds without a value: the JSON literal null.
constexpr std::string_view NULL_ANSWER = "null";

void log_command(const std::string& line) {
    logging::log_info(logging::TARGET_COMMANDS, line);
}

Result<EnginePtr> engine_of(const Invocation& call) {
    // Every engine command calls this before reading any argument, so a host without an engine
    // answers this error even when the arguments are also wrong.
    if (auto engine = call.host.shared_engine()) {
        return engine;
    }
    std::string text = "state not managed for field `engine` on command `";
    text += call.name;
    text += "`";
    return Error{std::move(text)};
}

// These render optional values for log lines only: an absent flag becomes "None", and a limit of 5
// becomes "Some(5)".
std::string optional_form(const std::optional<bool>& value) {
    if (!value) {
        return "None";
    }
    return *value ? "Some(true)" : "Some(false)";
}

std::string optional_form(const std::optional<std::uint64_t>& value) {
    if (!value) {
        return "None";
    }
    return "Some(" + std::to_string(*value) + ")";
}

// After a change succeeded: a fresh GlobalStats goes to the page; a failed emit changes nothing.
void emit_stats(engine::TorrentEngine& engine, Host& host) {
    // The stats are read after the engine call has returned, so the front end sees the change's
    // effect.
    const auto stats = engine.get_global_stats();
    host.emit_to_front_end(STATS_EVENT, models::to_json(stats));
}

// `emit_stats` for a change the engine answered later; the engine and the host are held weakly
// while the engine keeps the change's completion, and one that is gone emits nothing.
void emit_stats_later(const std::weak_ptr<engine::TorrentEngine>& weak_engine,
                      const std::weak_ptr<Host>& weak_host) {
    // Both pointers are locked before use. If either object was destroyed before the engine
    // completed, the stats are skipped, but the command still answers.
    auto engine = weak_engine.lock();
    auto host = weak_host.lock();
    if (engine && host) {
        emit_stats(*engine, *host);
    }
}

// The answer of a command that changes transfers and has no value.
Result<std::string> changed(Result<void> outcome, engine::TorrentEngine& engine, Host& host) {
    // Stats are emitted only on success; an error answer leaves the front end's figures as they
    // were.
    if (!outcome) {
        return Error{outcome.error()};
    }
    emit_stats(engine, host);
    return std::string(NULL_ANSWER);
}

std::string json_string(std::string_view text) {
    std::string out;
    models::json_text::append_string(out, text);
    return out;
}

// This serves commands whose success needs no stats emitted.
Result<std::string> no_value(Result<void> outcome) {
    if (!outcome) {
        return Error{outcome.error()};
    }
    return std::string(NULL_ANSWER);
}

// Moves a value that was read into `out`, or ends the command with the reading's error.
#define READ_OR_FAIL(expr, out)          \
    do {                                 \
        auto read_ = (expr);             \
        if (!read_) {                    \
            return Error{read_.error()}; \
        }                                \
        (out) = std::move(*read_);       \
    } while (false)

// Reads the arguments in order; on the first that cannot be read, answers its error.
#define READ_OR_REPLY(expr, out)         \
    do {                                 \
        auto read_ = (expr);             \
        if (!read_) {                    \
            reply(Error{read_.error()}); \
            return;                      \
        }                                \
        (out) = std::move(*read_);       \
    } while (false)

// Arguments are read in a fixed order, so when several are wrong only the first one's error is
// answered.
void add_torrent(const Invocation& call, Reply reply) {
    EnginePtr engine;
    std::string source;
    std::optional<std::string> output_folder;
    std::optional<std::vector<std::uint64_t>> selected_files;
    std::optional<bool> start_paused;
    std::optional<bool> sequential;
    READ_OR_REPLY(engine_of(call), engine);
    READ_OR_REPLY(call.args.text("source"), source);
    READ_OR_REPLY(call.args.optional_text("outputFolder"), output_folder);
    READ_OR_REPLY(call.args.optional_id_list("selectedFiles"), selected_files);
    READ_OR_REPLY(call.args.optional_flag("startPaused"), start_paused);
    READ_OR_REPLY(call.args.optional_flag("sequential"), sequential);

    log_command("IPC add_torrent: start_paused=" + optional_form(start_paused) + ", sequential=" +
                optional_form(sequential) + ", output_folder=" + logging::quoted(output_folder));
    // The completion owns copies of the name and reply and holds only weak pointers, because the
    // Invocation and its references are gone once this task ends. The new id is answered as a
    // decimal JSON number.
    engine->add_torrent(
        source, output_folder, selected_files, start_paused, sequential,
        [name = std::string(call.name), reply = std::move(reply),
         weak_engine = std::weak_ptr(engine),
         weak_host = std::weak_ptr(call.shared_host)](Result<models::TorrentId> id) {
            answer_with(name, reply, [&]() -> Result<std::string> {
                if (!id) {
                    return Error{id.error()};
                }
                emit_stats_later(weak_engine, weak_host);
                return std::to_string(*id);
            });
        });
}

void preview_torrent(const Invocation& call, Reply reply) {
    EnginePtr engine;
    std::string source;
    READ_OR_REPLY(engine_of(call), engine);
    READ_OR_REPLY(call.args.text("source"), source);

    // A preview changes no transfer, so its completion emits no stats and needs no weak pointers.
    engine->preview_torrent(source, [name = std::string(call.name), reply = std::move(reply)](
                                        Result<models::TorrentMetadataPreview> preview) {
        answer_with(name, reply, [&]() -> Result<std::string> {
            if (!preview) {
                return Error{preview.error()};
            }
            return models::to_json(*preview);
        });
    });
}

void delete_torrent(const Invocation& call, Reply reply) {
    EnginePtr engine;
    std::uint64_t id = 0;
    bool delete_files = false;
    READ_OR_REPLY(engine_of(call), engine);
    READ_OR_REPLY(call.args.id("id"), id);
    READ_OR_REPLY(call.args.flag("deleteFiles"), delete_files);

    log_command("IPC delete_torrent ID: " + std::to_string(id) +
                ", delete_files=" + (delete_files ? "true" : "false"));
    engine->delete_torrent(id, delete_files,
                           [name = std::string(call.name), reply = std::move(reply),
                            weak_engine = std::weak_ptr(engine),
                            weak_host = std::weak_ptr(call.shared_host)](Result<void> removed) {
                               // On success, stats are emitted through weak pointers, just as in
                               // add_torrent's completion.
                               answer_with(name, reply, [&]() -> Result<std::string> {
                                   if (!removed) {
                                       return Error{removed.error()};
                                   }
                                   emit_stats_later(weak_engine, weak_host);
                                   return std::string(NULL_ANSWER);
                               });
                           });
}

#undef READ_OR_REPLY

Result<std::string> pause_torrent(const Invocation& call) {
    EnginePtr engine;
    std::uint64_t id = 0;
    READ_OR_FAIL(engine_of(call), engine);
    READ_OR_FAIL(call.args.id("id"), id);

    log_command("IPC pause_torrent ID: " + std::to_string(id));
    // The engine call runs synchronously on this task, and changed uses its outcome to decide
    // whether stats are emitted.
    return changed(engine->pause_torrent(id), *engine, call.host);
}

Result<std::string> resume_torrent(const Invocation& call) {
    EnginePtr engine;
    std::uint64_t id = 0;
    READ_OR_FAIL(engine_of(call), engine);
    READ_OR_FAIL(call.args.id("id"), id);

    log_command("IPC resume_torrent ID: " + std::to_string(id));
    return changed(engine->resume_torrent(id), *engine, call.host);
}

Result<std::string> update_torrent_files(const Invocation& call) {
    EnginePtr engine;
    std::uint64_t id = 0;
    std::vector<std::uint64_t> selected_files;
    READ_OR_FAIL(engine_of(call), engine);
    READ_OR_FAIL(call.args.id("id"), id);
    READ_OR_FAIL(call.args.id_list("selectedFiles"), selected_files);

    log_command("IPC update_torrent_files for torrent ID " + std::to_string(id) + ": " +
                std::to_string(selected_files.size()) + " files selected");
    // The list is passed as read, whether empty or holding repeats; the ids are not checked here.
    return changed(engine->update_torrent_files(id, selected_files), *engine, call.host);
}

Result<std::string> pause_all(const Invocation& call) {
    EnginePtr engine;
    READ_OR_FAIL(engine_of(call), engine);
    // Like the single-torrent changes, this emits stats only when the engine reports success.
    return changed(engine->pause_all(), *engine, call.host);
}

Result<std::string> resume_all(const Invocation& call) {
    EnginePtr engine;
    READ_OR_FAIL(engine_of(call), engine);
    return changed(engine->resume_all(), *engine, call.host);
}

Result<std::string> list_torrents(const Invocation& call) {
    EnginePtr engine;
    READ_OR_FAIL(engine_of(call), engine);
    // Read-only queries answer the engine's value as JSON and emit no stats.
    return models::to_json(engine->list_torrents());
}

Result<std::string> get_global_stats(const Invocation& call) {
    EnginePtr engine;
    READ_OR_FAIL(engine_of(call), engine);
    return models::to_json(engine->get_global_stats());
}

Result<std::string> get_torrent_detail(const Invocation& call) {
    EnginePtr engine;
    std::uint64_t id = 0;
    READ_OR_FAIL(engine_of(call), engine);
    READ_OR_FAIL(call.args.id("id"), id);

    auto detail = engine->get_torrent_detail(id);
    if (!detail) {
        return Error{detail.error()};
    }
    return models::to_json(*detail);
}

Result<std::string> get_config(const Invocation& call) {
    EnginePtr engine;
    READ_OR_FAIL(engine_of(call), engine);
    return models::to_json(engine->get_config());
}

Result<std::string> update_config(const Invocation& call) {
    EnginePtr engine;
    const nlohmann::json* value = nullptr;
    READ_OR_FAIL(engine_of(call), engine);
    // The config is read raw and parsed by the model's own reader. A parse failure's reason is
    // wrapped with the key "config", like any other argument error.
    READ_OR_FAIL(call.args.required("config"), value);
    auto config = models::app_config_from_json_value(*value);
    if (!config) {
        return call.args.invalid("config", config.error());
    }

    log_command("IPC update_config: language=" + config->language + ", theme=" + config->theme +
                ", down_limit=" + optional_form(config->download_limit_kbps) +
                ", up_limit=" + optional_form(config->upload_limit_kbps) +
                ", seq=" + (config->sequential_download ? "true" : "false"));
    // A successful config update answers null and emits no stats.
    return no_value(engine->update_config(*config));
}

Result<std::string> get_trackers(const Invocation& call) {
    EnginePtr engine;
    READ_OR_FAIL(engine_of(call), engine);
    return models::to_json(engine->get_trackers());
}

Result<std::string> save_trackers(const Invocation& call) {
    EnginePtr engine;
    std::vector<std::string> trackers;
    READ_OR_FAIL(engine_of(call), engine);
    READ_OR_FAIL(call.args.text_list("trackers"), trackers);

    log_command("IPC save_trackers: " + std::to_string(trackers.size()) + " trackers provided");
    return no_value(engine->save_trackers(trackers));
}

Result<std::string> reset_trackers(const Invocation& call) {
    EnginePtr engine;
    READ_OR_FAIL(engine_of(call), engine);

    log_command("IPC reset_trackers invoked");
    // On success, the restored tracker list is answered as JSON.
    auto restored = engine->reset_trackers();
    if (!restored) {
        return Error{restored.error()};
    }
    return models::to_json(*restored);
}

Result<std::string> open_directory_command(const Invocation& call) {
    std::string path;
    // This command needs no engine, so it also works when the host has none; the host itself is
    // handed to open_directory.
    READ_OR_FAIL(call.args.text("path"), path);
    return no_value(open_directory(path, call.host));
}

Result<std::string> play_video(const Invocation& call) {
    EnginePtr engine;
    std::uint64_t id = 0;
    std::uint64_t file_id = 0;
    READ_OR_FAIL(engine_of(call), engine);
    READ_OR_FAIL(call.args.id("id"), id);
    READ_OR_FAIL(call.args.id("fileId"), file_id);

    log_command("IPC play_video: torrent ID " + std::to_string(id) + ", file ID " +
                std::to_string(file_id));
    return no_value(engine->play_video(id, file_id));
}

Result<std::string> get_diagnostic_logs(const Invocation& call) {
    EnginePtr engine;
    READ_OR_FAIL(engine_of(call), engine);
    // The report is plain text, so it is encoded as a JSON string literal, with quotes and
    // escapes, before answering.
    return json_string(diagnostic_report(engine->get_global_stats()));
}

Result<std::string> send_support_ticket_command(const Invocation& call) {
    // No engine is needed. includeLogs, message and imagePaths are required, while userEmail and
    // logs may be absent or null.
    SupportTicketRequest request;
    READ_OR_FAIL(call.args.text("message"), request.message);
    READ_OR_FAIL(call.args.optional_text("userEmail"), request.user_email);
    READ_OR_FAIL(call.args.flag("includeLogs"), request.include_logs);
    READ_OR_FAIL(call.args.optional_text("logs"), request.logs);
    READ_OR_FAIL(call.args.text_list("imagePaths"), request.image_paths);

    auto answer = send_support_ticket(request);
    if (!answer) {
        return Error{answer.error()};
    }
    // The helper's text answer is likewise encoded as a JSON string literal.
    return json_string(*answer);
}

#undef READ_OR_FAIL

// Each table entry sets exactly one of `handler` and `later`; run_command relies on this and calls
// `later` whenever `handler` is null.
struct Command {
    std::string_view name;
    Handler handler = nullptr;
    LaterHandler later = nullptr;
};

// Names are matched exactly and each appears once, so the order affects only lookup time.
constexpr std::array COMMANDS{
    Command{"add_torrent", nullptr, add_torrent},
    Command{"preview_torrent", nullptr, preview_torrent},
    Command{"pause_torrent", pause_torrent},
    Command{"resume_torrent", resume_torrent},
    Command{"delete_torrent", nullptr, delete_torrent},
    Command{"update_torrent_files", update_torrent_files},
    Command{"pause_all", pause_all},
    Command{"resume_all", resume_all},
    Command{"list_torrents", list_torrents},
    Command{"get_global_stats", get_global_stats},
    Command{"get_torrent_detail", get_torrent_detail},
    Command{"get_config", get_config},
    Command{"update_config", update_config},
    Command{"get_trackers", get_trackers},
    Command{"save_trackers", save_trackers},
    Command{"reset_trackers", reset_trackers},
    Command{"open_directory", open_directory_command},
    Command{"play_video", play_video},
    Command{"get_diagnostic_logs", get_diagnostic_logs},
    Command{"send_support_ticket", send_support_ticket_command},
};

const Command* find_command(std::string_view name) {
    // This is a linear scan over the twenty entries; an unknown name yields null.
    for (const auto& command : COMMANDS) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

// The command's steps up to its answer, or up to its request to the engine when the engine
// answers later.
void run_command(const CommandCall& call, const Command& command, const std::shared_ptr<Host>& host,
                 const Reply& reply) {
    // The reader and the Invocation live in this frame, so handlers may use their references only
    // until they return.
    const ArgReader args(call.name, call.args);
    const Invocation invocation{call.name, args, *host, host};
    if (command.handler != nullptr) {
        answer_with(call.name, reply, [&] { return command.handler(invocation); });
        return;
    }
    // Later handlers catch nothing themselves, so an exception thrown while reading arguments or
    // handing the request to the engine is answered here.
    try {
        command.later(invocation, reply);
    } catch (const std::exception& error) {
        reply(Error{failure_text(call.name, error)});
    }
}

}  // namespace

// For an unknown name this returns false without running or answering anything, leaving that case
// to the caller. Otherwise the command runs on a spawned task, and true is returned at once,
// before any answer.
bool dispatch_command(CommandCall call, std::shared_ptr<Host> host) {
    const Command* command = find_command(call.name);
    if (command == nullptr) {
        return false;
    }
    // The call and the host are moved into the task, which keeps the host alive until the
    // synchronous steps end. The command pointer points into the static table, so it stays valid.
    runtime::spawn_task([call = std::move(call), host = std::move(host), command]() {
        // An empty reply function in the call is allowed; every answer is then dropped.
        const Reply reply = [answer = call.reply](Result<std::string> result) {
            if (answer) {
                answer(std::move(result));
            }
        };
        run_command(call, *command, host, reply);
    });
    return true;
}

}  // namespace zarnowel::commands
