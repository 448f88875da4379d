"""The repr of eager tensors: golden texts for a table of tensors."""

import numpy as np
import pytest

from morvex import _morvex as mx

T = mx.Tensor
NAN, INF = float("nan"), float("inf")

GOLDEN = [
    (T([2, 2], [1, 2.5, -3, 4.25], mx.float32),
     "Tensor([[ 1.  ,  2.5 ],\n"
     "        [-3.  ,  4.25]], dtype=float32)"),
    (T([], [1.5]), "Tensor(1.5, dtype=float64)"),
    (T([], [1], mx.bool_), "Tensor(True, dtype=bool)"),
    (T([3], [1, 0, 1], mx.bool_), "Tensor([True, False, True], dtype=bool)"),
    (T([2, 2], [1, 0, 0, 1], mx.bool_),
     "Tensor([[True, False],\n"
     "        [False, True]], dtype=bool)"),
    (T([2], [1e-5, 1.5e10]), "Tensor([1.0e-05, 1.5e+10], dtype=float64)"),
    (T([3], [1, NAN, -INF]), "Tensor([  1.,  nan, -inf], dtype=float64)"),
    (T.arange(0, 2000),
     "Tensor([0.000e+00, 1.000e+00, 2.000e+00, ..., 1.997e+03, 1.998e+03,\n"
     "        1.999e+03], dtype=float64)"),
    # 1001 elements are summarised; a ratio of exactly 1000 stays positional.
    (T.arange(0, 1001), "Tensor([   0.,    1.,    2., ...,  998.,  999., 1000.], dtype=float64)"),
    (T.zeros([2000, 3]),
     "Tensor([[0., 0., 0.],\n"
     "        [0., 0., 0.],\n"
     "        [0., 0., 0.],\n"
     "        ...,\n"
     "        [0., 0., 0.],\n"
     "        [0., 0., 0.],\n"
     "        [0., 0., 0.]], dtype=float64)"),
    (T.ones([40, 30]),
     "Tensor([[1., 1., 1., ..., 1., 1., 1.],\n"
     "        [1., 1., 1., ..., 1., 1., 1.],\n"
     "        [1., 1., 1., ..., 1., 1., 1.],\n"
     "        ...,\n"
     "        [1., 1., 1., ..., 1., 1., 1.],\n"
     "        [1., 1., 1., ..., 1., 1., 1.],\n"
     "        [1., 1., 1., ..., 1., 1., 1.]], dtype=float64)"),
    (T.zeros([2, 3, 2]),
     "Tensor([[[0., 0.],\n"
     "         [0., 0.],\n"
     "         [0., 0.]],\n"
     "\n"
     "        [[0., 0.],\n"
     "         [0., 0.],\n"
     "         [0., 0.]]], dtype=float64)"),
    (T([2], [1, 1000.5]), "Tensor([1.0000e+00, 1.0005e+03], dtype=float64)"),
    (T([2], [1, 1000]), "Tensor([   1., 1000.], dtype=float64)"),
    (T([2], [1e8, 1]), "Tensor([1.e+08, 1.e+00], dtype=float64)"),
    (T([2], [0.00009, 1]), "Tensor([9.e-05, 1.e+00], dtype=float64)"),
    (T([2], [1, 1e100]), "Tensor([1.e+000, 1.e+100], dtype=float64)"),
    (T([3], [0, 0, 0]), "Tensor([0., 0., 0.], dtype=float64)"),
    (T([2], [NAN, NAN]), "Tensor([nan, nan], dtype=float64)"),
    (T([3], [0, INF, 1e-300]), "Tensor([0.e+000,     inf, 1.e-300], dtype=float64)"),
    (T([2], [-0.0, 1]), "Tensor([-0.,  1.], dtype=float64)"),
    (T([2], [-0.0, 1e10]), "Tensor([-0.e+00,  1.e+10], dtype=float64)"),
    (T([1], [1 / 3]), "Tensor([0.33333333], dtype=float64)"),
    (T([1], [1 / 3], mx.float32), "Tensor([0.33333334], dtype=float32)"),
    (T([2], [0.1, 0.25], mx.float32), "Tensor([0.1 , 0.25], dtype=float32)"),
    (T([2], [2.000000001, 1.5]), "Tensor([2. , 1.5], dtype=float64)"),
    # 2^-9 has nine fraction digits ending in 5: rounding to eight goes to the even digit.
    (T([1], [2.0**-9]), "Tensor([0.00195312], dtype=float64)"),
    (T([2], [12345678912.0, -2.5]), "Tensor([ 1.23456789e+10, -2.50000000e+00], dtype=float64)"),
    (T([2], [16777216.0, 3.0], mx.float32), "Tensor([1.6777216e+07, 3.0000000e+00], dtype=float32)"),
    # The shortest float32 digits are 9999999 (x 10): positional text fills in a zero.
    (T([1], [99999992.0], mx.float32), "Tensor([99999990.], dtype=float32)"),
    (T.arange(0, 30),
     "Tensor([ 0.,  1.,  2.,  3.,  4.,  5.,  6.,  7.,  8.,  9., 10., 11., 12.,\n"
     "        13., 14., 15., 16., 17., 18., 19., 20., 21., 22., 23., 24., 25.,\n"
     "        26., 27., 28., 29.], dtype=float64)"),
    (T([4], [100.12345678, 200.5, 300.25, 400.125]),
     "Tensor([100.12345678, 200.5       , 300.25      , 400.125     ],\n"
     "       dtype=float64)"),
]


@pytest.mark.parametrize("tensor, text", GOLDEN)
def test_golden(tensor, text):
    assert repr(tensor) == text
    assert str(tensor) == text


def test_exactly_one_thousand_elements_print_in_full():
    text = repr(T.arange(0, 1000))
    assert "..." not in text and text.count(",") == 1000  # 999 separators and the suffix's


def test_hidden_elements_do_not_choose_the_notation():
    # Only printed elements decide: the huge value sits in the summarised middle.
    values = np.zeros(2001)
    values[1000] = 1e30
    values[:3] = values[-3:] = 1.5
    assert repr(T._from_buffer(values)) == (
        "Tensor([1.5, 1.5, 1.5, ..., 1.5, 1.5, 1.5], dtype=float64)"
    )


def test_rank_three_summarised():
    text = repr(T.zeros([10, 10, 20]))
    blocks = text.split("\n\n")
    assert len(blocks) == 7  # three blocks, the gap, three blocks
    assert blocks[3] == "        ...,"
    assert blocks[0].splitlines()[0] == "Tensor([[[0., 0., 0., ..., 0., 0., 0.],"
