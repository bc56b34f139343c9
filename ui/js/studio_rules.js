// The photo editor's arithmetic, without a canvas: text lines, template slots, fitting, crop,
// the undo stack, canvas sizes, the overlay and collage steps. Pure, so node tests it; lengths
// are in base px unless a name says screen.

export const UNDO_DEPTH = 20;
export const MIN_CROP = 8;
export const MAX_COLLAGE_PHOTOS = 12;
export const CUSTOM_MIN = 320;
export const CUSTOM_MAX = 2400;
export const CUSTOM_DEFAULT = 1200;
export const OVERLAY_GROW = 1.06;
export const OVERLAY_SHRINK = 0.94;
export const LINE_HEIGHT = 1.15;

// One side of a custom canvas: an empty, zero or non-number field counts as 1200.
export function customSide(value) {
  const n = Number(String(value ?? '').trim() === '' ? NaN : value);
  if (!Number.isFinite(n) || n === 0) return CUSTOM_DEFAULT;
  return Math.min(CUSTOM_MAX, Math.max(CUSTOM_MIN, Math.round(n)));
}

// The frames of a template of `count` photos on a width × height canvas.
export function templateSlots(count, width, height) {
  const g = Math.round(0.012 * Math.min(width, height));
  const hw = (width - g) / 2;
  const hh = (height - g) / 2;
  const top = { id: 0, x: 0, y: 0, w: width, h: hh };
  if (count === 2) return [top, { id: 1, x: 0, y: hh + g, w: width, h: hh }];
  if (count === 3) {
    return [top, { id: 1, x: 0, y: hh + g, w: hw, h: hh }, { id: 2, x: hw + g, y: hh + g, w: hw, h: hh }];
  }
  if (count === 4) {
    return [
      { id: 0, x: 0, y: 0, w: hw, h: hh },
      { id: 1, x: hw + g, y: 0, w: hw, h: hh },
      { id: 2, x: 0, y: hh + g, w: hw, h: hh },
      { id: 3, x: hw + g, y: hh + g, w: hw, h: hh },
    ];
  }
  return [];
}

// The centre box of a canvas without a free slot.
export const centreBox = (width, height) => ({ x: width * 0.2, y: height * 0.2, w: width * 0.6, h: height * 0.6 });

// A picture of natW × natH fitted whole into a box (enlarged when needed), centred, at least 24
// each side.
export function fitLayer(natW, natH, box, slot = null) {
  const scale = Math.min(box.w / natW, box.h / natH);
  const w = Math.max(24, natW * scale);
  const h = Math.max(24, natH * scale);
  return { x: box.x + (box.w - w) / 2, y: box.y + (box.h - h) / 2, w, h, slot };
}

// The first slot no layer occupies, or null.
export function freeSlot(slots, layers) {
  return slots.find((s) => !layers.some((l) => l.slot === s.id)) ?? null;
}

// The crop of a box given in base px: the rounded rectangle, or null when under 8 each way.
export function cropRect(box) {
  const x = Math.min(box.x0, box.x1);
  const y = Math.min(box.y0, box.y1);
  const w = Math.abs(box.x1 - box.x0);
  const h = Math.abs(box.y1 - box.y0);
  if (w < MIN_CROP || h < MIN_CROP) return null;
  return { x: Math.round(x), y: Math.round(y), w: Math.round(w), h: Math.round(h) };
}

// Undo and redo: push adds a snapshot (dropping the oldest past the depth) and empties redo.
export function undoStack(depth = UNDO_DEPTH) {
  return {
    undo: [],
    redo: [],
    push(snapshot) {
      this.undo.push(snapshot);
      if (this.undo.length > depth) this.undo.shift();
      this.redo = [];
    },
    // Moves the newest snapshot out, keeping `present` for the way back; null when none.
    back(present) {
      if (!this.undo.length) return null;
      const snap = this.undo.pop();
      this.redo.push(present);
      return snap;
    },
    forward(present) {
      if (!this.redo.length) return null;
      const snap = this.redo.pop();
      this.undo.push(present);
      if (this.undo.length > depth) this.undo.shift();
      return snap;
    },
    clear() {
      this.undo = [];
      this.redo = [];
    },
  };
}

// Where a picked overlay first stands: a quarter in, natural size, at most half the base wide.
export function placeOverlay(natW, natH, baseW, baseH) {
  const shrink = Math.min(1, baseW / 2 / natW);
  return { x: baseW / 4, y: baseH / 4, w: natW * shrink, h: natH * shrink };
}

// One wheel step on the overlay (deltaY < 0 grows it), its top-left corner kept.
export function wheelOverlay(o, deltaY) {
  const f = deltaY < 0 ? OVERLAY_GROW : OVERLAY_SHRINK;
  return { ...o, w: o.w * f, h: o.h * f };
}

// One wheel step on a collage layer, about its centre.
export function wheelLayer(l, deltaY) {
  const f = deltaY < 0 ? OVERLAY_GROW : OVERLAY_SHRINK;
  const w = l.w * f;
  const h = l.h * f;
  return { ...l, x: l.x + (l.w - w) / 2, y: l.y + (l.h - h) / 2, w, h };
}

// Resizing a layer by its corner: both sides by max(0.08, (w0 + dx) / w0), top-left kept.
export function resizeLayer(start, dx) {
  const f = Math.max(0.08, (start.w + dx) / start.w);
  return { ...start, w: start.w * f, h: start.h * f };
}

// The text box a click makes (screen px, relative to the canvas's displayed rectangle).
export function clickBox(px, py, canvasW, canvasH) {
  let x = px;
  let y = py;
  let w = Math.min(320, canvasW - px);
  let h = Math.min(100, canvasH - py);
  if (w < 80) {
    w = Math.min(320, canvasW);
    x = canvasW - w;
  }
  if (h < 40) {
    h = Math.min(100, canvasH);
    y = canvasH - h;
  }
  return { x, y, w: Math.max(40, w), h: Math.max(28, h) };
}

// The text's lines as the live box showed them, broken to `width` with `measure(text)` giving a
// text's width: words and runs of blanks are kept, a piece wider than the line is broken inside.
export function breakLines(text, width, measure) {
  const lines = [];
  const trimEnd = (s) => s.replace(/\s+$/u, '');
  for (const paragraph of String(text).split(/\r\n|\r|\n/)) {
    if (paragraph === '') {
      lines.push('');
      continue;
    }
    let line = '';
    const first = lines.length;
    for (let piece of paragraph.match(/\s+|\S+/gu) ?? []) {
      while (measure(piece) > width) {
        if (line !== '') {
          lines.push(trimEnd(line));
          line = '';
        }
        const chars = [...piece];
        let n = 1;
        while (n < chars.length && measure(chars.slice(0, n + 1).join('')) <= width) n += 1;
        lines.push(chars.slice(0, n).join(''));
        piece = chars.slice(n).join('');
      }
      if (piece === '') continue;
      if (line !== '' && measure(line + piece) > width) {
        lines.push(trimEnd(line));
        line = piece.replace(/^\s+/u, '');
      } else {
        line += piece;
      }
    }
    // A paragraph that ended on a broken-off piece has no empty line after it.
    if (line !== '' || lines.length === first) lines.push(trimEnd(line));
  }
  return lines;
}

// Neutral adjustments and the presets.
export const NEUTRAL = { b: 100, c: 100, s: 100 };
export const PRESETS = {
  'B&W': { s: 0 },
  Warm: { s: 140, b: 106 },
  Punch: { c: 135, s: 130 },
};
export const MAKE_FINE = { b: 104, c: 118, s: 112 };
export const isNeutral = (a) => a.b === 100 && a.c === 100 && a.s === 100;
export const filterText = (a) => `brightness(${a.b}%) contrast(${a.c}%) saturate(${a.s}%)`;

// The type a save writes: a collage made on a transparent background keeps its transparency as
// PNG, also after "Finish layout" turned it into a plain picture (JPEG has no alpha and would
// show the empty parts black); everything else is JPEG.
export const exportType = (canvasSpec) => (canvasSpec?.background === 'transparent' ? 'image/png' : 'image/jpeg');
