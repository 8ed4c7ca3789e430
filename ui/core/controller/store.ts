// The controller's state container: one object, replaced on every change, so
// that views can compare what they were given by identity.
export class Store<S extends object> {
  private state: S;
  private readonly listeners = new Set<(state: S, previous: S) => void>();

  constructor(initial: S) {
    this.state = initial;
  }

  get(): S {
    return this.state;
  }

  set(patch: Partial<S> | ((state: S) => Partial<S>)): void {
    const previous = this.state;
    const changes = typeof patch === "function" ? patch(previous) : patch;
    this.state = { ...previous, ...changes };
    for (const listener of this.listeners) listener(this.state, previous);
  }

  subscribe(listener: (state: S, previous: S) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}
