// The release notes' Markdown subset, read into blocks of plain text runs:
// "## " and "### " headings, "- " list items, paragraphs, and "**" bold in
// items and paragraphs. Nothing else is interpreted, and the blocks hold
// text only, so the notes can never reach the page as HTML.

export interface Run {
  text: string;
  bold: boolean;
}

export type Block =
  | { type: "h3" | "h4"; text: string }
  | { type: "p"; runs: Run[] }
  | { type: "ul"; items: Run[][] };

// Every second piece between "**" is bold; an unmatched "**" makes the rest
// bold. Empty pieces are dropped.
export function boldRuns(text: string): Run[] {
  return text
    .split("**")
    .map((t, i) => ({ text: t, bold: i % 2 === 1 }))
    .filter((r) => r.text !== "");
}

export function parseNotes(notes: string): Block[] {
  const out: Block[] = [];
  let list: Run[][] | null = null;
  const endList = () => {
    if (list) out.push({ type: "ul", items: list });
    list = null;
  };
  for (const raw of notes.split("\n")) {
    const line = raw.trim();
    if (line.startsWith("- ")) {
      (list ??= []).push(boldRuns(line.slice(2)));
      continue;
    }
    endList();
    if (line.startsWith("## ")) out.push({ type: "h3", text: line.slice(3) });
    else if (line.startsWith("### ")) out.push({ type: "h4", text: line.slice(4) });
    else if (line !== "") out.push({ type: "p", runs: boldRuns(line) });
  }
  endList();
  return out;
}
