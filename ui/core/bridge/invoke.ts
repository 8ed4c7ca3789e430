// The bridge call module: hands the call unchanged to the host's invoke.
export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  options?: unknown,
): Promise<T> {
  const internals = window.__ORVANE_INTERNALS__;
  if (!internals) throw new Error("the host bridge is not available");
  return (await internals.invoke(cmd, args, options)) as T;
}
