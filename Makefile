# The commands of the README. Each installs what it needs first.
.PHONY: run test build package bootstrap clean

PRESET ?= dev

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

# build/$(PRESET)/tolvan-remote_<version>_amd64.deb
package: build
	cmake --build --preset $(PRESET) --target package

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
