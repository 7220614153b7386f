// The shared modal dialogs, asked for with promises: prompt, confirmation,
// the project-exists choice and the sensor-type question. One shows at a
// time; a second request waits for the first to be answered.
import { Store } from "../store";

export interface PromptRequest {
  id: number;
  type: "prompt";
  title: string;
  message: string;
  placeholder?: string;
  defaultValue: string;
  resolve(value: string | null): void;
}

export interface ConfirmRequest {
  id: number;
  type: "confirm";
  title: string;
  message: string;
  confirmLabel: string;
  // null: a message with its one button; absent: "Cancel".
  cancelLabel?: string | null;
  destructive?: boolean;
  // A click on the backdrop leaves it open instead of cancelling.
  keepOnBackdrop?: boolean;
  resolve(ok: boolean): void;
}

export interface ProjectExistsRequest {
  id: number;
  type: "projectExists";
  path: string;
  resolve(choice: "open" | "replace" | null): void;
}

export interface SensorTypeRequest {
  id: number;
  type: "sensorType";
  detected: string | null;
  preselected: "tdlas" | "sniffer";
  resolve(choice: "tdlas" | "sniffer" | null): void;
}

export type DialogRequest = PromptRequest | ConfirmRequest | ProjectExistsRequest | SensorTypeRequest;

export const dialogStore = new Store<{ queue: DialogRequest[] }>({ queue: [] });

type Without<T> = T extends unknown ? Omit<T, "resolve" | "id"> : never;

let nextId = 1;

function ask<R>(req: Without<DialogRequest>): Promise<R> {
  return new Promise<R>((resolve) => {
    const full = {
      ...req,
      id: nextId++,
      resolve: (v: R) => {
        dialogStore.set((s) => ({ queue: s.queue.filter((q) => q !== full) }));
        resolve(v);
      },
    } as unknown as DialogRequest;
    dialogStore.set((s) => ({ queue: [...s.queue, full] }));
  });
}

export const dialogs = {
  prompt: (r: Omit<PromptRequest, "type" | "resolve" | "id">) =>
    ask<string | null>({ type: "prompt", ...r }),
  confirm: (r: Omit<ConfirmRequest, "type" | "resolve" | "id">) => ask<boolean>({ type: "confirm", ...r }),
  projectExists: (path: string) =>
    ask<"open" | "replace" | null>({ type: "projectExists", path }),
  sensorType: (detected: string | null, preselected: "tdlas" | "sniffer") =>
    ask<"tdlas" | "sniffer" | null>({ type: "sensorType", detected, preselected }),
};
