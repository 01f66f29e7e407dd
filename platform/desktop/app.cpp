/*
 * Runs a desktop application around a window backend and its run loop. The Builder gathers
 * handlers and plugins and builds an App. App::run starts the backend, a signal thread and an
 * optional control server, then creates the configured windows as the loop's first job and runs
 * the loop until it quits. Other threads reach the loop through post. Calls that need an answer
 * from the loop wait for it: the clipboard waits up to a time limit, and dialogs wait until the
 * application ends. Page commands pass through dispatch, which checks permission and argument form
 * before the built-in event and window commands or the invoke handler answer them.
 */
#include "platform/desktop/app.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "platform/desktop/control.h"
#include "platform/desktop/single_instance.h"

namespace vel::desktop {

App::~App() = default;

Result<void> App::create_window(const WindowSpec& spec) {
  // Labels must be unique among the windows the backend reports at the time of the call.
  if (window(spec.label)) return fail(Error("a window labelled " + spec.label + " already exists"));
  return backend_->create_window(spec);
}

// Linear search of the backend's windows; the first window with the label is returned.
std::optional<WindowState> App::window(const std::string& label) {
  for (auto& w : backend_->windows()) {
    if (w.label == label) return w;
  }
  return std::nullopt;
}

void App::request_close(const std::string& label) {
  // Unknown labels are ignored. A known window goes through window_event like a user's close, so
  // the window handler can prevent it.
  if (!window(label)) return;
  WindowEvent ev{.kind = WindowEventKind::kCloseRequested, .label = label};
  window_event(ev);
}

void App::emit(const std::string& label, const std::string& event, const std::string& payload_json) {
  {
    // The record is written at once on the caller's thread. Once kEmittedKept events are held for
    // a label, the oldest is dropped.
    std::lock_guard lk(emitted_mu_);
    auto& kept = emitted_[label];
    if (kept.size() >= kEmittedKept) kept.pop_front();
    kept.emplace_back(event, payload_json);
  }
  // Delivery happens on the loop, and only if the window listens for the event when the job runs.
  // An event emitted before anyone listens is recorded but never delivered.
  post([this, label, event, payload_json] {
    if (events_.listening(label, event)) backend_->deliver(label, event, payload_json);
  });
}

std::vector<std::pair<std::string, std::string>> App::emitted(const std::string& label) const {
  std::lock_guard lk(emitted_mu_);
  auto it = emitted_.find(label);
  if (it == emitted_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void App::set_control_hook(ControlHook hook) {
  std::lock_guard lk(hook_mu_);
  control_hook_ = std::move(hook);
}

// The hook is copied under the lock and called outside it. A hook may therefore call
// set_control_hook without deadlock, and a replacement does not affect a call already running.
std::optional<std::string> App::control_hook(const json::Value& request) const {
  ControlHook hook;
  {
    std::lock_guard lk(hook_mu_);
    hook = control_hook_;
  }
  if (!hook) return std::nullopt;
  return hook(request);
}

void App::request_exit(std::optional<int> code) {
  // exiting_ is only read and written on the loop, so once one request quits the loop, later ones
  // do nothing.
  post([this, code] {
    if (exiting_) return;
    RunEvent ev{.kind = RunEventKind::kExitRequested, .exit_code = code};
    if (run_handler_) run_handler_(*this, ev);
    // Only a request without a code can be prevented by the run handler. request_exit(0) from the
    // signal thread carries a code, so it quits even when prevented.
    if (!code && ev.prevented) return;
    exiting_ = true;
    backend_->loop().quit(code.value_or(0));
  });
}

void App::reopen() {
  post([this] {
    RunEvent ev{.kind = RunEventKind::kReopen};
    if (run_handler_) run_handler_(*this, ev);
  });
}

bool App::set_clipboard(const std::string& text) {
  if (!clipboard_available_) return false;
  bool ok = false;
  // On the loop thread the backend is called directly, because waiting there for a posted job
  // would never end.
  if (backend_->loop().on_loop_thread()) {
    ok = backend_->set_clipboard(text);
  } else {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> outcome = done->get_future();
    // The promise is shared so a job that runs after the wait gave up still has somewhere to put
    // its value.
    post([this, text, done] { done->set_value(backend_->set_clipboard(text)); });
    try {
      // A wait longer than kClipboardWait counts as failure.
      ok = outcome.wait_for(kClipboardWait) == std::future_status::ready && outcome.get();
    } catch (const std::future_error&) {
      ok = false;  // the loop dropped the job without running it
    }
  }
  // The remembered text changes only on success, so clipboard() returns the last text set through
  // this App.
  if (ok) {
    std::lock_guard lk(clip_mu_);
    clipboard_ = text;
  }
  return ok;
}

std::optional<std::string> App::clipboard() const {
  std::lock_guard lk(clip_mu_);
  return clipboard_;
}

Result<void> App::set_tray(const std::string& id, const std::string& tooltip, const Menu& m) {
  return menus_->set_tray(id, tooltip, m);
}

void App::menu_event(const std::string& id) {
  post([this, id] {
    if (menu_handler_) menu_handler_(*this, id);
  });
}

// Runs on the calling thread; SingleInstancePlugin posts launches to the loop before they get
// here.
void App::second_instance(Launch l) {
  if (second_) second_(*this, l);
}

// The strings are moved into the job, and dispatch runs on the loop.
void App::ipc(const std::string& label, bool local, std::string command, std::string args, Reply reply) {
  post([this, label, local, command = std::move(command), args = std::move(args), reply = std::move(reply)] {
    dispatch(label, local, command, args, reply);
  });
}

namespace {

// The dialog service as the application hands it out: every use must be on the loop thread, where the
// system's toolkit lives; a use from any other thread is a fault of the caller and ends the process, so that
// a test that reaches it fails at once rather than the toolkit failing some day.
class LoopDialogs : public Dialogs {
 public:
  LoopDialogs(std::shared_ptr<Dialogs> inner, RunLoop* loop) : inner_(std::move(inner)), loop_(loop) {}
  int message(const MessageDialog& d) override {
    OnLoopThread("a message dialog");
    return inner_->message(d);
  }
  std::optional<std::vector<PickedItem>> pick_folders(const std::string& title) override {
    OnLoopThread("a folder picker");
    return inner_->pick_folders(title);
  }
  std::string shown() override {
    OnLoopThread("the dialogs shown");
    return inner_->shown();
  }
  std::optional<std::string> choose(const std::string& path) override {
    OnLoopThread("a folder choice");
    return inner_->choose(path);
  }
  std::optional<std::string> press(size_t index) override {
    OnLoopThread("a dialog button");
    return inner_->press(index);
  }
  // What the service can do is no dialog: any thread may ask.
  bool can_show() const override { return inner_->can_show(); }

 private:
  // abort does not flush stdio, so the message is flushed first.
  void OnLoopThread(const char* what) const {
    if (loop_->on_loop_thread()) return;
    std::fprintf(stderr, "fatal: %s was used off the main thread\n", what);
    std::fflush(stderr);
    std::abort();
  }
  std::shared_ptr<Dialogs> inner_;
  RunLoop* loop_;
};

// Arguments with a key given twice, at the top or inside a value, are refused rather than read one way or
// the other: the text naming the top-level key involved, none when every key is given once.
std::optional<std::string> RepeatedKey(const std::string& command, const json::Value& args) {
  // The set holds views into args' member names, so args must outlive it. Duplicates inside a
  // nested value survive the first parse, so each object or array is parsed again from its raw
  // text with duplicates refused. Other parse errors are ignored here, since that text has already
  // parsed once. {"a":1,"a":2} is refused at the second "a"; {"a":{"b":1,"b":2}} is refused naming
  // "a".
  std::set<std::string_view> seen;
  for (const json::Member& m : args.members()) {
    if (!seen.insert(m.name).second) return InvalidArgsText(command, m.name, "the key is repeated");
    if (!m.value.is_object() && !m.value.is_array()) continue;
    auto inner = json::Parse(m.value.raw(), {.reject_duplicates = true});
    if (!inner && is(inner.error(), json::kDuplicate)) {
      std::string why = inner.error().message();
      // The parser's prefix is dropped so the reason reads within InvalidArgsText's sentence.
      if (why.starts_with("json: ")) why.erase(0, 6);
      return InvalidArgsText(command, m.name, why);
    }
  }
  return std::nullopt;
}

}  // namespace

void App::dispatch(const std::string& label, bool local, const std::string& command, const std::string& args,
                   const Reply& reply) {
  // Permission comes first, so a command that is not allowed is refused whatever its arguments.
  if (!Allowed(config_, command, label, local)) return reply(Refuse(NotAllowedText(command)));
  json::Value obj = *json::Parse("{}");
  std::string_view text = args;
  // Empty or whitespace-only arguments count as none and leave the empty object in place.
  while (!text.empty() &&
         (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  if (!text.empty()) {
    // Any JSON that is not an object, such as "[1]" or "3", is refused.
    auto v = json::Parse(args);
    if (!v || !v->is_object()) {
      return reply(Refuse("invalid args for command `" + command + "`: the arguments must be a JSON object"));
    }
    obj = std::move(*v);
    if (auto why = RepeatedKey(command, obj)) return reply(Refuse(*why));
  }
  // Commands with the plugin: prefix never reach the invoke handler.
  if (command.starts_with("plugin:")) return builtin(label, command, obj, reply);
  // The invoke handler returns true when it took the command and answers through reply itself;
  // false falls through to not found.
  if (invoke_ && invoke_(*this, command, label, obj, reply)) return;
  reply(Refuse(NotFoundText(command)));
}

void App::builtin(const std::string& label, const std::string& command, const json::Value& args,
                  const Reply& reply) {
  Args a(command, args);
  if (command == "plugin:event|listen") {
    std::string event;
    if (a.required("event", event).error()) return reply(Refuse(*a.error()));
    // The listener id is sent back as the reply's JSON number text.
    uint64_t id = events_.listen(label, event);
    return reply(Ok(std::to_string(id)));
  }
  if (command == "plugin:event|unlisten") {
    std::string event;
    uint64_t id = 0;
    if (a.required("event", event).required("eventId", id).error()) return reply(Refuse(*a.error()));
    events_.unlisten(label, event, id);
    return reply(Ok("null"));
  }
  if (!command.starts_with("plugin:window|")) return reply(Refuse(NotFoundText(command)));
  std::string op = command.substr(std::string_view("plugin:window|").size());
  std::string target;
  double width = 0, height = 0;
  // Every window command needs a label, and set_size also needs width and height; any missing
  // field is refused before the window is looked up.
  a.required("label", target);
  if (op == "set_size") a.required("width", width).required("height", height);
  if (a.error()) return reply(Refuse(*a.error()));
  // An unknown label is refused before the operation is checked, so an unknown operation on a
  // missing window reports the window.
  if (!window(target)) return reply(Refuse("window not found: " + target));
  Result<void> r;
  if (op == "show") {
    r = backend_->show(target);
  } else if (op == "set_focus") {
    r = backend_->focus(target);
  } else if (op == "close") {
    // The close may be prevented by the window handler, and the reply does not say whether the
    // window closed.
    request_close(target);
  } else if (op == "set_size") {
    // The range check keeps the cast to int defined, and the cast truncates: 0.5 is refused, and
    // 800.7 becomes 800.
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) {
      return reply(Refuse(InvalidArgsText(command, "width", "the size must be positive")));
    }
    r = backend_->set_size(target, static_cast<int>(width), static_cast<int>(height));
  } else if (op == "start_dragging") {
    r = backend_->start_dragging(target);
  } else if (op == "internal_toggle_maximize") {
    r = backend_->toggle_maximize(target);
  } else {
    return reply(Refuse(NotFoundText(command)));
  }
  if (!r) return reply(Refuse(r.error().message()));
  reply(Ok("null"));
}

namespace {

// Runs `job` on the loop and waits for its value; none when the application ended before the loop ran it to
// its end.
template <class R>
std::optional<R> WaitOnLoop(App& app, std::function<R()> job) {
  // The slot is shared with the job so it stays valid if the waiter returns first.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> value;
  };
  auto slot = std::make_shared<Slot>();
  app.post([slot, job = std::move(job)] {
    R value = job();
    std::lock_guard lk(slot->mu);
    slot->value = std::move(value);
    slot->cv.notify_all();
  });
  const Context& ctx = app.context();
  std::unique_lock lk(slot->mu);
  OnDone wake = ctx.wake_on_done(slot->mu, slot->cv);
  // The wait ends when the job has stored its value or the application's context reports done; in
  // the second case the slot is empty and none is returned.
  slot->cv.wait(lk, [&] { return slot->value.has_value() || ctx.done(); });
  return std::move(slot->value);
}

}  // namespace

int App::ask(const MessageDialog& d) {
  // On the loop thread the dialog runs directly, since waiting on the loop from the loop would
  // never end. -1 means the application ended before the dialog ran.
  if (loop().on_loop_thread()) return dialogs_->message(d);
  return WaitOnLoop<int>(*this, [this, d] { return dialogs_->message(d); }).value_or(-1);
}

std::optional<std::vector<PickedItem>> App::pick_folders(const std::string& title) {
  using Picked = std::optional<std::vector<PickedItem>>;
  if (loop().on_loop_thread()) return dialogs_->pick_folders(title);
  auto out = WaitOnLoop<Picked>(*this, [this, title] { return dialogs_->pick_folders(title); });
  // Both an application that ended and a cancelled pick come back as none.
  return out ? std::move(*out) : std::nullopt;
}

void App::tell(const MessageDialog& d) {
  // The caller does not wait, and the answer is discarded.
  post([this, d] { (void)dialogs_->message(d); });
}

void App::window_event(WindowEvent& ev) {
  // The handler runs first and may set prevented. Only an unprevented close request clears the
  // window's listeners, destroys it (ignoring a failure) and reports kDestroyed.
  if (window_handler_) window_handler_(*this, ev);
  if (ev.kind == WindowEventKind::kCloseRequested && !ev.prevented) {
    events_.clear(ev.label);
    (void)backend_->destroy_window(ev.label);
    WindowEvent gone{.kind = WindowEventKind::kDestroyed, .label = ev.label};
    if (window_handler_) window_handler_(*this, gone);
  }
}

void App::page_started(const std::string& label) {
  // A newly started page begins with no listeners, so events are not delivered for listeners of
  // the page it replaced.
  events_.clear(label);
}

std::optional<AssetResponse> App::asset(std::string_view path,
                                        const std::vector<std::string>& extra_connect) {
  return ServeAsset(assets_, config_.csp, path, extra_connect);
}

namespace {
// Written by the quit-signal handler, read by App::run's signal thread. Libraries may start threads before
// main runs (JavaScriptCore does), so a signal mask set in main would not cover every thread: a handler
// that only writes this eventfd works whichever thread the kernel picks.
int g_quit_fd = -1;

void OnQuitSignal(int) {
  // The interrupted code may read errno, so the handler saves and restores it; it calls only
  // write, which may be used in a signal handler.
  int saved = errno;
  uint64_t one = 1;
  if (g_quit_fd >= 0) (void)!::write(g_quit_fd, &one, sizeof one);
  errno = saved;
}
}  // namespace

void BlockQuitSignals() {
  // The eventfd is made once and reused by later calls. It is nonblocking so a handler never
  // blocks on it.
  if (g_quit_fd < 0) g_quit_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnQuitSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes system calls interrupted in other threads resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

void App::exit_now(int code) {
  // _exit skips atexit handlers and static destructors, so stdio is flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void App::run(RunHandler handler) {
  // The handler is stored before anything is posted, since the first loop job and request_exit
  // call it.
  run_handler_ = std::move(handler);

  // SIGTERM and SIGHUP (caught since BlockQuitSignals) become an exit request with code 0.
  BlockQuitSignals();
  auto [sig_ctx, sig_stop] = WithCancel(Context::Background());
  // Each read takes the whole counter, so several signals before one read make a single exit
  // request. The thread ends when the context is cancelled or polling fails.
  std::thread signals([this, fd = g_quit_fd, ctx = sig_ctx] {
    while (!ctx.done()) {
      auto r = ctx.poll(fd, POLLIN);
      if (!r) return;
      uint64_t n = 0;
      if (::read(fd, &n, sizeof n) == sizeof n) request_exit(0);
    }
  });

  if (auto r = backend_->start(*this); !r) {
    std::fprintf(stderr, "failed to start the %s backend: %s\n", backend_->name().c_str(), r.error().what());
    exit_now(1);
  }
  if (control_path_) {
    auto c = ControlServer::Start(*this, *control_path_);
    if (!c) {
      std::fprintf(stderr, "test control socket: %s\n", c.error().what());
      exit_now(1);
    }
    control_ = std::move(*c);
  }

  // Windows are created as the loop's first job, on the loop thread after the backend has started.
  // Setup runs after every window exists, and kReady comes last.
  post([this] {
    for (const WindowConfig& wc : config_.windows) {
      if (!wc.create) continue;
      WindowSpec spec{.label = wc.label,
                      .url = wc.url,
                      .title = wc.title,
                      .width = wc.width,
                      .height = wc.height,
                      .min_width = wc.min_width,
                      .min_height = wc.min_height,
                      .visible = wc.visible,
                      .focus = wc.focus,
                      .decorations = wc.decorations,
                      .resizable = wc.resizable};
      if (auto r = create_window(spec); !r) {
        std::fprintf(stderr, "failed to create the window %s: %s\n", wc.label.c_str(), r.error().what());
        exit_now(1);
      }
    }
    if (setup_) {
      if (auto r = setup_(*this); !r) {
        std::fprintf(stderr, "failed to set up the application: %s\n", r.error().what());
        exit_now(1);
      }
    }
    RunEvent ev{.kind = RunEventKind::kReady};
    run_handler_(*this, ev);
  });

  // Blocks until the loop quits and returns the code it quit with.
  int code = backend_->loop().run();
  life_.second();
  RunEvent ev{.kind = RunEventKind::kExit, .exit_code = code};
  run_handler_(*this, ev);
  // Exit hooks run newest first.
  for (auto it = on_exit_.rbegin(); it != on_exit_.rend(); ++it) (*it)();
  if (control_) control_->stop();
  // The signal thread is cancelled and joined before the process exits, so it never runs during
  // _exit.
  sig_stop();
  if (signals.joinable()) signals.join();
  exit_now(code);
}

Builder& Builder::plugin(Plugin p) {
  // plugin appends; every other setter replaces its earlier value.
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler h) {
  invoke_ = std::move(h);
  return *this;
}
Builder& Builder::menu(std::function<Menu(App&)> fn) {
  menu_ = std::move(fn);
  return *this;
}
Builder& Builder::on_menu_event(std::function<void(App&, const std::string&)> fn) {
  menu_handler_ = std::move(fn);
  return *this;
}
Builder& Builder::setup(std::function<Result<void>(App&)> fn) {
  setup_ = std::move(fn);
  return *this;
}
Builder& Builder::on_window_event(std::function<void(App&, WindowEvent&)> fn) {
  window_handler_ = std::move(fn);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppConfig config, AssetTable assets, BuildOptions opts) {
  // A build without a backend is refused before anything else is made.
  if (!opts.backend) return fail(Error("no window backend"));
  std::unique_ptr<App> app(new App());
  app->config_ = std::move(config);
  app->assets_ = std::move(assets);
  if (opts.home) {
    app->paths_ = PathResolver(app->config_.identifier, opts.home);
  } else {
    app->paths_ = PathResolver::FromEnvironment(app->config_.identifier);
  }
  app->backend_ = std::move(opts.backend);
  app->workers_ = std::make_unique<WorkerPool>("ipc-worker", opts.worker_threads);
  app->blocking_ = std::make_unique<WorkerPool>("blocking", opts.blocking_threads);
  // Dialogs are always wrapped so every use is checked against the backend's loop; without given
  // dialogs a scripted service with no script is used.
  app->dialogs_ = std::make_shared<LoopDialogs>(
      opts.dialogs ? opts.dialogs : std::make_shared<ScriptedDialogs>(std::nullopt), &app->backend_->loop());
  app->menus_ = opts.menus ? opts.menus : std::make_shared<RecordingMenuBackend>();
  app->control_path_ = opts.control_socket;
  app->invoke_ = invoke_;
  app->menu_handler_ = menu_handler_;
  app->setup_ = setup_;
  app->window_handler_ = window_handler_;
  // Plugins initialise in the order added, after the handlers are copied in; the first failure
  // ends the build.
  for (const Plugin& p : plugins_) {
    if (!p.init) continue;
    if (auto r = p.init(*app); !r) return fail(Error::Wrap("plugin " + p.name + ": ", r.error()));
  }
  // The menu is built after the plugins and given to both the menu service and the backend.
  if (menu_) {
    Menu m = menu_(*app);
    app->menus_->set_app_menu(m);
    app->backend_->set_app_menu(m);
  }
  return app;
}

Plugin SingleInstancePlugin(std::vector<std::string> args, std::function<void(App&, const Launch&)> cb) {
  return Plugin{"single-instance", [args = std::move(args), cb = std::move(cb)](App& app) -> Result<void> {
                  auto dir = app.paths().app_data_dir();
                  if (!dir) return fail(dir.error());
                  // The lock and the socket go only into a private folder of this user, never into one
                  // another account made (or linked) there first.
                  if (auto r = MakePrivateDirs(*app.paths().data_home(), app.paths().identifier()); !r)
                    return fail(r.error());
                  // The launch records the working folder, left empty if getcwd fails, and the
                  // given arguments.
                  Launch me;
                  char cwd[PATH_MAX];
                  if (::getcwd(cwd, sizeof cwd)) me.cwd = cwd;
                  me.args = args;
                  auto got = SingleInstance::Acquire(*dir, me);
                  if (!got) return fail(got.error());
                  // When the launch went to an instance already running, this process ends at once
                  // with 0, flushing stdio first since _exit skips that.
                  if (std::holds_alternative<SingleInstance::Delivered>(*got)) {
                    std::fflush(stdout);
                    std::fflush(stderr);
                    ::_exit(0);
                  }
                  std::shared_ptr<SingleInstance> si = std::move(std::get<0>(*got));
                  app.set_second_instance_handler(cb);
                  App* a = &app;
                  // Launches from other processes are posted to the loop, so the second-instance
                  // handler runs on the loop thread.
                  si->serve([a](Launch l) { a->post([a, l = std::move(l)] { a->second_instance(l); }); });
                  // The exit hook keeps the instance alive until the application exits and then
                  // stops it.
                  app.at_exit([si] { si->stop(); });
                  return {};
                }};
}

}  // namespace vel::desktop
