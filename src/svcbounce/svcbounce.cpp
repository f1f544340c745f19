/*
 * Turns the process's argument list into restart options and gives callers an output object, the
 * configuration and a change of user ids. parseargv() works on a copy of the list, looks up each
 * option-like word before a "--" with find_option() in the kOptions table, and writes the words it
 * did not use back to the shared list. Options take effect from left to right, and what still
 * contradicts is settled after the loop. The configuration and id functions just pass their
 * arguments on to other modules.
 */
#include "svcbounce/svcbounce.h"

#include "posix/access_ids.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include "base/string_func.h"
#include "servicemanager/run_context.h"
#include "config/load_zq_conf.h"
#include "output/formatted_terminal.h"
#include "output/html.h"

namespace Zembra::SvcBounce {

namespace {

enum class Kind { Flag, Negatable, Value };

struct OptionDecl {
  const char* name;
  Kind kind;
};

// In the order in which the options are declared.
constexpr OptionDecl kOptions[] = {
    {kOptStatus, Kind::Flag},        {kOptCheck, Kind::Flag},          {kOptVerbose, Kind::Flag},
    {kOptDebug, Kind::Negatable},    {kOptRestartAttempts, Kind::Value}, {kOptStop, Kind::Negatable},
    {kOptReload, Kind::Negatable},   {kOptRestart, Kind::Negatable},   {kOptGraceful, Kind::Flag},
};

using StringFunc::lower;

struct Match {
  // Index into kOptions; -1 stands for no entry and must not be used as an index.
  int option = -1;
  bool negated = false;
};

// The option that `name` (lower case) names: exactly, or as the prefix of
// exactly one option name (negated forms included).
std::optional<Match> find_option(const std::string& name) {
  struct Candidate {
    std::string text;
    Match match;
  };
  std::vector<Candidate> cands;
  // A negatable option adds two more spellings: for stop the candidates are "stop", "nostop" and
  // "no-stop".
  for (int i = 0; i < int(std::size(kOptions)); ++i) {
    cands.push_back({kOptions[i].name, {i, false}});
    if (kOptions[i].kind == Kind::Negatable) {
      cands.push_back({std::string("no") + kOptions[i].name, {i, true}});
      cands.push_back({std::string("no-") + kOptions[i].name, {i, true}});
    }
  }
  // Full names are tried first, so an option whose name also begins a longer one could still be
  // reached.
  for (const auto& c : cands)
    if (c.text == name) return c.match;
  std::optional<Match> found;
  for (const auto& c : cands) {
    if (c.text.compare(0, name.size(), name) != 0) continue;
    // Candidates conflict when they differ in meaning, not in spelling: "res" finds restart, "re"
    // fits both reload and restart and finds nothing, and "nod" finds the negated debug.
    if (found && (found->option != c.match.option || found->negated != c.match.negated)) return std::nullopt;
    found = c.match;
  }
  return found;
}

using StringFunc::env_true;

}  // namespace

std::vector<std::string> _get_argv() { return ServiceManager::RunContext::argv(); }

void _set_argv(std::vector<std::string> words) { ServiceManager::RunContext::argv() = std::move(words); }

ParsedOptions parseargv() {
  ParsedOptions r;
  std::vector<std::string> words = _get_argv();
  std::vector<std::string> left;

  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The "--" stays in the list together with everything behind it, so a later reader can still
    // tell where the options end.
    if (w == "--") {
      left.insert(left.end(), words.begin() + long(i), words.end());
      break;
    }
    size_t skip = 0;
    // A single '-' or '+' introduces an option just as "--" does; a lone "-" or "+" is an ordinary
    // word.
    if (w.size() > 2 && w.compare(0, 2, "--") == 0) skip = 2;
    else if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) skip = 1;
    if (skip == 0) {
      left.push_back(w);
      continue;
    }
    std::string body = w.substr(skip);
    std::optional<std::string> inline_value;
    // "--attempt=3" becomes the name "attempt" with the value "3"; "--attempt=" gives an empty
    // value, which is accepted.
    if (auto eq = body.find('='); eq != std::string::npos) {
      inline_value = body.substr(eq + 1);
      body.resize(eq);
    }
    auto m = body.empty() ? std::nullopt : find_option(lower(body));
    if (!m) {
      left.push_back(w);
      continue;
    }
    const OptionDecl& decl = kOptions[m->option];
    if (decl.kind != Kind::Value && inline_value) {  // a flag takes no value
      left.push_back(w);
      continue;
    }
    const std::string name = decl.name;
    if (decl.kind == Kind::Value) {
      std::string value;
      // A value in the next word must be non-empty and must not begin with '-': "--attempt -1"
      // leaves both words unparsed, while "--attempt=-1" sets "-1".
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < words.size() && !words[i + 1].empty() && words[i + 1][0] != '-') {
        value = words[++i];
      } else {
        left.push_back(w);
        continue;
      }
      r.restart_attempts = value;
      continue;
    }
    bool on = !m->negated;
    if (name == kOptStatus) r.status = true;
    else if (name == kOptCheck) r.check = true;
    else if (name == kOptVerbose) r.verbose = 1;
    else if (name == kOptGraceful) r.graceful = true;
    else if (name == kOptDebug) r.verbose = on ? 2 : 0;
    else if (name == kOptStop || name == kOptReload) {
      // A negated stop or reload asks for a restart. Either form cancels an earlier check or
      // status, so word order counts: "--check --stop" stops, "--stop --check" checks.
      r.restart = on ? (name == kOptStop ? STOP : RELOAD) : RESTART;
      r.check = r.status = false;
    } else if (name == kOptRestart) {
      if (on) {
        r.restart = RESTART;
        r.check = r.status = false;
      } else {
        // A negated restart, unlike the other action words, leaves an earlier check or status in
        // force.
        r.restart = 0;
      }
    }
  }
  _set_argv(std::move(left));

  // A query outranks any action, and the settings that only matter to an action are dropped with
  // it.
  if (r.status || r.check) {
    r.restart = 0;
    r.graceful.reset();
    r.restart_attempts.reset();
  } else if (!r.restart) {
    r.status = true;
    r.graceful.reset();
    r.restart_attempts.reset();
  }
  if (r.check && env_true("SVCBOUNCE_CHECKMODE_HEADER")) {
    std::fputs(kCheckModeHeader, stdout);
    // Flushed at once so that output written directly to the descriptor, or by a child, cannot
    // come out ahead of the header.
    std::fflush(stdout);
  }
  return r;
}

std::shared_ptr<Output> get_formatted_output_object(
    const std::vector<std::string>& words) {
  // The search is case-sensitive and looks anywhere in a word, so "--html" and "page.html" both
  // select the HTML formatter.
  for (const auto& w : words)
    if (w.find("html") != std::string::npos) return std::make_shared<Output::Formatted::HTML>();
  return std::make_shared<Output::Formatted::Terminal>();
}

std::map<std::string, std::string> loadzqconfig() { return Config::LoadZqConf::loadzqconf(); }

int runasuser(const std::string& user, const std::function<int()>& code) {
  return AccessIds::runasuser(user, code);
}

int setuids(uid_t uid, gid_t gid, const std::string& user_name) {
  return AccessIds::SetUids::setuids(uid, gid, user_name);
}

void _croak(const std::string& message) { throw std::runtime_error(message); }

}  // namespace Zembra::SvcBounce
