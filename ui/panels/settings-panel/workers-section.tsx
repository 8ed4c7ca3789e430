import { useEffect, useState } from "preact/hooks";
import type { JSX } from "preact";
import type { WorkersSlice } from "../../core/controller/workers-slice";
import { useSliceState } from "../../core/controller/use-controller";
import { workerLine } from "../../core/workers/report";

// "Other computers" on the inference page: the workers the engine spreads a
// model over, each one's last check, and the form that adds one. Showing the
// section reads the list and checks each worker once; "Check" does it again.
export function WorkersSection({ workers }: { workers: WorkersSlice }) {
  const s = useSliceState(workers.store);
  const { add, remove, checkAll } = workers.actions;
  const [address, setAddress] = useState("");
  const [name, setName] = useState("");
  useEffect(() => workers.open(), [workers]);

  const submit = async (event: JSX.TargetedEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (await add(address, name)) {
      setAddress("");
      setName("");
    }
  };

  return (
    <section class="settings-workers" aria-label="Other computers">
      <div class="settings-field-head">
        <span>Other computers</span>
        {s.available && (
          // With a file that cannot be read, it reads the file again.
          <button
            type="button"
            class="settings-link-button"
            disabled={s.checking || s.busy || (s.loaded && s.fileError === null && s.entries.length === 0)}
            onClick={() => void checkAll()}
          >
            {s.checking ? "Checking..." : "Check"}
          </button>
        )}
      </div>
      {!s.available ? (
        <p class="settings-note" data-testid="workers-fallback">
          Other computers are listed by the Orvane desktop app.
        </p>
      ) : s.fileError !== null ? (
        <p class="settings-workers-error" role="alert">
          {s.fileError}
        </p>
      ) : (
        <>
          {s.loaded && s.entries.length === 0 && (
            <p class="settings-note">
              None yet. On another computer, run <code>orvane worker --host ITS-ADDRESS --port 50052</code> and add
              that address here.
            </p>
          )}
          {s.entries.length > 0 && (
            <ul class="settings-workers-list">
              {s.entries.map((entry) => {
                const named = typeof entry.name === "string" && entry.name !== "";
                const view = s.views[entry.address];
                return (
                  <li key={entry.address} class="settings-worker" data-address={entry.address}>
                    <div class="settings-worker-text">
                      <span class="settings-worker-name">{named ? (entry.name as string) : entry.address}</span>
                      {named && <span class="settings-worker-address settings-mono">{entry.address}</span>}
                      <span
                        class="settings-worker-state"
                        data-state={view?.kind === "report" ? view.state : view?.kind ?? "unchecked"}
                        title={view?.kind === "report" && view.detail !== "" ? view.detail : undefined}
                      >
                        {workerLine(view)}
                      </span>
                    </div>
                    <button
                      type="button"
                      class="settings-small-button"
                      aria-label={`Remove ${entry.address}`}
                      disabled={s.busy}
                      onClick={() => void remove(entry.address)}
                    >
                      Remove
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          <form class="settings-workers-form" onSubmit={(e) => void submit(e)}>
            <input
              type="text"
              aria-label="Worker address"
              placeholder="host:port"
              spellcheck={false}
              value={address}
              onInput={(e) => setAddress(e.currentTarget.value)}
            />
            <input
              type="text"
              aria-label="Worker name (optional)"
              placeholder="Name (optional)"
              value={name}
              onInput={(e) => setName(e.currentTarget.value)}
            />
            <button type="submit" class="settings-small-button" disabled={s.busy || !s.loaded}>
              Add
            </button>
          </form>
          {s.refusal !== null && (
            <p class="settings-workers-error" role="alert">
              {s.refusal}
            </p>
          )}
        </>
      )}
      <p class="settings-note">The engine uses this list when it next starts.</p>
      <p class="settings-note settings-workers-warning">
        The workers' protocol has no authentication: add computers on a network you trust only.
      </p>
    </section>
  );
}
