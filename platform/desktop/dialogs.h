// Native dialogs: a message box with one to three buttons and a folder picker. A scripted form answers from
// a file (tests), and every dialog is written to standard error as one line, so that a run shows what a
// person would have seen.
//
// A `Dialogs` is used from the main thread only (the system's toolkit allows no other): the application
// hands it out checked, and its `ask`, `tell` and `pick_folders` bring a dialog there from any thread.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::desktop {

struct MessageDialog {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
  std::string title = {};  // the window title; empty: the system's
};

// One chosen item of the folder picker: a file-system path (its bytes as the system gives them), or a URL.
struct PickedItem {
  enum class Kind { kPath, kUrl };
  Kind kind = Kind::kPath;
  std::string text;
  bool operator==(const PickedItem&) const = default;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The index of the chosen button, -1 when none was chosen.
  virtual int message(const MessageDialog& d) = 0;
  // The chosen folders in the picker's order; none when the picker was cancelled.
  virtual std::optional<std::vector<PickedItem>> pick_folders(const std::string& title) = 0;

  // The test control, acting as the person on the dialogs on screen (for dialogs that wait for one).
  // The dialogs shown now, oldest first, as a JSON array of {"kind":"message"|"folders","title","message",
  // "informative","buttons":[…]}, a folder picker's with "chosen": the paths chosen in it so far.
  virtual std::string shown() { return "[]"; }
  // Chooses the folder `path` in the folder picker shown last; an error text when there is none.
  virtual std::optional<std::string> choose(const std::string& path) {
    (void)path;
    return "no folder picker is shown";
  }
  // Presses the button `index` (of "buttons") of the dialog shown last; an error text when there is none.
  virtual std::optional<std::string> press(size_t index) {
    (void)index;
    return "no dialog is shown";
  }

  // Whether a dialog reaches anyone at all (false: every dialog answers at once as if dismissed).
  virtual bool can_show() const { return true; }
};

// Answers from a file, one line per dialog: a button index, a JSON array of chosen items, or "none" (no
// choice). An item is a path text, a URL text (one that starts with a scheme and a colon, "file:…"), or
// {"path_b64":…}, a path of any bytes. Without a file (or past its end) every dialog answers -1. Each dialog
// writes `dialog: {"kind":…,"message":…,"informative":…,"buttons":[…],"answer":…}` to `log`. Without a file
// no dialog reaches anyone (the loopback window has no native dialogs): `can_show` is false.
class ScriptedDialogs : public Dialogs {
 public:
  // Reads the answers file now; an unreadable file counts as empty.
  explicit ScriptedDialogs(std::optional<std::string> answers_file, FILE* log = stderr);
  int message(const MessageDialog& d) override;
  std::optional<std::vector<PickedItem>> pick_folders(const std::string& title) override;
  bool can_show() const override { return answered_; }

 private:
  std::optional<std::string> next();
  bool answered_ = false;  // an answers file was given
  std::mutex mu_;
  std::vector<std::string> lines_;
  size_t pos_ = 0;
  FILE* log_;
};

// A JSON array of chosen items in the answers file's form; none when it is not one.
std::optional<std::vector<PickedItem>> ParsePickedItems(std::string_view json_array);

// The dialog line written for a message dialog (answer is the button index or -1).
std::string DialogLine(const std::string& kind, const MessageDialog& d, const std::string& answer_json);

}  // namespace vel::desktop
