// The records of the lease exchange with the cloud, shared by the components that act on them: what a renewal
// reports (the local services), what a "lease" frame grants (`Lease` with its target, sources and hosts) and
// what the view shows (the person's devices and the team's approval of this computer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/json.h"

namespace vel::daemon {

struct Team {
  std::string Slug;
  std::string Name;
  bool operator==(const Team&) const = default;
};

// One of the person's devices as the cloud lists it.
struct ViewDevice {
  std::string DeviceID;
  std::string Name;
  std::optional<std::string> Mode;
  std::optional<std::string> Alias;
  std::string State;
  std::optional<int64_t> LastSeenAt;
  std::optional<std::string> CoreVersion;
  std::optional<Team> TeamOf;  // "team"; left out when absent
  bool operator==(const ViewDevice&) const = default;
};

// The team's approval of this computer.
struct Approval {
  Team TeamOf;
  std::string State;  // "blocked", "waiting", ...
};

// A machine that may connect to this one.
struct Source {
  std::string DeviceID;
  std::string NodeKey;
  int64_t GrantRevision = 0;
  std::vector<std::string> Allow;
  std::string Limit;  // "", "read_only" or "models"
  std::string Home;
  bool operator==(const Source&) const = default;
};

// A machine that this one may reach.
struct Host {
  std::string DeviceID;
  std::string NodeKey;
  std::string Key;   // its SSH host key
  std::string User;  // its account name
  std::vector<std::string> Aliases;
  bool operator==(const Host&) const = default;
};

// This device as the target of grants. Raw members keep the member's JSON text (empty when absent).
struct Target {
  std::string GrantID;
  int64_t GrantRevision = 0;
  json::Raw Policy;  // dropped (empty) when the target was unacceptable: no new connection is admitted then
  json::Raw Rules;   // null or an object
  json::Raw Record;  // present (null included) when the target asks for an activity log
  bool hasRecord() const { return !Record.empty(); }
  // The notice shown at session start: empty when "record" is absent or null, else its only member "notice".
  Result<std::string> notice() const;
  bool operator==(const Target&) const = default;
};

// What the cloud currently allows, built from a "lease" frame.
struct Lease {
  int64_t Epoch = 0;
  std::string Revision;
  std::optional<struct Target> Target;
  std::vector<Source> Sources;
  std::vector<Host> Hosts;
  // "<epoch>/<revision>": how leases are told apart.
  std::string key() const { return std::to_string(Epoch) + "/" + Revision; }
  bool operator==(const Lease&) const = default;
};

// A refusal of `Folders` (never produced in this system).
struct Refusal {
  std::string Code;
  int64_t Index = 0;
};

// A local service found by discovery, as "renew" carries it.
struct Model {
  std::string ID;
  bool Chat = false;
  bool operator==(const Model&) const = default;
};
struct Service {
  int Port = 0;
  std::string Name;
  bool Web = false;
  std::optional<std::vector<Model>> Models;  // left out of "renew" when absent
  std::string Addr;                          // never sent; still part of what counts as a change
  bool operator==(const Service&) const = default;
};
// The services as "renew" carries them: an array of {port, name, web[, models: [{id, chat}]]}.
void WriteServices(json::Writer& w, const std::vector<Service>& services);

}  // namespace vel::daemon
