"""talvopy helpers: input conversions, visual words and grid cells."""

from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from talvopy import Codebook, as_image, as_pose, as_words, dominant_topic, grid_cells
from talvopy.words import rgb_to_lab


@pytest.mark.parametrize(
    ("words", "error", "message"),
    [
        ([0, 1.5], TypeError, "must be integers, got dtype float64"),
        (np.array([True, False]), TypeError, "dtype bool"),
        (["1", "2"], TypeError, "must be integers"),
        ([[1, 2], [3, 4]], ValueError, r"one-dimensional, got shape \(2, 2\)"),
        ([3, 10], IndexError, "word 10 at position 1 is out of range for V = 10"),
        (np.array([4, -1], dtype=np.int8), IndexError, "word -1 at position 1"),
        (np.array([2**64 - 1], dtype=np.uint64), IndexError, "word 18446744073709551615 at position 0"),
        ([1, 2**70], IndexError, f"word {2**70} at position 1"),
        ([np.float32(1.7), np.float32(9.9)], TypeError, "dtype float32"),
        ([np.float16(2)], TypeError, "dtype float16"),
        (np.array([3], dtype=np.longdouble), TypeError, "dtype float128|dtype float96|dtype longdouble"),
        ([1, Decimal(2)], TypeError, r"got Decimal\('2'\)"),
        ([Fraction(3, 1)], TypeError, r"got Fraction\(3, 1\)"),
        (np.array([1, True], dtype=object), TypeError, "got True"),
    ],
)
def test_as_words_refuses(words, error, message):
    with pytest.raises(error, match=message):
        as_words(words, 10)


@pytest.mark.parametrize("words", [[], (), np.array([], dtype=np.float64), np.array([9, 0], dtype=np.uint16), [0, 9]])
def test_as_words_accepts(words):
    assert as_words(words, 10).tolist() == list(np.asarray(words, dtype=np.int64))


@pytest.mark.parametrize(
    ("pose", "length", "error"),
    [
        ([1, 2], 3, ValueError),
        ([1.0, 2.0, 3.0], 3, TypeError),
        ([np.float32(2.75)], 1, TypeError),
        ([Decimal(2)], 1, TypeError),
        ([Fraction(2, 1)], 1, TypeError),
        ([2**31, 0, 0], 3, OverflowError),
        (np.array([2**64 - 5], dtype=np.uint64), 1, OverflowError),
        ([2**70], 1, OverflowError),
        ([[1]], 1, ValueError),
    ],
)
def test_as_pose_refuses(pose, length, error):
    with pytest.raises(error):
        as_pose(pose, length)


def test_as_pose_converts_numpy_scalars_to_python_ints():
    pose = as_pose(np.array([5, -2, 7], dtype=np.int32), 3)
    assert pose == [5, -2, 7] and all(type(v) is int for v in pose)


@pytest.mark.parametrize(
    ("image", "error"),
    [
        (np.zeros((4, 4, 2), dtype=np.uint8), ValueError),
        (np.zeros((4,), dtype=np.uint8), ValueError),
        (np.zeros((0, 4, 3), dtype=np.uint8), ValueError),
        (np.full((2, 2, 3), 1.5), ValueError),
        (np.full((2, 2, 3), np.nan), ValueError),
        (np.zeros((2, 2, 3), dtype=np.int32), TypeError),
    ],
)
def test_as_image_refuses(image, error):
    with pytest.raises(error):
        as_image(image)


def test_as_image_scales_and_drops_alpha():
    rgba = np.array([[[255, 0, 51, 7]]], dtype=np.uint8)
    assert as_image(rgba).tolist() == [[[1.0, 0.0, 0.2]]]
    grey = np.array([[0.25]])
    assert as_image(grey).tolist() == [[[0.25, 0.25, 0.25]]]


def test_lab_of_reference_colours():
    lab = rgb_to_lab(np.array([[[255, 255, 255], [0, 0, 0], [255, 0, 0]]], dtype=np.uint8))[0]
    np.testing.assert_allclose(lab[0], [100, 0, 0], atol=0.05)
    np.testing.assert_allclose(lab[1], [0, 0, 0], atol=1e-9)
    np.testing.assert_allclose(lab[2], [53.24, 80.09, 67.20], atol=0.05)


@pytest.fixture
def two_halves():
    """Left half flat red, right half blue with vertical stripes two pixels wide, so every
    striped pixel has a dark and a light neighbour (a strong horizontal gradient)."""
    image = np.zeros((16, 16, 3), dtype=np.uint8)
    image[:, :8] = [200, 30, 30]
    image[:, 8:] = [30, 30, 200]
    image[:, 10::4] = image[:, 11::4] = [90, 90, 255]
    return image


def test_codebook_separates_colour_and_texture(two_halves):
    codebook = Codebook.fit([two_halves], 3, n_orientations=4)
    assert codebook.V == 3 * 5
    words = codebook.word_map(two_halves)
    assert words.shape == (16, 16) and words.dtype == np.int32
    assert words.min() >= 0 and words.max() < codebook.V
    left, right = set(words[:, :6].ravel()), set(words[:, 10:15].ravel())
    assert len(left) == 1 and not left & right
    # Flat pixels carry orientation bin 0; the striped ones are edges.
    assert next(iter(left)) % 5 == 0
    assert all(w % 5 != 0 for w in right)


def test_codebook_refuses_too_few_pixels():
    with pytest.raises(ValueError, match="cannot give 5 colours"):
        Codebook.fit([np.zeros((2, 2, 3), dtype=np.uint8)], 5)


def test_grid_cells_files_pixels_under_world_cells():
    words = np.arange(8 * 8).reshape(8, 8)
    cells = grid_cells(words, 4, origin=(0, 0))
    assert [(c.x, c.y) for c in cells] == [(0, 0), (1, 0), (0, 1), (1, 1)]
    assert sorted(cells[1].words.tolist()) == sorted(words[:4, 4:].ravel().tolist())
    # A frame two pixels right and down of the origin: its pixel (0, 0) is world pixel (2, 2),
    # so it covers world pixels 2..9, parts of cells 0, 1 and 2 in each direction.
    moved = {(c.x, c.y): len(c.words) for c in grid_cells(words, 4, origin=(2, 2), min_coverage=0)}
    assert moved == {(0, 0): 4, (1, 0): 8, (2, 0): 4, (0, 1): 8, (1, 1): 16, (2, 1): 8, (0, 2): 4, (1, 2): 8, (2, 2): 4}
    (inner,) = [c for c in grid_cells(words, 4, origin=(2, 2)) if (c.x, c.y) == (1, 1)]
    assert sorted(inner.words.tolist()) == sorted(words[2:6, 2:6].ravel().tolist())
    # By default, cells covered less than half are left out.
    kept = {(c.x, c.y) for c in grid_cells(words, 4, origin=(2, 2))}
    assert kept == {key for key, n in moved.items() if n >= 8}


def test_grid_cells_stride_samples_the_world_lattice():
    words = np.arange(6 * 6).reshape(6, 6)
    # With an odd origin the frame's odd pixels lie on the world's even lattice.
    cells = grid_cells(words, 4, origin=(1, 1), stride=2, min_coverage=0)
    every = sorted(w for c in cells for w in c.words.tolist())
    assert every == sorted(words[1::2, 1::2].ravel().tolist())


@pytest.mark.parametrize("shape", [(0, 0), (0, 6), (6, 0), (1, 1)])
def test_grid_cells_of_a_map_without_sampled_pixels_is_empty(shape):
    # (1, 1) at an odd origin with stride 2: its only pixel is off the sampled lattice.
    assert grid_cells(np.zeros(shape, dtype=np.int32), 2, origin=(1, 1), stride=2, min_coverage=0) == []


@pytest.mark.parametrize(("cell_size", "stride"), [(0, 1), (4, 3), (4, 0)])
def test_grid_cells_refuses_bad_sizes(cell_size, stride):
    with pytest.raises(ValueError):
        grid_cells(np.zeros((4, 4), dtype=np.int32), cell_size, stride=stride)


def test_dominant_topic():
    assert dominant_topic([2, 1, 2, 0], 3) == 2
    assert dominant_topic([1, 0], 3) == 0
    assert dominant_topic([], 3) == -1
