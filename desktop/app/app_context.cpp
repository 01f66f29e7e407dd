/*
 * Builds the desktop application's configuration: one main window, the content security policy,
 * per-command grants for two capabilities, the updater plugin settings and the package metadata.
 * Hosts, origins and the update key come from preprocessor definitions set by the build, and
 * compilation stops if VELMORA_CODE_HOST is absent. UseUpdateFeed is exposed on its own, so the
 * feed entries of an existing config can be rewritten for another origin and key.
 */
#include "desktop/app/app_context.h"

#include <string>
#include <vector>

#include "lib/json/json.h"

// The maker's and outside services' origins and the update key are build settings (see CMakeLists.txt).
#ifndef VELMORA_CODE_HOST
#error "VELMORA_CODE_HOST must be set by the build"
#endif

namespace vel::velmora {

namespace {

// Commands granted to each window, by capability.
const std::vector<std::string> kMainCommands = {
    "check_for_updates",
    "check_workspace_folders",
    "code_view",
    "connector_snapshot",
    "copy_device_id",
    "copy_ssh_command",
    "get_remote_access_status",
    "open_console",
    "open_link",
    "open_system_settings",
    "pick_workspace_folders",
    "preferences",
    "restart_to_update",
    "set_device_policy",
    "set_preference",
    "set_remote_access",
    "show_connection_log",
    "sign_out_device",
    "start_device_sign_in",
    "update_status",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|set_focus",
    "plugin:window|show",
    "plugin:window|start_dragging",
};
// Seven commands for the approval window; four of them (code_view, open_console and the two event
// commands) are also in kMainCommands and so receive two grants each.
const std::vector<std::string> kApprovalCommands = {
    "code_view",
    "github_decide",
    "open_console",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|close",
    "plugin:window|set_size",
};

std::string ReleasePolicy() {
  return std::string("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; ") +
         "img-src 'self' data: " + VELMORA_CODE_HOST + " " + VELMORA_AVATAR_HOST + " " +
         VELMORA_PICTURE_HOSTS +
         "; font-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; "
         "frame-src 'none'";
}

}  // namespace

desktop::AppConfig GenerateContext() {
  desktop::AppConfig c;
  c.product_name = "Velmora";
  c.main_binary_name = "Velmora";
  // The same version string is set again in `c.package` below; the two fields are separate and are
  // not kept in step by any code.
  c.version = "0.3.2";
  c.identifier = "co.velmora.desktop.preview";
  c.windows.push_back(desktop::WindowConfig{.label = "main",
                                            .create = true,
                                            .url = "index.html",
                                            .title = "Velmora",
                                            .width = 760,
                                            .height = 520,
                                            .min_width = 680,
                                            .min_height = 440,
                                            .center = false,
                                            .title_bar_style = "overlay",
                                            .hidden_title = true});
  c.csp = ReleasePolicy();
  c.capabilities = {"main", "github-approval"};
  // Grants are kept per command in the order github-approval, main.
  for (const auto& cmd : kApprovalCommands) c.grants[cmd].push_back({"github-approval", true});
  // Commands found only in this list get a single "main" grant.
  for (const auto& cmd : kMainCommands) c.grants[cmd].push_back({"main", true});
  UseUpdateFeed(c, VELMORA_DOWNLOAD_ORIGIN, VELMORA_UPDATE_PUBKEY);
  c.package = {.name = "Velmora",
               .version = "0.3.2",
               .description = "Local Runtime setup and control for Velmora",
               .crate_name = "velmora-desktop",
               .authors = {}};
  c.icons = {"icons/icon.png"};
  return c;
}

void UseUpdateFeed(desktop::AppConfig& c, const std::string& origin, const std::string& key) {
  // Only the origin-derived URL is escaped through json::Quote; everything else is fixed JSON
  // text. An origin O gives O/mac/preview/releases/ for artifacts here and
  // O/mac/preview/latest.json as the updater endpoint below.
  c.plugins["velmoraUpdater"] = "{\"artifactBaseUrl\":" + json::Quote(origin + "/mac/preview/releases/") +
                                ",\"bundleId\":\"co.velmora.desktop.preview\","
                                "\"channel\":\"preview\",\"productionEnabled\":false,\"redirectOrigins\":[]}";
  // The updater refuses downgrades, requires signed versions and checks them against `key`, quoted
  // as the pubkey.
  c.plugins["updater"] = "{\"allowDowngrades\":false,\"endpoints\":[" +
                         json::Quote(origin + "/mac/preview/latest.json") +
                         "],\"pubkey\":" + json::Quote(key) + ",\"requireSignedVersion\":true}";
}

}  // namespace vel::velmora
