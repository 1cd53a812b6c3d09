# The two commands of the README. Both install what is missing first.
# `make test SANITIZE=address,undefined`: the same build and tests with those sanitizers, in a
# build folder of its own (slow; not part of CI).
SANITIZE ?=
BUILD ?= $(if $(SANITIZE),build-asan,build)
JOBS ?= $(shell nproc)
# The release signing public key (44 base64 characters) built into the program:
# `make build RELEASE_PUBLIC_KEY=...`. When not given, the build folder keeps the key it
# was configured with (none at first: such a build refuses upgrades).
KEY_SETTING = $(if $(filter undefined,$(origin RELEASE_PUBLIC_KEY)),,-DTAMREL_RELEASE_PUBLIC_KEY=$(RELEASE_PUBLIC_KEY))

.PHONY: all deps build run scale-data test clean

all: build

deps:
	@./scripts/install-deps

build: deps
	@./scripts/build-web
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(KEY_SETTING) \
		-DTAMREL_SANITIZE=$(SANITIZE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p run
	cd run && TAMREL_NO_LAUNCHER=1 ../$(BUILD)/backend/cmd/server/tamrel serve

# A company-year of records in ./run/data/tamrel.db for trying the system at volume; an
# existing database is kept unless FORCE=1. SEED=N picks another data set, PASSWORD=... the
# accounts' password (a random one is printed otherwise).
scale-data: build
	@mkdir -p run
	@if [ -e run/data/tamrel.db ] && [ "$(FORCE)" != 1 ]; then \
		echo "run/data/tamrel.db exists; make scale-data FORCE=1 replaces it" >&2; exit 2; fi
	@./$(BUILD)/backend/bench/scaledata/tamrel_scaledata --workdir run $(if $(filter 1,$(FORCE)),--force) \
		$(if $(SEED),--seed $(SEED)) $(if $(PASSWORD),--password '$(PASSWORD)')

test: build
	@./scripts/run-tests $(BUILD)

clean:
	rm -rf $(BUILD)
