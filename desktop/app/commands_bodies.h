// The command bodies, one file per topic (commands_<topic>.cpp), and the argument records the dispatcher
// converts before a body runs. A body answers the JSON text of its result or fails with its error code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "platform/desktop/app.h"

namespace vel::velmora::commands {

using desktop::Args;

// Argument records, one per command that takes arguments.
struct SetRemoteAccess {
  bool enabled = false;
  void decode(Args& a) { a.required("enabled", enabled); }
};
struct SignOutDevice {
  std::string binding, session_id, principal_id;
  void decode(Args& a) {
    a.required("binding", binding).required("sessionId", session_id).required("principalId", principal_id);
  }
};
struct OpenConsole {
  std::optional<std::string> binding, device_id, page;
  void decode(Args& a) {
    a.optional("binding", binding).optional("deviceId", device_id).optional_one_of("page", page, {"github"});
  }
};
struct GithubDecide {
  std::string request, decision;
  std::optional<std::string> choice;
  void decode(Args& a) {
    a.required("request", request).required("decision", decision).optional("choice", choice);
  }
};
struct CheckWorkspaceFolders {
  std::vector<std::string> folders;
  void decode(Args& a) { a.required("folders", folders); }
};
struct CopySshCommand {
  std::string device_id;
  void decode(Args& a) { a.required("deviceId", device_id); }
};
struct SetDevicePolicy {
  std::string binding, mode;
  uint64_t expected_revision = 0;
  std::vector<std::string> folders;
  void decode(Args& a) {
    a.required("binding", binding)
        .required("expectedRevision", expected_revision)
        .required("mode", mode)
        .required("folders", folders);
  }
};
struct SetPreference {
  std::string key;
  bool value = false;
  void decode(Args& a) {
    a.one_of("key", key,
             {"launch_at_login", "notify_connection", "notify_updates", "auto_check_updates",
              "auto_install_updates"})
        .required("value", value);
  }
};
struct OpenSystemSettings {
  std::string pane;
  void decode(Args& a) { a.one_of("pane", pane, {"login_items", "notifications"}); }
};
struct OpenLink {
  std::string link;
  void decode(Args& a) {
    a.one_of("link", link, {"privacy", "terms", "support", "acknowledgements", "release_notes"});
  }
};
struct NoArgs {
  void decode(Args&) {}
};

// One call: the application, the command's name and the calling window's label.
struct Call {
  desktop::App& app;
  const std::string& command;
  const std::string& label;
};

// A body's answer: the result's JSON text, or the error code. `kNoAnswer` as the error leaves the call
// unanswered (the application is being replaced and restarted).
using Outcome = Result<std::string>;
inline constexpr std::string_view kNoAnswer = "\x01no answer";

// The registered state of type T, or the framework's state-not-managed text for the command.
template <class T>
Result<std::shared_ptr<T>> need(const Call& call) {
  auto p = call.app.state().get<T>();
  if (!p) return fail(desktop::StateNotManagedText(call.command));
  return p;
}

// ---- 5.104: the synchronous commands (main thread) ----
Outcome code_view(const Call& call);
Outcome update_status(const Call& call);
Outcome copy_device_id(const Call& call);
Outcome copy_ssh_command(const Call& call, const CopySshCommand& args);
// "connector_sign_in_required" while a sign-out is recorded, or the selection record's read error.
Result<void> require_signed_in(desktop::App& app);

// ---- sign-in and sign-out ----
Outcome start_device_sign_in(const Call& call);
Outcome sign_out_device(const Call& call, const SignOutDevice& args);

// ---- remote access ----
Outcome set_remote_access(const Call& call, const SetRemoteAccess& args);
Outcome get_remote_access_status(const Call& call);

// ---- GitHub decision and workspace folders ----
Outcome github_decide(const Call& call, const GithubDecide& args);
Outcome pick_workspace_folders(const Call& call);
Outcome check_workspace_folders(const Call& call, const CheckWorkspaceFolders& args);

// ---- device policy ----
Outcome set_device_policy(const Call& call, const SetDevicePolicy& args);

// ---- console and connector snapshot ----
Outcome open_console(const Call& call, const OpenConsole& args);
Outcome connector_snapshot(const Call& call);

// ---- preferences, system settings, links and the connection log ----
Outcome show_connection_log(const Call& call);
Outcome preferences(const Call& call);
Outcome set_preference(const Call& call, const SetPreference& args);
Outcome open_system_settings(const Call& call, const OpenSystemSettings& args);
Outcome open_link(const Call& call, const OpenLink& args);
// Hands an address, or a file to reveal, to the desktop's opener: "help_unavailable" when it fails.
Result<void> open(const std::string& target, bool reveal);

// ---- update check and restart ----
Outcome check_for_updates(const Call& call);
Outcome restart_to_update(const Call& call);

}  // namespace vel::velmora::commands
