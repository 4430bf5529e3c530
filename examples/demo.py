"""Builds one model of each kind and prints its properties."""

import _talvopy

PROPERTIES = ("V", "K", "active_K", "alpha", "beta", "gamma", "betaV", "g_sigma", "update_global_model")


def main() -> None:
    for cls in (_talvopy.TALVO_t, _talvopy.TALVO_txy, _talvopy.TALVO_xy):
        model = cls(V=1000, K=10, alpha=0.1, beta=0.01, gamma=0.5)
        values = ", ".join(f"{name}={getattr(model, name)!r}" for name in PROPERTIES)
        print(f"{cls.__name__}: {values}")


if __name__ == "__main__":
    main()
