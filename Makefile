# The two commands of the README: `make run` and `make test`. `make bench` compares speed.
# `make windows` cross-builds build-win/vexora-server.exe.
JOBS ?= 2

.PHONY: run sample test deps build build-test tsan tsan-run windows windows-test windows-test-run \
        bench fuzz dist clean

run: build sample
	./build/vexora-server -root=$(CURDIR)/examples/site

sample:
	bash scripts/prepare-sample.sh

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j$(JOBS) --target vexora-server

deps:
	bash scripts/install-deps.sh

build-test: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON -DVX_TESTS=ON
	cmake --build build/test -j$(JOBS)

test: build-test
	cd build/test && ctest --output-on-failure -j$(JOBS) --timeout 300
	$(MAKE) --no-print-directory tsan-run
	$(MAKE) --no-print-directory windows-test-run
	$(MAKE) --no-print-directory dist
	bash tests/dist/check-dist.sh

# The GoogleTest programs and the launcher built with ThreadSanitizer in build/tsan and run
# there (not the node end-to-end tests); any report fails the run.
tsan: deps
	$(MAKE) --no-print-directory tsan-run

tsan-run:
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DVX_TSAN=ON -DVX_TESTS=ON
	cmake --build build/tsan -j$(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j$(JOBS) --timeout 300 -E '^e2e_'

# The Windows x64 executable, cross-built with mingw-w64 in build-win: one static file that
# needs no DLL beyond Windows' own (the OpenSSL DLLs are loaded by name only for -cert=).
WINDOWS_CMAKE = cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
                -DCMAKE_BUILD_TYPE=Release
windows: deps
	$(WINDOWS_CMAKE)
	cmake --build build-win -j$(JOBS) --target vexora-server

# Its tests under wine (tests/windows): GoogleTest programs, the import check and curl against
# the executable on 127.0.0.1.
windows-test: deps
	$(MAKE) --no-print-directory windows-test-run

windows-test-run:
	$(WINDOWS_CMAKE) -DVX_TESTS=ON
	cmake --build build-win -j$(JOBS)
	cd build-win && ctest --output-on-failure -j$(JOBS) --timeout 300

bench: build
	python3 bench/run.py

# libFuzzer targets built with clang in build/fuzz, each run FUZZ_SECONDS seconds (fuzz/README.md).
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash fuzz/run.sh

# dist/: the Windows zip, the Linux tar.gz and the Debian package (scripts/make-dist.sh).
dist: build windows
	bash scripts/make-dist.sh

clean:
	rm -rf build build-win dist
