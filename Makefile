# The two commands of the README. Both install what they need first.
.PHONY: run test build bootstrap clean

PRESET ?= dev

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

run: build
	@scripts/run build/$(PRESET) $(RUN_OPTIONS)

test: bootstrap
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	# The unit tests once more under AddressSanitizer and UBSan; the ci run stays last so that
	# its summary ends the output.
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan -L unit
	cmake --preset ci >/dev/null
	cmake --build --preset ci
	ctest --preset ci

clean:
	rm -rf build
