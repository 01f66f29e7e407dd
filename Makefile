# Velmora: `make run` runs the demo, `make app` leaves the demo's application running for a person, `make test`
# runs every test, `make bench` runs the benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test run app bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD)

app: build
	@scripts/run.sh $(BUILD) --app

bench: build
	@scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz
