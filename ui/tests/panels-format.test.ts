// The panels' texts: local times with their UTC offset in three time zones,
// QC numbers, the tool server's port field and client snippet, and the
// release notes' Markdown subset.
import { afterAll, describe, expect, it } from "vitest";
import type { McpStatus } from "../src/commands";
import { boldRuns, parseNotes } from "../src/state/markdown";
import { clientSnippet, parsePortField, stateText, TOKEN_MASK } from "../src/state/mcp";
import { formatCount, formatFrequency, formatValueRange, generatedAtText, groupChecks } from "../src/state/qc";
import { supportZipName } from "../src/state/support";
import { folderOf } from "../src/state/update";

const savedTz = process.env.TZ;
afterAll(() => {
  process.env.TZ = savedTz;
});

describe("local times in the user's time zone", () => {
  // Node reads TZ again whenever it is set, so each row runs in its zone.
  const noon = Date.UTC(2026, 2, 5, 12, 7, 9);
  const newYear = Date.UTC(2026, 0, 1, 1, 2, 3);
  it.each([
    ["UTC", noon, "2026-03-05 12:07:09 UTC+0", "quorvane-support-2026-03-05_12-07-09.zip"],
    ["America/Sao_Paulo", noon, "2026-03-05 09:07:09 UTC-3", "quorvane-support-2026-03-05_09-07-09.zip"],
    ["Asia/Kolkata", noon, "2026-03-05 17:37:09 UTC+5:30", "quorvane-support-2026-03-05_17-37-09.zip"],
    // The local date is the day before in Sao Paulo.
    ["America/Sao_Paulo", newYear, "2025-12-31 22:02:03 UTC-3", "quorvane-support-2025-12-31_22-02-03.zip"],
    ["Asia/Kolkata", newYear, "2026-01-01 06:32:03 UTC+5:30", "quorvane-support-2026-01-01_06-32-03.zip"],
  ])("%s: %s", (tz, ms, generated, zip) => {
    process.env.TZ = tz;
    expect(generatedAtText(new Date(ms))).toBe(generated);
    expect(supportZipName(new Date(ms))).toBe(zip);
  });
});

describe("QC numbers", () => {
  it.each([
    [9.999, "10.00 Hz"],
    [1, "1.00 Hz"],
    [0.004, "0.00 Hz"],
    [null, "n/a"],
  ])("frequency %s is %s", (hz, text) => {
    expect(formatFrequency(hz)).toBe(text);
  });

  it.each([
    [1234.5, 25000, "1,234.5 – 25,000"],
    [0.126, 3.999, "0.13 – 4"],
    [-5, 5, "-5 – 5"],
    [null, 5, "n/a"],
    [5, null, "n/a"],
  ])("range %s to %s is %s in English", (min, max, text) => {
    expect(formatValueRange(min, max, "en-US")).toBe(text);
  });

  it("groups digits by the locale", () => {
    expect(formatCount(1234567, "en-US")).toBe("1,234,567");
    expect(formatCount(1234567, "de-DE")).toBe("1.234.567");
  });

  it("groups checks in order of the groups' first appearance", () => {
    const check = (group: string, name: string) => ({
      status: "good" as const,
      group,
      name,
      observation: "",
      reference: "",
      explanation: "",
    });
    const groups = groupChecks([check("Readings", "a"), check("Positioning", "b"), check("Readings", "c")]);
    expect(groups.map((g) => [g.group, g.checks.map((c) => c.name)])).toEqual([
      ["Readings", ["a", "c"]],
      ["Positioning", ["b"]],
    ]);
  });
});

describe("tool server", () => {
  it.each(["0", "65536", "12.5", "", " ", "abc", "-1", "1e9"])("refuses the port text %j", (text) => {
    expect(parsePortField(text)).toEqual({
      error: `port must be an integer between 1 and 65535 (got "${text}")`,
    });
  });

  it.each([
    ["1", 1],
    ["39200", 39200],
    ["65535", 65535],
  ])("takes the port text %j", (text, port) => {
    expect(parsePortField(text)).toEqual({ port });
  });

  const stopped: McpStatus = {
    enabled: true,
    running: false,
    port: 39200,
    boundAddr: null,
    token: "",
    lastError: null,
  };

  it("builds the snippet of a stopped server without a token from its port", () => {
    expect(clientSnippet(stopped)).toBe(
      [
        "{",
        '  "mcpServers": {',
        '    "quorvane": {',
        '      "url": "http://127.0.0.1:39200/mcp",',
        '      "headers": {',
        '        "Authorization": "Bearer <token>"',
        "      }",
        "    }",
        "  }",
        "}",
      ].join("\n"),
    );
  });

  it("uses the bound address and the token of a running server; the shown form masks it", () => {
    const running = { ...stopped, running: true, port: 0, boundAddr: "http://127.0.0.1:41234/mcp", token: "tok_1" };
    const parsed = JSON.parse(clientSnippet(running));
    expect(parsed).toEqual({
      mcpServers: {
        quorvane: { url: "http://127.0.0.1:41234/mcp", headers: { Authorization: "Bearer tok_1" } },
      },
    });
    expect(clientSnippet(running, true)).toContain(`Bearer ${TOKEN_MASK}`);
    expect(clientSnippet(running, true)).not.toContain("tok_1");
  });

  it.each([
    [{ running: true, boundAddr: "http://127.0.0.1:39200/mcp" }, "running on http://127.0.0.1:39200/mcp"],
    [{ running: true, boundAddr: null }, "running on port 39200"],
    [{ enabled: true }, "enabled, not running"],
    [{ enabled: false }, "disabled"],
  ])("state text of %j", (change, text) => {
    expect(stateText({ ...stopped, ...change })).toBe(text);
  });
});

describe("release notes", () => {
  const b = (text: string) => ({ text, bold: true });
  const t = (text: string) => ({ text, bold: false });
  it.each([
    ["## 0.20.0", [{ type: "h3", text: "0.20.0" }]],
    ["### Fixes", [{ type: "h4", text: "Fixes" }]],
    [
      "- **Faster** tiles\n- plain",
      [{ type: "ul", items: [[b("Faster"), t(" tiles")], [t("plain")]] }],
    ],
    // A heading's "**" is not interpreted; blank lines add nothing.
    ["## **x**\n\n  text  ", [{ type: "h3", text: "**x**" }, { type: "p", runs: [t("text")] }]],
    // Any other line ends a list.
    [
      "- a\nb\n- c",
      [
        { type: "ul", items: [[t("a")]] },
        { type: "p", runs: [t("b")] },
        { type: "ul", items: [[t("c")]] },
      ],
    ],
    // Outside the subset: plain text.
    ["# Title", [{ type: "p", runs: [t("# Title")] }]],
    ["1. one", [{ type: "p", runs: [t("1. one")] }]],
    ["[link](http://x) *em* `code`", [{ type: "p", runs: [t("[link](http://x) *em* `code`")] }]],
    ["-no space", [{ type: "p", runs: [t("-no space")] }]],
    ['<img src=x onerror="alert(1)">', [{ type: "p", runs: [t('<img src=x onerror="alert(1)">')] }]],
  ])("%j", (notes, blocks) => {
    expect(parseNotes(notes)).toEqual(blocks);
  });

  it.each([
    ["a **b** c", [t("a "), b("b"), t(" c")]],
    ["a **b", [t("a "), b("b")]],
    ["**b** **c**", [b("b"), t(" "), b("c")]],
    ["****", []],
  ])("bold runs of %j", (text, runs) => {
    expect(boldRuns(text)).toEqual(runs);
  });
});

it.each([
  ["/home/u/Downloads/quorvane.deb", "/home/u/Downloads"],
  ["C:\\Users\\u\\Downloads\\q.msi", "C:\\Users\\u\\Downloads"],
  ["q.deb", "q.deb"],
  ["/q.deb", "/q.deb"],
])("the folder of %s is %s", (path, dir) => {
  expect(folderOf(path)).toBe(dir);
});
