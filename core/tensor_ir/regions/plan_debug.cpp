// Debug forms of the region plans: "TypeName { field: value, ... }" with every declared
// field in order, derived from the field declarations.
#include "support/format.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex {

namespace {

// One overload per field type, all declared before the templates that call them (the
// standard containers bring no namespace of ours for lookup to find them by).
void put(std::string& out, std::size_t value);
void put(std::string& out, const std::string& text);
void put(std::string& out, const Shape& shape);
void put(std::string& out, const std::vector<Shape>& shapes);
void put(std::string& out, const std::vector<std::string>& texts);
void put(std::string& out, const TensorExecutionPlan& plan);
void put(std::string& out, const SharedLoopDerivatives& derivatives);
void put(std::string& out, const TensorRegion& region);
void put(std::string& out, const TensorMultiRegion& region);
void put(std::string& out, const TensorRegionJvpPlan& plan);
void put(std::string& out, const TensorRegionVjpPlan& plan);
void put(std::string& out, const TensorForiExecutionPlan& plan);
void put(std::string& out, const TensorScanExecutionPlan& plan);
template <class V>
void put(std::string& out, const std::map<std::string, V, std::less<>>& map);

// fields::for_each_field visits the record's fields in declaration order. Each value goes to the
// put overload for its type, so a new field type needs a put overload above.
template <fields::Record R>
std::string record_text(std::string_view name, const R& record) {
  std::string out(name);
  out += " { ";
  // Suppresses the separator before the first field. Fields a and b give "Name { a: ..., b: ...
  // }", and a record with no fields gives "Name {  }".
  bool first = true;
  fields::for_each_field(record, [&](auto field) {
    if (!first) out += ", ";
    first = false;
    out += field.name;
    out += ": ";
    put(out, field.value);
  });
  out += " }";
  return out;
}

// {"a": value, ...} in key order.
template <class V>
void put(std::string& out, const std::map<std::string, V, std::less<>>& map) {
  out += '{';
  bool first = true;
  // Entries follow the map's key order. Each value recurses through put, so nested maps and plans
  // print in place.
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += quoted_name(key);
    out += ": ";
    put(out, value);
  }
  out += '}';
}

// A derivative slot: None before the first request, then Ok(plan) or Err("message").
template <class T>
void put_slot(std::string& out, const OnceSlot<T>& slot) {
  const Result<T>* outcome = slot.peek();
  // A null outcome prints None. A stored failure prints its message quoted, with quoted_name.
  if (outcome == nullptr) {
    out += "None";
  } else if (outcome->has_value()) {
    out += "Ok(";
    // Dereferencing twice reaches the stored plan, which prints through the put overload for T.
    put(out, **outcome);
    out += ')';
  } else {
    out += format("Err({})", quoted_name(outcome->error()));
  }
}

void put(std::string& out, std::size_t value) { out += std::to_string(value); }
// Text is quoted with quoted_name, the same as map keys, so names print alike in both places.
void put(std::string& out, const std::string& text) { out += quoted_name(text); }
void put(std::string& out, const Shape& shape) { out += list_form(shape); }
// Each shape uses list_form, and the shapes are joined with ", " inside brackets.
void put(std::string& out, const std::vector<Shape>& shapes) {
  out += '[';
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (i != 0) out += ", ";
    out += list_form(shapes[i]);
  }
  out += ']';
}
void put(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted_name(texts[i]);
  }
  out += ']';
}
// A nested execution plan prints with its own debug_string, not record_text.
void put(std::string& out, const TensorExecutionPlan& plan) { out += debug_string(plan); }
void put(std::string& out, const SharedLoopDerivatives& derivatives) {
  // A null shared pointer prints None instead of being dereferenced.
  if (derivatives == nullptr) {
    out += "None";
    return;
  }
  out += debug_string(*derivatives);
}
void put(std::string& out, const TensorRegion& region) { out += record_text("TensorRegion", region); }
void put(std::string& out, const TensorMultiRegion& region) {
  out += record_text("TensorMultiRegion", region);
}
void put(std::string& out, const TensorRegionJvpPlan& plan) {
  out += record_text("TensorRegionJvpPlan", plan);
}
void put(std::string& out, const TensorRegionVjpPlan& plan) {
  out += record_text("TensorRegionVjpPlan", plan);
}
void put(std::string& out, const TensorForiExecutionPlan& plan) {
  out += record_text("TensorForiExecutionPlan", plan);
}
void put(std::string& out, const TensorScanExecutionPlan& plan) {
  out += record_text("TensorScanExecutionPlan", plan);
}

}  // namespace

// The public forms call record_text directly. The put overloads above use the same type names, so
// a plan prints the same whether it stands alone or is nested in another.
std::string debug_string(const TensorRegion& region) { return record_text("TensorRegion", region); }
std::string debug_string(const TensorMultiRegion& region) { return record_text("TensorMultiRegion", region); }
std::string debug_string(const TensorCondExecutionPlan& plan) {
  return record_text("TensorCondExecutionPlan", plan);
}
std::string debug_string(const TensorWhileExecutionPlan& plan) {
  return record_text("TensorWhileExecutionPlan", plan);
}
std::string debug_string(const TensorForiExecutionPlan& plan) {
  return record_text("TensorForiExecutionPlan", plan);
}
std::string debug_string(const TensorScanExecutionPlan& plan) {
  return record_text("TensorScanExecutionPlan", plan);
}
std::string debug_string(const TensorForiVjpJvpExecutionPlan& plan) {
  return record_text("TensorForiVjpJvpExecutionPlan", plan);
}
std::string debug_string(const TensorScanVjpJvpExecutionPlan& plan) {
  return record_text("TensorScanVjpJvpExecutionPlan", plan);
}
std::string debug_string(const TensorRegionVjpPlan& plan) { return record_text("TensorRegionVjpPlan", plan); }
std::string debug_string(const TensorRegionJvpPlan& plan) { return record_text("TensorRegionJvpPlan", plan); }
// Written by hand, not with record_text, because its two slots print through put_slot. With both
// slots empty it prints "TensorLoopDerivatives { vjp: None, forward_jvp: None }".
std::string debug_string(const TensorLoopDerivatives& derivatives) {
  std::string out = "TensorLoopDerivatives { vjp: ";
  put_slot(out, derivatives.vjp);
  out += ", forward_jvp: ";
  put_slot(out, derivatives.forward_jvp);
  out += " }";
  return out;
}

}  // namespace morvex
