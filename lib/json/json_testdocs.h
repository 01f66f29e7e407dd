// Documents of a chosen size and a realistic shape, for lib/json's memory tests and its benchmark: a "lease"
// frame as the cloud sends it (Python's separators, as its fake writes them), arrays of numbers, and the
// record the daemon decodes a frame into.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/json.h"

namespace vel::json::testdocs {

namespace detail {

inline std::string Hex(uint64_t seed, size_t digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < digits; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    out += kDigits[(x >> 41) & 15];
  }
  return out;
}

inline std::string Base64(uint64_t seed, size_t n) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint64_t x = seed * 0x2545F4914F6CDD1Dull + 7;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += kDigits[x & 63];
  }
  return out;
}

// One of the person's machines as it appears in a lease: a source, a host and a listed device.
inline std::string Source(size_t i) {
  return R"({"device_id": "d)" + Hex(i, 31) + R"(", "node_key": "nodekey:)" + Hex(i + 1, 64) +
         R"(", "grant_revision": )" + std::to_string(3 + i % 17) +
         R"(, "allow": ["shell", "git", "models"], )" + R"("limit": ")" + (i % 3 == 0 ? "read_only" : "") +
         R"(", "home": "/Users/person)" + std::to_string(i) + R"("})";
}

inline std::string Host(size_t i) {
  return R"({"device_id": "d)" + Hex(i, 31) + R"(", "node_key": "nodekey:)" + Hex(i + 1, 64) +
         R"(", "key": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI)" + Base64(i, 43) + R"(", "user": "person", )" +
         R"("aliases": ["mac)" + std::to_string(i) + R"(", "mac)" + std::to_string(i) + R"(.vel"]})";
}

inline std::string Device(size_t i) {
  return R"({"device_id": "d)" + Hex(i, 31) + R"(", "name": "Person\u2019s MacBook Pro )" +
         std::to_string(i) + R"(", "mode": ")" + (i % 2 ? "workspace" : "full_access") +
         R"(", "alias": "mac)" + std::to_string(i) + R"(", "state": ")" + (i % 4 ? "online" : "offline") +
         R"(", "last_seen_at": )" + std::to_string(1718000000000 + i * 7919) + R"(, "core_version": "2.)" +
         std::to_string(i % 9) + R"(.1", "team": {"slug": "acme", "name": "Acme \"Labs\""}})";
}

inline std::string Join(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out + "]";
}

}  // namespace detail

// A "lease" frame of at most `bytes` bytes (and within a few hundred of it), its lists as long as it takes.
inline std::string LeaseFrame(size_t bytes) {
  auto frame = [](size_t peers) {
    std::vector<std::string> sources, hosts, devices;
    for (size_t i = 0; i < peers; ++i) {
      sources.push_back(detail::Source(i));
      hosts.push_back(detail::Host(i));
      devices.push_back(detail::Device(i));
    }
    return std::string(R"({"type": "lease", "seq": 1042, "ttl_ms": 60000, "epoch": 3, "revision": "r17-)") +
           std::to_string(peers) + R"(", "target": {"grant_id": "g)" + detail::Hex(99, 23) +
           R"(", "grant_revision": 12, "policy": {"revision": 4, "mode": "workspace", "folders": )" +
           R"(["/Users/person/src", "/Users/person/work/\u00e9t\u00e9"]}, "rules": null, "record": {"notice": )" +
           R"("Sessions on this Mac are recorded.\nAsk the team <admin@acme> if in doubt."}}, "sources": )" +
           detail::Join(sources) + ", \"hosts\": " + detail::Join(hosts) +
           R"(, "account": {"provider": "github", "login": "person", "id": 5551234}, "devices": )" +
           detail::Join(devices) +
           R"(, "approval": {"team": {"slug": "acme", "name": "Acme"}, "state": "approved"}})";
  };
  size_t lo = 0, hi = 1;
  while (frame(hi).size() <= bytes) hi *= 2;
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    (frame(mid).size() <= bytes ? lo : hi) = mid;
  }
  std::string out = frame(lo);
  out.append(bytes - out.size(), ' ');  // trailing white space brings it to the exact size
  return out;
}

// `[0,0,…,0]` of exactly `bytes` bytes (at least 3).
inline std::string Zeros(size_t bytes) {
  std::string out = "[0";
  while (out.size() + 3 <= bytes) out += ",0";
  out += ']';
  out.append(bytes - out.size(), ' ');
  return out;
}

// An array of assorted numbers (integers, fractions, exponents, negatives) of exactly `bytes` bytes.
inline std::string Numbers(size_t bytes) {
  std::string out = "[";
  for (uint64_t i = 0;; ++i) {
    std::string n;
    switch (i % 4) {
      case 0:
        n = std::to_string(i * 7919 % 1000003);
        break;
      case 1:
        n = "-" + std::to_string(i % 977) + "." + std::to_string(i % 89);
        break;
      case 2:
        n = std::to_string(i % 31) + ".5e" + std::to_string(i % 12);
        break;
      default:
        n = std::to_string(1718000000000 + i);
    }
    if (out.size() + n.size() + 2 > bytes) break;
    if (i) out += ',';
    out += n;
  }
  out += ']';
  out.append(bytes - out.size(), ' ');
  return out;
}

// The record a frame from the cloud is decoded into (every member any frame uses), and a listed device.
struct ViewDevice {
  std::string device_id, name;
  std::optional<std::string> mode, alias;
  std::string state;
  std::optional<int64_t> last_seen_at;
  std::optional<std::string> core_version;
  Raw team;
};
inline void JsonFields(auto& f, ViewDevice& d) {
  f("device_id", d.device_id);
  f("name", d.name);
  f("mode", d.mode);
  f("alias", d.alias);
  f("state", d.state);
  f("last_seen_at", d.last_seen_at);
  f("core_version", d.core_version);
  f("team", d.team);
}

struct Message {
  std::string type, id, key, queue, revision;
  int64_t through = 0, seq = 0, ttl_ms = 0, epoch = 0;
  Raw target;
  std::vector<Raw> sources, hosts;
  Raw account;
  std::vector<ViewDevice> devices;
  Raw approval;
};
inline void JsonFields(auto& f, Message& m) {
  f("type", m.type);
  f("id", m.id);
  f("key", m.key);
  f("queue", m.queue);
  f("through", m.through);
  f("seq", m.seq);
  f("ttl_ms", m.ttl_ms);
  f("epoch", m.epoch);
  f("revision", m.revision);
  f("target", m.target);
  f("sources", m.sources);
  f("hosts", m.hosts);
  f("account", m.account);
  f("devices", m.devices);
  f("approval", m.approval);
}

}  // namespace vel::json::testdocs
