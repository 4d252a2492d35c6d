# make run  - install what is missing, build, and run kestrad on the default machine
# make test - install what is missing, build with sanitizers, run every test
JOBS ?= $(shell nproc)
MACHINE ?= $(CURDIR)/build/machine

.PHONY: run test deps release test-build tsan-build

deps:
	tools/install-deps

release: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKESTRAD_TESTS=OFF -DKESTRAD_BENCH=ON
	cmake --build build/release -j $(JOBS)

# The agent keeps its keys and allow lists beside the program: a backup
# server's public key goes into build/release/agent/config/server.allow/.
run: release
	@[ -d "$(MACHINE)" ] || tools/default-machine build/release/tools/kmachine "$(MACHINE)"
	@mkdir -p build/release/agent/config/server.allow build/release/agent/db/backup.allow build/release/agent/temp
	KESTRAD_MACHINE="$(MACHINE)" build/release/agent/kestrad

test-build: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DKESTRAD_SANITIZE=address,undefined
	cmake --build build/test -j $(JOBS)

tsan-build: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKESTRAD_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target qon_test kpeer_test

test: test-build tsan-build
	ctest --test-dir build/test --output-on-failure -j $(JOBS)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L 'qon|kpeer'
