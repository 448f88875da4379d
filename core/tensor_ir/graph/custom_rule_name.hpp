// What the graph knows of a custom differentiation rule: its name, which the IR listing
// prints.
//
// The rule itself (`TensorCustomRule`, custom_rule.hpp of the custom-rules module) holds
// graphs, so it lives above the graph module, and graph nodes hold a handle to this first
// part of it. Only `TensorCustomRule` can make or copy one (the constructors are private
// to it), so every `CustomRuleName` is the first part of a whole rule, and the modules
// that know the rule turn a handle back into it (`custom::rule_of`).
#pragma once

#include <string>
#include <utility>

namespace morvex {

class TensorCustomRule;

class CustomRuleName {
 public:
  // The rule's name, used in every message about the rule.
  std::string name;

 protected:
  // A rule is destroyed as a whole, through the handle's own deleter.
  ~CustomRuleName() = default;

 private:
  friend class TensorCustomRule;
  explicit CustomRuleName(std::string rule_name) : name(std::move(rule_name)) {}
  CustomRuleName(const CustomRuleName&) = default;
  CustomRuleName(CustomRuleName&&) noexcept = default;
  CustomRuleName& operator=(const CustomRuleName&) = default;
  CustomRuleName& operator=(CustomRuleName&&) noexcept = default;
};

}  // namespace morvex
