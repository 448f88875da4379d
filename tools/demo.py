"""A short tour of the public layer: eager tensors, jit, gradients, per-example gradients,
a loop and its gradient, training with an optimizer, and the program a trace becomes."""

import morvex as mx


def part(heading):
    print()
    print(f"== {heading}")


part("Eager tensors compute at once; Python numbers take the tensors' dtype")
x = mx.array([1.0, 2.0, 3.0], mx.float32)
w = mx.array([0.5, -1.0, 2.0], mx.float32)
print(x * w - 1.0)


part("jit traces a function once per signature and runs one compiled program")


@mx.jit
def layer(x, w):
    return (x * w + 0.5).tanh() - x


print(layer(x, w))
print("eager, the same bits:", (x * w + 0.5).tanh() - x)


part("value_and_grad: a loss and its gradient from one program")


def loss(w, x):
    return ((x * w - 1.0) ** 2).sum()


value, gradient = mx.value_and_grad(loss)(w, x)
print("loss =", value)
print("d loss / d w =", gradient)


part("vmap of grad: the gradient of every example in one program")
examples = mx.array([[1.0, 2.0, 3.0], [2.0, 1.0, -1.0]], mx.float32)
print(mx.vmap(mx.grad(loss), in_axes=(None, 0))(w, examples))


part("A loop traced once into a region, and its gradient through every step")


def recurrence(a, h0):
    # Ten steps of h <- tanh(a * h + 0.5): the body takes (index, carry, *operands).
    h = mx.tensor_fori_loop_region(0, 10, lambda i, h, a: (a * h + 0.5).tanh(), h0, [a])
    return h.sum()


a = mx.array([0.9, -0.4, 1.5])
h0 = mx.array([0.1, 0.2, 0.3])
print("h after ten steps, summed =", mx.jit(recurrence)(a, h0))
print("d / d a =", mx.grad(recurrence)(a, h0))


part("A scan: a carry through the steps and an output per step, and its gradient")


@mx.jit
def running_sums(xs, positions):
    # Step i reads row i of xs through a one-hot product (a body cannot index by the loop
    # index), adds it to the carry and outputs the total so far.
    def body(i, total, xs, positions):
        row = positions.equal(i).astype(mx.float64).reshape([1, 4]).matmul(xs).reshape([2])
        return total + row, total + row

    total, totals = mx.tensor_scan_region(0, 4, body, xs[0] * 0.0, [xs, positions])
    return totals


xs = mx.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [7.0, 8.0]])
positions = mx.array([0.0, 1.0, 2.0, 3.0])
print(running_sums(xs, positions))
print("d sum(totals) / d xs =", mx.grad(lambda xs, p: running_sums(xs, p).sum())(xs, positions))


part("optim.Trainer on the CPU: a few Adam steps on named parameters")
trainer = mx.optim.Trainer(lambda p, d: ((p["w"] * d["x"] - d["y"]) ** 2).sum(),
                           {"w": mx.array([0.0, 0.0])},
                           {"x": mx.array([1.0, 2.0]), "y": mx.array([2.0, -1.0])},
                           optimizer="adam", learning_rate=0.1)
for step in range(3):
    trainer.step()
    print(f"step {step + 1}: loss {float(trainer.loss())}")
print("w =", trainer.parameters()["w"])


part("The program a trace becomes: its IR listing")
program = mx.Compiler().trace(loss, [("w", [3], mx.float32), ("x", [3], mx.float32)])
print(program.lower_text())
