/*
 * Dispatches IPC commands by name through one static table that pairs each Entry with a body
 * wrapped to decode its argument record first. Handle scans that table; synchronous entries run
 * and answer on the calling thread, and asynchronous ones are submitted as a job to the app's
 * worker pool. Answer turns an Outcome into a reply: success as Ok, the kNoAnswer sentinel as no
 * reply at all, and any other error as a refusal. Table exposes only the entries, built once from
 * the same list, so names and modes match the dispatcher.
 */
#include "desktop/app/commands.h"

#include <functional>
#include <optional>

#include "desktop/app/commands_bodies.h"

namespace vel::velmora::commands {

namespace {

using desktop::Args;
using desktop::Refuse;
using desktop::Reply;

using Body = std::function<Outcome(const Call&, const json::Value& args)>;

// Converts the arguments into A (the framework's invalid-arguments text on failure) and runs the body.
template <class A>
Body With(Outcome (*body)(const Call&, const A&)) {
  return [body](const Call& call, const json::Value& args) -> Outcome {
    // Args collects the first decoding error, so the whole record is decoded before the single
    // error check, and the body never sees a partly filled record.
    Args a(call.command, args);
    A rec;
    rec.decode(a);
    if (auto invalid = a.error()) return fail(*invalid);
    return body(call, rec);
  };
}
// Like With, but the body takes no record; Args is still built and checked, so any error it
// reports fails the call before the body runs.
Body Without(Outcome (*body)(const Call&)) {
  return [body](const Call& call, const json::Value& args) -> Outcome {
    Args a(call.command, args);
    NoArgs rec;
    rec.decode(a);
    if (auto invalid = a.error()) return fail(*invalid);
    return body(call);
  };
}

struct Command {
  Entry entry;
  Body body;
};

void Answer(const Reply& reply, const Outcome& out) {
  if (out) return reply(desktop::Ok(*out));
  // The kNoAnswer sentinel leaves `reply` uncalled, so that call never gets a response.
  if (out.error().message() == kNoAnswer) return;
  reply(Refuse(out.error().message()));
}

const std::vector<Command>& Commands() {
  // A function-local static, built once on first use; its entries live for the rest of the
  // program, which lets the asynchronous path keep a pointer to one.
  static const std::vector<Command> table = {
      {{"set_remote_access", Mode::kAsync}, With<SetRemoteAccess>(set_remote_access)},
      {{"start_device_sign_in", Mode::kAsync}, Without(start_device_sign_in)},
      {{"sign_out_device", Mode::kAsync}, With<SignOutDevice>(sign_out_device)},
      {{"get_remote_access_status", Mode::kAsync}, Without(get_remote_access_status)},
      {{"open_console", Mode::kAsync}, With<OpenConsole>(open_console)},
      {{"github_decide", Mode::kAsync}, With<GithubDecide>(github_decide)},
      {{"code_view", Mode::kSync}, Without(code_view)},
      {{"show_connection_log", Mode::kAsync}, Without(show_connection_log)},
      {{"connector_snapshot", Mode::kAsync}, Without(connector_snapshot)},
      {{"pick_workspace_folders", Mode::kAsync}, Without(pick_workspace_folders)},
      {{"check_workspace_folders", Mode::kAsync}, With<CheckWorkspaceFolders>(check_workspace_folders)},
      {{"copy_ssh_command", Mode::kSync}, With<CopySshCommand>(copy_ssh_command)},
      {{"set_device_policy", Mode::kAsync}, With<SetDevicePolicy>(set_device_policy)},
      {{"preferences", Mode::kAsync}, Without(preferences)},
      {{"set_preference", Mode::kAsync}, With<SetPreference>(set_preference)},
      {{"open_system_settings", Mode::kAsync}, With<OpenSystemSettings>(open_system_settings)},
      {{"update_status", Mode::kSync}, Without(update_status)},
      {{"check_for_updates", Mode::kAsync}, Without(check_for_updates)},
      {{"restart_to_update", Mode::kAsync}, Without(restart_to_update)},
      {{"open_link", Mode::kAsync}, With<OpenLink>(open_link)},
      {{"copy_device_id", Mode::kSync}, Without(copy_device_id)},
  };
  return table;
}

}  // namespace

const std::vector<Entry>& Table() {
  // Each Entry's name is a string_view over a string literal in the command list, so the copies
  // stay valid.
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> e;
    for (const Command& c : Commands()) e.push_back(c.entry);
    return e;
  }();
  return entries;
}

bool Handle(desktop::App& app, const std::string& command, const std::string& label, const json::Value& args,
            const desktop::Reply& reply) {
  for (const Command& c : Commands()) {
    // Names are compared byte for byte, and the first match wins; when nothing matches, Handle
    // returns false.
    if (c.entry.name != command) continue;
    if (c.entry.mode == Mode::kSync) {
      Answer(reply, c.body(Call{app, command, label}, args));
      return true;
    }
    // Asynchronous: conversion and body run on a worker; the dispatcher returns at once.
    const Command* cmd = &c;
    desktop::App* a = &app;
    app.workers().submit([cmd, a, command, label, args, reply] {
      Answer(reply, cmd->body(Call{*a, command, label}, args));
    });
    // Returns true as soon as the job is submitted; success or failure then arrives only through
    // `reply`.
    return true;
  }
  return false;
}

}  // namespace vel::velmora::commands
