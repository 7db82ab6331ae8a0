# The two commands of the README:
#   make demo  - a whole update of the emulated target with halvex (installs what it needs)
#   make test  - builds everything, runs every test and the benchmarks, and ends with one verdict
#
# Output is one line per step; each step's full output is kept in build/logs/<step>.log and
# its tail is shown when it fails. The four presets share one pool of JOBS jobs (make's job
# server reaches the generated Makefiles), so independent builds fill each other's gaps:
# firmware and halvex.exe side by side, then the two native builds (their system-test
# fixtures are made from the firmware images).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The tests labelled waits spend their time in halvex's waits on the line, not on a core (the host
# tests against the scripted board and halvex.exe under wine, the pty tests against a bench held
# to wall time: together about a third of the cores at six jobs a core). They run first, beside
# only the benchmarks that also wait on a line (run-benchmarks.sh --line): beside the busy tests a
# starved bench or halvex would miss the line's timing. Their wine prefix (a fixture) is made
# there; -FS keeps the other run from making it a second time.
WAIT_JOBS ?= $(shell n=$$((6 * $(JOBS))); [ $$n -gt 32 ] && n=32; echo $$n)
# The line benchmarks go beside the waiting tests only with this many cores or more. On fewer,
# those tests' own benches, halvexes and wine take enough of the cores that the benchmark's wall
# time suffers (2 cores: 1.039x and a 3.5 ms turnaround beside them, 1.011x and 0.66 ms alone), so
# they run after them, alone.
LINE_BESIDE_JOBS ?= 8
LOGS := build/logs
# step <name> <command...>: runs the command quietly into build/logs/<name>.log.
STEP = ./scripts/step.sh
# Under a parallel make the sub-makes join its job server; alone, each takes JOBS jobs.
SUBJOBS = $(if $(findstring jobserver,$(MAKEFLAGS)),,-j $(JOBS))
# What the builds that only make test needs run under while the demo runs (see demo).
BESIDE ?=

.PHONY: all bootstrap firmware windows native release test bench demo demo-run package clean \
        build-all configure-firmware configure-windows configure-default configure-release

all: firmware windows native

bootstrap:
	@$(STEP) -s '^bootstrap:' bootstrap ./scripts/bootstrap.sh

PRESETS := firmware windows default release
$(addprefix configure-,$(PRESETS)): configure-%: bootstrap
	@$(STEP) configure-$* ./scripts/configure.sh $*

# `+` hands make's job server down to the generated Makefiles.
firmware: configure-firmware
	+@$(STEP) build-firmware $(MAKE) -C build/firmware $(SUBJOBS)
windows: configure-windows
	+@$(STEP) build-windows $(BESIDE) $(MAKE) -C build/windows $(SUBJOBS)
native: configure-default firmware
	+@$(STEP) build-default $(BESIDE) $(MAKE) -C build/default $(SUBJOBS)
# The optimised build makes what runs from it: the tools (demo, the wall-time tests), the tests
# labelled sweep (the long sweeps, the verifier's differential run) and the benchmarks; its copies
# of the other tests would never run (make package builds the rest).
RELEASE_TARGETS = xmc-twin halvex xmc-image signed_images system_sweep_test crypto_ed25519_test \
  $$($(MAKE) --no-print-directory -s -C build/release help | sed -n 's/^\.\.\. \(bench-[^ ]*\).*/\1/p')
release: configure-release firmware
	+@$(STEP) build-release $(MAKE) -C build/release $(SUBJOBS) $(RELEASE_TARGETS)

# One make with -j over the four: the parallel build make test and make demo start from.
build-all:
	+@$(MAKE) --no-print-directory -j $(JOBS) firmware windows native release

# Firmware and halvex.exe first: the native tests run the real images and the real .exe.
# The test runs never stop the make: the verdict at the end says what failed, and its status
# is make test's.
test: build-all
	@rm -f $(LOGS)/ctest-*.xml
	@waits() { $(STEP) -k -p ctest-waits ctest --preset default -L waits -j $(WAIT_JOBS) \
	    --output-junit $(CURDIR)/$(LOGS)/ctest-waits.xml; }; \
	  line_benches() { $(STEP) -k -s '^== ' benchmarks-line ./scripts/run-benchmarks.sh --line; }; \
	  if [ $(JOBS) -ge $(LINE_BESIDE_JOBS) ]; then line_benches & waits; wait; else waits; line_benches; fi
	@$(STEP) -k -p ctest-default ctest --preset default -LE waits -FS host_wine_prefix -j $(JOBS) \
	  --output-junit $(CURDIR)/$(LOGS)/ctest-default.xml
	@$(STEP) -k -p ctest-sweep ctest --test-dir build/release -L sweep -j $(JOBS) --output-on-failure \
	  --output-junit $(CURDIR)/$(LOGS)/ctest-sweep.xml
	@$(STEP) -k -s '^== ' benchmarks ./scripts/run-benchmarks.sh --no-line
	@python3 ./scripts/verdict.py $(LOGS)

bench: release
	@./scripts/run-benchmarks.sh

# The demo starts as soon as the images and the release tools are there; the sanitized build and
# halvex.exe (make test's) go on beside it at nice 19 (BESIDE), so the bench held to wall time keeps
# the line's timing. One job more than JOBS: the demo itself mostly waits.
demo:
	+@$(MAKE) --no-print-directory -j $$(($(JOBS) + 1)) BESIDE="nice -n 19" demo-run native windows
demo-run: firmware release
	@./scripts/demo.sh

# build/packages/: the .deb (halvex, xmc-twin, man pages, firmware) and the Windows zip, then
# their checks that need no fresh system (zip contents, halvex.exe --version under wine).
package: build-all
	cmake --build --preset release --target manpages
	cd build/release && cpack -G DEB
	cd build/windows && cpack -G ZIP
	@./scripts/check-packages.sh build/packages

clean:
	rm -rf build
