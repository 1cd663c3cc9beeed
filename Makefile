# make demo  - install what is missing, build, run the capture demo on emulated boards
# make test  - install, build (plain, ASan+UBSan, TSan) and run every test
# make bench - benchmarks (not part of test)
# make soak  - long streaming soak with injected faults (not part of test)
# make test-kernel - the kernel-stack suite in a virtual machine (root; see docs/kernel-testing.md)
# make deb  - the Debian packages, in build/deb (see docs/getting-started.md)
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PY := /usr/bin/python3

.PHONY: deb test-kernel all deps build build-asan build-tsan test test-plain test-asan test-tsan demo bench soak clean

all: build

deps:
	./tools/install-deps.sh

# Nothing outside this checkout is written: programs find the build tree
# through their own environment (PYTHONPATH below, ctest's for the tests).
build: deps
	cmake -S . -B build -DPython3_EXECUTABLE=$(PY) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)
	@echo "built; to import SenvoraSDK from this tree: PYTHONPATH=$(CURDIR)/build/Python_SDK"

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

EMU := ./build/emulator/senvora-emu
CAP := ./build/tools/senvora-capture
demo: build
	$(EMU) --board usb2 --board usb3 -- ./build/examples/capture_demo
	$(EMU) --board usb2 --board usb3 -- $(CAP) --list
	mkdir -p demo-frames
	$(EMU) --board usb3,width=1280,height=720 -- $(CAP) -W 1280 -H 720 --regs examples/sensor_regs.txt --frames 60 --save none
	$(EMU) --board usb2,format=yuv -- $(CAP) -F yuv --regs examples/sensor_regs.txt --frames 3 --output demo-frames/yuv_{index:04}.{ext}
	$(EMU) --board usb3,source=jpeg,format=jpg -- $(CAP) -F jpg --frames 3 --output demo-frames/jpeg_{index:04}.{ext}
	PYTHONPATH=$(CURDIR)/build/Python_SDK $(EMU) --board usb2 -- $(PY) examples/road_of_a_frame.py
	@echo "demo frames written to demo-frames/"

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSENVORA_BUILD_BENCH=ON -DPython3_EXECUTABLE=$(PY) $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	./bench/run.sh build-bench

soak: build-asan
	./build-asan/tests/soak_test

clean:
	rm -rf build build-asan build-tsan build-bench

# The kernel-stack suite: the library on Linux's own USB stack in a QEMU
# machine (Debian's kernel, dummy_hcd, raw_gadget), caches in build/vm.
test-kernel:
	./tools/install-deps.sh --kernel
	cmake -S . -B build -DPython3_EXECUTABLE=$(PY) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target senvora SenvoraSDK senvora-gadget kernel_suite senvora-capture senvora-v4l2
	cmake -S . -B build-asan -DSENVORA_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -DPython3_EXECUTABLE=$(PY) $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS) --target senvora senvora-gadget kernel_suite
	./tests/kernel/run.sh build build-asan

# The Debian packages (debian/), built from a copy of the checkout in
# build/deb/src with dpkg-buildpackage and checked with lintian.
deb:
	./tools/install-deps.sh --deb
	JOBS=$(JOBS) ./debian/make-deb build/deb
