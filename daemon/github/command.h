// `vel github`: the pull-request and checks client of an SSH session, and its pieces with contracts of their
// own (exposed for their tests).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/github/credential.h"
#include "lib/base/error.h"

namespace vel::daemon {

// The command: `args` are the words after "github". Exits 0, 1 on a failure it reports, 2 on a usage error.
int GitHub(const std::vector<std::string>& args, FILE* out, FILE* err);

// The flags of every subcommand, each as -name or --name; a text flag takes its value as the next word or
// after "=", a switch none or one after "=". Words that are not flags are kept in order as positional
// arguments, and parsing goes on after them. nullopt for an unknown flag, "-h", or a missing value.
struct commandFlags {
  std::string remote = "origin";
  std::string repo;
  bool json = false;
  std::string title;
  std::string body;
  std::string bodyFile;
  std::string base;
  std::string head;
  std::string state = "open";
  bool draft = false;
  std::vector<std::string> positional;
};
std::optional<commandFlags> parseCommandFlags(const std::vector<std::string>& args);

// OWNER/NAME (as written) from a remote URL of the code host in one of its three forms; nullopt otherwise.
std::optional<std::string> remoteRepository(std::string_view url);

// git's standard output with surrounding white space removed, and an error when git failed.
std::pair<std::string, std::optional<Error>> gitOutput(const std::vector<std::string>& args);

// One POST /v1/github of `request`, with one wait for a person's approval and one retry after it.
struct githubCallResult {
  int status = 0;
  std::optional<Error> err;
  brokerReply reply;
  std::string result;       // the reply's raw "result"
  std::optional<int> exit;  // set when the command must end with it
};
githubCallResult githubCall(const std::string& url, const std::string& request, FILE* err);

// The result of `operation` in short lines; nothing for another operation.
void printResult(FILE* out, std::string_view operation, std::string_view raw);

}  // namespace vel::daemon
