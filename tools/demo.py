"""A short tour: trace a Python function into a program, print its IR listing, compile it
for the CPU and evaluate it on eager tensors."""

import morvex as mx


def layer(x, w):
    # Python numbers are weak: they take the float32 dtype of the tensors they meet.
    return (x * w + 0.5).tanh() - x


program = mx.Compiler().trace(layer, [("x", [2, 3], mx.float32), ("w", [3], mx.float32)])
print(program)
print(program.lower_text())

executable = program.compile("cpu")
print(executable)
x = mx.Tensor([2, 3], [1, 0, -1, 0.5, 0.25, 2], mx.float32)
w = mx.Tensor([3], [0.1, -0.2, 0.3], mx.float32)
y = executable({"x": x, "w": w})
print("y =", y)

# Failures are Python exceptions carrying the checks' messages.
try:
    executable({"x": x})
except ValueError as error:
    print("without w:", error)
