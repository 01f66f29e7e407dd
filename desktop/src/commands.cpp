/*
 * Maps each command name to a dispatch mode and a decoder that checks the command's JSON arguments
 * by running an argument record's decode against desktop::Args. Table() exposes the names and
 * modes in table order, and Handle looks a command up in that same table. Synchronous commands
 * decode on the caller's thread; asynchronous ones decode on an app worker. Either way the reply
 * is a refusal carrying the decode error, or else the kNotAvailableYet refusal. Handle returns
 * false only for a name missing from the table.
 */
#include "desktop/src/commands.h"

#include <functional>
#include <optional>

namespace vel::velmora::commands {

namespace {

using desktop::Args;
using desktop::Refuse;
using desktop::Reply;

// Argument records, one per command that takes arguments.
struct SetRemoteAccess {
  bool enabled = false;
  void decode(Args& a) { a.required("enabled", enabled); }
};
struct SignOutDevice {
  std::string binding, session_id, principal_id;
  void decode(Args& a) {
    // The three members are all required; the chained calls feed the same Args, whose error() is
    // read once decode has run.
    a.required("binding", binding).required("sessionId", session_id).required("principalId", principal_id);
  }
};
struct OpenConsole {
  std::optional<std::string> binding, device_id, page;
  void decode(Args& a) {
    // Each of the three may be missing; the list allows page only the word "github".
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
  // Read from the JSON member "expectedRevision"; zero stays when decoding fails first.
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

// A fresh record is built for every call, so calls on different workers share no decoding state.
// The decoded record is dropped: only the error text comes back, and nullopt means the arguments
// were acceptable.
template <class A>
std::function<std::optional<std::string>(const std::string&, const json::Value&)> Decoder() {
  return [](const std::string& command, const json::Value& args) -> std::optional<std::string> {
    Args a(command, args);
    A rec;
    rec.decode(a);
    return a.error();
  };
}

struct Command {
  Entry entry;
  std::function<std::optional<std::string>(const std::string&, const json::Value&)> decode;
};

// Bodies of subsystems that are not built yet answer "not_available_yet".
void NotAvailableYet(const Reply& reply) {
  reply(Refuse(std::string(kNotAvailableYet)));
}

// A function-local static is built once, on first use, and C++ makes that initialisation
// thread-safe. Its order is the order Table() reports and the order Handle searches, so with a
// repeated name the first entry wins.
const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      {{"set_remote_access", Mode::kAsync}, Decoder<SetRemoteAccess>()},
      {{"start_device_sign_in", Mode::kAsync}, Decoder<NoArgs>()},
      {{"sign_out_device", Mode::kAsync}, Decoder<SignOutDevice>()},
      {{"get_remote_access_status", Mode::kAsync}, Decoder<NoArgs>()},
      {{"open_console", Mode::kAsync}, Decoder<OpenConsole>()},
      {{"github_decide", Mode::kAsync}, Decoder<GithubDecide>()},
      {{"code_view", Mode::kSync}, Decoder<NoArgs>()},
      {{"show_connection_log", Mode::kAsync}, Decoder<NoArgs>()},
      {{"connector_snapshot", Mode::kAsync}, Decoder<NoArgs>()},
      {{"pick_workspace_folders", Mode::kAsync}, Decoder<NoArgs>()},
      {{"check_workspace_folders", Mode::kAsync}, Decoder<CheckWorkspaceFolders>()},
      {{"copy_ssh_command", Mode::kSync}, Decoder<CopySshCommand>()},
      {{"set_device_policy", Mode::kAsync}, Decoder<SetDevicePolicy>()},
      {{"preferences", Mode::kAsync}, Decoder<NoArgs>()},
      {{"set_preference", Mode::kAsync}, Decoder<SetPreference>()},
      {{"open_system_settings", Mode::kAsync}, Decoder<OpenSystemSettings>()},
      {{"update_status", Mode::kSync}, Decoder<NoArgs>()},
      {{"check_for_updates", Mode::kAsync}, Decoder<NoArgs>()},
      {{"restart_to_update", Mode::kAsync}, Decoder<NoArgs>()},
      {{"open_link", Mode::kAsync}, Decoder<OpenLink>()},
      {{"copy_device_id", Mode::kSync}, Decoder<NoArgs>()},
  };
  return table;
}

}  // namespace

const std::vector<Entry>& Table() {
  // Built once from Commands(); it copies only the entries, without the decoders.
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> e;
    for (const Command& c : Commands()) e.push_back(c.entry);
    return e;
  }();
  return entries;
}

bool Handle(desktop::App& app, const std::string& command, const std::string& label, const json::Value& args,
            const desktop::Reply& reply) {
  (void)label;
  // A linear search by exact name over the shared table.
  for (const Command& c : Commands()) {
    if (c.entry.name != command) continue;
    if (c.entry.mode == Mode::kSync) {
      // The comma operator sends the refusal and then returns true, so the caller learns the
      // command was handled.
      if (auto err = c.decode(command, args)) return reply(Refuse(*err)), true;
      NotAvailableYet(reply);
      return true;
    }
    // Asynchronous: conversion and body run on a worker; the dispatcher returns at once.
    const Command* cmd = &c;
    app.workers().submit([cmd, command, args, reply] {
      if (auto err = cmd->decode(command, args)) return reply(Refuse(*err));
      NotAvailableYet(reply);
    });
    // Returns true before the worker has run; the reply comes later, from the worker.
    return true;
  }
  // An unknown command gets no reply here; the caller decides what to send.
  return false;
}

}  // namespace vel::velmora::commands
