# The two commands of the README:
#   make demo  - a whole update of the emulated target with halvex (installs what it needs)
#   make test  - builds everything and runs every test, then prints the benchmark figures
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all bootstrap firmware windows native release test bench demo package clean

all: firmware windows native

bootstrap:
	@./scripts/bootstrap.sh

firmware: bootstrap
	cmake --preset firmware >/dev/null
	cmake --build --preset firmware -j $(JOBS)

windows: bootstrap
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

native: bootstrap
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

release: bootstrap
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# Firmware and halvex.exe first: the native tests run the real images and the real .exe.
test: firmware windows native release
	ctest --preset default -j $(JOBS)
	ctest --test-dir build/release -L sweep -j $(JOBS) --output-on-failure
	@./scripts/run-benchmarks.sh

bench: release
	@./scripts/run-benchmarks.sh

demo: firmware release
	@./scripts/demo.sh

# build/packages/: the .deb (halvex, xmc-twin, man pages, firmware) and the Windows zip, then
# their checks that need no fresh system (zip contents, halvex.exe --version under wine).
package: firmware windows release
	cmake --build --preset release --target manpages
	cd build/release && cpack -G DEB
	cd build/windows && cpack -G ZIP
	@./scripts/check-packages.sh build/packages

clean:
	rm -rf build
