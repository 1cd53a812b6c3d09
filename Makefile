# The two commands of the README. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
# The release signing public key (44 base64 characters) built into the program:
# `make build RELEASE_PUBLIC_KEY=...`. When not given, the build folder keeps the key it
# was configured with (none at first: such a build refuses upgrades).
KEY_SETTING = $(if $(filter undefined,$(origin RELEASE_PUBLIC_KEY)),,-DTAMREL_RELEASE_PUBLIC_KEY=$(RELEASE_PUBLIC_KEY))

.PHONY: all deps build run test clean

all: build

deps:
	@./scripts/install-deps

build: deps
	@cd web && npm run build --silent
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(KEY_SETTING) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p run
	cd run && TAMREL_NO_LAUNCHER=1 ../$(BUILD)/backend/cmd/server/tamrel serve

test: build
	@./scripts/run-tests $(BUILD)

clean:
	rm -rf $(BUILD)
