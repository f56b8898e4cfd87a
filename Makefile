# The two set-up commands: `make run` builds and runs the program, `make test` builds every
# preset and runs every test. For a publisher, `make windows` builds the shipped exe alone and
# `make sign` signs a copy of it. `make format` formats the sources; `make bench` measures.

TEST_PRESETS := linux linux-clang linux-sanitize windows

.PHONY: run test windows sign bench tools format

# Builds a preset's program, printing nothing unless the build fails, and then the build's own
# report: ninja's --quiet leaves out its progress, but not its "no work to do".
build_quietly = output=$$(cmake --build --preset $(1) --target quillmap-launcher-web -- --quiet 2>&1) || \
	{ printf '%s\n' "$$output" >&2; exit 1; }

# Only the program, quietly: installing and configuring print nothing unless they have work or fail,
# and building nothing unless it fails.
run:
	@./tools/install-build-tools.sh run
	@cmake --preset linux --log-level=WARNING >/dev/null
	@$(call build_quietly,linux)
	./build/linux/bin/quillmap-launcher-web

tools:
	./tools/install-build-tools.sh test

test: tools
	set -e; for preset in $(TEST_PRESETS); do \
	    cmake --preset $$preset --log-level=WARNING; \
	    cmake --build --preset $$preset; \
	    ctest --preset $$preset; \
	done

# The windows preset's build folder, configured once without its tests and their tools (Wine,
# clang-tidy), unless `make test` configured it first.
configure_windows := test -f build/windows/CMakeCache.txt || \
	cmake --preset windows -DBUILD_TESTING=OFF -DLAUNCHER_CLANG_TIDY= --log-level=WARNING >/dev/null

windows:
	@./tools/install-build-tools.sh windows
	@$(configure_windows)
	cmake --build --preset windows --target quillmap-launcher-web

# With the signing settings (docs/signing.md), into build/windows/signed/: the exe built quietly,
# then signed by the script the build's `sign` target runs (apps/quillmap-launcher-web/windows/
# signing.cmake writes it), run here rather than through the build tool, so that a failure shows the
# step's one line and not the build tool's report around it, and the step can ask for a password
# at the terminal.
sign:
	@./tools/install-build-tools.sh sign
	@$(configure_windows)
	@$(call build_quietly,windows)
	@./build/windows/sign.sh

format:
	./tools/format.sh

# Not part of test: measures the Release programs against their baselines in bench/.
bench: tools
	set -e; for preset in linux windows; do \
	    cmake --preset $$preset --log-level=WARNING >/dev/null; \
	    cmake --build --preset $$preset; \
	done
	./bench/run.sh build/linux/bin
	./bench/run_windows.sh build/windows/bin
