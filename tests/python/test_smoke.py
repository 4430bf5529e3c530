import _talvopy


def test_import():
    assert _talvopy.TALVO_t(10, 2, 0.1, 0.1, 0.0).K == 2
