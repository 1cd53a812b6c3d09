# The two commands of the README. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test clean

all: build

deps:
	@./scripts/install-deps

build: deps
	@cd web && npm run build --silent
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p run
	cd run && TAMREL_NO_LAUNCHER=1 ../$(BUILD)/backend/cmd/server/tamrel serve

test: build
	@./scripts/run-tests $(BUILD)

clean:
	rm -rf $(BUILD)
