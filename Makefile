# make demo  - install what is missing, build, run the capture demo on emulated boards
# make test  - install, build (plain, ASan+UBSan, TSan) and run every test
# make bench - benchmarks (not part of test)
# make soak  - long streaming soak with injected faults (not part of test)
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PY := /usr/bin/python3

.PHONY: all deps build build-asan build-tsan test test-plain test-asan test-tsan demo bench soak clean

all: build

deps:
	./tools/install-deps.sh

build: deps
	cmake -S . -B build -DPython3_EXECUTABLE=$(PY) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)
	@# Let Debian's python3 import the module from this build tree.
	@site=$$($(PY) -c 'import sysconfig; print(sysconfig.get_path("platlib"))'); \
	  if [ -w "$$site" ] || mkdir -p "$$site" 2>/dev/null; then \
	    echo "$(CURDIR)/build/Python_SDK" > "$$site/senvora-build.pth"; \
	  else echo "note: add $(CURDIR)/build/Python_SDK to PYTHONPATH to import SenvoraSDK"; fi

build-asan: deps
	cmake -S . -B build-asan -DSENVORA_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -DPython3_EXECUTABLE=$(PY) $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)

build-tsan: deps
	cmake -S . -B build-tsan -DSENVORA_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DSENVORA_BUILD_PYTHON=OFF -DPython3_EXECUTABLE=$(PY) $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)

test-plain: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: build-tsan
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

test: test-plain test-asan test-tsan

demo: build
	./build/emulator/senvora-emu --board usb2 --board usb3 -- ./build/examples/capture_demo
	./build/emulator/senvora-emu --board usb2 -- $(PY) examples/road_of_a_frame.py

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSENVORA_BUILD_BENCH=ON -DPython3_EXECUTABLE=$(PY) $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	./bench/run.sh build-bench

soak: build-asan
	./build-asan/tests/soak_test

clean:
	rm -rf build build-asan build-tsan build-bench
