// Velmora's entry: the launch agent when started with the single argument `vel`, otherwise the desktop
// application (placement check, the generated context built on its own 8 MiB thread, the builder, the run
// loop), with the run-loop, window and second-instance callbacks of the shell.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/app/app_context.h"
#include "desktop/app/commands.h"
#include "desktop/app/shell.h"
#include "desktop/code/code_agent.h"
#include "desktop/menu_bar/code_app.h"
#include "desktop/menu_bar/tray.h"
#include "desktop/menu_bar/window_chrome.h"
#include "desktop/runtime/diagnostics.h"
#include "desktop/runtime/placement.h"
#include "platform/bundle/bundle.h"
#include "platform/desktop/app.h"
#include "platform/desktop/loopback.h"
#include "platform/desktop/paths.h"
#ifdef VELMORA_HAVE_WEBKIT
#include "platform/desktop/webkit/webkit.h"
#endif
#ifdef VELMORA_HAVE_AYATANA
#include "platform/desktop/ayatana/ayatana.h"
#endif

namespace vel::velmora {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct Options {
  std::string backend = "auto";
  std::optional<std::string> test_control;
  std::optional<std::string> dialog_answers;
  std::optional<std::string> monitor;
  std::string tray = "auto";
};

constexpr const char* kUsage =
    "usage: Velmora [--backend=auto|webkit|loopback] [--tray=auto|recording|ayatana]\n"
    "       Velmora vel\n"
    "       Velmora --help | --version\n"
    "\n"
    "Starts the Velmora desktop application, or brings the running one forward. \"Velmora vel\" is the\n"
    "code agent that the user service manager starts; it runs the Velmora daemon.\n";

bool OneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (v == w) return true;
  return false;
}

// The options this program takes (each as --name=value), the test-only ones included, with what each takes.
// `--time-divisor` and `--test-fail` are the shell's (shell::parse_options checks them).
struct ValueOption {
  std::string_view name;              // with its "="
  bool (*accepts)(std::string_view);  // null: the shell checks it
  const char* takes;
};
const ValueOption kValueOptions[] = {
    {"--backend=",
     [](std::string_view v) {
       return OneOf(v, {"auto", "webkit", "loopback"});
     },
     "auto, webkit or loopback"},
    {"--tray=",
     [](std::string_view v) {
       return OneOf(v, {"auto", "recording", "ayatana"});
     },
     "auto, recording or ayatana"},
    {"--monitor=", [](std::string_view v) { return desktop::LoopbackBackend::ParseMonitor(v).has_value(); },
     "WxH+X+Y@SCALE or none"},
    {"--test-control=", [](std::string_view v) { return !v.empty(); }, "the path of a socket to listen on"},
    {"--dialog-answers=", [](std::string_view v) { return !v.empty(); }, "the path of a file of answers"},
    {"--time-divisor=", nullptr, nullptr},
    {"--test-fail=", nullptr, nullptr},
};

// What the command line asks before anything starts: the usage or the version (exit 0), an unknown option or
// an option with a value it does not take (exit 2); none to go on. An argument that does not begin with "-"
// is passed on; "--" ends the options, and what follows it are such arguments too.
std::optional<int> CommandLineAnswer(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a.empty() || a[0] != '-') continue;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("Velmora %s\n", diagnostics::kVersion);
      return 0;
    }
    const ValueOption* option = nullptr;
    for (const ValueOption& o : kValueOptions)
      if (a.starts_with(o.name)) option = &o;
    if (!option) {
      std::fprintf(stderr, "Velmora: unknown option '%.*s'\n%s", static_cast<int>(a.size()), a.data(),
                   kUsage);
      return 2;
    }
    if (option->accepts && !option->accepts(a.substr(option->name.size()))) {
      std::string_view name = option->name.substr(0, option->name.size() - 1);
      std::fprintf(stderr, "Velmora: %.*s takes %s\n", static_cast<int>(name.size()), name.data(),
                   option->takes);
      return 2;
    }
  }
  if (auto shell_options = shell::parse_options(std::vector<std::string>(argv + 1, argv + argc));
      !shell_options) {
    std::fprintf(stderr, "Velmora: %s\n", shell_options.error().message().c_str());
    return 2;
  }
  return std::nullopt;
}

// The options, once CommandLineAnswer has let them through.
Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a.starts_with("--backend=")) o.backend = std::string(a.substr(10));
    if (a.starts_with("--test-control=")) o.test_control = std::string(a.substr(15));
    if (a.starts_with("--dialog-answers=")) o.dialog_answers = std::string(a.substr(17));
    if (a.starts_with("--monitor=")) o.monitor = std::string(a.substr(10));
    if (a.starts_with("--tray=")) o.tray = std::string(a.substr(7));
  }
  return o;
}

// The menus where no menu-bar item can be made: the application menu is kept, every item is refused.
class NoTray : public desktop::MenuBackend {
 public:
  void set_app_menu(const desktop::Menu& m) override { rec_.set_app_menu(m); }
  Result<void> set_tray(const std::string&, const std::string&, const desktop::Menu&) override {
    return fail(Error("tray_unavailable"));
  }
  bool tray_exists(const std::string&) const override { return false; }
  void remove_tray(const std::string&) override {}

 private:
  desktop::RecordingMenuBackend rec_;
};

// The owner-only folder the indicator's icons are written to.
[[maybe_unused]] std::string TrayIconFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime && runtime[0] == '/' ? runtime : "/tmp";
  return base + "/velmora-tray-" + std::to_string(::geteuid());
}

[[noreturn]] void Abort(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Builds the generated context on a thread with an 8 MiB stack, away from the main thread's stack.
desktop::AppConfig BuildContext() {
  struct Job {
    std::optional<desktop::AppConfig> config;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "app-context");
        try {
          j->config = GenerateContext();
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) Abort("unable to create thread with 8MiB stack");
  pthread_join(t, nullptr);
  if (job.failed || !job.config) {
    std::fputs("Velmora: building the generated application context failed\n", stderr);
    std::exit(101);
  }
  return std::move(*job.config);
}

// The update feed the running executable's bundle was built for (its download origin and signature key),
// when the bundle names one; none for a bare executable or a bundle built for the executable's own feed.
std::optional<std::pair<std::string, std::string>> BundleUpdateFeed() {
  auto bundle = placement::RunningBundle();
  if (!bundle) return std::nullopt;
  auto feed = bundle::ReadUpdateFeed(*bundle);
  if (!feed) return std::nullopt;
  return std::make_pair(feed->origin, feed->key);
}

void HandleEvent(desktop::App& app, desktop::RunEvent& ev) {
  switch (ev.kind) {
    case desktop::RunEventKind::kReady:
      window_chrome::schedule(app);
      break;
    case desktop::RunEventKind::kReopen:
      if (!tray::show(app)) std::fputs("window_unavailable\n", stderr);
      break;
    case desktop::RunEventKind::kExitRequested:
      if (!ev.exit_code) {
        ev.prevent_exit();
        tray::request_quit(app);
      }
      break;
    case desktop::RunEventKind::kExit:
      shell::on_exit(app);
      break;
  }
}

void HandleWindowEvent(desktop::App& app, desktop::WindowEvent& ev) {
  if (ev.kind == desktop::WindowEventKind::kResized ||
      (ev.kind == desktop::WindowEventKind::kFocused && ev.focused)) {
    window_chrome::schedule(app);
    return;
  }
  if (ev.kind != desktop::WindowEventKind::kCloseRequested || ev.label != "main") return;
  ev.prevent();
  if (app.tray_exists(tray::kTrayId)) {
    if (!app.hide("main")) std::fputs("window_hide_failed\n", stderr);
  } else {
    tray::request_quit(app);
  }
}

void SecondInstance(desktop::App& app, const desktop::Launch&) {
  if (!tray::show(app)) std::fputs("window_unavailable\n", stderr);
}

// The application's own folders, its data (with the companion files) and its logs, made or checked before
// anything is written there: private folders of this user. One that another account made first, or a link
// put in its place, is not used; the application says so on standard error and in its log (when the log's
// folder is its own) and ends with 1.
void CheckOwnFolders(const std::string& identifier) {
  auto paths = desktop::PathResolver::FromEnvironment(identifier);
  std::optional<std::pair<Error, const char*>> refused;
  if (auto state = paths.state_home()) {
    if (auto logs = desktop::MakePrivateDirs(*state, identifier + "/logs"))
      diagnostics::install(*paths.app_log_dir());
    else if (is(logs.error(), desktop::kNotOwnFolder))
      refused.emplace(logs.error(), "log_folder_refused");
  }
  if (auto data = paths.data_home(); data && !refused) {
    auto own = desktop::MakePrivateDirs(*data, identifier + "/companion");
    if (!own && is(own.error(), desktop::kNotOwnFolder)) refused.emplace(own.error(), "data_folder_refused");
  }
  if (!refused) return;
  std::fprintf(stderr, "Velmora: %s; the application keeps its files only in folders of its own\n",
               refused->first.message().c_str());
  diagnostics::record("startup_failed", refused->second);
  std::fflush(stderr);
  std::exit(1);
}

// The icon the bundle this process runs from carries (Contents/Resources), or nothing outside a bundle.
[[maybe_unused]] std::string BundleIcon() {
  auto bundle = placement::RunningBundle();
  if (!bundle) return {};
  return *bundle + "/Contents/Resources/" + placement::kBundleIcon;
}

// The shell's options, read once before the application is built.
shell::Options& ShellOptions() {
  static shell::Options o;
  return o;
}

// The set-up hook (the shell's steps, among them the quit handling, the title bar and the menu-bar item),
// and the test control requests of the shell, the menu bar and the code view.
Result<void> Setup(desktop::App& app) {
  app.set_control_hook([&app](const json::Value& request) -> std::optional<std::string> {
    if (auto answer = shell::control_request(app, request)) return answer;
    if (auto answer = tray::control_request(app, request)) return answer;
    return code_agent::control_request(app, request);
  });
  return shell::set_up(app, ShellOptions());
}

Result<std::unique_ptr<desktop::App>> Build(desktop::AppConfig context, std::vector<std::string> args,
                                            desktop::BuildOptions opts) {
  return desktop::Builder()
      .plugin(desktop::SingleInstancePlugin(std::move(args), SecondInstance))
      .plugin(desktop::Plugin{"dialog", nullptr})
      .plugin(desktop::Plugin{"updater",
                              [](desktop::App& app) -> Result<void> {
                                // Configured from the context's "updater" section, read by the updates
                                // subsystem when it checks; nothing runs at start.
                                (void)app.config().plugins.at("updater");
                                return {};
                              }})
      .invoke_handler(commands::Handle)
      .menu(tray::application_menu)
      .on_menu_event(tray::handle_menu)
      .setup(Setup)
      .on_window_event(HandleWindowEvent)
      .build(std::move(context), EmbeddedAssets(), std::move(opts));
}

}  // namespace
}  // namespace vel::velmora

int main(int argc, char** argv) {
  using namespace vel;
  using namespace vel::velmora;
  if (argc == 2 && std::strcmp(argv[1], "vel") == 0) return code_agent::run();
  if (auto status = CommandLineAnswer(argc, argv)) {
    std::fflush(stdout);
    return *status;
  }

  desktop::BlockQuitSignals();
  Options opts = ParseOptions(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  ShellOptions() = *shell::parse_options(args);  // checked by CommandLineAnswer
  std::unique_ptr<desktop::Backend> backend;
  [[maybe_unused]] bool display = false;
#ifdef VELMORA_HAVE_WEBKIT
  if (opts.backend == "webkit" || opts.backend == "auto" || opts.tray == "ayatana")
    display = desktop::webkit::OpenDisplay(&argc, &argv);
  if (opts.backend == "webkit" && !display) {
    std::fputs("Velmora: no display for the webkit backend\n", stderr);
    return 1;
  }
  if (opts.backend == "auto" && !display)
    std::fputs("Velmora: cannot open the display; the window is served on the loopback interface instead\n",
               stderr);
#else
  if (opts.backend == "webkit") {
    std::fputs("Velmora: this build has no webkit backend\n", stderr);
    return 1;
  }
#endif
  std::shared_ptr<desktop::Dialogs> dialogs;
#ifdef VELMORA_HAVE_WEBKIT
  if (display && opts.backend != "loopback" && !opts.dialog_answers)
    dialogs = desktop::webkit::MakeGtkDialogs();
#endif
  if (!dialogs) dialogs = std::make_shared<desktop::ScriptedDialogs>(opts.dialog_answers);

  placement::relocate_at_launch(*dialogs);

  desktop::AppConfig context = BuildContext();
  CheckOwnFolders(context.identifier);
  if (auto feed = BundleUpdateFeed()) UseUpdateFeed(context, feed->first, feed->second);
  // The menu-bar item: the indicator when asked for (or, by default, when a status-notifier host is there
  // to show it), otherwise the recording backend; asked for and impossible: no item at all.
  std::shared_ptr<desktop::MenuBackend> menus;
  bool glib_loop = false;
#if defined(VELMORA_HAVE_WEBKIT) && defined(VELMORA_HAVE_AYATANA)
  if (display && (opts.tray == "ayatana" || (opts.tray == "auto" && desktop::ayatana::WatcherPresent()))) {
    if (auto m = desktop::ayatana::MakeBackend(TrayIconFolder())) {
      menus = *m;
      glib_loop = true;
    }
  }
#endif
  if (!menus && opts.tray == "ayatana") menus = std::make_shared<NoTray>();
#ifdef VELMORA_HAVE_WEBKIT
  if (display && opts.backend != "loopback")
    backend = desktop::webkit::MakeBackend({.window_class = context.identifier, .icon_file = BundleIcon()});
#endif
  if (!backend) {
    std::optional<desktop::Monitor> monitor = desktop::LoopbackBackend::kDefaultMonitor;
    if (opts.monitor) monitor = *desktop::LoopbackBackend::ParseMonitor(*opts.monitor);  // checked before
    std::unique_ptr<desktop::RunLoop> loop;
#ifdef VELMORA_HAVE_WEBKIT
    if (glib_loop) loop = desktop::webkit::MakeGlibRunLoop();
#endif
    backend = std::make_unique<desktop::LoopbackBackend>(stdout, monitor, std::move(loop));
  }

  desktop::BuildOptions bo;
  bo.backend = std::move(backend);
  bo.dialogs = dialogs;
  if (menus) bo.menus = menus;
  bo.control_socket = opts.test_control;
  auto app = Build(std::move(context), std::move(args), std::move(bo));
  if (!app) Abort("failed to start Velmora: " + app.error().message());
  (*app)->run(HandleEvent);
}
