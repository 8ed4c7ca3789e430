import { inHost } from "./bridge/host";
import { spawnOrvaneServer, type EngineStart } from "./bridge/commands";
import { readAnswer, type ChunkReader } from "./engine-stream";
import { DEFAULT_MODEL, ENGINE_PORT } from "./models/catalog";
import { contextRefusal, dropOldestTurn, fitToContext, learnLimit, type ContextLimit } from "./context-fit";

export interface RequestMessage {
  role: string;
  content: string;
}

export interface StreamCallbacks {
  onToken: (increment: string) => void;
  onComplete: (answer: string) => void;
  onError: (message: string) => void;
  // Called before any text when the engine answers with another model than
  // the one asked for (an engine that serves what it serves), with its name.
  onModel?: (model: string) => void;
}

// What a chat request asks of the engine beyond the conversation.
export interface ChatOptions {
  temperature?: number;
  maxTokens?: number;
  // How to start the engine when it is found down; absent: `startEngine`
  // with the engine's own choices.
  start?: (model: string) => Promise<boolean>;
}

// What a start asks of the engine beyond the model; absent: the engine's choice.
export type StartOptions = Omit<EngineStart, "model">;

// What the engine said of itself: whether it answers its health check, and
// the models it lists (null when it lists none it can tell).
export interface EngineProbe {
  online: boolean;
  served: string[] | null;
}

export type Canceller = () => void;

export interface EngineClientOptions {
  baseURL?: string;
  // Tests shorten the wait between start polls; the page keeps 500 ms.
  pollIntervalMs?: number;
  // While an answer brings nothing, the engine's health is asked this often.
  quietCheckMs?: number;
  // How long an answer may bring nothing at all before it is given up, even
  // from an engine that still answers its health check.
  stallLimitMs?: number;
}

export const DEFAULT_ENGINE_URL = `http://localhost:${ENGINE_PORT}`;
const HEALTH_TIMEOUT_MS = 1500;
const START_POLLS = 20;
const START_POLL_INTERVAL_MS = 500;
// A model on a processor may read a long conversation for minutes before its
// first token, so silence alone says little: while nothing arrives the
// engine's health is asked, and an answer is given up once the engine stops
// answering it (twice in a row, so one slow reply of a busy machine is not
// taken for a gone engine), or after this long bound.
export const QUIET_CHECK_MS = 5000;
const QUIET_CHECK_FAILURES = 2;
export const STALL_LIMIT_MS = 10 * 60_000;
export const ENGINE_GONE = "The engine stopped answering its health check while the answer was being written";
const DEFAULT_TEMPERATURE = 0.7;
const DEFAULT_MAX_TOKENS = 2048;
const CONNECTION_FAILED = "Connection to local Orvane engine failed";
const NO_STREAM = "Readable stream not supported by browser/runtime";
// Requests re-sent shorter after the engine refused one as longer than its context.
const CONTEXT_RETRIES = 4;

export const OFFLINE_TEXT = [
  `Orvane local engine is not active on localhost:${ENGINE_PORT}.`,
  "",
  "To start the model, open a terminal and run:",
  `  orvane serve --model ${DEFAULT_MODEL}`,
  "",
  "Or click 'Start Engine' in the top bar.",
].join("\n");

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function stallMessage(limitMs: number): string {
  const span = limitMs >= 60_000 ? `${+(limitMs / 60_000).toFixed(1)} min` : `${+(limitMs / 1000).toFixed(1)} s`;
  return `The engine answers its health check but sent nothing for ${span}; the answer was given up`;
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
  private readonly quietCheckMs: number;
  private readonly stallLimitMs: number;

  constructor(options: EngineClientOptions = {}) {
    this.baseURL = (options.baseURL ?? DEFAULT_ENGINE_URL).replace(/\/+$/, "");
    this.pollIntervalMs = options.pollIntervalMs ?? START_POLL_INTERVAL_MS;
    this.quietCheckMs = options.quietCheckMs ?? QUIET_CHECK_MS;
    this.stallLimitMs = options.stallLimitMs ?? STALL_LIMIT_MS;
  }

  // The health check alone: an engine that answers it is sent messages.
  async isServerOnline(): Promise<boolean> {
    return (await this.check(false)).online;
  }

  // The health check, and what the engine serves.
  probe(): Promise<EngineProbe> {
    return this.check(true);
  }

  private async check(listModels: boolean): Promise<EngineProbe> {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), HEALTH_TIMEOUT_MS);
    try {
      const res = await fetch(`${this.baseURL}/health`, { signal: abort.signal });
      // The body is never read; cancelling it frees the connection at once.
      res.body?.cancel().catch(() => {});
      if (!res.ok || !listModels) return { online: res.ok, served: null };
      return { online: true, served: await this.servedModels(abort.signal).catch(() => null) };
    } catch {
      return { online: false, served: null };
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
    const ids = body.data.map((m) => m?.id).filter((id): id is string => typeof id === "string");
    return ids.length > 0 ? ids : null;
  }

  // Asks the host to serve the model and waits for an engine serving it. One
  // that comes up serving something else (an engine that cannot replace its
  // model) still counts once the polls are over: it answers, and messages go
  // to it. Success is judged by the engine, never by the host's reply: the
  // host may report a start that then fails, and an engine may already be
  // starting from elsewhere.
  async startEngine(model: string, options: StartOptions = {}): Promise<boolean> {
    if (inHost()) {
      try {
        await spawnOrvaneServer({ model, ...options });
      } catch (err) {
        console.warn("Could not invoke spawn_orvane_server:", err);
      }
    }
    let last: EngineProbe = { online: false, served: null };
    for (let attempt = 0; attempt < START_POLLS; attempt++) {
      await sleep(this.pollIntervalMs);
      last = await this.probe();
      if (last.online && (last.served === null || last.served.includes(model))) return true;
    }
    return last.online;
  }

  // Resolves as soon as the request is under way; the answer arrives through
  // the callbacks. Exactly one of onComplete and onError is called, unless the
  // returned canceller was called first: then none at all. An engine that
  // answers its health check is always sent the message, whatever it serves.
  async streamChat(
    model: string,
    messages: RequestMessage[],
    callbacks: StreamCallbacks,
    options: ChatOptions = {},
  ): Promise<Canceller> {
    let probe = await this.probe();
    if (!probe.online) {
      if (!(await (options.start ? options.start(model) : this.startEngine(model)))) {
        callbacks.onError(OFFLINE_TEXT);
        return () => {};
      }
      probe = await this.probe();
    }
    const other = probe.served !== null && !probe.served.includes(model) ? probe.served : null;
    const abort = new AbortController();
    let cancelled = false;
    let finished = false;
    // Every arrival (the response, any bytes of its body) restarts the quiet
    // time; while it lasts the engine's health is asked now and then.
    let failure: string | null = null;
    let quietSince = Date.now();
    let failedChecks = 0;
    let checkTimer: ReturnType<typeof setTimeout> | undefined;
    const giveUp = (why: string) => {
      failure = why;
      abort.abort();
    };
    const watchQuiet = (delay: number) => {
      checkTimer = setTimeout(async () => {
        if (finished || cancelled) return;
        const since = quietSince;
        const quietFor = Date.now() - since;
        if (quietFor < this.quietCheckMs) return watchQuiet(this.quietCheckMs - quietFor);
        if (quietFor >= this.stallLimitMs) return giveUp(stallMessage(this.stallLimitMs));
        const online = await this.isServerOnline();
        if (finished || cancelled) return;
        // Something arrived while the engine was being asked: all is well.
        failedChecks = online || quietSince !== since ? 0 : failedChecks + 1;
        if (failedChecks >= QUIET_CHECK_FAILURES) return giveUp(ENGINE_GONE);
        watchQuiet(Math.min(this.quietCheckMs, Math.max(0, this.stallLimitMs - (Date.now() - quietSince))));
      }, delay);
    };
    const alive = () => {
      quietSince = Date.now();
    };
    let named = false;
    const live = {
      onToken: (text: string, by?: string) => {
        if (cancelled || finished) return;
        if (!named) {
          named = true;
          // The stream's own name when it is one the engine listed.
          if (other) callbacks.onModel?.(by !== undefined && other.includes(by) ? by : other[0]!);
        }
        callbacks.onToken(text);
      },
      end: (report: () => void) => {
        clearTimeout(checkTimer);
        if (cancelled || finished) return;
        finished = true;
        report();
      },
    };
    watchQuiet(Math.min(this.quietCheckMs, this.stallLimitMs));
    void this.runChat(model, messages, options, abort.signal, live.onToken, alive)
      .then((answer) => live.end(() => callbacks.onComplete(answer)))
      .catch((err: unknown) => live.end(() => callbacks.onError(failure ?? messageOf(err))));
    return () => {
      cancelled = true;
      clearTimeout(checkTimer);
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
    options: ChatOptions,
    signal: AbortSignal,
    onToken: (text: string, model?: string) => void,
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
        body: JSON.stringify({
          model,
          messages: sent,
          stream: true,
          temperature: options.temperature ?? DEFAULT_TEMPERATURE,
          max_tokens: options.maxTokens ?? DEFAULT_MAX_TOKENS,
        }),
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
      const data = (await res.json()) as { model?: unknown; choices?: { message?: { content?: unknown } }[] } | null;
      const content = data?.choices?.[0]?.message?.content;
      const text = typeof content === "string" ? content : "";
      onToken(text, typeof data?.model === "string" ? data.model : undefined);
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
