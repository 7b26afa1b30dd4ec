# A thin wrapper over CMake. `make test` and `make demo` install what a fresh Debian lacks.

# What building needs.
PACKAGES_BUILD := build-essential cmake pkg-config qtbase5-dev libcurl4-openssl-dev \
                  libcpp-httplib-dev libssl-dev libtesseract-dev libleptonica-dev \
                  libbenchmark-dev
# What running the emulator, the demo, the tests and the benchmarks needs besides.
PACKAGES_RUN := tesseract-ocr-eng curl openssl time man-db
# The 32-bit build: the i686 cross compiler and the i386 builds of the libraries (multiarch).
# Tesseract's and Leptonica's development packages exist for one architecture at a time, so the
# 32-bit emulator takes their headers from PACKAGES_BUILD and links the i386 runtime libraries.
PACKAGES_I386 := g++-i686-linux-gnu qtbase5-dev:i386 libcurl4-openssl-dev:i386 libssl-dev:i386 \
                 libcpp-httplib-dev:i386 libtesseract5:i386 liblept5:i386 libasan8:i386 \
                 libubsan1:i386
# The Windows compile check: the MinGW-w64 i686 cross compiler against the i386 Qt headers.
PACKAGES_WINDOWS := g++-mingw-w64-i686 qtbase5-dev:i386
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
export CTEST_OUTPUT_ON_FAILURE := 1

.PHONY: all deps deps-build deps-run deps-node deps-bench deps-i386 deps-windows deps-fuzz build test \
        build-sanitize test-sanitize build-i386 test-i386 build-i386-sanitize test-i386-sanitize \
        build-tsan test-tsan test-large check-windows fuzz fuzz-smoke soak demo bench install format \
        clean

all: build

# install-missing PACKAGES...: apt-get install what dpkg does not list as installed. A name
# without an architecture means this machine's own (or an "all" package): the i386 build of a
# package does not count for it, as installing some i386 -dev packages removes the native one.
define install-missing
	@native=$$(dpkg --print-architecture); \
	missing=$$(for p in $(1); do \
	    case $$p in *:*) want=$${p#*:};; *) want="$$native all";; esac; \
	    dpkg-query -W -f='$${Status} $${Architecture}\n' $${p%%:*} 2>/dev/null | \
	      awk -v want="$$want" 'BEGIN { split(want, w, " ") } \
	        $$1 $$2 $$3 == "installokinstalled" && ($$4 == w[1] || $$4 == w[2]) { ok = 1 } \
	        END { exit !ok }' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

# deps-build: what `make build` needs; deps-run: what running the programs needs besides;
# deps-node: the S3 storage of the interop tests (tst_s3interop), for the targets that run the
# suites. Each needs the one before, so that one apt-get runs at a time, also under make -j.
deps: deps-node

deps-build:
	$(call install-missing,$(PACKAGES_BUILD))

deps-run: deps-build
	$(call install-missing,$(PACKAGES_RUN))

deps-node: deps-run
	$(call install-missing,nodejs)
	@# Some builds of nodejs carry npm; Debian's own comes as a package of its own.
	@command -v npm >/dev/null || DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq \
	  --no-install-recommends npm
	@# Pinned by its lockfile, outside the source tree.
	@if ! cmp -s tests/fixtures/s3rver/package-lock.json build-node/package-lock.json \
	    || [ ! -d build-node/node_modules/s3rver ]; then \
	  mkdir -p build-node && cp tests/fixtures/s3rver/package.json \
	    tests/fixtures/s3rver/package-lock.json build-node/ && \
	  (cd build-node && npm ci --no-audit --no-fund --loglevel=error); \
	fi

# The i386 packages need the architecture known to dpkg first.
deps-i386: deps-build
	@dpkg --print-foreign-architectures | grep -qx i386 || \
	  { $(SUDO) dpkg --add-architecture i386 && $(SUDO) apt-get update -qq; }
	$(call install-missing,$(PACKAGES_I386))

deps-windows: deps-i386
	$(call install-missing,$(PACKAGES_WINDOWS))

build/CMakeCache.txt:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps-build build/CMakeCache.txt
	cmake --build build -j $(JOBS)

test: build deps-node
	cd build && ctest $(CTEST_FLAGS)

build-asan/CMakeCache.txt:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVI_SANITIZE=ON -DTAVI_WERROR=OFF \
	      -DTAVI_BUILD_BENCH=OFF

build-sanitize: deps-build build-asan/CMakeCache.txt
	cmake --build build-asan -j $(JOBS)

# Any sanitizer report fails the test that caused it.
SANITIZE_ENV := \
	ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0

test-sanitize: build-sanitize deps-node
	cd build-asan && $(SANITIZE_ENV) ctest $(CTEST_FLAGS)

# ThreadSanitizer: the suite of services on several host threads (tests/threads) and only what it
# links, built into build-tsan/; the emulator it talks to is a program of its own, taken from the
# plain build. Any report fails it; Qt's own false reports are suppressed in tests/threads/tsan.supp.
PACKAGES_TSAN := libtsan2
build-tsan/CMakeCache.txt:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVI_SANITIZE_THREAD=ON \
	      -DTAVI_WERROR=OFF -DTAVI_BUILD_BENCH=OFF

build-tsan: deps-build build/CMakeCache.txt build-tsan/CMakeCache.txt
	$(call install-missing,$(PACKAGES_TSAN))
	cmake --build build -j $(JOBS) --target tavi-cloud
	cmake --build build-tsan -j $(JOBS) --target tst_threads tst_pagemapper

test-tsan: build-tsan deps-run
	mkdir -p build-tsan/config-tst_threads
	cd build-tsan && XDG_CONFIG_HOME=$(CURDIR)/build-tsan/config-tst_threads \
	  OMP_THREAD_LIMIT=1 TAVI_BIN_DIR=$(CURDIR)/build/bin TAVI_SOURCE_DIR=$(CURDIR) \
	  TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/threads/tsan.supp \
	  ./bin/tst_threads
	# nivra's page mapper: its thread maps the memory the receiving thread writes.
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:exitcode=66 ./bin/tst_pagemapper

# The 32-bit build, as the plug-in ships: every suite, then the same under the sanitizers.
I386 := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386-linux-gnu.cmake -DTAVI_BUILD_BENCH=OFF

build-i386/CMakeCache.txt:
	cmake -S . -B build-i386 -DCMAKE_BUILD_TYPE=RelWithDebInfo $(I386)

build-i386: deps-i386 build-i386/CMakeCache.txt
	cmake --build build-i386 -j $(JOBS)

test-i386: build-i386 deps-node
	cd build-i386 && ctest $(CTEST_FLAGS)

build-i386-asan/CMakeCache.txt:
	cmake -S . -B build-i386-asan -DCMAKE_BUILD_TYPE=Debug -DTAVI_SANITIZE=ON -DTAVI_WERROR=OFF \
	      $(I386)

build-i386-sanitize: deps-i386 build-i386-asan/CMakeCache.txt
	cmake --build build-i386-asan -j $(JOBS)

test-i386-sanitize: build-i386-sanitize deps-node
	cd build-i386-asan && $(SANITIZE_ENV) ctest $(CTEST_FLAGS)

# Inputs too large for memory, in the 32-bit build within a 32-bit host's 2 GiB of address space.
test-large: build-i386 deps-run
	cd build-i386 && mkdir -p config-tst_large && ulimit -v 2097152 && \
	  XDG_CONFIG_HOME=$(CURDIR)/build-i386/config-tst_large TAVI_BIN_DIR=$(CURDIR)/build-i386/bin \
	  ./bin/tst_large

# The plug-in's own sources built for 32-bit Windows with MinGW-w64, warnings as errors.
check-windows: deps-windows
	JOBS=$(JOBS) bash tools/check-windows.sh

# libFuzzer targets (tests/fuzz), built with clang into build-fuzz/. fuzz-smoke runs each for
# FUZZ_SECONDS on its seed corpus; a longer run: bash tests/fuzz/run.sh build-fuzz 3600.
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev
FUZZ_SECONDS ?= 30
deps-fuzz: deps-build
	$(call install-missing,$(FUZZ_PACKAGES))

build-fuzz/CMakeCache.txt:
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DTAVI_FUZZ=ON -DTAVI_WERROR=OFF -DTAVI_BUILD_TESTS=OFF -DTAVI_BUILD_TOOLS=OFF \
	      -DTAVI_BUILD_BENCH=OFF

fuzz: deps-fuzz build-fuzz/CMakeCache.txt
	cmake --build build-fuzz -j $(JOBS) --target fuzz

# A fixed seed: the smoke run is a regression check; new ground is for the long runs.
fuzz-smoke: fuzz
	FUZZ_SEED=$${FUZZ_SEED:-1} bash tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# 1,000 translations and 300 recognitions in one process against tavi-cloud; prints the
# resident memory every 100 jobs and fails when it grows by more than 8 MB.
soak: build deps-run
	TAVI_BIN_DIR=$(CURDIR)/build/bin TAVI_SOURCE_DIR=$(CURDIR) OMP_THREAD_LIMIT=1 \
	  build/bin/tavi_soak --translations 1000 --recognitions 300 --every 100

demo: build deps-run
	bash tools/demo.sh build

# deps-bench: valgrind, for the bench's instruction counts.
deps-bench: deps-run
	$(call install-missing,valgrind)

bench: build deps-bench
	bash bench/run.sh build

# The plug-in, its platform libraries, the SDK (headers, CMake package, pkg-config file) and
# the tools tavi and tavi-cloud with their manual pages.
PREFIX ?= /usr/local
install: build
	cmake --install build --prefix $(PREFIX)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz build-node build-i386 build-i386-asan
