#include "cuda/text/cholesky_ad.hpp"

#include "cuda/text/kernel_names.hpp"
#include "cuda/text/node_kernels.hpp"
#include "support/format.hpp"

namespace morvex::cuda::text::cholesky_backend {

namespace {

// What a kind changes in the text: the Jet's components, the jet arrays of the scratch,
// whether a reverse sweep follows the factorisation, and the component written out.
struct KindText {
  std::string_view components;
  std::size_t arrays;
  bool reverse;
  char output;
};

KindText kind_text(CholeskyAdKind kind) {
  switch (kind) {
    case CholeskyAdKind::Jvp: return {"vd", 1, false, 'd'};
    case CholeskyAdKind::Vjp: return {"v", 2, true, 'v'};
    case CholeskyAdKind::Mixed: return {"vdeh", 1, false, 'h'};
    case CholeskyAdKind::VjpJvp: return {"vd", 3, true, 'd'};
  }
  MORVEX_UNREACHABLE("Cholesky derivative kind outside its list");
}

// The four component formulas of a Jet operation, in the order v, d, e, h.
struct Formulas {
  std::string_view v, d, e, h;
};

// One "    c.x = {formula};" line per component the kind has.
std::string component_lines(const KindText& kind, const Formulas& formulas, std::string_view target) {
  std::string text;
  for (const char component : kind.components) {
    const std::string_view formula = component == 'v'   ? formulas.v
                                     : component == 'd' ? formulas.d
                                     : component == 'e' ? formulas.e
                                                        : formulas.h;
    text += format("    {}.{} = {};\n", target, component, formula);
  }
  return text;
}

// A `__device__` Jet function whose result c is built component by component.
std::string jet_function(const KindText& kind, std::string_view signature, const Formulas& formulas) {
  return format("__device__ Jet {} {\n    Jet c;\n{}    return c;\n}\n", signature,
                component_lines(kind, formulas, "c"));
}

std::string helpers(std::string_view name, const KindText& kind) {
  std::string members;
  for (const char component : kind.components) {
    members += members.empty() ? "float " : ",";
    members += component;
  }
  std::string text = format("namespace {}_helpers {\n", name);
  text += format("struct Jet { {}; };\n", members);
  text +=
      format("static_assert(sizeof(Jet) == {}U * sizeof(float), \"Jet layout\");\n", kind.components.size());
  // Round-to-nearest intrinsics: the compiler never fuses them into multiply-adds, so
  // every operation rounds once, as written.
  text +=
      "__device__ float addf(float a, float b) { return __fadd_rn(a, b); }\n"
      "__device__ float mulf(float a, float b) { return __fmul_rn(a, b); }\n"
      "__device__ float subf(float a, float b) { return __fsub_rn(a, b); }\n"
      "__device__ float divf(float a, float b) { return __fdiv_rn(a, b); }\n";
  text += jet_function(kind, "add(Jet a, Jet b)",
                       {"addf(a.v, b.v)", "addf(a.d, b.d)", "addf(a.e, b.e)", "addf(a.h, b.h)"});
  text += jet_function(kind, "neg(Jet a)", {"-a.v", "-a.d", "-a.e", "-a.h"});
  text += "__device__ Jet sub(Jet a, Jet b) { return add(a, neg(b)); }\n";
  text += jet_function(
      kind, "mul(Jet a, Jet b)",
      {"mulf(a.v, b.v)", "addf(mulf(a.d, b.v), mulf(a.v, b.d))", "addf(mulf(a.e, b.v), mulf(a.v, b.e))",
       "addf(addf(mulf(a.h, b.v), mulf(a.d, b.e)), addf(mulf(a.e, b.d), mulf(a.v, b.h)))"});
  text += jet_function(
      kind, "divide(Jet a, Jet b)",
      {"divf(a.v, b.v)", "divf(subf(a.d, mulf(c.v, b.d)), b.v)", "divf(subf(a.e, mulf(c.v, b.e)), b.v)",
       "divf(subf(subf(subf(a.h, mulf(c.d, b.e)), mulf(c.e, b.d)), mulf(c.v, b.h)), b.v)"});
  // The order-th derivative of the square root at x: 0 at zero (where it is infinite for
  // order > 0), NaN below zero.
  text +=
      "__device__ float derivative(float x, int order) {\n"
      "    if (x == 0.0f) return 0.0f;\n"
      "    if (x < 0.0f) return __int_as_float(0x7fc00000);\n"
      "    float coefficient = 1.0f;\n"
      "    for (int i = 0; i < order; ++i) coefficient = mulf(coefficient, 0.5f - (float)i);\n"
      "    return mulf(coefficient, powf(x, 0.5f - (float)order));\n"
      "}\n";
  text += jet_function(
      kind, "root(Jet a, int order)",
      {"order == 0 ? sqrtf(a.v) : derivative(a.v, order)", "mulf(a.d, derivative(a.v, order + 1))",
       "mulf(a.e, derivative(a.v, order + 1))",
       "addf(mulf(a.h, derivative(a.v, order + 1)), mulf(a.d, mulf(a.e, derivative(a.v, order + 2))))"});
  text += "}\n";
  return text;
}

// "Jet reduced = zero;" loaded with the operands at element i, indented for the factor
// loops.
std::string load_reduced(const KindText& kind, CholeskyAdKind code) {
  std::string text = "            Jet reduced = zero;\n            reduced.v = input[i];\n";
  if (code == CholeskyAdKind::Vjp) return text;
  text += "            reduced.d = other[i];\n";
  if (kind.components.size() == 4)
    text += "            reduced.e = third[i];\n            reduced.h = fourth[i];\n";
  return text;
}

std::string kernel_body(std::string_view name, std::size_t n, const KindText& kind, CholeskyAdKind code) {
  const bool four = cholesky_ad_arity(code) == 4;
  const char out = kind.output;
  std::string body = format("    using namespace {}_helpers;\n", name);
  body += format("    const unsigned long long n = {}ULL;\n", n);
  body +=
      "    const unsigned long long count = n * n;\n"
      "    const unsigned long long tid = threadIdx.x;\n"
      "    const unsigned long long stride = blockDim.x;\n"
      "    const unsigned long long b = blockIdx.x;\n"
      "    input += b * count;\n"
      "    other += b * count;\n";
  if (four) body += "    third += b * count;\n    fourth += b * count;\n";
  body += "    out += b * count;\n";
  body += format("    Jet* values = reinterpret_cast<Jet*>(scratch) + b * count * {}ULL;\n", kind.arrays);
  if (kind.reverse) {
    body += "    Jet* residuals = values + count;\n";
    // Vjp's single-float cotangents live in the output itself.
    body += code == CholeskyAdKind::Vjp ? "    Jet* cotangents = reinterpret_cast<Jet*>(out);\n"
                                        : "    Jet* cotangents = residuals + count;\n";
    body += "    __shared__ Jet shared_reduced;\n";
  }
  body += "    Jet zero;\n" + component_lines(kind, {"0.0f", "0.0f", "0.0f", "0.0f"}, "zero");

  // Clearing; the cotangent of L enters on and below the diagonal only.
  body +=
      "    for (unsigned long long i = tid; i < count; i += stride) {\n"
      "        values[i] = zero;\n"
      "        out[i] = 0.0f;\n";
  if (code == CholeskyAdKind::Vjp) {
    body +=
        "        Jet cotangent = zero;\n"
        "        cotangent.v = i % n <= i / n ? other[i] : 0.0f;\n"
        "        cotangents[i] = cotangent;\n";
  } else if (code == CholeskyAdKind::VjpJvp) {
    body +=
        "        Jet cotangent = zero;\n"
        "        cotangent.v = third[i];\n"
        "        cotangent.d = fourth[i];\n"
        "        cotangents[i] = cotangent;\n";
  }
  body += "    }\n    __syncthreads();\n";

  // The factorisation, column by column: thread 0 the diagonal, all threads the rows below.
  // Entry i of `row` is its operands less the products of the row's and the column's
  // factor entries left of the column, then `finish` of that.
  const auto entry = [&](std::string_view row, std::string_view finish) {
    std::string text = format("            const unsigned long long i = {} * n + col;\n", row);
    text += load_reduced(kind, code);
    text += format(
        "            for (unsigned long long k = 0; k < col; ++k) "
        "reduced = sub(reduced, mul(values[{} * n + k], values[col * n + k]));\n",
        row);
    if (kind.reverse) text += "            residuals[i] = reduced;\n";
    text += format("            values[i] = {};\n", finish);
    if (!kind.reverse) text += format("            out[i] = values[i].{};\n", out);
    return text;
  };
  body += "    for (unsigned long long col = 0; col < n; ++col) {\n        if (tid == 0ULL) {\n";
  body += entry("col", "root(reduced, 0)");
  body += "        }\n        __syncthreads();\n";
  body += "        for (unsigned long long row = col + 1ULL + tid; row < n; row += stride) {\n";
  body += entry("row", "divide(reduced, values[col * n + col])");
  body += "        }\n        __syncthreads();\n    }\n";
  if (!kind.reverse) return body;

  // The reverse sweep, column by column from the last. The rows below the diagonal, then
  // row j left of and on the diagonal, then the diagonal itself, then its contribution to
  // row j, which both factors of the diagonal's square make: added twice.
  body +=
      "    for (unsigned long long step = 0; step < n; ++step) {\n"
      "        const unsigned long long j = n - 1ULL - step;\n"
      "        const unsigned long long diagonal = j * n + j;\n"
      "        for (unsigned long long r = j + 1ULL + tid; r < n; r += stride) {\n"
      "            const unsigned long long i = r * n + j;\n"
      "            Jet upstream = cotangents[i];\n"
      "            Jet reduced = divide(upstream, values[diagonal]);\n"
      "            Jet contribution = neg(mul(reduced, divide(residuals[i], values[diagonal])));\n";
  body += format("            out[i] = reduced.{};\n", out);
  body +=
      "            for (unsigned long long inner = j; inner-- > 0ULL;) cotangents[r * n + inner] = "
      "add(cotangents[r * n + inner], mul(neg(reduced), values[j * n + inner]));\n"
      "            cotangents[i] = reduced;\n"
      "            residuals[i] = contribution;\n"
      "        }\n"
      "        __syncthreads();\n"
      "        for (unsigned long long t = tid; t <= j; t += stride) {\n"
      "            if (t < j) {\n"
      "                Jet acc = cotangents[j * n + t];\n"
      "                for (unsigned long long r = n - 1ULL; r > j; --r) "
      "acc = add(acc, mul(neg(cotangents[r * n + j]), values[r * n + t]));\n"
      "                cotangents[j * n + t] = acc;\n"
      "            } else {\n"
      "                Jet acc = cotangents[diagonal];\n"
      "                for (unsigned long long r = n - 1ULL; r > j; --r) acc = add(acc, residuals[r * n + "
      "j]);\n"
      "                cotangents[diagonal] = acc;\n"
      "            }\n"
      "        }\n"
      "        __syncthreads();\n"
      "        if (tid == 0ULL) {\n"
      "            Jet reduced = mul(cotangents[diagonal], root(residuals[diagonal], 1));\n";
  body += format("            out[diagonal] = reduced.{};\n", out);
  body +=
      "            shared_reduced = reduced;\n"
      "        }\n"
      "        __syncthreads();\n"
      "        for (unsigned long long k = tid; k < j; k += stride) {\n"
      "            Jet product = neg(shared_reduced);\n"
      "            cotangents[j * n + k] = add(cotangents[j * n + k], mul(product, values[j * n + k]));\n"
      "            cotangents[j * n + k] = add(cotangents[j * n + k], mul(product, values[j * n + k]));\n"
      "        }\n"
      "        __syncthreads();\n"
      "    }\n";
  return body;
}

}  // namespace

std::size_t jet_width(CholeskyAdKind kind) { return kind_text(kind).components.size(); }

std::size_t scratch_per_element(CholeskyAdKind kind) {
  const KindText text = kind_text(kind);
  return text.components.size() * text.arrays;
}

std::string ad_source(std::string_view name, std::size_t n, CholeskyAdKind kind) {
  const KindText text = kind_text(kind);
  const std::string_view parameters =
      cholesky_ad_arity(kind) == 4 ? kCholeskyAdFourOperandParameters : kCholeskyAdParameters;
  return helpers(name, text) + detail::kernel(name, parameters, kernel_body(name, n, text, kind));
}

}  // namespace morvex::cuda::text::cholesky_backend
