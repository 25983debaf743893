# The two everyday commands: `make run` and `make test`. Each sets up what it needs first.
JOBS ?= $(shell nproc)
# Most of a test's time is waiting (programs starting, sockets, timers), so ctest runs twice as
# many entries as there are processors; the tests hold on a machine loaded like that.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
# Let ccache reuse objects across checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: setup build run test bench clean

setup:
	@bash scripts/setup

build: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	./build/default/yarro-wells serve

test: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(TEST_JOBS) || { bash scripts/show-failures build/asan; exit 1; }

bench: setup
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@for b in $$(find build/bench/bench -name "*_bench" -type f -executable | sort); do echo "== $$b"; $$b; done

clean:
	rm -rf build
