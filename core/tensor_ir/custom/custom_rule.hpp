// A user-defined differentiation rule, shared by the `Custom` nodes of its calls.
//
// This first form holds only what graphs read of a rule: its name, which the IR
// listing prints. The differentiation transforms give it its graphs.
#pragma once

#include <string>

namespace morvex {

class TensorCustomRule {
 public:
  explicit TensorCustomRule(std::string name) : name(std::move(name)) {}

  std::string name;
};

}  // namespace morvex
