/*
 * Writes the Adam element formula as CUDA C text: each arithmetic operation returns one
 * parenthesised expression built from its operand texts, while bind and when_nonzero append a
 * four-space-indented statement to body and return the name that later expressions use.
 */
#include "cuda/text/source_arith.hpp"

#include "support/format.hpp"

namespace morvex::cuda::text {

// The parentheses keep the caller's grouping however texts nest; for example, mul(add("a", "b"),
// "c") yields "((a + b) * c)".
std::string SourceArith::add(const std::string& a, const std::string& b) { return format("({} + {})", a, b); }
std::string SourceArith::sub(const std::string& a, const std::string& b) { return format("({} - {})", a, b); }
std::string SourceArith::mul(const std::string& a, const std::string& b) { return format("({} * {})", a, b); }
std::string SourceArith::div(const std::string& a, const std::string& b) { return format("({} / {})", a, b); }
std::string SourceArith::sqrt(const std::string& a) { return format("sqrtf({})", a); }

std::string SourceArith::bind(const char* name, const std::string& a) {
  body += format("    float {} = {};\n", name, a);
  return name;
}

std::string SourceArith::when_nonzero(const std::string& c, const std::string& target, const std::string& a) {
  body += format("    if ({} != 0.0f) {} = {};\n", c, target, a);
  return target;
}

device_optimizer::AdamCoefficients<std::string> SourceArith::coefficients() {
  return {"learning_rate", "beta1",       "beta2",       "one_minus_beta1", "one_minus_beta2",
          "epsilon",       "correction1", "correction2", "weight_decay"};
}

}  // namespace morvex::cuda::text
