// What the map does differently in the window (the web view of the desktop
// shell): it records the tiles that came over the "qv" scheme in the
// shell's map-debug mode, it draws one frame more when it settles, because
// a WebGL frame reaches the screen there only once the next one is drawn,
// and it holds the frames that arriving tiles ask for, because each one is
// drawn in software.
import type { Map as MlMap } from "maplibre-gl";
import { LogLevel, logToBackend } from "../ipc";

// One tile answer as the page received it, in the window's map-debug mode.
export interface QvAnswer {
  url: string;
  status: number;
  bytes: number;
  fnv1a: string;
  // When it arrived, on the page's clock (performance.now, ms).
  at: number;
}

declare global {
  interface Window {
    // Set by the shell in its map-debug mode only.
    __QV_MAP_DEBUG__?: { answers: QvAnswer[] };
  }
}

// Answers kept for the map-debug record; older ones are dropped.
const ANSWERS_KEPT = 1000;

// 32-bit FNV-1a, as the backend's map-debug lines name a body, in 8 hex digits.
export function fnv1a32(bytes: Uint8Array): string {
  let h = 2166136261;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 16777619) >>> 0;
  return h.toString(16).padStart(8, "0");
}

// In map-debug mode, what `url` received goes to the log beside the
// backend's line for the same answer, and into the page's record.
export function recordQvAnswer(url: string, status: number, data: ArrayBuffer): void {
  const debug = window.__QV_MAP_DEBUG__;
  if (!debug) return;
  const answer = {
    url,
    status,
    bytes: data.byteLength,
    fnv1a: fnv1a32(new Uint8Array(data)),
    at: performance.now(),
  };
  debug.answers.push(answer);
  if (debug.answers.length > ANSWERS_KEPT) debug.answers.splice(0, debug.answers.length - ANSWERS_KEPT);
  logToBackend(
    LogLevel.Info,
    `map-debug: qv answer received: url=${url} status=${status} bytes=${answer.bytes} fnv1a=${answer.fnv1a}`,
  );
}

// The web view shows a WebGL canvas one frame late: what the renderer drew
// last stays off screen until it draws again. When the renderer has drawn
// nothing more for a moment after a frame (tiles came in, a gesture ended),
// one more frame is drawn so that the last picture is the one shown,
// instead of one with the tiles that came last missing until the next
// click. (Waiting for the map to be idle is not enough: with no network
// the basemap's tiles keep it from ever being idle.) Returns the function
// that stops it.
export const QUIET_MS = 60;

// Whether the renderer has a frame on the way. Read from its own field (the
// renderer gives no public way); without it, as if none were.
function framePending(map: MlMap): boolean {
  return (map as unknown as { _frameRequest?: unknown })._frameRequest != null;
}

export function presentSettledFrames(map: MlMap, held: () => boolean = () => false): () => void {
  let frames = 0;
  // The frame count when the extra frame was asked for.
  let askedAt = -2;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const onRender = () => {
    frames++;
    // The extra frame itself needs none after it.
    if (frames === askedAt + 1) return;
    const seen = frames;
    clearTimeout(timer);
    timer = setTimeout(() => {
      // A frame on the way is not this extra one: it may bring something
      // new, and once drawn it waits for quiet again.
      // A held frame is not drawn yet: once drawn, it gets its own.
      if (frames !== seen || framePending(map) || held()) return;
      askedAt = frames;
      map.triggerRepaint();
    }, QUIET_MS);
  };
  map.on("render", onRender);
  return () => {
    clearTimeout(timer);
    map.off("render", onRender);
  };
}

// Each tile that arrives asks the renderer for a whole frame, and in the
// window (software drawing) a frame of a large point layer costs a good
// part of a second, so a burst of tiles after a zoom kept the map busy for
// seconds drawing views that were never the last. Frames that only tiles
// asked for are held until every tile of the view is in, or until HOLD_MS
// after the last frame drawn, so that a slow burst still shows progress.
// A frame asked for anything else (a move, a style change) is drawn at
// once, with the tiles held so far.
export const HOLD_MS = 400;

export interface TileFrameHold {
  // Whether a frame is being held.
  holding(): boolean;
  stop(): void;
}

export function holdTileFrames(map: MlMap): TileFrameHold {
  const m = map as unknown as { triggerRepaint: () => void };
  const own = Object.prototype.hasOwnProperty.call(m, "triggerRepaint");
  const original = m.triggerRepaint;
  const draw = () => original.call(map);
  // The requests for a frame and the tiles that came in since the last check.
  let asked = 0;
  let tiles = 0;
  let checking = false;
  let held = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let lastFrame = -Infinity;
  const release = () => {
    clearTimeout(timer);
    timer = undefined;
    held = false;
    draw();
  };
  // Run after the task that asked: the renderer asks for the frame before
  // it tells its listeners a tile came in.
  const check = () => {
    checking = false;
    const onlyTiles = asked > 0 && tiles >= asked;
    asked = 0;
    tiles = 0;
    if (!onlyTiles || map.areTilesLoaded()) return release();
    const wait = lastFrame + HOLD_MS - performance.now();
    if (wait <= 0) return release();
    held = true;
    timer ??= setTimeout(release, wait);
  };
  m.triggerRepaint = () => {
    asked++;
    if (checking) return;
    checking = true;
    queueMicrotask(check);
  };
  const onData = (e: { tile?: unknown }) => {
    if (e.tile) tiles++;
  };
  const onRender = () => {
    lastFrame = performance.now();
  };
  map.on("sourcedata", onData);
  map.on("render", onRender);
  return {
    holding: () => held,
    stop() {
      clearTimeout(timer);
      map.off("sourcedata", onData);
      map.off("render", onRender);
      if (own) m.triggerRepaint = original;
      else delete (m as { triggerRepaint?: unknown }).triggerRepaint;
    },
  };
}
