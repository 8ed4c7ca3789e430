import { callHost, inHost } from "./bridge/host";
import { readAnswer, type ChunkReader } from "./engine-stream";
import { DEFAULT_MODEL } from "./chat-defaults";
import { contextRefusal, dropOldestTurn, fitToContext, learnLimit, type ContextLimit } from "./context-fit";

export interface RequestMessage {
  role: string;
  content: string;
}

export interface StreamCallbacks {
  onToken: (increment: string) => void;
  onComplete: (answer: string) => void;
  onError: (message: string) => void;
}

export type Canceller = () => void;

export interface EngineClientOptions {
  baseURL?: string;
  // Tests shorten the wait between start polls; the page keeps 500 ms.
  pollIntervalMs?: number;
  // How long an answer may bring nothing before it ends as a failure.
  stallLimitMs?: number;
}

export const DEFAULT_ENGINE_URL = "http://localhost:8080";
const HEALTH_TIMEOUT_MS = 1500;
const START_POLLS = 20;
const START_POLL_INTERVAL_MS = 500;
// Longer than any model's first token on the machines this runs on, so only
// an engine that has frozen or is stopping (one holds the stream for about
// 30 s) reaches it; without it such an answer would never end, and nothing
// could be sent again until the program restarts.
export const STALL_LIMIT_MS = 60_000;
const CONNECTION_FAILED = "Connection to local Orvane engine failed";
const NO_STREAM = "Readable stream not supported by browser/runtime";
// Requests re-sent shorter after the engine refused one as longer than its context.
const CONTEXT_RETRIES = 4;

export const OFFLINE_TEXT = [
  "Orvane local engine is not active on localhost:8080.",
  "",
  "To start the model, open a terminal and run:",
  `  orvane serve --model ${DEFAULT_MODEL}`,
  "",
  "Or click 'Start Engine' in the top bar.",
].join("\n");

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function stallMessage(limitMs: number): string {
  return `The engine stopped responding: nothing arrived for ${+(limitMs / 1000).toFixed(1)} s`;
}

function messageOf(err: unknown): string {
  if (err instanceof Error && err.message) return err.message;
  if (typeof err === "string" && err) return err;
  return CONNECTION_FAILED;
}

// The page's only HTTP client to the local engine. It keeps no state between
// calls but what it learned of each model's context, so overlapping calls
// (the periodic check during a streamed answer)
// are safe.
export class EngineClient {
  readonly baseURL: string;
  private readonly pollIntervalMs: number;
  private readonly stallLimitMs: number;

  constructor(options: EngineClientOptions = {}) {
    this.baseURL = (options.baseURL ?? DEFAULT_ENGINE_URL).replace(/\/+$/, "");
    this.pollIntervalMs = options.pollIntervalMs ?? START_POLL_INTERVAL_MS;
    this.stallLimitMs = options.stallLimitMs ?? STALL_LIMIT_MS;
  }

  // Given a model, the engine must also be serving that model: an engine
  // still serving the previous choice would answer in the new one's name.
  async isServerOnline(model?: string): Promise<boolean> {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), HEALTH_TIMEOUT_MS);
    try {
      const res = await fetch(`${this.baseURL}/health`, { signal: abort.signal });
      // The body is never read; cancelling it frees the connection at once.
      res.body?.cancel().catch(() => {});
      if (!res.ok || model === undefined) return res.ok;
      const served = await this.servedModels(abort.signal);
      return served === null || served.includes(model);
    } catch {
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  // The ids the engine lists at /v1/models, or null when it lists none it
  // can tell (an engine without the list is taken at its word).
  private async servedModels(signal: AbortSignal): Promise<string[] | null> {
    const res = await fetch(`${this.baseURL}/v1/models`, { signal });
    if (!res.ok) {
      res.body?.cancel().catch(() => {});
      return null;
    }
    const body = (await res.json().catch(() => null)) as { data?: { id?: unknown }[] } | null;
    if (!Array.isArray(body?.data)) return null;
    return body.data.map((m) => m?.id).filter((id): id is string => typeof id === "string");
  }

  // Success is judged by the engine answering for this model, never by the
  // host's reply: the host may report a start that then fails, an engine may
  // already be starting from elsewhere, and one switching models answers for
  // the old model until the new one is loaded.
  async startEngine(model: string): Promise<boolean> {
    if (inHost()) {
      try {
        await callHost("spawn_orvane_server", { model });
      } catch (err) {
        console.warn("Could not invoke spawn_orvane_server:", err);
      }
    }
    for (let attempt = 0; attempt < START_POLLS; attempt++) {
      await sleep(this.pollIntervalMs);
      if (await this.isServerOnline(model)) return true;
    }
    return false;
  }

  // Resolves as soon as the request is under way; the answer arrives through
  // the callbacks. Exactly one of onComplete and onError is called, unless the
  // returned canceller was called first: then none at all.
  async streamChat(model: string, messages: RequestMessage[], callbacks: StreamCallbacks): Promise<Canceller> {
    if (!(await this.isServerOnline(model)) && !(await this.startEngine(model))) {
      callbacks.onError(OFFLINE_TEXT);
      return () => {};
    }
    const abort = new AbortController();
    let cancelled = false;
    let finished = false;
    // Every arrival (the response, any bytes of its body) restarts the clock;
    // when it runs out the request is aborted and the answer fails.
    let stalled = false;
    let stallTimer: ReturnType<typeof setTimeout> | undefined;
    const alive = () => {
      clearTimeout(stallTimer);
      if (finished || cancelled) return;
      stallTimer = setTimeout(() => {
        stalled = true;
        abort.abort();
      }, this.stallLimitMs);
    };
    const live = {
      onToken: (text: string) => {
        if (!cancelled && !finished) callbacks.onToken(text);
      },
      end: (report: () => void) => {
        clearTimeout(stallTimer);
        if (cancelled || finished) return;
        finished = true;
        report();
      },
    };
    alive();
    void this.runChat(model, messages, abort.signal, live.onToken, alive)
      .then((answer) => live.end(() => callbacks.onComplete(answer)))
      .catch((err: unknown) =>
        live.end(() => callbacks.onError(stalled ? stallMessage(this.stallLimitMs) : messageOf(err))),
      );
    return () => {
      cancelled = true;
      clearTimeout(stallTimer);
      abort.abort();
    };
  }

  // Learned per model, since each has its own context and tokenizer.
  private readonly contextLimits = new Map<string, ContextLimit>();

  // The next, shorter request after a refusal of `sent`, or null when only
  // the newest user message is left and still does not fit.
  private shorten(model: string, all: RequestMessage[], sent: RequestMessage[], limit: ContextLimit): RequestMessage[] | null {
    this.contextLimits.set(model, limit);
    const fitted = fitToContext(all, limit);
    return fitted.length < sent.length ? fitted : dropOldestTurn(sent);
  }

  private async runChat(
    model: string,
    messages: RequestMessage[],
    signal: AbortSignal,
    onToken: (text: string) => void,
    alive: () => void,
  ): Promise<string> {
    // A conversation longer than the context goes without its oldest turns,
    // as the last refusal for this model taught, or as this one's teaches.
    const known = this.contextLimits.get(model);
    let sent = known ? fitToContext(messages, known) : messages;
    let res: Response;
    for (let retry = 0; ; retry++) {
      res = await fetch(`${this.baseURL}/v1/chat/completions`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ model, messages: sent, stream: true, temperature: 0.7, max_tokens: 2048 }),
        signal,
      });
      alive();
      if (res.ok) break;
      const body = await res.text();
      const refusal = retry < CONTEXT_RETRIES ? contextRefusal(res.status, body) : null;
      const shorter = refusal ? this.shorten(model, messages, sent, learnLimit(sent, refusal)) : null;
      if (!shorter) throw new Error(`Server returned ${res.status}: ${body}`);
      sent = shorter;
    }
    if ((res.headers.get("content-type") ?? "").includes("application/json")) {
      const data = (await res.json()) as { choices?: { message?: { content?: unknown } }[] } | null;
      const content = data?.choices?.[0]?.message?.content;
      const text = typeof content === "string" ? content : "";
      onToken(text);
      return text;
    }
    const reader = res.body && typeof res.body.getReader === "function" ? res.body.getReader() : null;
    if (!reader) throw new Error(NO_STREAM);
    const watched: ChunkReader = {
      read: async () => {
        const chunk = await reader.read();
        alive();
        return chunk;
      },
      cancel: () => reader.cancel(),
    };
    return readAnswer(watched, onToken);
  }
}
