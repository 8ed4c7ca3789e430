# The two commands of the README: `make run` and `make test`; `make windows`
# builds the Windows installer.
.PHONY: run test deps ui release debug bench clean windows

deps:
	bash scripts/deps.sh

ui: deps
	cd ui && npx vite build

release: ui
	cmake --preset release
	cmake --build --preset release -j$$(nproc)

run: release
	bash engine/install.sh build/release/engine/orvane
	./build/release/orvane-desktop

test:
	bash scripts/test.sh

windows:
	bash scripts/build-windows.sh

bench: release
	bash bench/run.sh

clean:
	rm -rf build ui/dist
