// Zembra::Validate::AnyAllMatcher: combines a predicate over a list of
// names, asking that all of them (the default) or any of them hold.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Zembra::Validate::AnyAllMatcher {

inline constexpr std::string_view kMatchAll = "all";
inline constexpr std::string_view kMatchAny = "any";
// Keys of a rule map: the names and the match type.
inline constexpr std::string_view kItemsKey = "items";
inline constexpr std::string_view kMatchKey = "match";

struct Spec {
  std::vector<std::string> items;
  std::string match;  // kMatchAll, kMatchAny, or empty for kMatchAll
};

using Predicate = std::function<bool(const std::string&)>;

// The all type: true when every item holds (also for no items).  The any
// type: true when at least one item holds.  Another match word throws an
// InvalidParameter exception that names it.
bool match(const Spec& spec, const Predicate& predicate);
// One name: the predicate's answer.
bool match(const std::string& name, const Predicate& predicate);

// An empty type becomes kMatchAll; an unknown one throws InvalidParameter.
std::string normalize_match_type(std::string_view type);

}  // namespace Zembra::Validate::AnyAllMatcher
