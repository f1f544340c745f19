/*
 * Evaluates a rule by normalizing its match word first and then calling the predicate on one item
 * after another until the outcome is settled.
 */
#include "servertype/any_all_matcher.h"

#include "errors/exception.h"

namespace Zembra::Validate::AnyAllMatcher {

std::string normalize_match_type(std::string_view type) {
  if (type.empty()) return std::string(kMatchAll);
  if (type == kMatchAll || type == kMatchAny) return std::string(type);
  throw Exception::create("InvalidParameter",
                          "The “[_1]” value “[_2]” is not valid; use “[_3]” or “[_4]”.",
                          {std::string(kMatchKey), std::string(type), std::string(kMatchAll),
                           std::string(kMatchAny)});
}

bool match(const Spec& spec, const Predicate& predicate) {
  // Comes before the loops, so a bad match word throws even when the list is empty.
  const std::string type = normalize_match_type(spec.match);
  if (type == kMatchAll) {
    for (const auto& item : spec.items)
      if (!predicate(item)) return false;
    return true;
  }
  // The first hit ends the loop; an empty list gives false here, while the all type gives true.
  for (const auto& item : spec.items)
    if (predicate(item)) return true;
  return false;
}

bool match(const std::string& name, const Predicate& predicate) { return predicate(name); }

}  // namespace Zembra::Validate::AnyAllMatcher
