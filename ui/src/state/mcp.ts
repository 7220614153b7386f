// The agent tool server's settings dialog: its status as the backend last
// reported it, the port field, the busy mark, the error line and the token
// and clipboard markers.
import { cmd, type McpStatus } from "../commands";
import { Store } from "../store";

export interface McpDialogState {
  open: boolean;
  status: McpStatus | null;
  // The port field's raw text.
  portText: string;
  busy: boolean;
  // Stays until the dialog opens again, also after later successes.
  error: string | null;
  tokenShown: boolean;
  // Which "Copy" button reads "Copied" for now.
  copied: "token" | "snippet" | null;
}

const closed: McpDialogState = {
  open: false,
  status: null,
  portText: "",
  busy: false,
  error: null,
  tokenShown: false,
  copied: null,
};

export const mcpStore = new Store<McpDialogState>(closed);

export const COPIED_MS = 1500;

// The error line's text: an error object's "message", else the text.
export function errorText(failure: unknown): string {
  if (failure !== null && typeof failure === "object" && "message" in failure) {
    return String((failure as { message: unknown }).message);
  }
  return failure instanceof Error ? failure.message : String(failure);
}

// The port the field holds, or the error line's text for one outside
// 1..65535 or not an integer.
export function parsePortField(text: string): { port: number } | { error: string } {
  const n = text.trim() === "" ? NaN : Number(text);
  if (!Number.isInteger(n) || n < 1 || n > 65535) {
    return { error: `port must be an integer between 1 and 65535 (got "${text}")` };
  }
  return { port: n };
}

export function stateText(s: McpStatus): string {
  if (s.running) return `running on ${s.boundAddr ?? `port ${s.port}`}`;
  return s.enabled ? "enabled, not running" : "disabled";
}

export const TOKEN_MASK = "••••••••";

// The client configuration an agent pastes into its settings. `masked`
// puts TOKEN_MASK in the token's place: the text on screen follows the
// token field's Show/Hide, while "Copy snippet" copies the real token.
export function clientSnippet(s: McpStatus, masked = false): string {
  const url = s.boundAddr ?? `http://127.0.0.1:${s.port}/mcp`;
  const token = s.token === "" ? "<token>" : masked ? TOKEN_MASK : s.token;
  return JSON.stringify(
    { mcpServers: { quorvane: { url, headers: { Authorization: `Bearer ${token}` } } } },
    null,
    2,
  );
}

// Each opening counts; a reply for an earlier one is dropped.
let session = 0;

function apply(s: McpStatus, mine: number): void {
  if (mine !== session || !mcpStore.get().open) return;
  mcpStore.set({ status: s, portText: String(s.port) });
}

export async function openMcpDialog(): Promise<void> {
  const mine = ++session;
  mcpStore.set({ ...closed, open: true });
  try {
    apply(await cmd.mcpStatus(), mine);
  } catch (e) {
    if (mine === session && mcpStore.get().open) mcpStore.set({ error: errorText(e) });
  }
}

export function closeMcpDialog(): void {
  session++;
  clearTimeout(copiedTimer);
  mcpStore.set(closed);
}

async function action(run: () => Promise<McpStatus>): Promise<void> {
  const mine = session;
  mcpStore.set({ busy: true });
  try {
    apply(await run(), mine);
  } catch (e) {
    if (mine === session && mcpStore.get().open) mcpStore.set({ error: errorText(e) });
  } finally {
    if (mine === session) mcpStore.set({ busy: false });
  }
}

export function toggleMcpEnabled(): Promise<void> {
  const enabled = mcpStore.get().status?.enabled ?? false;
  return action(() => cmd.mcpSetEnabled(!enabled));
}

export async function applyMcpPort(): Promise<void> {
  const { portText, status } = mcpStore.get();
  const parsed = parsePortField(portText);
  if ("error" in parsed) {
    mcpStore.set({ error: parsed.error });
    return;
  }
  if (status && parsed.port === status.port) return;
  await action(() => cmd.mcpSetPort(parsed.port));
}

export function regenerateMcpToken(): Promise<void> {
  return action(() => cmd.mcpRegenerateToken());
}

let copiedTimer: ReturnType<typeof setTimeout> | undefined;

// A clipboard failure shows no error, and no "Copied" either: nothing was
// copied.
export async function copyForMcp(what: "token" | "snippet"): Promise<void> {
  const s = mcpStore.get().status;
  if (!s) return;
  try {
    await navigator.clipboard.writeText(what === "token" ? s.token : clientSnippet(s));
  } catch {
    return;
  }
  if (!mcpStore.get().open) return;
  clearTimeout(copiedTimer);
  mcpStore.set({ copied: what });
  copiedTimer = setTimeout(() => mcpStore.set({ copied: null }), COPIED_MS);
}
