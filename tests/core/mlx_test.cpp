// The MLX target of this build: every operation of its optimizer plan fails with one text.
#include "tensor_ir/mlx/mlx_adam_plan.hpp"

#include <gtest/gtest.h>

#include "eval_checks.hpp"

namespace morvex {
namespace mlx_test_local {

using namespace eval_test;

const std::string kUnavailable = "MLX backend is unavailable: build morvex on macOS with mlx feature on";

TEST(MlxAdamPlan, EveryOperationFailsWithTheUnavailableMessage) {
  EXPECT_EQ(mlx::unavailable_message(), kUnavailable);
  TensorIr g;
  const NodeId x = input(g, "x", {2, 3}, F32);
  const NodeId loss = *g.sum(*g.mul(x, x));
  // Empty configuration, and a real plan with parameters, retained names and further
  // trainer settings: nothing is inspected, so the answer is the same.
  expect_error(mlx::MlxAdamPlan::with_config(plan_of(g, x), {}, {}), kUnavailable);
  struct Settings {
    double learning_rate, beta1, beta2;
  };
  expect_error(mlx::MlxAdamPlan::with_config(plan_of(g, loss), {{"x", x}, {"", 999}}, {"x", "loss"}, loss,
                                             inputs({{"x", value({2, 3}, {1, 2, 3, 4, 5, 6})}}),
                                             Settings{-1.0, 2.0, 0.0}),
               kUnavailable);

  mlx::MlxAdamPlan plan;
  expect_error(plan.set_learning_rate(0.01f), kUnavailable);
  expect_error(plan.loss(), kUnavailable);
  expect_error(plan.step(), kUnavailable);
  expect_error(plan.parameter("x"), kUnavailable);
  expect_error(plan.parameter("no such parameter"), kUnavailable);
}

}  // namespace mlx_test_local
}  // namespace morvex
