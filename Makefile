# A thin wrapper over CMake. `make test` and `make demo` install what a fresh Debian lacks.

PACKAGES := build-essential cmake pkg-config qtbase5-dev libcurl4-openssl-dev \
            libcpp-httplib-dev libssl-dev libtesseract-dev libleptonica-dev tesseract-ocr-eng \
            libbenchmark-dev curl openssl time nodejs
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
export CTEST_OUTPUT_ON_FAILURE := 1

.PHONY: all deps build test build-sanitize test-sanitize demo bench install format clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@# Some builds of nodejs carry npm; Debian's own comes as a package of its own.
	@command -v npm >/dev/null || DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq \
	  --no-install-recommends npm
	@# The S3 storage of the interop tests, pinned by its lockfile, outside the source tree.
	@if ! cmp -s tests/fixtures/s3rver/package-lock.json build-node/package-lock.json \
	    || [ ! -d build-node/node_modules/s3rver ]; then \
	  mkdir -p build-node && cp tests/fixtures/s3rver/package.json \
	    tests/fixtures/s3rver/package-lock.json build-node/ && \
	  (cd build-node && npm ci --no-audit --no-fund --loglevel=error); \
	fi

build/CMakeCache.txt:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest $(CTEST_FLAGS)

build-asan/CMakeCache.txt:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVI_SANITIZE=ON -DTAVI_WERROR=OFF \
	      -DTAVI_BUILD_BENCH=OFF

build-sanitize: deps build-asan/CMakeCache.txt
	cmake --build build-asan -j $(JOBS)

# Any sanitizer report fails the test that caused it.
test-sanitize: build-sanitize
	cd build-asan && \
	ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	ctest $(CTEST_FLAGS)

demo: build
	bash tools/demo.sh build

bench: build
	bash bench/run.sh build

# The plug-in, its platform libraries and the SDK (headers, CMake package, pkg-config file).
PREFIX ?= /usr/local
install: build
	cmake --install build --prefix $(PREFIX)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-node
