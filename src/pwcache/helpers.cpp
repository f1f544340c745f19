#include "pwcache/helpers.h"

#include <cstdio>

#include "errors/carp.h"
#include "errors/exception.h"

namespace Zembra::PwCache::Helpers {

namespace {
struct State {
  std::shared_ptr<AttachedCache> cache;
  bool tied = false;
  bool skip = false;
};
State& state() {
  static State s;
  return s;
}
}  // namespace

void init(std::shared_ptr<AttachedCache> cache, std::optional<bool> skip_value) {
  tiedto(std::move(cache));
  state().skip = skip_value.value_or(false);
}

void tiedto(std::shared_ptr<AttachedCache> cache) {
  state().cache = std::move(cache);
  state().tied = state().cache != nullptr;
}

std::shared_ptr<AttachedCache> tiedto() { return state().tied ? state().cache : nullptr; }
bool istied() { return state().tied; }
void deinit() {
  state().tied = false;
  state().cache.reset();
}

void no_uid_cache() { state().skip = true; }
void uid_cache() { state().skip = false; }
bool skip_uid_cache() { return state().skip; }

void confess(const std::string& message) {
  auto e = Exception::create_base_raw(message);
  e.set_longmess(current_stack_trace(2));
  throw e;
}

void cluck(const std::string& message) { Carp::warn(message); }

}  // namespace Zembra::PwCache::Helpers
