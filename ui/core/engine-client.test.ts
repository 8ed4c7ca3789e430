// @vitest-environment node
// Node's own fetch is a complete WHATWG fetch, as the web view's is; the DOM
// emulation's fetch preflights simple requests and throws when data arrives
// for a body already cancelled, so these tests run without it.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { renderChat, start, type ChatBehaviour, type Script, type StandIn } from "../../tools/engine-standin/server.mjs";
import { ENGINE_GONE, EngineClient, stallMessage, type Canceller, type ChatOptions, type StreamCallbacks } from "./engine-client";

let engine: StandIn;
let client: EngineClient;

beforeAll(async () => {
  engine = await start();
});
afterAll(() => engine.close());
beforeEach(() => {
  engine.requests.length = 0;
  client = new EngineClient({ baseURL: engine.url, pollIntervalMs: 1 });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function script(s: Script) {
  engine.setScript(s);
}

const chatRequests = () => engine.requests.filter((r) => r.path === "/v1/chat/completions" && r.method === "POST");
const healthRequests = () => engine.requests.filter((r) => r.path === "/health");
const modelRequests = () => engine.requests.filter((r) => r.path === "/v1/models");

type Final = { complete: string } | { error: string | RegExp };

// Runs one streamChat and gathers every callback until the answer has ended
// and a little longer, so that a second final callback would be seen.
async function collect(model = "gemma-2b", messages = [{ role: "user", content: "Hi" }], options: ChatOptions = {}) {
  const tokens: string[] = [];
  const finals: Final[] = [];
  const models: string[] = [];
  let ended!: () => void;
  const end = new Promise<void>((resolve) => (ended = resolve));
  const callbacks: StreamCallbacks = {
    onModel: (m) => models.push(m),
    onToken: (t) => tokens.push(t),
    onComplete: (text) => (finals.push({ complete: text }), ended()),
    onError: (message) => (finals.push({ error: message }), ended()),
  };
  await client.streamChat(model, messages, callbacks, options);
  await end;
  await new Promise((resolve) => setTimeout(resolve, 40));
  return { tokens, finals, models };
}

// Split positions inside the bytes the stand-in will send for `b`.
function splitWhere(b: ChatBehaviour, where: (body: Buffer) => number[]): ChatBehaviour {
  return { ...b, splitAt: where(Buffer.concat(renderChat(b))) };
}
const nth = (body: Buffer, needle: string, n: number) => {
  let at = -1;
  for (let i = 0; i <= n; i++) at = body.indexOf(Buffer.from(needle), at + 1);
  return at;
};

const hello = { pieces: ["Hel", "lo", " world"] };
const tea = { pieces: ["caf", "é ☕"] };

describe("EngineClient.streamChat", () => {
  it.each<[string, ChatBehaviour, string[], Final]>([
    ["role-only and finish-only chunks around the pieces", hello, hello.pieces, { complete: "Hello world" }],
    [
      "a data line split inside its prefix and inside its JSON",
      splitWhere(hello, (body) => [nth(body, "data: ", 2) + 3, body.indexOf('"lo"') + 2]),
      hello.pieces,
      { complete: "Hello world" },
    ],
    [
      "a UTF-8 character split across chunks",
      splitWhere(tea, (body) => [body.indexOf("é") + 1, body.indexOf("☕") + 1, body.indexOf("☕") + 2]),
      tea.pieces,
      { complete: "café ☕" },
    ],
    ["CR LF line ends", { ...hello, crlf: true }, hello.pieces, { complete: "Hello world" }],
    ["lines after [DONE] are not delivered", { pieces: ["a"], afterDone: ["late"] }, ["a"], { complete: "a" }],
    ['"data:" without the space is skipped', { pieces: ["a", "b"], noSpace: true }, [], { complete: "" }],
    ["event, id and comment lines are skipped", { ...hello, extraLines: true }, hello.pieces, { complete: "Hello world" }],
    ["a stream without [DONE] completes with what came", { ...hello, noDone: true }, hello.pieces, { complete: "Hello world" }],
    ["a last line without a newline is discarded", { pieces: ["a"], noDone: true, tail: "late" }, ["a"], { complete: "a" }],
    ["no content at all completes with the empty text", { pieces: [] }, [], { complete: "" }],
    [
      "payloads that are not JSON or carry no delta content are skipped",
      {
        lines: [
          "data: {not json",
          'data: {"error":{"message":"overloaded"}}',
          'data: {"choices":[{"delta":{"content":"ok"}}]}',
          "data: [DONE]",
        ],
      },
      ["ok"],
      { complete: "ok" },
    ],
    ["a one-piece JSON answer", { json: true, answer: "Whole answer." }, ["Whole answer."], { complete: "Whole answer." }],
    ["status 500 with a text body", { status: 500, body: "model crashed" }, [], { error: "Server returned 500: model crashed" }],
    ["a connection cut after two pieces", { pieces: ["a", "b", "c"], cutAfter: 3 }, ["a", "b"], { error: /./ }],
  ])("%s", async (_name, behaviour, tokens, final) => {
    script({ chat: behaviour });
    const got = await collect();
    expect(got.tokens).toEqual(tokens);
    expect(got.finals).toHaveLength(1);
    if ("complete" in final) expect(got.finals[0]).toEqual(final);
    else expect(got.finals[0]).toEqual({ error: expect.stringMatching(final.error) });
  });

  it.each<[string, ChatBehaviour, string[], Final]>([
    ["an engine that freezes before any text", { pieces: ["a"], stallAfter: 0 }, [], { error: stallMessage(300) }],
    ["an engine that freezes mid-answer", { pieces: ["a", "b", "c"], stallAfter: 3 }, ["a", "b"], { error: stallMessage(300) }],
    [
      "a slow answer whose pieces each come within the limit",
      { pieces: ["a", "b", "c", "d"], pieceDelayMs: 150 },
      ["a", "b", "c", "d"],
      { complete: "abcd" },
    ],
  ])("with a 300 ms bound on silence from a healthy engine: %s", async (_name, behaviour, tokens, final) => {
    client = new EngineClient({ baseURL: engine.url, pollIntervalMs: 1, quietCheckMs: 50, stallLimitMs: 300 });
    script({ chat: behaviour });
    const got = await collect();
    expect(got.tokens).toEqual(tokens);
    expect(got.finals).toEqual([final]);
  });

  it("waits for a slow first piece as long as the engine answers its health check", async () => {
    client = new EngineClient({ baseURL: engine.url, pollIntervalMs: 1, quietCheckMs: 50 });
    script({ chat: { pieces: ["late", " but here"], pieceDelayMs: 700 } });
    const got = await collect();
    expect(got.finals).toEqual([{ complete: "late but here" }]);
    // Asked while it waited: the first check before sending, then several.
    expect(healthRequests().length).toBeGreaterThan(4);
  });

  it.each<[string, ChatBehaviour, string[]]>([
    ["before any text", { pieces: ["a"], stallAfter: 0 }, []],
    ["mid-answer", { pieces: ["a", "b", "c"], stallAfter: 2 }, ["a"]],
  ])("gives up on an engine gone silent %s once its health check fails", async (_name, behaviour, tokens) => {
    client = new EngineClient({ baseURL: engine.url, pollIntervalMs: 1, quietCheckMs: 50 });
    script({ chat: behaviour });
    const got = collect();
    await vi.waitFor(() => expect(chatRequests()).toHaveLength(1));
    // The stream in flight keeps what it was doing; the engine now fails its health check.
    script({ chat: behaviour, health: { status: 500 } });
    const { tokens: seen, finals } = await got;
    expect(seen).toEqual(tokens);
    expect(finals).toEqual([{ error: ENGINE_GONE }]);
  });

  it.each<[string, Script, string[]]>([
    ["the one the engine lists", { chat: hello, model: "llama-3.2-1b" }, ["llama-3.2-1b"]],
    [
      "the one the stream names, when the engine lists it",
      {
        model: "qwen-2.5-0.5b",
        chat: { lines: ['data: {"model":"qwen-2.5-0.5b","choices":[{"delta":{"content":"ok"}}]}', "data: [DONE]"] },
      },
      ["qwen-2.5-0.5b"],
    ],
    ["none, when the engine lists no models", { chat: hello, model: null }, []],
    ["none, when it serves the model asked for", { chat: hello, model: "gemma-2b" }, []],
  ])("sends to a healthy engine whatever it serves, and names the model that answered: %s", async (_name, s, models) => {
    script(s);
    const got = await collect("gemma-2b");
    expect(got.finals).toHaveLength(1);
    expect(got.finals[0]).toHaveProperty("complete");
    expect(got.models).toEqual(models);
    expect(chatRequests()).toHaveLength(1);
  });

  it("sends the conversation in the engine's request shape", async () => {
    script({ chat: hello, model: "llama-3.2-1b" });
    await collect("llama-3.2-1b", [
      { role: "user", content: "Hi" },
      { role: "assistant", content: "Hello" },
      { role: "user", content: "Again" },
    ]);
    expect(chatRequests()).toHaveLength(1);
    const [request] = chatRequests();
    expect(request?.headers["content-type"]).toBe("application/json");
    expect(request?.body).toBe(
      '{"model":"llama-3.2-1b","messages":[{"role":"user","content":"Hi"},{"role":"assistant","content":"Hello"},' +
        '{"role":"user","content":"Again"}],"stream":true,"temperature":0.7,"max_tokens":2048}',
    );
  });

  it("calls nothing more once cancelled mid-stream", async () => {
    script({ chat: { pieces: Array.from({ length: 20 }, (_, i) => `p${i} `), pieceDelayMs: 30 } });
    let cancel: Canceller | undefined;
    const onToken = vi.fn(() => cancel?.());
    const onComplete = vi.fn();
    const onError = vi.fn();
    cancel = await client.streamChat("gemma-2b", [{ role: "user", content: "Hi" }], { onToken, onComplete, onError });
    await vi.waitFor(() => expect(onToken).toHaveBeenCalled());
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect(onToken.mock.calls).toEqual([["p0 "]]);
    expect(onComplete).not.toHaveBeenCalled();
    expect(onError).not.toHaveBeenCalled();
  });

  it("with the engine down and no host, reports the offline text after the start polls and sends no chat", async () => {
    script({ health: { status: 503 } });
    const got = await collect();
    expect(got.tokens).toEqual([]);
    expect(got.finals).toEqual([
      {
        error:
          "Orvane local engine is not active on localhost:8080.\n\nTo start the model, open a terminal and run:\n" +
          "  orvane serve --model gemma-2b\n\nOr click 'Start Engine' in the top bar.",
      },
    ]);
    expect(healthRequests()).toHaveLength(21);
    expect(chatRequests()).toHaveLength(0);
  });

  it("starts an engine found down the way the caller says, then sends", async () => {
    script({ health: { status: 503 }, chat: hello });
    const start = vi.fn(async () => {
      script({ chat: hello });
      return true;
    });
    const got = await collect("gemma-2b", [{ role: "user", content: "Hi" }], { start });
    expect(start.mock.calls).toEqual([["gemma-2b"]]);
    expect(got.finals).toEqual([{ complete: "Hello world" }]);
  });
});

describe("EngineClient.streamChat past the engine's context", () => {
  // The stand-in counts a token per character and 4 per message; a context of
  // 2000 leaves 1500 for the request.
  const long = Array.from({ length: 12 }, (_, i) => ({
    role: i % 2 === 0 ? "user" : "assistant",
    content: `turn ${i} `.padEnd(300, "."),
  }));
  const sentMessages = (r: { body: string }) => (JSON.parse(r.body) as { messages: { content: string }[] }).messages;

  it("leaves out the oldest turns the engine has no room for, and remembers the limit", async () => {
    script({ context: 2000, chat: hello });
    const first = await collect("gemma-2b", long);
    expect(first.finals).toEqual([{ complete: "Hello world" }]);
    const requests = chatRequests();
    expect(sentMessages(requests[0]!)).toHaveLength(12);
    const kept = sentMessages(requests.at(-1)!);
    // The newest turns, from a user message on, within the room the engine has.
    expect(kept.length).toBeLessThan(12);
    expect(kept).toEqual(long.slice(long.length - kept.length));
    expect(kept[0]).toMatchObject({ role: "user" });
    expect(kept.reduce((n, m) => n + m.content.length + 4, 0)).toBeLessThanOrEqual(1500);

    engine.requests.length = 0;
    const second = await collect("gemma-2b", long);
    expect(second.finals).toEqual([{ complete: "Hello world" }]);
    expect(chatRequests()).toHaveLength(1);
  });

  it("answers a conversation past the context's end with its system prompt first, and the next question opens alike", async () => {
    script({ context: 2000, chat: hello });
    const system = { role: "system", content: "Answer in French." };
    const first = await collect("gemma-2b", [system, ...long]);
    expect(first.finals).toEqual([{ complete: "Hello world" }]);
    const kept = sentMessages(chatRequests().at(-1)!);
    expect(kept[0]).toEqual(system);
    expect(kept.slice(1)).toEqual(long.slice(long.length - kept.length + 1));

    engine.requests.length = 0;
    const next = [system, ...long, { role: "assistant", content: "Hello world" }, { role: "user", content: "And then?" }];
    await collect("gemma-2b", next);
    expect(chatRequests()).toHaveLength(1);
    expect(sentMessages(chatRequests()[0]!).slice(0, kept.length)).toEqual(kept);
  });

  it("reports the engine's refusal when the newest message alone is too long", async () => {
    script({ context: 200, chat: hello });
    const { finals } = await collect("gemma-2b", [long[0]!, long[1]!, { role: "user", content: "y".repeat(400) }]);
    expect(finals).toHaveLength(1);
    expect(finals[0]).toEqual({ error: expect.stringMatching(/^Server returned 400: .*exceeds the available context size/) });
    expect(sentMessages(chatRequests().at(-1)!)).toHaveLength(1);
  });
});

describe("EngineClient.isServerOnline", () => {
  it.each<[string, Script, boolean]>([
    ["a 2xx health", { health: { status: 204 } }, true],
    ["an engine still loading (503)", { health: { loadDelayMs: 60_000 } }, false],
    ["a health answer later than 1500 ms", { health: { delayMs: 1700 } }, false],
  ])("%s", async (_name, s, online) => {
    script(s);
    expect(await client.isServerOnline()).toBe(online);
  });

  it.each<[string, Script, { online: boolean; served: string[] | null }]>([
    ["a healthy engine that lists its model", { model: "llama-3.2-1b" }, { online: true, served: ["llama-3.2-1b"] }],
    ["an engine without the list", { model: null }, { online: true, served: null }],
    ["an engine still loading", { model: "llama-3.2-1b", health: { status: 503 } }, { online: false, served: null }],
  ])("probe: %s", async (_name, s, probe) => {
    script(s);
    expect(await client.probe()).toEqual(probe);
  });

  it("is false when nothing listens", async () => {
    const gone = await start();
    await gone.close();
    expect(await new EngineClient({ baseURL: gone.url }).isServerOnline()).toBe(false);
  });
});

describe("EngineClient.startEngine", () => {
  it("asks the host to start the model, warns when that fails, and waits for the health", async () => {
    const failure = new Error("no such command");
    const invoke = vi.fn(async () => {
      throw failure;
    });
    vi.stubGlobal("window", { __ORVANE_INTERNALS__: { invoke } });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    client = new EngineClient({ baseURL: engine.url, pollIntervalMs: 20 });
    // Down until the client has polled once; time-based loading races a busy machine.
    script({ health: { status: 503 } });
    const started = client.startEngine("llama-3.2-1b");
    await vi.waitFor(() => expect(healthRequests().length).toBeGreaterThan(0), { timeout: 5000 });
    // Up, but still serving the model it served before.
    script({ health: {}, model: "gemma-2b" });
    await vi.waitFor(() => expect(modelRequests().length).toBeGreaterThan(0), { timeout: 5000 });
    script({ health: {}, model: "llama-3.2-1b" });

    expect(await started).toBe(true);
    expect(invoke).toHaveBeenCalledWith("spawn_orvane_server", { model: "llama-3.2-1b" }, undefined);
    expect(warn).toHaveBeenCalledWith("Could not invoke spawn_orvane_server:", failure);
    expect(healthRequests().length).toBeGreaterThan(1);
  });

  it.each<[string, Script, boolean]>([
    ["an engine that stays down: it failed", { health: { status: 500 } }, false],
    // It cannot replace its model; it answers, and is used as it is.
    ["an engine that keeps serving another model: it answers", { model: "qwen-2.5-0.5b" }, true],
  ])("stops after twenty polls of %s", async (_name, s, result) => {
    script(s);
    expect(await client.startEngine("gemma-2b")).toBe(result);
    expect(healthRequests()).toHaveLength(20);
  });
});
