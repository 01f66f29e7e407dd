/*
 * Answers dialogs from a file of lines, one line per dialog, and logs each dialog. The constructor
 * reads the whole file into lines. Each message or pick_folders call takes the next line under the
 * mutex, turns it into an answer and writes one "dialog: {…}" JSON line to the log, flushing it.
 * ParsePickedItems turns a JSON array line into picked items, and DialogLine builds the log line.
 */
#include "platform/desktop/dialogs.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace vel::desktop {

ScriptedDialogs::ScriptedDialogs(std::optional<std::string> answers_file, FILE* log) : log_(log) {
  if (!answers_file) return;
  answered_ = true;
  std::ifstream in(*answers_file);
  std::string line;
  size_t total = 0;
  // Reading stops once about 1 MiB has been taken, counting each line plus its newline; the check
  // comes before each read, so the line that crosses the limit is still kept.
  while (std::getline(in, line) && total < (1 << 20)) {
    total += line.size() + 1;
    // Drops a carriage return so that files with CRLF line endings give the same answers.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(line);
  }
}

// Each call uses up one line; past the end it gives nothing. Callers hold mu_.
std::optional<std::string> ScriptedDialogs::next() {
  if (pos_ >= lines_.size()) return std::nullopt;
  return lines_[pos_++];
}

std::string DialogLine(const std::string& kind, const MessageDialog& d, const std::string& answer_json) {
  json::Writer w(json::WriteOptions{.escape_html = false});
  w.begin_object();
  w.key("kind").value(kind);
  if (!d.title.empty()) w.key("title").value(d.title);
  w.key("message").value(d.message);
  w.key("informative").value(d.informative);
  w.key("buttons").begin_array();
  for (const auto& b : d.buttons) w.value(b);
  w.end_array();
  // The answer is inserted verbatim, so it must already be JSON text.
  w.key("answer").verbatim(answer_json);
  w.end_object();
  return "dialog: " + w.text();
}

int ScriptedDialogs::message(const MessageDialog& d) {
  std::lock_guard lk(mu_);
  int answer = -1;
  if (auto line = next()) {
    int v = -1;
    // The whole line must be a decimal integer within the buttons: with two buttons "1" gives 1,
    // while "7", "none" or " 1" give -1.
    auto [p, ec] = std::from_chars(line->data(), line->data() + line->size(), v);
    if (ec == std::errc() && p == line->data() + line->size() && v >= 0 &&
        static_cast<size_t>(v) < d.buttons.size()) {
      answer = v;
    }
  }
  std::string out = DialogLine("message", d, std::to_string(answer));
  std::fprintf(log_, "%s\n", out.c_str());
  std::fflush(log_);
  return answer;
}

namespace {

// A text that starts with a URL scheme and a colon.
bool LooksLikeUrl(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (char c : s.substr(0, colon)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<PickedItem>> ParsePickedItems(std::string_view line) {
  auto doc = json::Parse(line);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<PickedItem> items;
  for (const json::Value& v : doc->items()) {
    if (v.is_string()) {
      std::string s = v.str();
      items.push_back({LooksLikeUrl(s) ? PickedItem::Kind::kUrl : PickedItem::Kind::kPath, s});
    } else if (v.is_object() && v["path_b64"].is_string()) {
      // Bad base64 rejects the whole array, and the picker then counts as cancelled.
      auto bytes = crypto::Base64Decode(v["path_b64"].str());
      if (!bytes) return std::nullopt;
      items.push_back({PickedItem::Kind::kPath, *bytes});
    } else {
      return std::nullopt;
    }
  }
  return items;
}

std::optional<std::vector<PickedItem>> ScriptedDialogs::pick_folders(const std::string& title) {
  std::lock_guard lk(mu_);
  std::optional<std::vector<PickedItem>> answer;
  // Stays "-1" when there is no line or the line is not an item array, such as "none".
  std::string answer_json = "-1";
  if (auto line = next()) {
    answer = ParsePickedItems(*line);
    if (answer) answer_json = *json::Compact(*line, false);
  }
  // The title goes into the log line's message field, since message is the first member of
  // MessageDialog.
  std::string out = DialogLine("folders", MessageDialog{title, "", {}}, answer_json);
  std::fprintf(log_, "%s\n", out.c_str());
  std::fflush(log_);
  return answer;
}

}  // namespace vel::desktop
