# The two entry points of the README: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DZARNOWEL_WERROR=ON
endif

.PHONY: setup configure build run test format format-check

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

format:
	git ls-files -z 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' \
	  | xargs -0 -r clang-format -i

format-check:
	git ls-files -z 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' \
	  | xargs -0 -r clang-format --dry-run -Werror
