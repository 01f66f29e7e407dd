#include "platform/desktop/dialogs.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "lib/json/json.h"

namespace vel::desktop {

ScriptedDialogs::ScriptedDialogs(std::optional<std::string> answers_file, FILE* log) : log_(log) {
  if (!answers_file) return;
  std::ifstream in(*answers_file);
  std::string line;
  size_t total = 0;
  while (std::getline(in, line) && total < (1 << 20)) {
    total += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(line);
  }
}

std::optional<std::string> ScriptedDialogs::next() {
  if (pos_ >= lines_.size()) return std::nullopt;
  return lines_[pos_++];
}

std::string DialogLine(const std::string& kind, const MessageDialog& d, const std::string& answer_json) {
  json::Writer w(json::WriteOptions{.escape_html = false});
  w.begin_object();
  w.key("kind").value(kind);
  w.key("message").value(d.message);
  w.key("informative").value(d.informative);
  w.key("buttons").begin_array();
  for (const auto& b : d.buttons) w.value(b);
  w.end_array();
  w.key("answer").verbatim(answer_json);
  w.end_object();
  return "dialog: " + w.text();
}

int ScriptedDialogs::message(const MessageDialog& d) {
  std::lock_guard lk(mu_);
  int answer = -1;
  if (auto line = next()) {
    int v = -1;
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

std::optional<std::vector<std::string>> ScriptedDialogs::pick_folders(const std::string& title) {
  std::lock_guard lk(mu_);
  std::optional<std::vector<std::string>> answer;
  if (auto line = next()) {
    std::vector<std::string> folders;
    if (json::Decode(*line, folders)) answer = std::move(folders);
  }
  std::string answer_json = "-1";
  if (answer) {
    json::Writer w(json::WriteOptions{.escape_html = false});
    w.begin_array();
    for (const auto& f : *answer) w.value(f);
    w.end_array();
    answer_json = w.text();
  }
  std::string out = DialogLine("folders", MessageDialog{title, "", {}}, answer_json);
  std::fprintf(log_, "%s\n", out.c_str());
  std::fflush(log_);
  return answer;
}

}  // namespace vel::desktop
