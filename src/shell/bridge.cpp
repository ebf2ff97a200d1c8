// The page side reaches the host through one script message handler, "zarnowel", whose replies
// resolve or reject the page's promise. Only the page served from the program's own scheme in a
// window granted the bridge is answered, and the page can never navigate away from that scheme.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/shell_state.hpp"

namespace zarnowel::shell {
namespace {

using nlohmann::json;

// Must match the detail in the "script-message-with-reply-received::zarnowel" signal connected in
// install_bridge.
constexpr const char* HANDLER_NAME = "zarnowel";

// The replace error handler turns invalid UTF-8 into replacement characters instead of throwing.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One reply to the page. WebKit objects are touched only on the event-loop thread, so the answer
// and the final release are both carried there; a reply that was never answered is rejected.
class PendingReply {
  public:
    // Takes its own references to the reply and the context. The destructor releases both on the
    // main thread.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}

    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The members are copied into the closure because this object is gone by the time it runs. A
    // reply that was never answered is rejected with "No answer", so the page's promise never
    // stays pending.
    ~PendingReply() {
        auto* reply = reply_;
        auto* context = context_;
        bool answered = answered_;
        run_on_main([reply, context, answered] {
            if (!answered) {
                webkit_script_message_reply_return_error_message(reply, "No answer");
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    // Main thread only.
    void answer(const Result<std::string>& result) {
        // Only the first answer counts, and any later call is ignored.
        if (answered_) {
            return;
        }
        answered_ = true;
        if (result.ok()) {
            JSCValue* value = jsc_value_new_string(context_, result.value().c_str());
            webkit_script_message_reply_return_value(reply_, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply_, result.error().c_str());
        }
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    bool answered_ = false;
};

// Answers from any thread.
void answer_later(std::shared_ptr<PendingReply> pending, Result<std::string> result) {
    run_on_main(
        [pending = std::move(pending), result = std::move(result)] { pending->answer(result); });
}

bool allowed(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The scheme of `uri` in lower case, or empty when it has none.
std::string scheme_of(const std::string& uri) {
    // g_uri_peek_scheme answers the scheme in lower case, or null when the text has none.
    const char* scheme = g_uri_peek_scheme(uri.c_str());
    return scheme != nullptr ? scheme : "";
}

// True only when the URI parses, its scheme is APP_SCHEME and its host is exactly "localhost".
bool is_app_page(const char* uri) {
    if (uri == nullptr) {
        return false;
    }
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) {
        return false;
    }
    const char* host = g_uri_get_host(parsed);
    bool ours = g_uri_get_scheme(parsed) == APP_SCHEME && host != nullptr &&
                std::string_view(host) == "localhost";
    g_uri_unref(parsed);
    return ours;
}

// The shell is held weakly, so the handler never keeps it alive. The view pointer lets on_message
// check that the message came from the shell's current web view.
struct BridgeTarget {
    std::weak_ptr<Shell> shell;
    WebKitWebView* view;
};

// The arguments are moved out of `message`: a copy of a JSON value recurses as deep as the value
// nests, and the page decides how deep that is.
void handle_invoke(const ShellHandle& shell, json& message,
                   const std::shared_ptr<PendingReply>& pending) {
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        pending->answer(Error{"invalid bridge message: `cmd` must be a text"});
        return;
    }
    // The name is copied out before the arguments are moved, because it is still needed for the
    // not-found error.
    const std::string name = cmd->get<std::string>();
    const auto args = message.find("args");
    // A missing `args` becomes an empty object. The completion may run on any thread, so it
    // answers through answer_later on the main thread.
    commands::CommandCall call{
        name, args != message.end() ? std::move(*args) : json::object(),
        [pending](Result<std::string> result) { answer_later(pending, std::move(result)); }};
    const auto& dispatcher = shell->state().command_dispatcher;
    // The call has already been moved by now, so only the copied name is used to report a missing
    // dispatcher or an unknown command.
    if (!dispatcher || !dispatcher(std::move(call), shell)) {
        pending->answer(Error{"Command " + name + " not found"});
    }
}

// Matches "*.ext" whatever the letter case of the file name.
std::string extension_pattern(const std::string& extension) {
    // For example "Mp4" gives "*.[mM][pP]4". Letters match in either case, and the glob characters
    // * ? [ ] are bracketed so that they match only themselves.
    if (extension == "*") {
        return "*";
    }
    std::string pattern = "*.";
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(c));
            pattern += static_cast<char>(std::toupper(c));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            pattern += '[';
            pattern += static_cast<char>(c);
            pattern += ']';
        } else {
            pattern += static_cast<char>(c);
        }
    }
    return pattern;
}

struct DialogJob {
    std::shared_ptr<PendingReply> pending;
    bool multiple;
};

// Takes ownership of the job allocated in handle_open_dialog. Cancelling answers "null". A single
// selection answers the first path as a JSON string, and multiple selection answers an array.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
    json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        json paths = json::array();
        for (GSList* item = names; item != nullptr; item = item->next) {
            paths.push_back(static_cast<const char*>(item->data));
        }
        g_slist_free_full(names, g_free);
        if (job->multiple) {
            answer = std::move(paths);
        } else if (!paths.empty()) {
            answer = paths.front();
        }
    }
    job->pending->answer(dump(answer));
    // Drops the reference created by gtk_file_chooser_native_new.
    g_object_unref(dialog);
}

void handle_open_dialog(const ShellHandle& shell, const json& message,
                        const std::shared_ptr<PendingReply>& pending) {
    if (!shell->state().has_plugin(Plugin::Dialog)) {
        pending->answer(Error{"the dialog plug-in is not enabled"});
        return;
    }
    static const json no_options = json::object();
    const auto found = message.find("options");
    // Missing or null options act as an empty object. Any other non-object value is refused below,
    // before `flag` is first used.
    const json& options = found != message.end() && !found->is_null() ? *found : no_options;
    auto flag = [&options](const char* key) {
        const auto it = options.find(key);
        return it != options.end() && it->is_boolean() && it->get<bool>();
    };
    if (!options.is_object()) {
        pending->answer(Error{"invalid dialog options: an object is expected"});
        return;
    }
    const bool directory = flag("directory");
    const bool multiple = flag("multiple");

    auto* parent = GTK_WINDOW(shell->state().window);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        directory ? "Select Folder" : "Open", parent,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    auto* file_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(file_chooser, multiple);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);

    // An existing folder becomes the current folder, and an existing file is preselected. For any
    // other path, its parent folder is opened if that folder exists.
    const auto default_path = options.find("defaultPath");
    if (default_path != options.end() && default_path->is_string()) {
        const std::string path = default_path->get<std::string>();
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(file_chooser, path.c_str());
        } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
            gtk_file_chooser_set_filename(file_chooser, path.c_str());
        } else {
            char* parent = g_path_get_dirname(path.c_str());
            if (g_file_test(parent, G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder(file_chooser, parent);
            }
            g_free(parent);
        }
    }

    const auto filters = options.find("filters");
    // Filters are ignored when selecting folders. Entries that are not objects are skipped, and
    // non-text extensions are skipped too.
    if (!directory && filters != options.end() && filters->is_array()) {
        for (const auto& entry : *filters) {
            if (!entry.is_object()) {
                continue;
            }
            GtkFileFilter* filter = gtk_file_filter_new();
            const auto name = entry.find("name");
            if (name != entry.end() && name->is_string()) {
                gtk_file_filter_set_name(filter, name->get<std::string>().c_str());
            }
            const auto extensions = entry.find("extensions");
            if (extensions != entry.end() && extensions->is_array()) {
                for (const auto& extension : *extensions) {
                    if (extension.is_string()) {
                        gtk_file_filter_add_pattern(
                            filter, extension_pattern(extension.get<std::string>()).c_str());
                    }
                }
            }
            gtk_file_chooser_add_filter(file_chooser, filter);
        }
    }

    // The job keeps `pending` alive until the response arrives, and on_dialog_response frees it
    // then.
    auto* job = new DialogJob{pending, multiple};
    g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void handle_open_url(const ShellHandle& shell, const json& message,
                     const std::shared_ptr<PendingReply>& pending) {
    if (!shell->state().has_plugin(Plugin::Opener)) {
        pending->answer(Error{"the opener plug-in is not enabled"});
        return;
    }
    const auto url = message.find("url");
    if (url == message.end() || !url->is_string()) {
        pending->answer(Error{"invalid bridge message: `url` must be a text"});
        return;
    }
    const std::string address = url->get<std::string>();
    // Only schemes in the permissions' opener list pass. A URL without a scheme gives an empty
    // text, which passes only if the list itself contains an empty entry.
    if (!allowed(shell->context().permissions.opener_schemes, scheme_of(address))) {
        pending->answer(
            Error{"Not allowed to open " + address + ": only mailto, tel, http and https"});
        return;
    }
    auto launched = launch_default_for_uri(address);
    // A launch that succeeds is answered with the JSON text "null".
    pending->answer(launched.ok() ? Result<std::string>(std::string("null"))
                                  : Result<std::string>(Error{launched.error()}));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* target = static_cast<BridgeTarget*>(data);
    // Created before any check, so every path answers it or lets the destructor reject it.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    auto shell = target->shell.lock();
    // Refused when the shell is gone, when the message comes from a view other than the shell's
    // current one, when this window is not in the bridge list, or when the page is not the app
    // page.
    if (!shell || shell->state().web_view != target->view ||
        !allowed(shell->context().permissions.bridge_windows, shell->context().window.label) ||
        !is_app_page(webkit_web_view_get_uri(target->view))) {
        pending->answer(Error{"This page may not use the bridge"});
        return TRUE;
    }
    auto& state = shell->state();
    // The first accepted message after each load start marks the page ready and calls the handler
    // once. on_load_changed resets the flag.
    if (!state.page_ready) {
        state.page_ready = true;
        if (state.page_ready_handler) {
            state.page_ready_handler(shell);
        }
    }

    char* text = jsc_value_to_json(value, 0);
    // Parsing without exceptions: bad JSON or a missing text yields a discarded value, which is
    // not an object and so is refused below.
    json message = json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
    const auto kind = message.is_object() ? message.find("kind") : message.end();
    if (!message.is_object() || kind == message.end() || !kind->is_string()) {
        pending->answer(Error{"invalid bridge message: an object with a `kind` is expected"});
        return TRUE;
    }
    const std::string name = kind->get<std::string>();
    if (name == "invoke") {
        handle_invoke(shell, message, pending);
    } else if (name == "open-dialog") {
        handle_open_dialog(shell, message, pending);
    } else if (name == "open-url") {
        handle_open_url(shell, message, pending);
    } else {
        pending->answer(Error{"invalid bridge message: unknown kind " + name});
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_STARTED) {
        return;
    }
    if (auto shell = static_cast<BridgeTarget*>(data)->shell.lock()) {
        shell->state().page_ready = false;
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // Other decision types return FALSE, leaving them to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri != nullptr ? uri : "";
    const std::string scheme = scheme_of(address);
    // Only top-level navigation stays inside the app scheme or about:blank. New-window requests
    // are never followed inside the view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (scheme == APP_SCHEME || address == "about:blank")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // An http or https link followed by a user gesture opens in the system's default handler
    // instead. Every other request is ignored silently.
    if ((scheme == "http" || scheme == "https") &&
        webkit_navigation_action_is_user_gesture(action)) {
        (void)launch_default_for_uri(address);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

void install_bridge(const ShellHandle& shell, WebKitUserContentManager* manager,
                    WebKitWebView* view) {
    // The closure's destroy notify deletes this target when the handler is disconnected.
    auto* target = new BridgeTarget{shell, view};
    g_signal_connect_data(
        manager, "script-message-with-reply-received::zarnowel", G_CALLBACK(on_message), target,
        [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); }, GConnectFlags{});
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, HANDLER_NAME,
                                                                           nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // A second target of its own, freed by this signal's closure, so neither handler depends on
    // the other's lifetime.
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(on_load_changed), new BridgeTarget{shell, view},
        [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); }, GConnectFlags{});
}

}  // namespace zarnowel::shell
