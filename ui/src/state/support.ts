// "Ask support": the dialog's fields, the contact details remembered in
// local storage, and the send flow with its fall-back to saving the
// diagnostics as a ZIP the user can e-mail.
import { cmd, shell, type SupportInput } from "../commands";
import { reportFailure } from "../ipc";
import { Store } from "../store";
import { dialogs } from "./dialogs";
import { showError } from "./errors";
import { tracker } from "./jobs";

export const NAME_KEY = "qv.support.contactName";
export const EMAIL_KEY = "qv.support.contactEmail";

export const SUPPORT_EMAIL: string = import.meta.env.VITE_SUPPORT_EMAIL ?? "";

export interface SupportForm {
  name: string;
  email: string;
  subject: string;
  message: string;
  includeScreenshot: boolean;
  includeDatabase: boolean;
}

// What the user wrote is kept from one opening of the dialog to the next
// until a request was sent or its diagnostics saved: a failed send or a
// stray close must not lose it.
interface Draft {
  subject: string;
  message: string;
}

const EMPTY_DRAFT: Draft = { subject: "", message: "" };

export const supportStore = new Store<{ form: SupportForm | null; draft: Draft }>({
  form: null,
  draft: EMPTY_DRAFT,
});

function readStored(key: string): string {
  try {
    return window.localStorage.getItem(key) ?? "";
  } catch {
    return "";
  }
}

function store(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // not remembered this time
  }
}

export function openSupportDialog(): void {
  const { draft } = supportStore.get();
  supportStore.set({
    form: {
      name: readStored(NAME_KEY),
      email: readStored(EMAIL_KEY),
      subject: draft.subject,
      message: draft.message,
      includeScreenshot: true,
      includeDatabase: false,
    },
  });
}

export function closeSupportDialog(): void {
  const { form, draft } = supportStore.get();
  supportStore.set({ form: null, draft: form ? { subject: form.subject, message: form.message } : draft });
}

const forgetDraft = () => supportStore.set({ draft: EMPTY_DRAFT });

export function editSupportForm(change: Partial<SupportForm>): void {
  const form = supportStore.get().form;
  if (form) supportStore.set({ form: { ...form, ...change } });
}

// "quorvane-support-2026-03-07_09-05-02.zip" in local time.
export function supportZipName(d: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return (
    `quorvane-support-${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}` +
    `_${two(d.getHours())}-${two(d.getMinutes())}-${two(d.getSeconds())}.zip`
  );
}

export const SCREENSHOT_DELAY_MS = 200;

async function captureScreenshot(): Promise<string | null> {
  // Let the dialog's close reach the screen first.
  await new Promise((r) => setTimeout(r, SCREENSHOT_DELAY_MS));
  try {
    return await cmd.captureAppWindow();
  } catch {
    console.warn("support report: screenshot capture failed");
    return null;
  }
}

// "Send request…": remembers the contact details, closes the dialog and
// sends; resolves when the whole flow, fall-back included, has ended.
export async function sendSupportRequest(): Promise<void> {
  const form = supportStore.get().form;
  if (!form) return;
  const name = form.name.trim();
  const email = form.email.trim();
  store(NAME_KEY, name);
  store(EMAIL_KEY, email);
  closeSupportDialog();

  const screenshot = form.includeScreenshot ? await captureScreenshot() : null;
  const input: SupportInput = {
    screenshotPngBase64: screenshot,
    requestText: form.message,
    contactName: name,
    contactEmail: email,
    includeDatabase: form.includeDatabase,
  };
  try {
    const { issueKey } = await tracker.runForegroundOperation("Sending support request…", () =>
      cmd.supportSubmitTicket({ ...input, subject: form.subject.trim() }),
    );
    forgetDraft();
    await dialogs.confirm({
      title: "Request sent",
      message: issueKey
        ? `Your support request has been filed as ${issueKey}. Thank you — we'll get back to you by email.`
        : "Your support request has been sent. Thank you — we'll get back to you by email.",
      confirmLabel: "OK",
      cancelLabel: null,
    });
    return;
  } catch (e) {
    const err = reportFailure(e);
    console.warn("support: ticket submit failed");
    const save = await dialogs.confirm({
      title: "Couldn't send request",
      message:
        `We couldn't send your support request: ${err.message}\n\n` +
        `Would you like to save the diagnostics as a ZIP to email to ${SUPPORT_EMAIL} instead?`,
      confirmLabel: "Save as ZIP…",
      // A click beside it is no answer: the choice is the way to the ZIP.
      keepOnBackdrop: true,
    });
    if (!save) return;
  }
  await saveSupportZip(input);
}

// The fall-back: the same diagnostics, built anew into a file the user picks.
export async function saveSupportZip(input: SupportInput): Promise<void> {
  try {
    const path = await shell.saveFile(supportZipName(new Date()), [
      { name: "ZIP archive", extensions: ["zip"] },
    ]);
    if (!path) return;
    await tracker.runForegroundOperation("Building support request…", () =>
      cmd.supportReport(path, input),
    );
    forgetDraft();
    try {
      await shell.revealInFolder(path);
    } catch {
      console.warn("support report: reveal in folder failed");
    }
    await dialogs.confirm({
      title: "Diagnostics saved",
      message: `The diagnostics package was saved. Please email it to ${SUPPORT_EMAIL}.`,
      confirmLabel: "OK",
      cancelLabel: null,
    });
  } catch (e) {
    showError(e);
  }
}
