# The two commands of the README: `make run` and `make test`. `make bench` compares speed.
JOBS ?= 2

.PHONY: run test deps build build-test bench clean

run: build
	./build/vexora-server -root=$(CURDIR)/examples/site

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

clean:
	rm -rf build
