# make demo / make test / make bench: each installs what it needs first (Debian packages when
# missing, a project-local virtual environment for Python), then builds and runs.

SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
JOBS ?= $(shell nproc)
WERROR ?= OFF
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
DEB_PACKAGES := g++ libboost-dev libgtest-dev libbenchmark-dev
BUILD_REQUIREMENTS := scikit-build-core>=0.10 pybind11==2.11.1 ninja
CMAKE := cmake

.PHONY: all deps venv install test test-cpp test-python demo bench tsan clean

all: test

deps:
	@missing=""; \
	for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	command -v cmake >/dev/null 2>&1 || missing="$$missing cmake"; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet $(BUILD_REQUIREMENTS)
	touch $@

venv: deps $(VENV)/.ready

# The module is rebuilt incrementally in build/python and installed into the environment.
install: venv
	$(PY) -m pip install --quiet --no-build-isolation -Cbuild-dir=$(BUILD)/python ".[test]"

test: test-cpp test-python

test-cpp: deps
	$(CMAKE) -S . -B $(BUILD)/cpp -DCMAKE_BUILD_TYPE=Release -DNAVRO_BUILD_TESTS=ON -DNAVRO_WERROR=$(WERROR)
	$(CMAKE) --build $(BUILD)/cpp -j $(JOBS)
	cd $(BUILD)/cpp && ctest --output-on-failure -j $(JOBS)

test-python: install
	$(PY) -m pytest

demo: install
	$(PY) examples/demo.py

clean:
	rm -rf $(BUILD) $(VENV)
