# The set-up commands. Each installs first whatever Debian packages it needs and are missing
# (scripts/install-deps, one group per command), so a fresh Debian 12 machine needs only these.
#
#   make run      build the window alone (preset run) and open it
#   make demo     the window and fifty imitated devices to find
#   make cli      build the command line orvenna-discover alone (preset cli, no Qt)
#   make test     build everything (preset dev) and run the test suite
#   make bench    build the release presets and run the benchmarks
#   make fuzz     build the fuzz targets and run each for a minute
#   make package  build the Debian packages of this release into build/deb/ (debian/,
#                 dpkg-buildpackage; scripts/build-package)
#   make windows-deps  the MinGW-w64 toolchain, Wine and the Windows dependency cache
#                 (scripts/build-windows-deps; then cmake --preset windows)
#   make windows  DiscoveryTool.exe, orvenna-discover.exe, their zips, the MSI installer and the
#                 winget and Scoop manifests in build/windows/ (no tests); signed when
#                 ODT_SIGN_CERT and ODT_SIGN_KEY name a certificate and key (README, Signing)
PRESET ?= dev
BUILD  := build/$(PRESET)
# What each preset's build needs (make build PRESET=...).
DEPS_GROUP = $(or $(DEPS_$(PRESET)),test)
DEPS_release := bench
DEPS_run     := run
DEPS_fuzz    := fuzz
DEPS_cli     := cli

.PHONY: all deps build run demo cli test package bench fuzz windows-deps windows clean
all: build

deps:
	@scripts/install-deps $(DEPS_GROUP)

build: deps
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET)
	@cmake --build --preset $(PRESET)

# Without a display the window cannot open: say so before installing or building anything.
run:
	@scripts/run-window --check
	@scripts/install-deps run
	@test -f build/run/build.ninja || cmake --preset run
	@cmake --build --preset run --target DiscoveryTool
	@scripts/run-window build/run/bin/DiscoveryTool

demo:
	@scripts/run-window --check "make demo"
	@scripts/install-deps demo
	@test -f build/run/build.ninja || cmake --preset run
	@cmake --build --preset run --target DiscoveryTool devicesim
	@scripts/demo build/run/bin

# The command line needs no display and no Qt: only the engine's packages and CLI11.
cli:
	@scripts/install-deps cli
	@test -f build/cli/build.ninja || cmake --preset cli
	@cmake --build --preset cli --target orvenna-discover
	@echo "make cli: built build/cli/bin/orvenna-discover (try: build/cli/bin/orvenna-discover --help)"

test: build
	@ctest --preset $(PRESET) -j2

# The packages of this machine's release (their version names it: 1.0.0.0-1~deb12 on Debian 12,
# ~deb13 on Debian 13), with their .buildinfo and .changes, in build/deb/ (scripts/build-package).
package:
	@scripts/install-deps package
	@scripts/build-package

# Both roads for connects: the release build, and orvenna-discover on Asio's own connects.
bench:
	@scripts/install-deps bench
	@test -f build/release/build.ninja || cmake --preset release
	@cmake --build --preset release
	@test -f build/release-asio-connect/build.ninja || cmake --preset release-asio-connect
	@cmake --build --preset release-asio-connect
	@bench/run

fuzz:
	@scripts/install-deps fuzz
	@test -f build/fuzz/build.ninja || cmake --preset fuzz
	@cmake --build --preset fuzz
	@scripts/fuzz-smoke build/fuzz/bin 60

# The Windows libraries, built once into a cache outside the clone (ODT_WINDOWS_CACHE).
windows-deps:
	@scripts/install-deps windows
	@scripts/build-windows-deps

# The Windows programs, cross-built, orvenna-discover-<version>-win64.zip (the command line
# alone), orvenna-discovery-tool-<version>-win64.zip (both programs, portable) and the installer
# orvenna-discovery-tool-<version>-win64.msi.
windows: windows-deps
	@test -f build/windows/build.ninja || cmake --preset windows
	@cmake --build --preset windows --target DiscoveryTool orvenna-discover windows-zip \
		windows-tool-zip windows-msi windows-manifests
	@ls build/windows/bin/DiscoveryTool.exe build/windows/bin/orvenna-discover.exe \
		build/windows/orvenna-discover-*-win64.zip build/windows/orvenna-discovery-tool-*-win64.zip \
		build/windows/orvenna-discovery-tool-*-win64.msi build/windows/manifests/*/*

clean:
	rm -rf build
