# The two entry points of the README: `make run` and `make test`; `make package` builds the
# Debian package.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DZARNOWEL_WERROR=ON
endif

.PHONY: setup configure build run test test-sanitized package format format-check

setup:
	scripts/setup

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR)

run: build
	$(BUILD_DIR)/zarnowel

test: build format-check
	scripts/in-netns ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 900
	$(MAKE) test-sanitized

# The disk layer's tests under each sanitizer, each in a build folder of its own.
SANITIZERS ?= address thread
test-sanitized:
	set -e; for s in $(SANITIZERS); do \
	  cmake -S . -B $(BUILD_DIR)-$$s -G Ninja $(CMAKE_FLAGS) -DZARNOWEL_SANITIZE=$$s; \
	  cmake --build $(BUILD_DIR)-$$s; \
	  ctest --test-dir $(BUILD_DIR)-$$s --output-on-failure --timeout 600; \
	done

package: build
	cmake --build $(BUILD_DIR) --target package

format:
	git ls-files -z 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' \
	  | xargs -0 -r clang-format -i

format-check:
	git ls-files -z 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' \
	  | xargs -0 -r clang-format --dry-run -Werror
