"""A short tour: trace a Python function into a program, print its IR listing, compile it
for the CPU and evaluate it on eager tensors; compute eagerly; differentiate a program."""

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

# Eager tensors compute the same values at once, bit for bit.
print("eager y =", (x * w + 0.5).tanh() - x)
print("y[:, 1:] =", y[:, 1:])


# Reverse mode: the gradient program of a scalar loss, one program per input, run on the
# inputs and a seed cotangent.
def loss(x, w):
    return ((x * w + 0.5).tanh() - x).sum()


scalar = mx.Compiler().trace(loss, [("x", [2, 3], mx.float32), ("w", [3], mx.float32)])
gradients = scalar.vjp("seed")
seed = mx.Tensor([], [1.0], mx.float32)
print("d loss / d w =", gradients["w"].compile()({"x": x, "w": w, "seed": seed}))

# Failures are Python exceptions carrying the checks' messages.
try:
    executable({"x": x})
except ValueError as error:
    print("without w:", error)
