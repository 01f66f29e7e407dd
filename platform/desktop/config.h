// An application's configuration as the framework reads it: identity, the windows created at start, the
// pages' security policy, which window may call which command, and the plugins' settings objects.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vel::desktop {

struct WindowConfig {
  std::string label = {};
  bool create = true;    // created by the framework when the application starts
  std::string url = {};  // page path in the application's assets
  std::string title = {};
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool center = false;
  std::string title_bar_style = "visible";  // "visible" or "overlay"
  bool hidden_title = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true, decorations = true;
};

// One window's right to call one command. A local grant admits only the application's own pages.
struct Grant {
  std::string window = {};
  bool local_only = true;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;                                   // directives joined by "; ", sources by " "
  std::vector<std::string> capabilities;             // enabled capability identifiers, in order
  std::map<std::string, std::vector<Grant>> grants;  // command name -> its grants
  std::map<std::string, std::string> plugins;        // plugin name -> its settings, JSON text
  struct Package {
    std::string name = {}, version = {}, description = {}, crate_name = {};
    std::vector<std::string> authors = {};
  } package;
  std::vector<std::string> icons;
};

}  // namespace vel::desktop
