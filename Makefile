# The two entry points of the README: `make run` and `make test`; `make package` builds the
# Debian package.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DZARNOWEL_WERROR=ON
endif

.PHONY: setup configure build run test test-main test-sanitized package format format-check

setup:
	scripts/setup

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR)

run: build
	$(BUILD_DIR)/zarnowel

# `make test` runs the main suite and the disk layer's sanitizer suites side by side. ctest runs as
# many tests at once as there are cores; each test that starts the engine, the program or a peer has
# a network namespace of its own. A sanitizer suite is built at low priority while the main suite
# runs (most of its tests wait on peers, disks and timers) and prints its log when it ends.
TEST_JOBS ?= $(shell nproc)
SANITIZERS ?= address thread

test: build format-check
	$(MAKE) --no-print-directory -j test-main $(SANITIZERS:%=logged-test-sanitized-%)

test-main:
	scripts/in-netns ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 900 -j $(TEST_JOBS)

# The disk layer's tests under each sanitizer, each in a build folder of its own.
test-sanitized: $(SANITIZERS:%=test-sanitized-%)

test-sanitized-%:
	cmake -S . -B $(BUILD_DIR)-$* -G Ninja $(CMAKE_FLAGS) -DZARNOWEL_SANITIZE=$*
	nice cmake --build $(BUILD_DIR)-$*
	ctest --test-dir $(BUILD_DIR)-$* --output-on-failure --timeout 600 -j $(TEST_JOBS)

logged-test-sanitized-%:
	@mkdir -p $(BUILD_DIR)-$*
	@status=0; $(MAKE) --no-print-directory test-sanitized-$* >$(BUILD_DIR)-$*/test.log 2>&1 \
	  || status=$$?; cat $(BUILD_DIR)-$*/test.log; exit $$status

package: build
	cmake --build $(BUILD_DIR) --target package

format:
	git ls-files -z 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' \
	  | xargs -0 -r clang-format -i

format-check:
	git ls-files -z 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' \
	  | xargs -0 -r clang-format --dry-run -Werror
