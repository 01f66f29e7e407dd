# Velmora: `make run` runs the demo, `make app` leaves the demo's application running for a person, `make test`
# runs every test, `make bench` runs the benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc)
# Entries that start several heavy processes at once take a slot of ctest's resource `heavy`: one per two jobs.
HEAVY = $(shell echo $$(( ($(JOBS) + 1) / 2 )))

.PHONY: all deps configure build demo test run app bench clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only what the demo runs: the programs, the bundle tool and the page (not the tests and benchmarks).
demo: configure
	@cmake --build $(BUILD) --target demo -j $(JOBS)

test: build
	@printf '{"version":{"major":1,"minor":0},"local":[{"heavy":[{"id":"0","slots":%d}]}]}\n' $(HEAVY) \
	  >$(abspath $(BUILD))/resources-$(JOBS).json
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --resource-spec-file $(abspath $(BUILD))/resources-$(JOBS).json

run: demo
	@scripts/run.sh $(BUILD)

app: demo
	@scripts/run.sh $(BUILD) --app

bench: build
	@scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(BUILD)-thread $(BUILD)-address
