// The passes: `Pass` over the listed listeners, `Probe` for web pages, `ask` and `readModels` for model
// lists, and `discover`, the daemon's task that runs a pass every period.
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "daemon/daemonlog.h"
#include "daemon/discovery/discovery.h"
#include "daemon/discovery/loopback.h"
#include "lib/json/json.h"

namespace vel::daemon {

namespace {

bool serverError(int status) {
  return status >= 500 && status <= 599;
}

std::string joinHostPort(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// Counts code points by counting every byte that is not a UTF-8 continuation byte (10xxxxxx): "é",
// encoded as two bytes, counts as one.
size_t runes(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A member that decodes as a string, else empty (a value of the wrong type is left at its zero value).
std::string text(const json::Value& item, std::string_view name) {
  const json::Value* v = item.find(name);
  return v && v->is_string() ? v->str() : std::string();
}

// A member that is present: absent and null are not.
const json::Value* present(const json::Value& item, std::string_view name) {
  const json::Value* v = item.find(name);
  return v && !v->is_null() ? v : nullptr;
}

// Whether an OpenAI-style item answers chat: not when its task, model type or output modalities say
// otherwise.
bool chatByFields(const json::Value& item) {
  // A field counts only when it is present and not null, and then it must hold exactly the chat
  // value: task 5 or model_type "embedding" both rule chat out.
  if (const auto* task = present(item, "task");
      task && !(task->is_string() && task->str() == "text-generation"))
    return false;
  if (const auto* mt = present(item, "model_type"); mt && !(mt->is_string() && mt->str() == "LLM"))
    return false;
  // An architecture without an output_modalities array leaves the item as chat; an array with no
  // "text" string, such as ["image"], rules it out.
  if (const auto* arch = present(item, "architecture"); arch && arch->is_object()) {
    if (const auto* out = present(*arch, "output_modalities"); out && out->is_array()) {
      bool text = false;
      for (const auto& m : out->items()) text = text || (m.is_string() && m.str() == "text");
      if (!text) return false;
    }
  }
  return true;
}

}  // namespace

// Ollama lists under "models" at /api/tags with ids in "name"; the OpenAI-style /v1/models must
// say object "list" and lists under "data" with ids in "id". On any failure out.models stays
// unset, which ask reads as no answer. `kinds` caches Ollama chat verdicts by digest across calls,
// so /api/show is asked once per digest.
ReadModels readModels(const Context& ctx, const DiscoveryTimes& t, const std::string& ip, int port,
                      std::string_view name, bool peek, std::map<std::string, bool>& kinds) {
  ReadModels out;
  auto addrs = loopbacks(ip);
  bool ollama = name == "ollama";
  std::string_view path = ollama ? "/api/tags" : "/v1/models";
  Got g = get(ctx, t, addrs, port, path, "", peek, true);
  // A 403 gets one more try with an explicit localhost Host header and without peek, and its
  // answer replaces g.
  if (g.status == 403) g = get(ctx, t, addrs, port, path, "localhost:" + std::to_string(port), false, true);
  if (g.status != 200) {
    // Only the get failures -1 and -2 or a 5xx mark the read as worth retrying; a 404 or 401 does
    // not.
    out.retry = g.status == -1 || g.status == -2 || serverError(g.status);
    return out;
  }
  auto doc = json::Parse(g.content, {.max_size = kJSONLimit + 1});
  if (!doc) return out;
  json::Value list;
  if (doc->is_object()) {
    if (ollama) {
      if (const auto* m = doc->find("models")) list = *m;
    } else {
      const json::Value* object = doc->find("object");
      if (!object || !object->is_string() || object->str() != "list") return out;
      if (const auto* d = doc->find("data")) list = *d;
    }
  }
  if (!list.is_array()) return out;  // absent, null or not a list
  std::vector<Model> models;
  bool showTimedOut = false;
  for (const auto& item : list.items()) {
    const json::Value* idv = item.is_object() ? item.find(ollama ? "name" : "id") : nullptr;
    // An item that is not an object, or whose id is not a string, discards the whole list and not
    // just that item.
    if (!idv || !idv->is_string()) return {};
    std::string listed = idv->str();
    std::string id = withoutControls(listed);
    size_t n = runes(id);
    // An id that is empty once control characters are removed, or longer than kMaxIDLength code
    // points, skips only that item.
    if (n < 1 || n > kMaxIDLength) continue;
    bool chat = chatByFields(item);
    // Only local Ollama models, those without remote_host, get the /api/show check, and the
    // request names the model by its id as listed, before controls are removed.
    if (ollama && text(item, "remote_host").empty()) {
      std::string digest = text(item, "digest");
      if (auto it = kinds.find(digest); it != kinds.end()) {
        chat = it->second;
      } else if (showTimedOut) {
        chat = true;
      } else {
        json::Writer w;
        w.begin_object().member("model", listed).end_object();
        Got s = get(ctx, t, addrs, port, "/api/show", "", false, true, w.finish().value_or("{}"));
        if (s.status == -1) {
          showTimedOut = true;
          chat = true;
        } else {
          std::vector<std::string> caps;
          if (auto sd = json::Parse(s.content, {.max_size = kJSONLimit + 1}); sd && sd->is_object()) {
            if (const auto* c = sd->find("capabilities"); c && c->is_array()) {
              for (const auto& x : c->items()) {
                if (!x.is_string()) {
                  caps.clear();
                  break;
                }
                caps.push_back(x.str());
              }
            }
          }
          // No capabilities, a non-array, or any non-string entry leaves caps empty, which counts
          // as chat; otherwise it is chat only when "completion" is listed, so ["embedding"] is
          // not. The verdict is cached only when the call did not time out.
          chat = caps.empty() || std::find(caps.begin(), caps.end(), "completion") != caps.end();
          kinds[digest] = chat;
        }
      }
    }
    models.push_back({id, chat});
  }
  out.models = std::move(models);
  return out;
}

// Models are read only while the state is open or a list was already found, and peek follows open.
// A found list closes the state; a failed read leaves any earlier list in place and keeps the
// state open only if the read asks for retry.
void ask(const Context& ctx, const DiscoveryTimes& t, probed& p, const Listener& l) {
  if (!p.open && !p.service.Models) return;
  auto r = readModels(ctx, t, l.IP, l.Port, l.Name, p.open, p.kinds);
  p.open = p.open && r.retry;
  if (r.models) {
    p.service.Models = std::move(r.models);
    p.open = false;
  }
}

// The result is {web, title, retry}. A timeout or 5xx on the first answer means not web but worth
// retrying; a non-HTML answer, or a status other than 2xx, 401, 403 or a redirect, means not web
// and not worth retrying.
Probed Probe(const Context& ctx, const DiscoveryTimes& t, const std::string& ip, int port) {
  auto addrs = loopbacks(ip);
  std::string portText = std::to_string(port);
  std::string host;
  Got g = get(ctx, t, addrs, port, "/", host, true, false);
  if (g.status == 403) {
    host = "localhost:" + portText;
    g = get(ctx, t, addrs, port, "/", host, false, false);
  }
  auto redirect = [](int s) { return s >= 300 && s <= 399; };
  if (g.status == -1 || serverError(g.status)) return {false, "", true};
  if (!redirect(g.status) &&
      (!g.html || !((g.status >= 200 && g.status <= 299) || g.status == 401 || g.status == 403))) {
    return {false, "", false};
  }
  // Redirects on the same server are followed, at most two of them: a server that keeps redirecting (to
  // itself, say) ends the probe at the third as a web page without a title.
  URLRef current;
  current.path = "/";
  for (int redirects = 1; redirect(g.status); ++redirects) {
    if (redirects > 2 || g.location.empty()) return {true, "", false};
    auto loc = ParseURLRef(g.location);
    if (!loc) return {true, "", false};
    URLRef next = ResolveURLRef(current, *loc);
    // Only a target on this same server and port is followed; any other location ends the probe as
    // a web page without a title.
    if (!here(next.String(), portText)) return {true, "", false};
    current = next;
    g = get(ctx, t, addrs, port, current.RequestURI(), host, false, false);
  }
  // Past this point the port counts as web, so failures still report web: retry only on a timeout
  // or 5xx, and no title for a 401 or 403.
  if (g.status == -1 || serverError(g.status)) return {true, "", true};
  if (g.status < 200 || g.status > 299) return {true, "", false};
  return {true, g.content, false};
}

// Listeners are keyed by (port, PID). A known one whose tries are used up, or any known one once
// kNewProbes probes are picked, keeps its state and is only re-asked for models. Others are
// probed, at most kNewProbes per pass. An unknown listener beyond that cap, and any listener no
// longer listed, is left out of the new known map.
std::vector<Service> Pass(const Context& ctx, Discovery& d, const std::vector<Listener>& listeners) {
  struct Job {
    const Listener* l;
    bool probe;  // else a re-read of the model list
    probed state;
  };
  std::vector<Job> jobs;
  std::map<std::pair<int, int>, probed> next;
  size_t picked = 0;
  for (const auto& l : listeners) {
    auto key = std::make_pair(l.Port, l.PID);
    auto it = d.known.find(key);
    if (it != d.known.end() && (it->second.left == 0 || picked >= kNewProbes)) {
      next[key] = it->second;
      if (it->second.service.Models || it->second.open) jobs.push_back({&l, false, it->second});
    } else if (picked < kNewProbes) {
      ++picked;
      jobs.push_back({&l, true, it != d.known.end() ? it->second : probed{}});
    }
  }
  std::mutex mu;  // guards next
  {
    // Each job gets its own thread, and the jthreads join as this block ends, so next is complete
    // before it replaces d.known.
    std::vector<std::jthread> running;
    for (auto& job : jobs) {
      running.emplace_back([&ctx, &d, &mu, &next, &job] {
        const Listener& l = *job.l;
        probed s = job.state;
        if (job.probe) {
          Probed p = Probe(ctx, d.times, l.IP, l.Port);
          // A probe that asks for a retry uses one of the listener's remaining tries (2 becomes
          // 1), never going below 0. A conclusive probe sets left to 0, so later passes only
          // re-read models.
          s.left = p.retry ? std::max(0, s.left - 1) : 0;
          std::string name = Clean(p.title);
          if (name.empty()) name = Clean(l.Name);
          ask(ctx, d.times, s, l);
          s.service = Service{l.Port, name, p.web, s.service.Models, joinHostPort(l.IP, l.Port)};
        } else {
          ask(ctx, d.times, s, l);
        }
        std::lock_guard lk(mu);
        next[{l.Port, l.PID}] = std::move(s);
      });
    }
  }
  d.known = std::move(next);

  // Models are capped across all services. Each id is kept once, in listener order, and the first
  // model that would exceed kMaxModelIDs ids or kMaxModelsJSON bytes drops every later model; the
  // services themselves are all kept.
  std::vector<Service> out;
  std::set<std::string> ids;
  size_t jsonBytes = 2;  // "[" and "]"
  bool full = false;
  for (const auto& l : listeners) {
    auto it = d.known.find({l.Port, l.PID});
    if (it == d.known.end()) continue;
    Service s = it->second.service;
    if (s.Models) {
      std::vector<Model> kept;
      for (auto& m : *s.Models) {
        if (full || ids.contains(m.ID)) continue;
        json::Writer w;
        w.begin_object().member("id", m.ID).member("chat", m.Chat).end_object();
        // Each kept model adds its encoded object, plus a comma from the second one on. With the
        // brackets, objects of 20 and 22 bytes make 2 + 20 + 23 = 45.
        size_t add = w.finish().value_or("").size() + (ids.empty() ? 0 : 1);
        if (ids.size() + 1 > kMaxModelIDs || jsonBytes + add > kMaxModelsJSON) {
          full = true;
          continue;
        }
        ids.insert(m.ID);
        jsonBytes += add;
        kept.push_back(std::move(m));
      }
      s.Models = std::move(kept);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Runs a pass at once and then once per period until ctx ends, handing each pass's services to
// store, while d carries the probe state between passes. A listing error is logged only when its
// text differs from the previous pass's, and a success clears it. The daemon's own pid goes to
// Listed.
void discover(const Context& ctx, const std::function<void(std::vector<Service>)>& store,
              DiscoveryTimes times) {
  Discovery d;
  d.times = times;
  std::string previous;
  while (!ctx.done()) {
    std::string error;
    auto l = listening(ctx);
    if (!l) {
      error = l.error().message();
      if (error != previous) logLine("native: listing listening programs: " + error);
    } else {
      store(Pass(ctx, d, Listed(l->listeners, l->first, l->last, static_cast<int>(::getpid()))));
    }
    previous = error;
    if (ctx.wait_for(d.times.period)) return;
  }
}

std::string ServicesJSON(const std::vector<Service>& services) {
  json::Writer w;
  WriteServices(w, services);
  auto r = w.finish();
  // An empty array stands in when the writer fails.
  return r ? *r : std::string("[]");
}

}  // namespace vel::daemon
